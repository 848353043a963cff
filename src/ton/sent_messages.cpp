/*
 * Keeps the list of wallet messages that may still be taken, and works out what became of each.
 * The list's changes and of_wallet run through update, which locks, loads the file if there is
 * one, prunes, applies the change and saves. The fate functions compare an entry with the wallet's
 * seqno, two clocks and the wallet's transactions. Settling then forgets an entry whose fate is
 * decided, which frees the wallet for its next claim.
 */
#include "ton/sent_messages.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "util/saturating.hpp"

namespace vorlen::ton {

namespace {

// How far before its deadline a message may have been signed: its lifetime, and the signing
// time's lead on this computer's clock, with a minute for a wallet read that was a little old.
constexpr std::uint64_t kSignedBeforeDeadline = 180 + 300 + 60;
constexpr std::uint32_t kHistoryPage = 16;
// Bounds the walk back through a busy wallet. As each later page repeats one transaction, eight
// pages give at most 16 + 7 * 15 = 121 of them.
constexpr int kHistoryPages = 8;

// Stops at 0. A plain subtraction for a deadline of 100 would wrap to a huge time, and the history
// would end after its first page.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// One matching payment is enough. An entry without a value matches any amount to its destination,
// and a transaction that paid nothing out matches no entry.
bool pays(const TonTransaction& tx, const SentMessage& sent) {
    return std::ranges::any_of(tx.paid_out, [&](const PaidOut& paid) {
        return paid.dest == sent.dest && (!sent.value || paid.value == *sent.value);
    });
}

}  // namespace

Result<SentMessage> sent_message_of(const CellRef& external) {
    auto facts = read_wallet_message(external);
    if (!facts) return std::unexpected(std::move(facts.error()));
    return SentMessage{facts->wallet.account_id, facts->seqno, facts->valid_until, facts->dest,
                       facts->value};
}

// Compares the whole text and wants no cause, so the refusal must arrive just as claim made it.
// Code that adds context to it must ask this first.
bool is_message_in_flight_error(const Error& error) {
    return error.cause() == nullptr && error.message() == kMessageInFlightText;
}

SentMessages::SentMessages(UnixClock clock)
    : clock_(std::move(clock)), list_("sent_messages", LockRank::leaf) {}

SentMessages::SentMessages(UnixClock clock, SentMessagesFile file)
    : clock_(std::move(clock)), file_(std::move(file)), list_("sent_messages", LockRank::leaf) {}

// With a deadline of 1000 the entry is kept through 1330 and dropped from 1331 on. The saturating
// sum keeps a deadline near the 64-bit limit from wrapping round and looking long past.
void SentMessages::prune(std::vector<SentMessage>& list) const {
    const std::uint64_t now = clock_();
    std::erase_if(list, [now](const SentMessage& entry) {
        return saturating_add(entry.valid_until, kSentMessageKeepSeconds) < now;
    });
}

template <class Change>
auto SentMessages::update(Change&& change)
    -> decltype(change(std::declval<std::vector<SentMessage>&>())) {
    auto list = list_.lock();
    // Lives to the end of the function, so loading, changing and saving happen under one file
    // lock. If it were let go in between, two programs could both read an empty list and both
    // claim.
    std::optional<FileHandle> held;
    if (file_) {
        auto locked = lock_sent_messages(*file_);
        if (!locked) return std::unexpected(std::move(locked.error()));
        held.emplace(std::move(*locked));
        auto loaded = load_sent_messages(*file_);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        *list = std::move(*loaded);
    }
    // Copied before pruning, so dropped entries count as a change and reach the file too. A list
    // that stays the same costs no write.
    const std::vector<SentMessage> before = *list;
    prune(*list);
    auto result = change(*list);
    if (file_ && *list != before) {
        // A failed save replaces the result of the change, and the old list is put back so that
        // entries() does not show a change that was reported as failed.
        if (auto saved = save_sent_messages(*file_, *list); !saved) {
            *list = before;
            return std::unexpected(std::move(saved.error()));
        }
    }
    return result;
}

Result<void> SentMessages::remember(const SentMessage& entry) {
    return update([&](std::vector<SentMessage>& list) -> Result<void> {
        const bool listed = std::ranges::any_of(list, [&](const SentMessage& kept) {
            return kept.wallet == entry.wallet && kept.seqno == entry.seqno;
        });
        if (!listed) list.push_back(entry);
        return {};
    });
}

Result<void> SentMessages::forget(const Bytes32& wallet, std::uint32_t seqno) {
    return update([&](std::vector<SentMessage>& list) -> Result<void> {
        std::erase_if(list, [&](const SentMessage& entry) {
            return entry.wallet == wallet && entry.seqno == seqno;
        });
        return {};
    });
}

// Pruning runs first, so an entry past its keeping time no longer blocks the wallet. Claiming the
// same wallet and seqno twice is refused as well, unlike remember, which accepts the repeat.
Result<void> SentMessages::claim(const SentMessage& entry) {
    return update([&](std::vector<SentMessage>& list) -> Result<void> {
        const bool busy = std::ranges::any_of(
            list, [&](const SentMessage& kept) { return kept.wallet == entry.wallet; });
        if (busy) return fail(std::string(kMessageInFlightText));
        list.push_back(entry);
        return {};
    });
}

// Returns copies, so a caller may forget entries while it walks the result. It can fail, since it
// reads the file and may write the pruned list back.
Result<std::vector<SentMessage>> SentMessages::of_wallet(const Bytes32& wallet) {
    return update([&](std::vector<SentMessage>& list) -> Result<std::vector<SentMessage>> {
        std::vector<SentMessage> out;
        for (const SentMessage& entry : list)
            if (entry.wallet == wallet) out.push_back(entry);
        return out;
    });
}

Result<void> SentMessages::remember(const Bytes32& wallet, std::uint32_t seqno,
                                    std::uint64_t valid_until) {
    return remember(SentMessage{.wallet = wallet, .seqno = seqno, .valid_until = valid_until});
}

Result<void> SentMessages::claim(const Bytes32& wallet, std::uint32_t seqno,
                                 std::uint64_t valid_until) {
    return claim(SentMessage{.wallet = wallet, .seqno = seqno, .valid_until = valid_until});
}

std::vector<SentMessage> SentMessages::entries() {
    auto list = list_.lock();
    return *list;
}

SentMessages& sent_messages() {
    static SentMessages list{system_clock_seconds};
    return list;
}

Result<void> sent_messages_remember(const Bytes32& wallet, std::uint32_t seqno,
                                    std::uint64_t valid_until) {
    return sent_messages().remember(wallet, seqno, valid_until);
}

Result<void> sent_messages_forget(const Bytes32& wallet, std::uint32_t seqno) {
    return sent_messages().forget(wallet, seqno);
}

Result<void> sent_messages_claim(const Bytes32& wallet, std::uint32_t seqno,
                                 std::uint64_t valid_until) {
    return sent_messages().claim(wallet, seqno, valid_until);
}

// The client is captured by reference and must outlive the returned function; the address is
// copied.
WalletHistory wallet_history(const TonRpcClient& client, const TonAddress& wallet) {
    return [&client, wallet](std::uint64_t since) -> Result<std::vector<TonTransaction>> {
        std::vector<TonTransaction> history;
        std::optional<TransactionCursor> from;
        for (int page = 0; page < kHistoryPages; ++page) {
            auto got = client.transactions(wallet, kHistoryPage, from);
            if (!got) return std::unexpected(std::move(got.error()));
            // A page after the first starts with the transaction it was asked from.
            std::size_t skip = 0;
            // Both lt and hash must match, so a page that does not repeat the cursor's transaction
            // loses nothing.
            if (from && !got->empty() && got->front().lt == from->lt &&
                got->front().hash == from->hash)
                skip = 1;
            // Nothing new means the end of the history. This also keeps history.back() below from
            // running on an empty list.
            if (got->size() <= skip) return history;
            for (std::size_t i = skip; i < got->size(); ++i) history.push_back((*got)[i]);
            const TonTransaction& last = history.back();
            // Pages run from new to old, so once the last transaction is older than since, the
            // period is covered. A page of fewer than 16 is the last one.
            if (last.now < since || got->size() < kHistoryPage) return history;
            from = TransactionCursor{last.lt, last.hash};
        }
        return history;
    };
}

Result<PendingStatus> sent_message_fate(const SentMessage& sent, const WalletV4State& state,
                                        const WalletHistory& history, const UnixClock& clock) {
    const std::uint64_t limit = saturating_add(sent.valid_until, kSentMessageExpiryMarginSeconds);
    // A deadline of 1000 gives a limit of 1030: the message expires only when both the network's
    // time and the local clock read 1031 or later.
    if (state.seqno <= sent.seqno) {
        // A network time of 0 never passes the limit: without it nobody can tell the deadline
        // passed. A clock behind the network keeps the message waiting; before 1970 it reads 0.
        if (limit >= state.sync_utime) return PendingStatus::Waiting;
        if (limit >= clock()) return PendingStatus::Waiting;
        return PendingStatus::Expired;
    }
    auto transactions = history(saturating_sub(sent.valid_until, kSignedBeforeDeadline));
    if (!transactions) return std::unexpected(std::move(transactions.error()));
    // The seqno moves on only through a message of that seqno that ran: it is ours when it paid
    // what ours pays.
    for (const TonTransaction& tx : *transactions) {
        // A transaction that did not run left the seqno as it was, so it cannot be the one that
        // used it.
        if (!tx.ran || tx.wallet_seqno != sent.seqno) continue;
        return pays(tx, sent) ? PendingStatus::Taken : PendingStatus::Superseded;
    }
    // The API's record may lag behind the wallet's seqno for a while.
    if (saturating_add(sent.valid_until, kSentMessageKeepSeconds) >= clock())
        return PendingStatus::Waiting;
    // Reached once the local clock is past the keeping time. An answer other than Waiting lets the
    // entry be dropped, so that a gap in the record does not block the wallet for good.
    return PendingStatus::Unknown;
}

// An error while finding the fate leaves the entry listed, so the wallet still counts as busy. If
// forgetting fails, the fate is not returned; a later call can work it out again.
Result<PendingStatus> settle_sent_message(const SentMessage& sent, const WalletV4State& state,
                                          const WalletHistory& history, const UnixClock& clock,
                                          SentMessages& list) {
    auto fate = sent_message_fate(sent, state, history, clock);
    if (!fate) return fate;
    if (*fate != PendingStatus::Waiting) {
        if (auto forgot = list.forget(sent.wallet, sent.seqno); !forgot)
            return std::unexpected(std::move(forgot.error()));
    }
    return fate;
}

Result<bool> wallet_message_in_flight(SentMessages& list, const TonAddress& wallet,
                                      const WalletV4State& state, const WalletHistory& history) {
    auto listed = list.of_wallet(wallet.account_id);
    if (!listed) return std::unexpected(std::move(listed.error()));
    bool waits = false;
    for (const SentMessage& entry : *listed) {
        // Runs on a copy of the entries, outside the list's lock, because history may go to the
        // network and forget takes that lock itself.
        auto fate = settle_sent_message(entry, state, history, list.clock(), list);
        if (!fate) return std::unexpected(std::move(fate.error()));
        // The fate is settled before this line, so one waiting message does not stop the later
        // entries from being settled.
        waits = waits || *fate == PendingStatus::Waiting;
    }
    return waits;
}

}  // namespace vorlen::ton
