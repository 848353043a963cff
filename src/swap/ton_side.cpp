/*
 * Turns the steps of a swap into signed TON messages, sends and follows them, and reads the swap's
 * contract back. A TonStep from one of the factories goes to build_step, which signs it and
 * returns a Pending; broadcast_boc can send that as often as needed, pending_status tells what
 * became of it, and forget_step gives up its place in the list of sent messages. That list is
 * shared with the wallet's other messages, so a new step waits for an earlier one to settle.
 * Contract reads compare the terms on chain with the swap's own, and a checked read also needs two
 * reads to agree.
 */
#include "swap/ton_side.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "ton/boc.hpp"
#include "ton/payments.hpp"
#include "ton/wallet.hpp"
#include "util/saturating.hpp"

namespace vorlen::swap {

namespace {

using ton::Coins;
using ton::SwapContractParams;

constexpr Coins kCoinsMax = std::numeric_limits<Coins>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// What a wallet must hold beyond a deploy's value, and for every other step.
constexpr Coins kDeployFeeReserve = 20'000'000;
// With 9 decimals this is 0.07: the 0.05 of kStepValue and the same 0.02 that a deploy keeps in
// reserve.
constexpr Coins kStepFunds = 70'000'000;
// What the jettons, set-ready, claim and refund messages carry for the fees.
constexpr Coins kStepValue = 50'000'000;
// The jetton transfer's forward amount: the least that still notifies the contract.
constexpr Coins kJettonForwardAmount = 1;
// How far the signing time may run ahead of this computer's clock, and a message's lifetime.
constexpr std::uint64_t kSigningLead = 300;
constexpr std::uint64_t kMessageLifetime = 180;

using vorlen::saturating_add;
// The comparison subtracts first, so it cannot overflow itself. The using declaration above is
// needed because this overload would otherwise hide the 64-bit one, and times would be added as
// Coins.
Coins saturating_add(Coins a, Coins b) { return a > kCoinsMax - b ? kCoinsMax : a + b; }

// The deadline lies at most 480 seconds past the local clock, however far ahead the network's time
// is. With a local time of 1000 and a network time of 1500, signing counts from 1300 and the
// message ends at 1480; with a network time of 900 it ends at 1080. The final clamp keeps the cast
// from wrapping round to an early time.
std::uint32_t step_valid_until(std::uint64_t network_now, std::uint64_t local_now) {
    const std::uint64_t signing = std::min(network_now, saturating_add(local_now, kSigningLead));
    const std::uint64_t until = saturating_add(signing, kMessageLifetime);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(until, std::numeric_limits<std::uint32_t>::max()));
}

// The deadline fills the upper 32 bits and the seqno the lower, so different pairs never share an
// id: 2 and 5 give 2 * 2^32 + 5 = 8589934597.
std::uint64_t step_query_id(std::uint32_t valid_until, std::uint32_t seqno) {
    return (static_cast<std::uint64_t>(valid_until) << 32) | seqno;
}

bool is_zero(const Bytes32& bytes) { return sodium_is_zero(bytes.data(), bytes.size()) == 1; }

// The 256-bit secret field as the contract stores it (an unsigned big-endian integer): nothing
// for 0, else the scalar's little-endian bytes, which must be canonical.
Result<std::optional<Bytes32>> secret_of_field(const Bytes32& big_endian) {
    if (is_zero(big_endian)) return std::optional<Bytes32>{};
    Bytes32 little{};
    // The contract's integer has its lowest byte last and a scalar has it first: for the value 5,
    // the byte 0x05 moves from index 31 to index 0.
    std::reverse_copy(big_endian.begin(), big_endian.end(), little.begin());
    if (!is_canonical_scalar(little)) return fail("the contract holds a bad secret");
    return std::optional<Bytes32>(little);
}

// A claim or refund body: the secret's bytes live only as long as the body is being built.
Result<ton::CellRef> secret_step_body(const TonStep& step, std::uint64_t query_id) {
    Bytes32 secret = step.secret.encode();
    // Every kind but Claim would become a refund body here, so step_message calls this for Claim
    // and Refund alone.
    auto body = step.kind == TonStep::Kind::Claim ? ton::swap_claim_body(secret, query_id)
                                                  : ton::swap_refund_body(secret, query_id);
    // Runs whether or not the body was built. sodium_memzero is used because a plain memset of a
    // dying local may be optimised away.
    sodium_memzero(secret.data(), secret.size());
    return body;
}

// Acts for one TON wallet. It holds `sent` by reference, so the list must outlive this object.
class RealTonSide final : public TonSide {
public:
    RealTonSide(std::shared_ptr<ton::TonRpcClient> rpc, std::shared_ptr<ton::TonRestClient> rest,
                ton::TonKeys keys, ton::UnixClock clock, ton::SentMessages& sent,
                std::shared_ptr<ton::ApiClock> api_clock)
        : rpc_(std::move(rpc)),
          rest_(std::move(rest)),
          keys_(std::move(keys)),
          clock_(std::move(clock)),
          sent_(sent),
          api_clock_(std::move(api_clock)) {
        // The order matters: the address is derived from the public key, and the history is that
        // of the address.
        wallet_.public_key = keys_.public_key;
        own_address_ = wallet_.address();
        history_ = ton::wallet_history(*rpc_, own_address_);
    }

