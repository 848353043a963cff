#include "ton/sent_messages.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "util/saturating.hpp"

namespace vorlen::ton {

SentMessages::SentMessages(UnixClock clock)
    : clock_(std::move(clock)), list_("sent_messages", LockRank::leaf) {}

void SentMessages::prune(std::vector<SentMessage>& list) const {
    const std::uint64_t now = clock_();
    std::erase_if(list, [now](const SentMessage& entry) {
        return saturating_add(entry.valid_until, kSentMessageKeepSeconds) < now;
    });
}

void SentMessages::remember(const Bytes32& wallet, std::uint32_t seqno, std::uint64_t valid_until) {
    auto list = list_.lock();
    prune(*list);
    const bool listed = std::ranges::any_of(*list, [&](const SentMessage& entry) {
        return entry.wallet == wallet && entry.seqno == seqno;
    });
    if (!listed) list->push_back(SentMessage{wallet, seqno, valid_until});
}

void SentMessages::forget(const Bytes32& wallet, std::uint32_t seqno) {
    auto list = list_.lock();
    prune(*list);
    std::erase_if(*list, [&](const SentMessage& entry) {
        return entry.wallet == wallet && entry.seqno == seqno;
    });
}

Result<void> SentMessages::claim(const Bytes32& wallet, std::uint32_t seqno,
                                 std::uint64_t valid_until) {
    auto list = list_.lock();
    prune(*list);
    const bool busy = std::ranges::any_of(
        *list, [&](const SentMessage& entry) { return entry.wallet == wallet; });
    if (busy) return fail(std::string(kMessageInFlightText));
    list->push_back(SentMessage{wallet, seqno, valid_until});
    return {};
}

std::vector<SentMessage> SentMessages::entries() {
    auto list = list_.lock();
    return *list;
}

SentMessages& sent_messages() {
    static SentMessages list{system_clock_seconds};
    return list;
}

void sent_messages_remember(const Bytes32& wallet, std::uint32_t seqno, std::uint64_t valid_until) {
    sent_messages().remember(wallet, seqno, valid_until);
}

void sent_messages_forget(const Bytes32& wallet, std::uint32_t seqno) {
    sent_messages().forget(wallet, seqno);
}

Result<void> sent_messages_claim(const Bytes32& wallet, std::uint32_t seqno,
                                 std::uint64_t valid_until) {
    return sent_messages().claim(wallet, seqno, valid_until);
}

PendingStatus ton_message_in_flight(const TonAddress& wallet, std::uint32_t seqno,
                                    std::uint64_t valid_until, const WalletV4State& state,
                                    const UnixClock& clock, SentMessages& list) {
    if (state.seqno > seqno) {
        list.forget(wallet.account_id, seqno);
        return PendingStatus::Taken;
    }
    // A network time of 0 never passes the limit: without it nobody can tell the deadline passed.
    const std::uint64_t limit = saturating_add(valid_until, kSentMessageExpiryMarginSeconds);
    if (limit >= state.sync_utime) return PendingStatus::Waiting;
    // A clock behind the network keeps the message waiting; a clock before 1970 reads 0.
    if (limit >= clock()) return PendingStatus::Waiting;
    list.forget(wallet.account_id, seqno);
    return PendingStatus::Expired;
}

PendingStatus ton_message_in_flight(const TonAddress& wallet, std::uint32_t seqno,
                                    std::uint64_t valid_until, const WalletV4State& state) {
    return ton_message_in_flight(wallet, seqno, valid_until, state, system_clock_seconds,
                                 sent_messages());
}

}  // namespace vorlen::ton
