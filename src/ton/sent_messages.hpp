// The TON wallet messages handed to the network and not yet seen taken or expired, one per wallet
// at a time, so that no second message is signed while an earlier one may still be taken. The list
// lives only as long as the process.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ton/address.hpp"
#include "ton/api.hpp"
#include "ton/clock.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"

namespace vorlen::ton {

// The fate of a sent wallet message.
enum class PendingStatus : std::uint8_t { Taken = 0, Expired = 1, Waiting = 2 };

struct SentMessage {
    // The account id of the sending wallet (the hash part of its address).
    Bytes32 wallet{};
    std::uint32_t seqno = 0;
    // Unix seconds after which the network no longer takes the message.
    std::uint64_t valid_until = 0;

    bool operator==(const SentMessage&) const = default;
};

// An entry stays at least this long past its deadline before pruning drops it.
inline constexpr std::uint64_t kSentMessageKeepSeconds = 330;
// Both clocks must be this far past a deadline before the message counts as expired.
inline constexpr std::uint64_t kSentMessageExpiryMarginSeconds = 30;

inline constexpr std::string_view kMessageInFlightText =
    "another message from this TON wallet is on its way; this one follows once the network has "
    "taken that one or it has expired";

class SentMessages {
  public:
    // `clock` is this computer's clock, read under the lock by every operation to prune.
    explicit SentMessages(UnixClock clock = system_clock_seconds);

    SentMessages(const SentMessages&) = delete;
    SentMessages& operator=(const SentMessages&) = delete;

    // Adds the entry unless this wallet and seqno are already listed; the first deadline stays.
    void remember(const Bytes32& wallet, std::uint32_t seqno, std::uint64_t valid_until);
    // Removes every entry of this wallet and seqno.
    void forget(const Bytes32& wallet, std::uint32_t seqno);
    // Adds the entry when the wallet has none, whatever its seqno; else fails with the in-flight
    // text and changes nothing. Test and add are one step, so of two claims at once one wins.
    Result<void> claim(const Bytes32& wallet, std::uint32_t seqno, std::uint64_t valid_until);

    // A copy of the list as it stands, without pruning.
    std::vector<SentMessage> entries();

  private:
    // Drops the entries more than kSentMessageKeepSeconds past their deadline; the lock is held.
    void prune(std::vector<SentMessage>& list) const;

    UnixClock clock_;
    // A leaf: only the clock is read while it is held.
    Guarded<std::vector<SentMessage>> list_;
};

// The process's one list, pruned by the system clock; payments and swap steps share it.
SentMessages& sent_messages();

void sent_messages_remember(const Bytes32& wallet, std::uint32_t seqno, std::uint64_t valid_until);
void sent_messages_forget(const Bytes32& wallet, std::uint32_t seqno);
Result<void> sent_messages_claim(const Bytes32& wallet, std::uint32_t seqno,
                                 std::uint64_t valid_until);

// Whether the message of `wallet` signed with `seqno` and `valid_until` was taken, has expired or
// may still be taken, judged from a fresh read of that wallet. Taken and Expired drop its entry.
PendingStatus ton_message_in_flight(const TonAddress& wallet, std::uint32_t seqno,
                                    std::uint64_t valid_until, const WalletV4State& state,
                                    const UnixClock& clock, SentMessages& list);
// The same with this computer's clock and the process's list.
PendingStatus ton_message_in_flight(const TonAddress& wallet, std::uint32_t seqno,
                                    std::uint64_t valid_until, const WalletV4State& state);

}  // namespace vorlen::ton