    // The wallet state is fetched just for the network time in it, which check_ton_clock then
    // holds against the local clock; its refusal is passed on.
    Result<std::uint64_t> now() override {
        auto state = rpc_->wallet_v4_state(wallet_);
        if (!state) return std::unexpected(state.error());
        return ton::check_ton_clock(state->sync_utime, clock_);
    }

    Result<std::optional<ContractView>> read_contract(const SwapContractParams& params) override {
        return read_swap_contract(*rpc_, params);
    }

    Result<std::optional<ContractView>> read_contract_checked(const SwapContractParams& params) override {
        // Two sources are asked when there is a REST client. Without one, which create allows on
        // the test network only, the same source is asked twice with a pause between, and the
        // calling thread sleeps through it.
        if (rest_) return read_swap_contract_both(*rpc_, *rest_, params);
        auto first = read_swap_contract(*rpc_, params);
        if (!first) return first;
        api_clock_->sleep_until(api_clock_->now() + reread_delay_);
        auto second = read_swap_contract(*rpc_, params);
        if (!second) return second;
        // Compares the optionals whole, so a contract that appears between the two reads counts as
        // a disagreement too.
        if (*first != *second) return fail("two reads of the swap contract disagree; trying again later");
        return second;
    }

    // One wallet state serves the whole build: its time sets the deadline, its seqno goes into the
    // message, and its balance is checked. Every refusal comes before the claim on the list, and
    // nothing is sent here; that is left to broadcast_boc.
    Result<Pending> build_step(const TonStep& step) override {
        auto state = rpc_->wallet_v4_state(wallet_);
        if (!state) return std::unexpected(state.error());
        auto now = ton::check_ton_clock(state->sync_utime, clock_);
        if (!now) return std::unexpected(now.error());
        const std::uint32_t valid_until = step_valid_until(*now, clock_());
        const std::uint64_t query_id = step_query_id(valid_until, state->seqno);

        auto message = step_message(step, query_id);
        if (!message) return std::unexpected(message.error());

        // A deploy of 1'000'000'000 needs 1'020'000'000 in the wallet. A saturated sum stays huge
        // and fails the balance check, where a wrapped one could come out small and pass.
        const Coins needed = step.kind == TonStep::Kind::Deploy ? saturating_add(step.value, kDeployFeeReserve)
                                                                : kStepFunds;
        if (state->balance < needed) {
            return fail("this TON wallet needs at least {} GRAM for this step", ton::format_coins(needed, 9));
        }

        // A listed message of this wallet (a payment, another swap's step, a copy of the program)
        // is settled first: while it may still be taken, nothing is signed.
        auto earlier = ton::wallet_message_in_flight(sent_, own_address_, *state, history_);
        if (!earlier) return std::unexpected(earlier.error());
        if (*earlier) return fail(std::string(ton::kMessageInFlightText));
        // Uses the seqno of the state that the in-flight check has just judged. A TON wallet takes
        // a message only with its current seqno, so this one can be taken at most once.
        auto signed_message = wallet_.transfer_message(keys_, state->seqno, valid_until,
                                                       ton::kSendModePayFeesIgnoreErrors,
                                                       std::span<const ton::InternalMessage>(&*message, 1));
        if (!signed_message) return std::unexpected(signed_message.error());
        auto entry = ton::sent_message_of(*signed_message);
        if (!entry) return std::unexpected(entry.error());
        // Claimed only once every check passed: a step that is never sent must not block the
        // wallet's next message.
        if (auto claimed = sent_.claim(*entry); !claimed) return std::unexpected(claimed.error());
        // Keeps the whole signed message as text, so the same bytes can be sent again later
        // without signing anew. The field `what` stays empty here.
        Pending pending;
        pending.seqno = state->seqno;
        pending.valid_until = valid_until;
        pending.boc = ton::boc_to_text(*signed_message);
        return pending;
    }

