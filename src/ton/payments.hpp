// GRAM and USDT payments from the TON wallet: the send form read into a request, the balance and
// clock checks, and one payment carried out up to the API's answer. Whether the message was taken
// is told later by the wallet's transactions (ton/sent_messages.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ton/address.hpp"
#include "ton/api.hpp"
#include "ton/clock.hpp"
#include "ton/coins.hpp"
#include "ton/keys.hpp"
#include "ton/sent_messages.hpp"
#include "util/error.hpp"

namespace vorlen::ton {

// How far this computer's clock may be from the network's before nothing is signed.
inline constexpr std::uint64_t kTonClockToleranceSeconds = 300;
// How long a signed wallet message stays valid after the signing time.
inline constexpr std::uint64_t kTonMessageLifetimeSeconds = 180;
// What must stay in the wallet after a GRAM payment for the fee (0.01 GRAM).
inline constexpr Coins kGramFeeReserve = 10'000'000;
// What a USDT payment needs in the wallet for TON's fees (0.06 GRAM), most of which comes back.
inline constexpr Coins kUsdtGramReserve = 60'000'000;

// One payment as the send form gave it, checked and ready for review.
struct TonSendRequest {
    // Nanotons for GRAM, millionths for USDT; none sends all the GRAM (never none for USDT).
    std::optional<Coins> amount;
    // The destination as typed, trimmed.
    std::string address_text;
    // Trimmed; none when nothing is left.
    std::optional<std::string> comment;
    // The destination and whether it was typed in bounceable form.
    std::pair<TonAddress, bool> dest;
    Asset asset = Asset::Gram;

    // "1.5 GRAM", "2 USDT", or "all the GRAM in this wallet".
    std::string amount_text() const;
};

// What became of a message once it was handed to the API.
struct TonSendOutcome {
    struct Accepted {
        bool operator==(const Accepted&) const = default;
    };
    // The API turned the message down; it most likely did not go out.
    struct Refused {
        std::string reason;
        bool operator==(const Refused&) const = default;
    };
    // Nothing usable came back: the message may or may not have gone out.
    struct NoAnswer {
        bool operator==(const NoAnswer&) const = default;
    };

    std::variant<Accepted, Refused, NoAnswer> value;

    bool accepted() const { return std::holds_alternative<Accepted>(value); }
    bool no_answer() const { return std::holds_alternative<NoAnswer>(value); }
    // The refusal, or null.
    const Refused* refused() const { return std::get_if<Refused>(&value); }

    bool operator==(const TonSendOutcome&) const = default;
};

// A payment whose message was handed over; its fate is told by the wallet's transactions or its
// deadline.
struct TonSendReport {
    TonSendOutcome outcome;
    // Unix second after which the message can no longer be taken; at most 2^32 - 1.
    std::uint64_t valid_until = 0;
    std::uint32_t seqno = 0;
    TonAddress wallet;
    // The message's entry among the messages in flight: what its transaction must show.
    SentMessage sent;
};

// The send form: `amount_text` is none when the user chose to send all the GRAM. Errors are
// sentences for the window.
Result<TonSendRequest> parse_ton_send_form(bool testnet, Asset asset, std::string_view address_text,
                                           std::optional<std::string_view> amount_text,
                                           std::string_view comment_text);

// Whether the wallet's balances (nanotons, millionths) cover the payment and its fees.
Result<void> check_ton_send_funds(const TonSendRequest& request, Coins gram_balance,
                                  Coins usdt_balance);

// The time to sign with: this computer's time when the network gave none (0), else the network
// time, unless the two are more than kTonClockToleranceSeconds apart.
Result<std::uint64_t> check_ton_clock(std::uint64_t network_time,
                                      const UnixClock& clock = system_clock_seconds);

// Called while an earlier message of the wallet may still be taken, with a sentence for the
// window: waits a while, and says whether to go on (false: give up).
using EarlierMessageWait = std::function<bool(std::string_view note)>;

inline constexpr std::string_view kEarlierMessageNote =
    "An earlier message from this TON wallet may still be taken by the network, so this payment "
    "is signed once that one is taken or has expired: usually within a minute, at most a few "
    "minutes.";

// Reads the wallet, settles the wallet's earlier messages in `in_flight` by its transactions,
// checks the clock and the balances, signs the message, claims the wallet's place in `in_flight`
// and hands the message to the API. While an earlier message may still be taken, `wait` is asked
// and everything starts again; without `wait` the payment fails with the in-flight text. An error
// means nothing was sent; once the message is handed over the answer is a report, and the claim
// stays until the message is settled (settle_sent_message) or pruned.
Result<TonSendReport> send_ton_payment(const TonKeys& keys, const TonRpcClient& client,
                                       const TonSendRequest& request, const UnixClock& clock,
                                       SentMessages& in_flight,
                                       const EarlierMessageWait& wait = {});
// The same with this computer's clock and the process's list.
Result<TonSendReport> send_ton_payment(const TonKeys& keys, const TonRpcClient& client,
                                       const TonSendRequest& request);

}  // namespace vorlen::ton
