/*
 * Reads the send form into a request, checks funds and clock, and carries one payment from a fresh
 * wallet read to the API's answer. Each attempt reads the wallet state, waits out earlier
 * messages, picks a signing time, builds the signed message, claims the wallet's place in the
 * shared list of messages in flight, and only then sends. The claim has to come before the send,
 * so that two threads or programs cannot both send for the same wallet. Up to the claim a failure
 * is an error; after it the result is a report.
 */
#include "ton/payments.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "ton/wallet.hpp"
#include "util/saturating.hpp"
#include "util/unicode.hpp"

namespace vorlen::ton {

namespace {

constexpr std::uint64_t kMaxUnixTime32 = std::numeric_limits<std::uint32_t>::max();

std::string_view asset_word(Asset asset) { return asset == Asset::Usdt ? "USDT" : "GRAM"; }

}  // namespace

std::string TonSendRequest::amount_text() const {
    if (!amount) return "all the GRAM in this wallet";
    return fmt::format("{} {}", format_coins(*amount, asset_decimals(asset)), asset_word(asset));
}

// The address is checked first, then the comment, then the amount, and the first fault is the one
// reported. A missing amount means all the GRAM and is refused for USDT. The amount is scaled by
// the asset's decimals: with 6 decimals "1.5" becomes 1,500,000.
Result<TonSendRequest> parse_ton_send_form(bool testnet, Asset asset, std::string_view address_text,
                                           std::optional<std::string_view> amount_text,
                                           std::string_view comment_text) {
    auto dest = parse_ton_send_address(address_text, testnet);
    if (!dest) return std::unexpected(std::move(dest.error()));

    std::optional<std::string> comment;
    // A comment of nothing but white space counts as no comment.
    if (const std::string_view trimmed = trim_white_space(comment_text); !trimmed.empty()) {
        // Built only to learn that the comment fits; the payment builds its own.
        if (auto cell = text_comment_cell(trimmed); !cell) {
            return std::unexpected(std::move(cell.error()));
        }
        comment.emplace(trimmed);
    }

    std::optional<Coins> amount;
    if (amount_text) {
        const unsigned decimals = asset_decimals(asset);
        auto parsed = parse_coins(*amount_text, decimals);
        if (!parsed) {
            return fail("Type the amount as a number with a dot, e.g. 1.5 (at most {} decimals).",
                        decimals);
        }
        if (*parsed == 0) return fail("Type an amount above 0.");
        amount = *parsed;
    } else if (asset == Asset::Usdt) {
        return fail("Type the amount of USDT to send.");
    }

    return TonSendRequest{
        .amount = amount,
        .address_text = std::string(trim_white_space(address_text)),
        .comment = std::move(comment),
        .dest = *dest,
        .asset = asset,
    };
}

// Checks balances in smallest units and changes nothing, so it can run on the form's figures and
// again on fresh ones before signing. For GRAM the USDT balance is not looked at.
Result<void> check_ton_send_funds(const TonSendRequest& request, Coins gram_balance,
                                  Coins usdt_balance) {
    if (request.asset == Asset::Usdt) {
        if (!request.amount) return fail("Type the amount of USDT to send.");
        if (usdt_balance < *request.amount) {
            return fail("Not enough USDT: this wallet has {} USDT.", format_coins(usdt_balance, 6));
        }
        if (gram_balance < kUsdtGramReserve) {
            return fail(
                "Sending USDT takes about 0.06 GRAM for TON's fees (most of it comes back), and "
                "this "
                "wallet has {} GRAM. Get a little GRAM first.",
                format_coins(gram_balance, 9));
        }
        return {};
    }
    if (!request.amount) {
        // Sending everything needs more than the reserve: exactly 0.01 GRAM is refused.
        if (gram_balance <= kGramFeeReserve)
            return fail("This wallet has too little GRAM to send any.");
        return {};
    }
    // An amount whose sum with the reserve passes 128 bits is more than any balance.
    const bool too_much = *request.amount > ~Coins{0} - kGramFeeReserve ||
                          gram_balance < *request.amount + kGramFeeReserve;
    if (too_much) {
        return fail(
            "Not enough GRAM: this wallet has {} GRAM, and about 0.01 GRAM stays for TON's fee. To "
            "send everything, send all the GRAM: the fee then comes out of it.",
            format_coins(gram_balance, 9));
    }
    return {};
}

Result<std::uint64_t> check_ton_clock(std::uint64_t network_time, const UnixClock& clock) {
    const std::uint64_t local = clock();
    if (network_time == 0) return local;
    // Subtracting the smaller from the larger keeps the unsigned difference from wrapping.
    const std::uint64_t distance =
        network_time > local ? network_time - local : local - network_time;
    if (distance > kTonClockToleranceSeconds) {
        // Rounds up, so 301 seconds, the first distance refused, is reported as 6 minutes; 300
        // still passes.
        const std::uint64_t minutes = distance / 60 + (distance % 60 != 0 ? 1 : 0);
        return fail(
            "the TON network's time and this computer's clock are {} minutes apart, so nothing is "
            "signed. Make sure this computer sets its time automatically, then try again",
            minutes);
    }
    return network_time;
}

namespace {

// The signed message of one payment, from a fresh read of the wallet.
Result<CellRef> payment_message(const TonKeys& keys, const TonRpcClient& client,
                                const TonSendRequest& request, const WalletV4State& state,
                                const TransferContext& context, const TonAddress& own) {
    const std::optional<std::string_view> comment =
        request.comment ? std::optional<std::string_view>(*request.comment) : std::nullopt;
    if (request.asset == Asset::Usdt) {
        const TonAddress master = usdt_master_address(keys.testnet);
        // The USDT balance sits in the jetton wallet that belongs to `own`, so that address is
        // looked up before the balance can be read.
        auto jetton_wallet = client.jetton_wallet_address(master, own);
        if (!jetton_wallet) return std::unexpected(std::move(jetton_wallet.error()));
        auto usdt_balance = client.jetton_balance(*jetton_wallet);
        if (!usdt_balance) return std::unexpected(std::move(usdt_balance.error()));
        if (auto funds = check_ton_send_funds(request, state.balance, *usdt_balance); !funds) {
            return std::unexpected(std::move(funds.error()));
        }
        // valid_until fits 32 bits, so the query id fits 64.
        const std::uint64_t query_id =
            (std::uint64_t{context.valid_until} << 32) | context.seqno;
        // The funds check has already refused a USDT request without an amount, so the dereference
        // holds.
        return usdt_transfer_message(context, *jetton_wallet, request.dest.first,
                                     *request.amount, comment, query_id);
    }
    if (auto funds = check_ton_send_funds(request, state.balance, 0); !funds) {
        return std::unexpected(std::move(funds.error()));
    }
    auto destination = client.address_information(request.dest.first);
    if (!destination) return std::unexpected(std::move(destination.error()));
    // Uninitialised and frozen destinations both count as not active.
    const bool active = destination->state == AccountState::Active;
    // A request without an amount sets the send-all flag and passes 0 as the amount.
    return gram_transfer_message(context, request.dest, active, !request.amount,
                                 request.amount.value_or(0), comment);
}

}  // namespace

Result<TonSendReport> send_ton_payment(const TonKeys& keys, const TonRpcClient& client,
                                       const TonSendRequest& request, const UnixClock& clock,
                                       SentMessages& in_flight, const EarlierMessageWait& wait) {
    const WalletV4 wallet{.public_key = keys.public_key};
    const TonAddress own = wallet.address();
    const WalletHistory history = wallet_history(client, own);
    // Every retry starts from a new wallet read, because the seqno and the balance may have
    // changed when the earlier message was taken.
    for (;;) {
        auto state = client.wallet_v4_state(wallet);
        if (!state) return std::unexpected(std::move(state.error()));

        // A message of this wallet listed by an earlier run, a swap step or another copy of the
        // program: settled by the wallet's transactions before anything is signed.
        auto waits = wallet_message_in_flight(in_flight, own, *state, history);
        if (!waits) return std::unexpected(std::move(waits.error()));
        if (*waits) {
            if (!wait) return fail(std::string(kMessageInFlightText));
            if (!wait(kEarlierMessageNote))
                return fail("the payment was given up before it was signed");
            continue;
        }

        auto signing_time = check_ton_clock(state->sync_utime, clock);
        if (!signing_time) return std::unexpected(std::move(signing_time.error()));
        std::uint64_t t = *signing_time;
        // The clock is read a second time here, so if it was set back after the check, the signing
        // time still stays within 300 seconds of it.
        if (t != 0) t = std::min(t, saturating_add(clock(), kTonClockToleranceSeconds));
        // With network time 1000 and local time 900 the message expires at 1180. The saturating
        // sum and the 32-bit cap make the narrowing cast below lossless.
        const std::uint64_t valid_until =
            std::min(saturating_add(t, kTonMessageLifetimeSeconds), kMaxUnixTime32);
        const std::uint32_t seqno = state->seqno;
        const TransferContext context{
            .keys = keys, .seqno = seqno, .valid_until = static_cast<std::uint32_t>(valid_until)};
        auto message = payment_message(keys, client, request, *state, context, own);
        if (!message) return std::unexpected(std::move(message.error()));
        // The entry is derived from the signed message itself, so the list records exactly what is
        // about to be sent.
        auto entry = sent_message_of(*message);
        if (!entry) return std::unexpected(std::move(entry.error()));

        if (auto claimed = in_flight.claim(*entry); !claimed) {
            // Another thread or program claimed the wallet meanwhile: its message is waited for.
            if (wait && is_message_in_flight_error(claimed.error())) continue;
            return std::unexpected(std::move(claimed.error()));
        }

        // From here on the message may be out: every answer is a report, and the claim stays.
        TonSendReport report{.outcome = {},
                             .valid_until = valid_until,
                             .seqno = seqno,
                             .wallet = own,
                             .sent = *entry};
        auto sent = client.send_boc(*message);
        // A refusal is told apart from other failures, such as a lost connection, after which the
        // message may still be out. Neither releases the claim or tries again, as a second message
        // could pay twice.
        if (sent) {
            report.outcome.value = TonSendOutcome::Accepted{};
        } else if (const auto* refusal = std::get_if<RpcRefusal>(&sent.error())) {
            report.outcome.value = TonSendOutcome::Refused{refusal->reason};
        } else {
            report.outcome.value = TonSendOutcome::NoAnswer{};
        }
        return report;
    }
}

// Passes no `wait`, so an earlier message still in flight makes this fail at once instead of
// blocking.
Result<TonSendReport> send_ton_payment(const TonKeys& keys, const TonRpcClient& client,
                                       const TonSendRequest& request) {
    return send_ton_payment(keys, client, request, system_clock_seconds, sent_messages());
}

}  // namespace vorlen::ton