    // Sending again is harmless to the balance, since these are the same signed bytes with the
    // same seqno and the wallet takes them once at most.
    Result<void> broadcast_boc(const Pending& pending) override {
        auto message = ton::boc_from_text(pending.boc);
        if (!message) return std::unexpected(message.error());
        auto sent = rpc_->send_boc(*message);
        // The REST API is a second road for the same bytes; the JSON-RPC answer alone decides,
        // and the engine sends again while it waits.
        if (rest_) (void)rest_->send_boc(*message);
        // The JSON-RPC error is looked at only now, so the message has gone out by the REST road
        // even when the first road failed.
        if (!sent) return std::unexpected(ton::rpc_error_to_error(sent.error()));
        return {};
    }

    // Works from the stored message alone: the list entry is rebuilt from its bytes, then judged
    // against a fresh wallet state and the wallet's history. So it also works for a step built
    // before a restart.
    Result<ton::PendingStatus> pending_status(const Pending& pending) override {
        auto message = ton::boc_from_text(pending.boc);
        if (!message) return std::unexpected(message.error());
        auto entry = ton::sent_message_of(*message);
        if (!entry) return std::unexpected(entry.error());
        auto state = rpc_->wallet_v4_state(wallet_);
        if (!state) return std::unexpected(state.error());
        auto fate = ton::settle_sent_message(*entry, *state, history_, clock_, sent_);
        if (!fate) return std::unexpected(fate.error());
        if (*fate == ton::PendingStatus::Waiting) {
            // After a restart, or in a copy of the program that never listed it, a stored pending
            // step takes its place among the messages in flight again here.
            if (auto kept = sent_.remember(*entry); !kept) return std::unexpected(kept.error());
        }
        return *fate;
    }

    // The entry is found by account and seqno, not by the message itself, so `pending` must be a
    // step of this wallet.
    void forget_step(const Pending& pending) override {
        // Should the list's file fail now, the claim goes when pruning drops it, minutes after
        // the deadline; until then the wallet's next message waits.
        (void)sent_.forget(own_address_.account_id, pending.seqno);
    }

private:
    Result<ton::InternalMessage> step_message(const TonStep& step, std::uint64_t query_id) const {
        const SwapContractParams& params = step.params;
        switch (step.kind) {
            case TonStep::Kind::Deploy: {
                // A jetton swap's deploy carries a deposit body; the jettons themselves follow in
                // a step of their own. A Gram swap's deploy has no body, and its value is the
                // deposit.
                ton::CellRef note = params.usdt_master ? ton::swap_deposit_body(query_id) : nullptr;
                // The deploy goes out with code and data and without the bounce flag, since there
                // is no contract at the address yet. The later steps are the other way round: no
                // state, and bounceable, so that value sent to a contract that rejects the message
                // can come back.
                return swap_contract_message(params, step.value, false, true, std::move(note));
            }
            case TonStep::Kind::Jettons:
                return jettons_message(params, query_id);
            case TonStep::Kind::SetReady:
                return swap_contract_message(params, kStepValue, true, false, ton::swap_ready_body(query_id));
            case TonStep::Kind::Claim:
            case TonStep::Kind::Refund: {
                auto body = secret_step_body(step, query_id);
                if (!body) return std::unexpected(body.error());
                return swap_contract_message(params, kStepValue, true, false, *std::move(body));
            }
        }
        throw std::logic_error("unknown TON step kind");
    }

    // The message goes to this wallet's own jetton wallet, which moves the tokens; the swap
    // contract appears only as the receiver inside the body.
    Result<ton::InternalMessage> jettons_message(const SwapContractParams& params, std::uint64_t query_id) const {
        if (!params.usdt_master) return fail("not a jetton swap");
        auto own_jetton_wallet = rpc_->jetton_wallet_address(*params.usdt_master, own_address_);
        if (!own_jetton_wallet) return std::unexpected(own_jetton_wallet.error());
        auto balance = rpc_->jetton_balance(*own_jetton_wallet);
        if (!balance) return std::unexpected(balance.error());
        // Checked before signing, because a transfer of more than the jetton wallet holds would
        // fail on chain and still cost fees.
        if (*balance < params.amount) return fail("this TON wallet does not hold enough USDT for the swap");
        auto contract = ton::swap_contract_address(params);
        if (!contract) return std::unexpected(contract.error());
        auto body = ton::jetton_transfer_body(query_id, params.amount, *contract, own_address_,
                                              kJettonForwardAmount, nullptr);
        if (!body) return std::unexpected(body.error());
        ton::InternalMessage message;
        message.dest = *own_jetton_wallet;
        message.value = kStepValue;
        message.bounce = true;
        message.body = *std::move(body);
        return message;
    }

