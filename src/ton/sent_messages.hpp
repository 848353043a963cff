// The TON wallet messages handed to the network and not yet seen taken or expired, one per wallet
// at a time, so that no second message is signed while an earlier one may still be taken; and
// what became of a sent message, told by the wallet's own transactions.
//
// A list may be kept in a file beside the wallet (ton/sent_messages_file.hpp): then every
// operation reads the file under its lock and writes it back, so a restarted program, every
// thread and a second copy of the program with the same wallet see one list. Without a file it
// lives only as long as the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "ton/address.hpp"
#include "ton/api.hpp"
#include "ton/cell.hpp"
#include "ton/clock.hpp"
#include "ton/coins.hpp"
#include "ton/sent_messages_file.hpp"
#include "ton/transactions.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"

namespace vorlen::ton {

// The fate of a sent wallet message. Superseded: the wallet's seqno moved on without this
// message paying out (another message of the wallet used it); nothing of it was sent. Unknown:
// the seqno moved on, but the wallet's transactions never showed which message used it.
enum class PendingStatus : std::uint8_t {
    Taken = 0,
    Expired = 1,
    Waiting = 2,
    Superseded = 3,
    Unknown = 4,
};

struct SentMessage {
    // The account id of the sending wallet (the hash part of its address).
    Bytes32 wallet{};
    std::uint32_t seqno = 0;
    // Unix seconds after which the network no longer takes the message.
    std::uint64_t valid_until = 0;
    // What the wallet's one internal message pays, as its transaction must show it paid out:
    // where to, and how much (none: the whole balance, whatever that came to).
    TonAddress dest{};
    std::optional<Coins> value{};

    bool operator==(const SentMessage&) const = default;
};

// The entry of a signed wallet v4 message, read from the message itself.
Result<SentMessage> sent_message_of(const CellRef& external);

// An entry stays at least this long past its deadline before pruning drops it.
inline constexpr std::uint64_t kSentMessageKeepSeconds = 330;
// Both clocks must be this far past a deadline before the message counts as expired.
inline constexpr std::uint64_t kSentMessageExpiryMarginSeconds = 30;

inline constexpr std::string_view kMessageInFlightText =
    "another message from this TON wallet is on its way; this one follows once the network has "
    "taken that one or it has expired";

// Whether `error` is the refusal of a claim because the wallet has a message in flight: a wait,
// not a fault.
bool is_message_in_flight_error(const Error& error);

class SentMessages {
  public:
    // `clock` is this computer's clock, read by every operation to prune.
    explicit SentMessages(UnixClock clock = system_clock_seconds);
    // The list kept in `file` as well.
    SentMessages(UnixClock clock, SentMessagesFile file);

    SentMessages(const SentMessages&) = delete;
    SentMessages& operator=(const SentMessages&) = delete;

    // Adds the entry unless its wallet and seqno are already listed; the first entry stays.
    Result<void> remember(const SentMessage& entry);
    // Removes every entry of this wallet and seqno.
    Result<void> forget(const Bytes32& wallet, std::uint32_t seqno);
    // Adds the entry when its wallet has none, whatever its seqno; else fails with the in-flight
    // text and changes nothing. Test and add are one step, also between programs, so of two
    // claims at once one wins.
    Result<void> claim(const SentMessage& entry);
    // The listed entries of one wallet, after pruning.
    Result<std::vector<SentMessage>> of_wallet(const Bytes32& wallet);

    // The three above for an entry known only by its wallet, seqno and deadline.
    Result<void> remember(const Bytes32& wallet, std::uint32_t seqno, std::uint64_t valid_until);
    Result<void> claim(const Bytes32& wallet, std::uint32_t seqno, std::uint64_t valid_until);

    // A copy of the list as the last operation left it, without pruning or reading the file.
    std::vector<SentMessage> entries();

    const UnixClock& clock() const { return clock_; }

  private:
    template <class Change>
    auto update(Change&& change) -> decltype(change(std::declval<std::vector<SentMessage>&>()));
    // Drops the entries more than kSentMessageKeepSeconds past their deadline.
    void prune(std::vector<SentMessage>& list) const;

    UnixClock clock_;
    std::optional<SentMessagesFile> file_;
    // Held while the file's lock is taken and the file read and written; nothing else is taken
    // under it.
    Guarded<std::vector<SentMessage>> list_;
};

// The process's one list without a file, pruned by the system clock.
SentMessages& sent_messages();

Result<void> sent_messages_remember(const Bytes32& wallet, std::uint32_t seqno,
                                    std::uint64_t valid_until);
Result<void> sent_messages_forget(const Bytes32& wallet, std::uint32_t seqno);
Result<void> sent_messages_claim(const Bytes32& wallet, std::uint32_t seqno,
                                 std::uint64_t valid_until);

// The wallet's transactions, newest first, from the latest back past `since` (Unix seconds).
using WalletHistory = std::function<Result<std::vector<TonTransaction>>(std::uint64_t since)>;
// Through the client, a page of 16 at a time and at most 8 pages.
WalletHistory wallet_history(const TonRpcClient& client, const TonAddress& wallet);

// What became of `sent`, from a fresh read of its wallet. While the wallet's seqno has not passed
// the message's, the clocks tell: waiting, or expired once the network's time and this computer's
// are both more than 30 s past its deadline. Once it has passed, the wallet's transactions tell:
// taken when the message that used the seqno ran and paid the destination its value, superseded
// when it did not; unknown once 330 s past the deadline nothing shows which message used it.
// `history` is asked only when the seqno has passed.
Result<PendingStatus> sent_message_fate(const SentMessage& sent, const WalletV4State& state,
                                        const WalletHistory& history, const UnixClock& clock);

// The same, and a settled entry (taken, expired, superseded, unknown) leaves `list`.
Result<PendingStatus> settle_sent_message(const SentMessage& sent, const WalletV4State& state,
                                          const WalletHistory& history, const UnixClock& clock,
                                          SentMessages& list);

// Settles every listed message of `wallet` against a fresh read of it: true while one of them
// may still be taken, so that nothing else may be signed yet.
Result<bool> wallet_message_in_flight(SentMessages& list, const TonAddress& wallet,
                                      const WalletV4State& state, const WalletHistory& history);

}  // namespace vorlen::ton