    std::shared_ptr<ton::TonRpcClient> rpc_;
    std::shared_ptr<ton::TonRestClient> rest_;
    ton::TonKeys keys_;
    ton::WalletV4 wallet_;
    ton::TonAddress own_address_;
    ton::WalletHistory history_;
    // This clock gives Unix time for deadlines and for checking the network's time; api_clock_
    // only times the pause between two reads.
    ton::UnixClock clock_;
    ton::SentMessages& sent_;
    std::shared_ptr<ton::ApiClock> api_clock_;
    std::chrono::seconds reread_delay_ = kContractRereadDelay;
};

}  // namespace

// The only step that uses `value`; the others carry kStepValue whatever it holds.
TonStep TonStep::deploy(ton::Coins value, const SwapContractParams& params) {
    TonStep step;
    step.kind = Kind::Deploy;
    step.value = value;
    step.params = params;
    return step;
}

// Meant for a swap whose params name a jetton master: jettons_message refuses any other.
TonStep TonStep::jettons(const SwapContractParams& params) {
    TonStep step;
    step.kind = Kind::Jettons;
    step.params = params;
    return step;
}

TonStep TonStep::set_ready(const SwapContractParams& params) {
    TonStep step;
    step.kind = Kind::SetReady;
    step.params = params;
    return step;
}

// The message body carries own_half in the open, and the chain is public. Once the message is
// sent, the other side can read the half, and that cannot be undone.
TonStep TonStep::claim(const Scalar& own_half, const SwapContractParams& params) {
    TonStep step;
    step.kind = Kind::Claim;
    step.params = params;
    step.secret = own_half;
    return step;
}

// Reveals own_half on chain just as a claim does; only the body built from it differs.
TonStep TonStep::refund(const Scalar& own_half, const SwapContractParams& params) {
    TonStep step;
    step.kind = Kind::Refund;
    step.params = params;
    step.secret = own_half;
    return step;
}

// The switch has no default, so a compiler that warns of unhandled cases points here when a kind
// is added. The throw is reached only by a value outside the enum.
std::string_view ton_step_name(TonStep::Kind kind) {
    switch (kind) {
        case TonStep::Kind::Deploy: return "deploy";
        case TonStep::Kind::Jettons: return "jettons";
        case TonStep::Kind::SetReady: return "set-ready";
        case TonStep::Kind::Claim: return "claim";
        case TonStep::Kind::Refund: return "refund";
    }
    throw std::logic_error("unknown TON step kind");
}

// Separates three results: an error when the source fails or shows something that does not fit, an
// empty optional when no contract is active at the address, and otherwise the view. A caller must
// not take an error for an absent contract.
Result<std::optional<ContractView>> read_swap_contract(const ton::ContractSource& source,
                                                       const SwapContractParams& params) {
    auto address = ton::swap_contract_address(params);
    if (!address) return std::unexpected(address.error());
    auto account = source.contract_account(*address);
    if (!account) return std::unexpected(account.error());
    // Any state but Active counts as no contract, so a frozen account looks the same as one never
    // deployed.
    if (account->state != ton::AccountState::Active) return std::optional<ContractView>{};
    if (!account->data) return fail("{} shows the swap contract without data", source.source_name());

    // The terms cell never changes after the deploy: its hash pins the whole deal.
    auto expected = ton::swap_contract_data(params);
    if (!expected) return std::unexpected(expected.error());
    // Only the first reference is compared, because the root cell also holds the stage, the secret
    // and the jetton wallet, which change during the swap. A cell's hash covers all the cells
    // below it. The empty check must stay first, as it guards the index.
    if (account->data->refs().empty() ||
        account->data->refs()[0]->hash() != (*expected)->refs()[0]->hash()) {
        return fail("{} shows other terms in the contract at the swap's address", source.source_name());
    }

    // The slice is read strictly in the order of the contract's layout: 8 bits of stage, 32 bytes
    // of secret, then the jetton wallet's address. Leaving out or swapping a load would shift
    // every later field.
    ton::CellSlice slice(account->data);
    auto stage = slice.load_uint(8);
    if (!stage) return std::unexpected(stage.error());
    // Refunded is the highest stage known here; a larger number is refused before it is narrowed
    // to 8 bits and passed on.
    if (*stage > kContractStageRefunded) {
        return fail("the swap contract is in an unknown stage {}", static_cast<unsigned>(*stage));
    }
    auto field = slice.load_bytes32();
    if (!field) return std::unexpected(field.error());
    auto secret = secret_of_field(*field);
    if (!secret) return std::unexpected(secret.error());
    auto jetton_wallet = slice.load_address();
    if (!jetton_wallet) return std::unexpected(jetton_wallet.error());

    ContractView view;
    view.balance = account->balance;
    view.stage = static_cast<std::uint8_t>(*stage);
    view.secret = *secret;
    if (!params.usdt_master) {
        // A Gram swap has no jetton wallet to wait for, so the flag is set at once. In a jetton
        // swap it stays false until the contract holds an address, which tells a balance not yet
        // readable from a balance of 0.
        view.jetton_wallet_known = true;
    } else if (*jetton_wallet) {
        auto balance = source.contract_jetton_balance(**jetton_wallet);
        if (!balance) return std::unexpected(balance.error());
        view.jetton_balance = *balance;
        view.jetton_wallet_known = true;
    }
    return std::optional<ContractView>(view);
}

Result<std::optional<ContractView>> read_swap_contract_both(const ton::ContractSource& first,
                                                            const ton::ContractSource& second,
                                                            const SwapContractParams& params) {
    auto a = read_swap_contract(first, params);
    // The source's name is wrapped around the error, since the inner text may not say which of the
    // two failed.
    if (!a) return std::unexpected(std::move(a.error()).wrap(
        fmt::format("reading the swap contract from {}", first.source_name())));
    auto b = read_swap_contract(second, params);
    if (!b) return std::unexpected(std::move(b.error()).wrap(
        fmt::format("reading the swap contract from {}", second.source_name())));
    // The whole views must match, balances included. If one source merely lags, say with a
    // contract not yet shown by the second, the result is an error and not the newer view, and the
    // caller has to ask again.
    if (*a != *b) {
        return fail("{} and {} disagree about the swap contract: nothing is done until they agree",
                    first.source_name(), second.source_name());
    }
    return a;
}

// The destination is always worked out from the params, so a message cannot be aimed at another
// contract than the one they describe. `body` may be null, as in a Gram deploy.
Result<ton::InternalMessage> swap_contract_message(const SwapContractParams& params, ton::Coins value,
                                                   bool bounce, bool with_state_init, ton::CellRef body) {
    auto address = ton::swap_contract_address(params);
    if (!address) return std::unexpected(address.error());
    ton::InternalMessage message;
    message.dest = *address;
    message.value = value;
    message.bounce = bounce;
    message.body = std::move(body);
    if (with_state_init) {
        // A TON address is the hash of the initial code and data, so the state must come from the
        // same params as the address above; with any other, the network would not accept it for
        // that address.
        auto data = ton::swap_contract_data(params);
        if (!data) return std::unexpected(data.error());
        message.state_init = ton::CodeAndData{ton::swap_contract_code(), *std::move(data)};
    }
    return message;
}

// A wrong length counts as a mistake in the program and throws, so input from outside must be
// measured before the call. Without the check, a longer span would be copied past the end of
// `out`.
Bytes32 bytes32_from_vec(ByteSpan bytes) {
    if (bytes.size() != 32) {
        throw std::logic_error("32 bytes");
    }
    Bytes32 out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Missing parts throw, as mistakes of the caller, while a setup the rules do not allow comes back
// as an error to show. A null `rest` is valid on the test network and makes read_contract_checked
// use one source twice.
Result<std::unique_ptr<TonSide>> TonSide::create(std::shared_ptr<ton::TonRpcClient> rpc,
                                                 std::shared_ptr<ton::TonRestClient> rest, ton::TonKeys keys,
                                                 ton::UnixClock clock, ton::SentMessages& sent,
                                                 std::shared_ptr<ton::ApiClock> api_clock) {
    if (!rpc) throw std::invalid_argument("TonSide::create: a null JSON-RPC client");
    if (!clock) throw std::invalid_argument("TonSide::create: no clock");
    if (!api_clock) throw std::invalid_argument("TonSide::create: no API clock");
    if (!rest && !keys.testnet) {
        return fail("on the main network the swap contract must be read from two independent sources");
    }
    return std::unique_ptr<TonSide>(std::make_unique<RealTonSide>(std::move(rpc), std::move(rest), std::move(keys),
                                                                  std::move(clock), sent, std::move(api_clock)));
}

}  // namespace vorlen::swap
