/*
 * Moves a stored swap forward one step per call, for whichever side this wallet plays.
 * advance_swap settles a TON message still on its way first, then decodes the keys, checks the
 * terms and picks a step function from the swap's state. A step reads the contract, the chain view
 * or both, then waits, sends something or changes the state. The Swap record carries the progress
 * between calls, so a transaction or message is saved before it goes out and a later call can send
 * the kept one again. Both sides' paths meet in Sweeping, where the revealed secret opens the
 * shared address.
 */
#include "swap/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "ledger/ids.hpp"
#include "ledger/maturity.hpp"
#include "swap/deal.hpp"
#include "util/guarded.hpp"
#include "util/hex.hpp"
#include "util/saturating.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/wallet.hpp"

namespace vorlen::swap {

namespace {

// In a USDT deal ton_amount counts jettons, so it cannot serve as the deploy's value and this
// fixed sum goes instead. It must stay above kUsdtContractMinimum, or seller_funded would never
// accept the contract; now it is 140'000'000 above.
constexpr ton::Coins kUsdtDeployValue = 200'000'000;
// The GRAM a USDT contract needs beside the jettons to pay for its own messages.
constexpr ton::Coins kUsdtContractMinimum = 60'000'000;

// Building, saving and submitting a lock happen under it, so that two swaps never pick the same
// coins from one view of the chain: the second sees the first's lock in the pool. Outside every
// other lock: the node access (the window's shared state, the node's locks) and the swaps file's
// save lock are taken inside it.
Guarded<std::monostate>& lock_build_lock() {
    // A function-local static, so one lock serves the swaps of the whole process and is built on
    // first use. It guards no data of its own, only the order of work.
    static Guarded<std::monostate> lock("swap_lock_build", LockRank::swap_step);
    return lock;
}

// Used for sums with deadlines. A sum past the largest value stays there instead of wrapping to a
// small one, which would make a check such as `now + 2u < t1` pass by mistake.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return saturating_add(a, b); }

// Log times come from ctx.clock(), while the steps judge deadlines by ctx.ton.now(); the two need
// not agree.
void log_line(Swap& swap, SwapContext& ctx, std::string_view text) { swap.log(ctx.clock(), text); }

// The callers change the swap before they save it, so after a failure the record in memory is
// ahead of the stored one.
Result<StepResult> save(Swap& swap, SwapContext& ctx) {
    if (auto saved = swap_store_save(ctx.store, swap); !saved) return std::unexpected(saved.error());
    return StepResult::moved_on();
}

// A refused submission or broadcast: its text goes into the swap's log (once while the same
// refusal repeats) so that the user sees why nothing moves; the step itself is sent again by the
// engine's own rules on a later call.
Result<void> note_refusal(Swap& swap, SwapContext& ctx, std::string_view what,
                          const Result<void>& sent) {
    // A refusal is not an error for the caller: the result fails only when the log entry cannot be
    // saved.
    if (sent) return {};
    const std::string text = fmt::format("{} was refused: {}", what, sent.error().full_text());
    // Only the last entry is compared. The same refusal twice in a row gives one line, but refusal
    // A, then B, then A again gives three.
    if (!swap.log.entries.empty() && swap.log.entries.back().text == text) return {};
    log_line(swap, ctx, text);
    return swap_store_save(ctx.store, swap);
}

Result<void> submit_noting(Swap& swap, SwapContext& ctx, std::string_view what,
                           const Transaction& tx) {
    return note_refusal(swap, ctx, what, ctx.node.submit_transaction(tx));
}

Result<void> broadcast_noting(Swap& swap, SwapContext& ctx, const Pending& pending) {
    return note_refusal(swap, ctx, fmt::format("sending the {}", pending.what),
                        ctx.ton.broadcast_boc(pending));
}

// For steps that come after the contract was seen, where its absence is an error and not a reason
// to wait.
Error gone() { return Error("the contract is gone"); }

// The full keys of the shared address as wallet keys without a seed. Their view secret is the
// sum of the two halves, not derived from the spend secret: nothing on the sweep's path derives
// it again.
WalletKeys full_wallet_keys(const FullKeys& full) {
    WalletKeys keys;
    keys.spend = full.spend;
    keys.view = full.view;
    return keys;
}

// SharedKeys is enough for this, so the address is known before either side's spend half is
// revealed.
WalletAddress shared_address(const SharedKeys& shared) {
    return public_keys_from_view_secret(shared.view, shared.spend);
}

// The lock counts as mined only by itself: its own compact form in a block, or an output of the
// deal's amount at the shared address. A key image of its inputs alone may come from another
// payment that spent the same coins.
bool lock_is_mined(const ChainView& view, const Transaction& lock, const SharedKeys& shared,
                   std::uint64_t vrl) {
    const CompactTx compact = compact_tx_from_transaction(lock);
    for (const CompactBlock& block : view.blocks)
        for (const CompactTx& tx : block.txs)
            if (tx == compact) return true;
    return first_output_to_keys_from(shared.view, shared.spend, view, vrl).has_value();
}

// One spent input is enough, since a transaction with a used key image cannot be mined. The lock's
// own mining also marks its inputs spent, so lock_is_mined has to be ruled out first.
bool lock_inputs_spent(const ChainView& view, const Transaction& lock) {
    return std::any_of(lock.inputs.begin(), lock.inputs.end(),
                       [&](const TxInput& input) { return view.spent.contains(input.key_image); });
}

// For a lock that is not in a block: one of its one-time keys is on the chain all the same, in
// another transaction. No node takes the lock after that ("output key used twice"); a miner who
// saw the lock on its way needs no more than its own coinbase paid to that key.
bool lock_key_taken(const ChainView& view, const Transaction& lock) {
    // A mined lock would match itself here too, so this also holds its meaning only after
    // lock_is_mined said no.
    return std::any_of(view.outputs.begin(), view.outputs.end(), [&](const OutputRecord& record) {
        return std::any_of(lock.outputs.begin(), lock.outputs.end(),
                           [&](const TxOutput& output) { return output.key == record.key; });
    });
}

// Builds the lock from a fresh view, keeps it, saves and submits it, all under the lock mutex.
Result<StepResult> lock_vrl(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                            std::string_view first_log) {
    lock_order::check_none_held("building a VRL lock");
    auto held = lock_build_lock().lock();
    // The view is read after the mutex is taken. One read earlier could miss a lock that another
    // swap submitted in the meantime, and both would choose the same coins.
    auto view = ctx.node.chain();
    if (!view) return std::unexpected(view.error());
    if (auto reason = ctx.node.catching_up_reason(**view)) return StepResult::wait(*reason);
    const Result<SharedKeys>& shared = keys.shared;
    if (!shared) return std::unexpected(shared.error());
    auto lock = build_send(ctx.keys, **view, shared_address(*shared), swap.deal.vrl, 0);
    if (!lock) return std::unexpected(lock.error());
    // Overwrites a lock kept earlier: seller_locking comes here again once the old one can no
    // longer be mined.
    swap.vrl_tx = encode_kept_transaction(*lock);
    swap.state = SwapState::LockingVrl;
    // Empty for the first lock; for a repeated one it says why the earlier lock failed.
    if (!first_log.empty()) log_line(swap, ctx, first_log);
    log_line(swap, ctx, fmt::format("locking the VRL in {}", hex_encode(transaction_id(*lock))));
    // Saved before it is submitted. If the program stops in between, seller_locking finds the kept
    // lock and submits that one, instead of building a second payment to the same address.
    auto saved = save(swap, ctx);
    if (!saved) return saved;
    // A refused submission still counts as moving on, because seller_locking submits the kept lock
    // again on later calls.
    if (auto noted = submit_noting(swap, ctx, "the VRL lock", *lock); !noted)
        return std::unexpected(noted.error());
    return StepResult::moved_on();
}

// Larger balances count as funded too. For USDT the jettons alone do not do: with the full jetton
// amount but a balance of 59'999'999, the contract is still unfunded, as it could not pay for its
// own messages.
bool seller_funded(const Swap& swap, const ContractView& view) {
    if (view.stage != kContractStageOpen) return false;
    if (swap.deal.asset == Asset::Gram) return view.balance >= swap.deal.ton_amount;
    return view.jetton_wallet_known && view.jetton_balance >= swap.deal.ton_amount &&
           view.balance >= kUsdtContractMinimum;
}

Result<StepResult> handle_pending(Swap& swap, SwapContext& ctx) {
    // A copy, because swap.pending is reset below while the text of the message is still needed.
    const Pending pending = *swap.pending;
    auto status = ctx.ton.pending_status(pending);
    if (!status) return std::unexpected(status.error());
    switch (*status) {
        case ton::PendingStatus::Waiting:
            // The same message is sent again on each call until TON takes it or its status
            // changes; no new one is built meanwhile.
            if (auto noted = broadcast_noting(swap, ctx, pending); !noted)
                return std::unexpected(noted.error());
            return StepResult::wait(fmt::format("waiting for TON to take the {}", pending.what));
        case ton::PendingStatus::Taken: {
            auto now = ctx.ton.now();
            if (!now) return std::unexpected(now.error());
            // The time is TON's, the same clock that later gives taken_recently its `now`. The
            // state does not move here: its own branch must first see the effect on the contract.
            swap.taken = TakenStep{pending.what, *now};
            log_line(swap, ctx, fmt::format("TON took {}", pending.what));
            swap.pending.reset();
            return save(swap, ctx);
        }
        // The state stays as it is, so its branch runs on the next call and builds a fresh message
        // if there is still time for one.
        case ton::PendingStatus::Expired:
            log_line(swap, ctx, fmt::format("the {} expired untaken: nothing was sent", pending.what));
            swap.pending.reset();
            return save(swap, ctx);
        case ton::PendingStatus::Superseded:
            log_line(swap, ctx,
                     fmt::format("the {} was not sent: another message from this TON wallet took "
                                 "its place",
                                 pending.what));
            swap.pending.reset();
            return save(swap, ctx);
        case ton::PendingStatus::Unknown:
            // The state's branch looks at the contract before it sends anything again.
            log_line(swap, ctx,
                     fmt::format("TON does not show what became of the {}", pending.what));
            swap.pending.reset();
            return save(swap, ctx);
    }
    // Each case above returns, so this is reached only by a value outside the listed ones.
    return fail("unknown state of a sent TON message");
}

// Turns a missing contract into an error, so that callers get a view they can use without another
// check.
Result<ContractView> checked_present(SwapContext& ctx, const ton::SwapContractParams& params) {
    auto read = ctx.ton.read_contract_checked(params);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(gone());
    return **read;
}

// ---- seller ----

Result<StepResult> seller_wait_funding(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                                       std::uint64_t now) {
    // Reading params without a check holds because advance_swap_once stops before any step
    // function when keys.params is an error.
    const ton::SwapContractParams& params = *keys.params;
    const std::uint64_t u = ctx.timing.unit;
    const std::uint64_t t1 = swap.deal.timeout1;
    auto read = ctx.ton.read_contract_checked(params);
    if (!read) return std::unexpected(read.error());
    // The lock needs two units before timeout1 to be worth starting. With u = 600 and t1 = 10000,
    // 8799 is still in time (9999 < 10000) and 8800 is not.
    const bool in_time = plus(now, 2 * u) < t1;
    if (!*read) {
        if (!in_time)
            return finish_swap(swap, ctx, SwapOutcome::Abandoned,
                               "the contract was not funded in time; no VRL was locked");
        return StepResult::wait("waiting for the buyer to deploy the contract with the coins");
    }
    const ContractView& view = **read;
    // Tested before the funding, because seller_funded is false for a refunded contract and the
    // swap would go on waiting for coins that were already taken back.
    if (view.stage == kContractStageRefunded)
        return finish_swap(swap, ctx, SwapOutcome::Abandoned,
                           "the buyer took the coins back before any VRL was locked");
    const bool funded = seller_funded(swap, view);
    if (funded && in_time) return lock_vrl(swap, ctx, keys, {});
    if (!funded && in_time)
        return StepResult::wait("waiting for the buyer to deploy the contract with the coins");
    // The coins did arrive, but too late to lock against them. Nothing of the seller's is at stake
    // yet, so the swap just ends with the reason.
    if (funded) return finish_swap(swap, ctx, SwapOutcome::Abandoned, late_funding_text(ctx.node));
    return finish_swap(swap, ctx, SwapOutcome::Abandoned,
                       "the contract was not funded in time; no VRL was locked");
}

Result<StepResult> seller_locking(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                                  std::uint64_t now) {
    const ton::SwapContractParams& params = *keys.params;
    if (!swap.vrl_tx) return fail("the lock transaction was not kept");
    auto lock = decode_kept_transaction(*swap.vrl_tx);
    if (!lock) return std::unexpected(lock.error());
    auto view = ctx.node.chain();
    if (!view) return std::unexpected(view.error());
    const Result<SharedKeys>& shared = keys.shared;
    if (!shared) return std::unexpected(shared.error());
    // This test has to come first. A mined lock has its own inputs spent and its own output keys
    // on the chain, so the tests below would take it for a lost one and the VRL would be locked
    // twice.
    if (lock_is_mined(**view, *lock, *shared, swap.deal.vrl)) {
        swap.state = SwapState::VrlLocked;
        // The field is shared with the sweep, so the mined lock is cleared from it.
        swap.vrl_tx.reset();
        log_line(swap, ctx, "the VRL lock is in a block");
        return save(swap, ctx);
    }
    auto read = ctx.ton.read_contract_checked(params);
    if (!read) return std::unexpected(read.error());
    // No contract at all counts as not refunded here; the kept lock is then still followed.
    const bool refunded = *read && (*read)->stage == kContractStageRefunded;
    // Either way the lock can never be mined, and its coins stay with this wallet or went to
    // the other payment: nothing is at the shared address to wait for.
    const bool spent = lock_inputs_spent(**view, *lock);
    if (spent || lock_key_taken(**view, *lock)) {
        const std::string_view why =
            spent ? "the coins of the VRL lock were spent by another payment"
                  : "a one-time key of the VRL lock was taken by another transaction";
        // A new lock obeys the same two-unit limit as the first one, and is pointless once the
        // buyer has refunded.
        if (plus(now, 2 * ctx.timing.unit) < swap.deal.timeout1 && !refunded)
            return lock_vrl(swap, ctx, keys, fmt::format("{}: locking again", why));
        return finish_swap(swap, ctx, SwapOutcome::Abandoned,
                           fmt::format("{}; no VRL was locked", why));
    }
    // The lock may already be on its way and could still be mined. The refund has revealed the
    // buyer's half, so the swap goes to Sweeping, which waits for the VRL to show up at the shared
    // address.
    if (refunded) return take_revealed_secret(swap, ctx, keys, **read, "the buyer refunded");
    // Submitted on each call until it is seen in a block, in case the node dropped it or never
    // received it.
    if (auto noted = submit_noting(swap, ctx, "the VRL lock", *lock); !noted)
        return std::unexpected(noted.error());
    return StepResult::wait("waiting for the VRL lock to be mined");
}

// Serves both VrlLocked and Claiming. The contract's stage decides, so a claim that went through
// is noticed in either state.
Result<StepResult> seller_locked(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                                 std::uint64_t now) {
    const ton::SwapContractParams& params = *keys.params;
    const std::uint64_t u = ctx.timing.unit;
    const std::uint64_t t1 = swap.deal.timeout1;
    const std::uint64_t t2 = swap.deal.timeout2;
    auto view = checked_present(ctx, params);
    if (!view) return std::unexpected(view.error());
    if (view->stage == kContractStageClaimed)
        return finish_swap(swap, ctx, SwapOutcome::Swapped,
                           "the claim went through: the coins are paid to this TON wallet");
    if (view->stage == kContractStageRefunded)
        return take_revealed_secret(swap, ctx, keys, *view, "the buyer refunded");
    // TON took the claim a moment ago but the contract does not show it yet; without this wait a
    // second claim would go out.
    if (swap.state.kind == SwapState::Claiming && swap.taken_recently("claim", now, u))
        return StepResult::wait("waiting to see the claim on TON");
    // The claim is open once the contract is ready, or from one unit after timeout1 without that,
    // and ends one unit before timeout2. With u = 600, t1 = 10000 and t2 = 20000, an unready
    // contract is claimed from 10600 to 19399.
    if (plus(now, u) < t2 && (view->stage == kContractStageReady || now >= plus(t1, u))) {
        const Result<KeyHalves>& own = keys.own;
        if (!own) return std::unexpected(own.error());
        return send_ton_step(swap, ctx, TonStep::claim(own->spend, params), SwapState::Claiming);
    }
    // A claim carries this side's spend half, so it is not sent when it might arrive only after
    // timeout2. The buyer's refund would then reveal the other half, and seller_locked turns to
    // the sweep.
    if (plus(now, u) >= t2) {
        return StepResult::wait(
            "too close to timeout2 to claim safely: waiting for the buyer's refund, which gives "
            "the VRL back");
    }
    return StepResult::wait("waiting for the buyer to see the VRL locked (or for timeout1)");
}

// ---- buyer ----

Result<StepResult> buyer_funding(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                                 std::uint64_t now) {
    const ton::SwapContractParams& params = *keys.params;
    const std::uint64_t u = ctx.timing.unit;
    auto read = ctx.ton.read_contract(params);
    if (!read) return std::unexpected(read.error());
    if (!*read) {
        // The deploy was taken but is not visible yet; deploying again now would pay twice.
        if (swap.taken_recently("deploy", now, u))
            return StepResult::wait("waiting to see the contract deployed");
        // Money is sent only if this second, checked read shows no contract either. When the two
        // reads differ, the step waits.
        auto checked = ctx.ton.read_contract_checked(params);
        if (!checked) return std::unexpected(checked.error());
        if (*checked) return StepResult::wait("waiting to see the contract deployed");
        // The buyer stops one unit before the seller does. With u = 600 and t1 = 10000 no deploy
        // starts from 8200 on, while the seller still locks until 8799, so the coins have some
        // time to arrive.
        if (plus(now, 3 * u) >= swap.deal.timeout1)
            return finish_swap(swap, ctx, SwapOutcome::Abandoned,
                               "too late to fund the contract; nothing was sent");
        // A taker's answer that never reached the other side would leave the coins locked until
        // the refund: nothing is paid before it was copied once.
        if (swap_is_takers(swap) && !answer_copied(swap))
            return StepResult::wait(
                "waiting for the answer to be copied and sent to the other side; nothing is paid "
                "until then");
        // A GRAM deal of 1'000'000'000 is deployed with 1'050'000'000, so the contract's fees do
        // not eat into the amount seller_funded asks for. The sum cannot overflow, since
        // check_deal_terms has bounded the amount.
        const ton::Coins value = swap.deal.asset == Asset::Gram
                                     ? swap.deal.ton_amount + kGramDeployExtra
                                     : kUsdtDeployValue;
        return send_ton_step(swap, ctx, TonStep::deploy(value, params), SwapState::Funding);
    }
    // For USDT the contract must know its jetton wallet before any jettons are sent. A GRAM deploy
    // already carried the coins, so that swap goes straight to WaitLock.
    if (swap.deal.asset == Asset::Gram || (*read)->jetton_wallet_known) {
        swap.state = swap.deal.asset == Asset::Gram ? SwapState::WaitLock : SwapState::FundingJettons;
        log_line(swap, ctx, "the contract is deployed");
        return save(swap, ctx);
    }
    return StepResult::wait("waiting to see the contract deployed");
}

Result<StepResult> buyer_funding_jettons(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                                         std::uint64_t now) {
    const ton::SwapContractParams& params = *keys.params;
    const std::uint64_t u = ctx.timing.unit;
    auto read = ctx.ton.read_contract(params);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(gone());
    if ((*read)->jetton_balance >= swap.deal.ton_amount) {
        swap.state = SwapState::WaitLock;
        log_line(swap, ctx, "the USDT is in the contract");
        return save(swap, ctx);
    }
    if (swap.taken_recently("jettons", now, u))
        return StepResult::wait("waiting to see the USDT in the contract");
    // Too late for the jettons to be of use, so the GRAM sent with the deploy is fetched back.
    // With u = 600 and t1 = 10000 this begins at 8200, and try_refund allows an early refund until
    // 9399.
    if (plus(now, 3 * u) >= swap.deal.timeout1)
        return try_refund(swap, ctx, keys, now, swap.deal.timeout1, swap.deal.timeout2, u);
    // The checked read comes right before paying, so that jettons which only this read shows are
    // not sent a second time.
    auto checked = checked_present(ctx, params);
    if (!checked) return std::unexpected(checked.error());
    if (checked->jetton_balance >= swap.deal.ton_amount)
        return StepResult::wait("waiting to see the USDT in the contract");
    return send_ton_step(swap, ctx, TonStep::jettons(params), SwapState::FundingJettons);
}

Result<StepResult> buyer_look_for_lock(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                                       std::uint64_t now) {
    const ton::SwapContractParams& params = *keys.params;
    const std::uint64_t u = ctx.timing.unit;
    const std::uint64_t t1 = swap.deal.timeout1;
    const std::uint64_t t2 = swap.deal.timeout2;
    auto view = ctx.node.chain();
    if (!view) return std::unexpected(view.error());
    const Result<SharedKeys>& shared = keys.shared;
    if (!shared) return std::unexpected(shared.error());
    const auto found = first_output_to_keys_from(shared->view, shared->spend, **view, swap.deal.vrl);
    if (!found) {
        // Without a lock the buyer gives up two units before timeout1, which leaves one unit in
        // which try_refund still allows the early refund: from 8800 to 9399 with u = 600 and t1 =
        // 10000.
        if (plus(now, 2 * u) >= t1) return try_refund(swap, ctx, keys, now, t1, t2, u);
        return StepResult::wait("waiting for the seller to lock the VRL");
    }
    const std::uint64_t needed = ctx.timing.confirmations;
    if (found->confirmations < needed) {
        // A lock with too few confirmations does not hold the refund back. The seller loses
        // nothing by it, as the refund reveals the buyer's half and opens the shared address to
        // the seller.
        if (plus(now, 2 * u) >= t1) return try_refund(swap, ctx, keys, now, t1, t2, u);
        return StepResult::wait(
            fmt::format("the VRL is locked: {} of {} confirmations", found->confirmations, needed));
    }
    if (plus(now, u) < t1) {
        // A stale or minority-fork view could show a lock the network does not have.
        if (auto reason = ctx.node.catching_up_reason(**view)) return StepResult::wait(*reason);
        return send_ton_step(swap, ctx, TonStep::set_ready(params), SwapState::SettingReady);
    }
    // The lock is deep enough, but timeout1 is too near for a set-ready message. None is needed:
    // from one unit after timeout1 the seller claims without it.
    swap.state = SwapState::WaitClaim;
    return save(swap, ctx);
}

Result<StepResult> buyer_wait_lock(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                                   std::uint64_t now) {
    const ton::SwapContractParams& params = *keys.params;
    auto view = checked_present(ctx, params);
    if (!view) return std::unexpected(view.error());
    switch (view->stage) {
        case kContractStageReady:
            swap.state = SwapState::WaitClaim;
            log_line(swap, ctx, "the contract is ready for the seller's claim");
            return save(swap, ctx);
        // Possible without the ready stage ever being seen here, since the seller may claim an
        // open contract after timeout1.
        case kContractStageClaimed:
            return take_revealed_secret(swap, ctx, keys, *view, "the seller claimed");
        case kContractStageRefunded:
            return finish_swap(swap, ctx, SwapOutcome::Refunded,
                               "the coins came back to this TON wallet");
        default:
            break;
    }
    // Once this short wait is over and the contract is still open, the lock is looked up again and
    // set-ready is sent once more.
    if (swap.state.kind == SwapState::SettingReady &&
        swap.taken_recently("set-ready", now, ctx.timing.unit))
        return StepResult::wait("waiting to see the contract ready");
    return buyer_look_for_lock(swap, ctx, keys, now);
}

Result<StepResult> buyer_wait_claim(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                                    std::uint64_t now) {
    const ton::SwapContractParams& params = *keys.params;
    const std::uint64_t u = ctx.timing.unit;
    const std::uint64_t t1 = swap.deal.timeout1;
    const std::uint64_t t2 = swap.deal.timeout2;
    auto view = checked_present(ctx, params);
    if (!view) return std::unexpected(view.error());
    if (view->stage == kContractStageClaimed)
        return take_revealed_secret(swap, ctx, keys, *view, "the seller claimed");
    if (view->stage == kContractStageRefunded)
        return finish_swap(swap, ctx, SwapOutcome::Refunded, "the coins came back to this TON wallet");
    // An earlier refund did not show up in the contract. try_refund judges the time anew and
    // either sends another or puts the swap back to WaitClaim.
    if (swap.state.kind == SwapState::Refunding) {
        if (swap.taken_recently("refund", now, u))
            return StepResult::wait("waiting to see the refund on TON");
        return try_refund(swap, ctx, keys, now, t1, t2, u);
    }
    // The refund starts one unit after timeout2 and the seller's claims stop one unit before it.
    // With t2 = 20000 and u = 600 that is 20600 against 19400, so the two messages do not race.
    if (now < plus(t2, u))
        return StepResult::wait(
            "waiting for the seller's claim (or for timeout2, to take the coins back)");
    return try_refund(swap, ctx, keys, now, t1, t2, u);
}

// Before the seller's lock and before the buyer's deploy was seen taken or is on its way.
bool nothing_locked_yet(const Swap& swap) {
    // A message on its way may still be taken, so it counts as something sent.
    if (swap.pending) return false;
    if (swap.role == Role::Seller) return swap.state == SwapState::WaitFunding;
    // The state stays Funding after the deploy was taken, until the contract is seen; `taken`
    // tells the two apart.
    return swap.state == SwapState::Funding && !swap.taken;
}

// The row's words for where the swap stands, first letter lowered unless it starts a word in
// capitals ("VRL"), without the final full stop; and the message on its way.
std::string swap_step_words(const Swap& swap) {
    std::string words(swap_state_words(swap));
    if (words.ends_with('.')) words.pop_back();
    const auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
    // "Waiting for X" becomes "waiting for X", while "VRL is locked" stays, as its second letter
    // is a capital too. The size test keeps words[1] in range.
    if (words.size() > 1 && capital(words[0]) && !capital(words[1]))
        words[0] = static_cast<char>(words[0] - 'A' + 'a');
    if (swap.pending) words += fmt::format(", sending the {}", swap.pending->what);
    return words;
}

// Keeps a damaged record from running the other side's steps. Offered and Done belong to neither
// role; advance_swap_once handles them before it asks.
bool belongs_to_role(Role role, SwapState::Kind kind) {
    using K = SwapState::Kind;
    if (role == Role::Buyer) {
        return kind == K::Funding || kind == K::FundingJettons || kind == K::WaitLock ||
               kind == K::SettingReady || kind == K::WaitClaim || kind == K::Refunding ||
               kind == K::Sweeping;
    }
    return kind == K::WaitFunding || kind == K::LockingVrl || kind == K::VrlLocked ||
           kind == K::Claiming || kind == K::Sweeping;
}

}  // namespace

// The wait is a third of the unit but at least 60 seconds: a unit of 600 gives 200, a unit of 90
// gives 60 and not 30. The name must equal the text of ton_step_name, which send_ton_step puts
// into the pending message and handle_pending copies to `taken`.
bool Swap::taken_recently(std::string_view name, std::uint64_t now, std::uint64_t unit) const {
    if (!taken || taken->what != name) return false;
    return now < saturating_add(taken->time, std::max<std::uint64_t>(unit / 3, 60));
}

namespace {
Result<StepResult> advance_swap_once(Swap& swap, SwapContext& ctx);
}  // namespace

Result<StepResult> advance_swap(Swap& swap, SwapContext& ctx) {
    // The node's locks are taken inside the steps; none may be held by the caller.
    lock_order::check_none_held("moving a swap on");
    // Taken before the step runs, because the step may change the state or clear the pending
    // message, and an error should name the place where it began.
    const std::string step = swap_step_words(swap);
    auto moved = advance_swap_once(swap, ctx);
    if (!moved)
        return std::unexpected(
            std::move(moved.error()).wrap(fmt::format("swap {} ({})", swap.id.substr(0, 8), step)));
    return moved;
}

namespace {

Result<StepResult> advance_swap_once(Swap& swap, SwapContext& ctx) {
    if (swap.state.kind == SwapState::Offered || swap.state.kind == SwapState::Done)
        return StepResult::wait("nothing to do");
    // Settled before the keys and terms are looked at, so that a message already sent is followed
    // to its end even when the rest of the record is unusable. It also keeps a swap to one TON
    // message at a time.
    if (swap.pending) return handle_pending(swap, ctx);
    // The keys are read from their hex and the other side's proof is checked once per step.
    const SwapKeys keys = swap_keys(swap);
    // The terms are checked without the time here; each step applies its own deadlines.
    Result<void> usable = keys.params ? check_deal_terms(swap.deal)
                                      : Result<void>(std::unexpected(keys.params.error()));
    if (!usable) {
        // Waiting cannot mend the terms or the keys: a swap that has locked nothing yet stops
        // as it would at its deadline.
        if (nothing_locked_yet(swap))
            return finish_swap(swap, ctx, SwapOutcome::Abandoned,
                               fmt::format("this swap cannot go on ({}); nothing was sent",
                                           usable.error().full_text()));
        // Something may be locked or on its way, so the swap is kept as it is and the error is
        // shown instead of ending it.
        return std::unexpected(usable.error());
    }
    // Deadlines are judged by TON's time, the clock the contract lives by, and not by this
    // computer's.
    auto now = ctx.ton.now();
    if (!now) return std::unexpected(now.error());
    if (!belongs_to_role(swap.role, swap.state.kind)) {
        return fail("a {}'s swap cannot be {}", swap.role == Role::Buyer ? "buyer" : "seller",
                    swap.state.debug_name());
    }
    using K = SwapState::Kind;
    switch (swap.state.kind) {
        case K::WaitFunding: return seller_wait_funding(swap, ctx, keys, *now);
        case K::LockingVrl: return seller_locking(swap, ctx, keys, *now);
        case K::VrlLocked:
        case K::Claiming: return seller_locked(swap, ctx, keys, *now);
        case K::Funding: return buyer_funding(swap, ctx, keys, *now);
        case K::FundingJettons: return buyer_funding_jettons(swap, ctx, keys, *now);
        case K::WaitLock:
        case K::SettingReady: return buyer_wait_lock(swap, ctx, keys, *now);
        case K::WaitClaim:
        case K::Refunding: return buyer_wait_claim(swap, ctx, keys, *now);
        // A buyer who sweeps has bought the VRL; a seller who sweeps takes back its own after a
        // refund. Hence the same step ends in different outcomes.
        case K::Sweeping:
            return advance_vrl_side(swap, ctx, keys,
                                    swap.role == Role::Buyer ? SwapOutcome::Swapped
                                                             : SwapOutcome::Refunded);
        // Already answered at the top; listed so that the switch names these kinds too.
        case K::Offered:
        case K::Done: break;
    }
    return StepResult::wait("nothing to do");
}

}  // namespace

Result<StepResult> send_ton_step(Swap& swap, SwapContext& ctx, const TonStep& step,
                                 SwapState next) {
    auto built = ctx.ton.build_step(step);
    // Another message of this wallet is on its way: an ordinary wait, nothing was built.
    if (!built && ton::is_message_in_flight_error(built.error()))
        return StepResult::wait(built.error().message());
    if (!built) return std::unexpected(built.error());
    Pending pending = std::move(*built);
    // The log lines and taken_recently rely on this name, so it is set here from the step's kind,
    // whatever build_step left in it.
    pending.what = std::string(ton_step_name(step.kind));
    log_line(swap, ctx, fmt::format("sending {} (seqno {})", pending.what, pending.seqno));
    swap.pending = pending;
    // The new state says what is being tried, not what has happened. If the message expires, the
    // branch of this state looks at the contract and tries again.
    swap.state = next;
    // Saved before it is broadcast, so that after a stop the next start still knows of the message
    // and follows it through handle_pending.
    if (auto saved = swap_store_save(ctx.store, swap); !saved) {
        // Never sent: the wallet's place among the messages in flight goes back at once.
        ctx.ton.forget_step(pending);
        return std::unexpected(saved.error());
    }
    // After a refused broadcast the message stays pending, and handle_pending sends it again.
    if (auto noted = broadcast_noting(swap, ctx, pending); !noted)
        return std::unexpected(noted.error());
    return StepResult::moved_on();
}

// The one way into Done in this code. The kept transaction goes as well, since nothing submits it
// after this.
Result<StepResult> finish_swap(Swap& swap, SwapContext& ctx, SwapOutcome outcome,
                               std::string_view text) {
    log_line(swap, ctx, text);
    swap.state = SwapState::done(outcome);
    swap.vrl_tx.reset();
    return save(swap, ctx);
}

Result<StepResult> try_refund(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                              std::uint64_t now, std::uint64_t t1, std::uint64_t t2,
                              std::uint64_t u) {
    const ton::SwapContractParams& params = *keys.params;
    auto view = checked_present(ctx, params);
    if (!view) return std::unexpected(view.error());
    const bool open = view->stage == kContractStageOpen;
    // A refund is possible while the contract is open until one unit before timeout1, and again,
    // open or ready, from one unit after timeout2. With u = 600, t1 = 10000 and t2 = 20000 that is
    // up to 9399 and from 20600. The comparison relies on the later stages having higher numbers
    // than ready.
    const bool allowed = view->stage <= kContractStageReady &&
                         (now >= plus(t2, u) || (open && plus(now, u) < t1));
    // Between the two windows the swap goes to WaitClaim, whose step either sees the seller's
    // claim or comes back here after timeout2. The result is a wait although the record was saved.
    if (!allowed) {
        swap.state = SwapState::WaitClaim;
        auto saved = save(swap, ctx);
        if (!saved) return saved;
        return StepResult::wait("TON would refuse a refund now: waiting for timeout2");
    }
    const Result<KeyHalves>& own = keys.own;
    if (!own) return std::unexpected(own.error());
    // The refund carries the buyer's spend half, from which the seller can rebuild the shared key
    // and recover locked VRL.
    return send_ton_step(swap, ctx, TonStep::refund(own->spend, params), SwapState::Refunding);
}

// Used by both sides: the buyer reads the half from a claim, the seller from a refund. Nothing in
// the swap changes until the secret has passed all the checks.
Result<StepResult> take_revealed_secret(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                                        const ContractView& view, std::string_view text) {
    if (!view.secret) return fail("the contract shows no secret");
    const Result<TheirKeys>& their = keys.their;
    if (!their) return std::unexpected(their.error());
    const Result<KeyHalves>& own = keys.own;
    if (!own) return std::unexpected(own.error());
    auto revealed = Scalar::from_canonical(*view.secret);
    if (!revealed) return fail("the contract shows no secret");
    // The keys are not needed yet. Combining them now refuses a secret that does not fit before it
    // is stored.
    auto full = shared_spend_keys(*own, *their, *revealed);
    if (!full) return std::unexpected(full.error());
    // Kept in the record, so the sweep no longer depends on reading the contract.
    swap.revealed = key_half_hex(*revealed);
    swap.state = SwapState::Sweeping;
    // Sweeping takes any kept transaction for its own sweep. A lock left here would be submitted
    // and watched in its place.
    swap.vrl_tx.reset();
    log_line(swap, ctx, fmt::format("{}: the other half of the VRL key is known", text));
    return save(swap, ctx);
}

// Works in two phases told apart by vrl_tx: while it is empty the sweep is still to be built,
// afterwards the kept one is sent until the chain shows it spent.
Result<StepResult> advance_vrl_side(Swap& swap, SwapContext& ctx, const SwapKeys& keys,
                                    SwapOutcome outcome) {
    if (!swap.revealed) return fail("the other half was not kept");
    auto revealed = parse_revealed_half(swap.revealed->view());
    if (!revealed) return std::unexpected(revealed.error());
    const Result<KeyHalves>& own = keys.own;
    if (!own) return std::unexpected(own.error());
    const Result<TheirKeys>& their = keys.their;
    if (!their) return std::unexpected(their.error());
    auto full = shared_spend_keys(*own, *their, *revealed);
    if (!full) return std::unexpected(full.error());
    const WalletKeys full_keys = full_wallet_keys(*full);
    auto view = ctx.node.chain();
    if (!view) return std::unexpected(view.error());

    if (!swap.vrl_tx) {
        // One scan of the view gives the balance, the lock's own output and the sweep's inputs.
        std::vector<OwnedOutput> owned = owned_outputs(full_keys, **view);
        const WalletBalance balance = wallet_balance(**view, owned);
        if (balance.total == 0) return StepResult::wait("waiting for VRL at the shared address");
        // The unlocked outputs go as soon as the lock's own output is among them. Whatever else
        // arrives at the address (anyone who knows it can pay dust there) is swept along when it
        // is unlocked too, and never holds back what already is.
        const auto locked =
            std::find_if(owned.begin(), owned.end(), [&](const OwnedOutput& output) {
                // Picks out the lock by its amount, so dust cannot stand in for it: in a deal of
                // 500, an output of 3 is passed over and one of 500 or more is taken.
                return !output.coinbase && output.amount >= swap.deal.vrl;
            });
        if (locked == owned.end() || !output_is_mature(locked->height, false, (*view)->height) ||
            balance.unlocked == 0)
            return StepResult::wait("waiting for the VRL at the shared address to mature");
        if (auto reason = ctx.node.catching_up_reason(**view)) return StepResult::wait(*reason);
        // The outputs are moved out here, which also ends the use of `locked`, an iterator into
        // them. The VRL goes to this wallet's own address.
        auto sweep = build_sweep_of(std::move(owned), **view, wallet_public_keys(ctx.keys), 0);
        if (!sweep) return std::unexpected(sweep.error());
        swap.vrl_tx = encode_kept_transaction(*sweep);
        log_line(swap, ctx,
                 fmt::format("sweeping the VRL in {}", hex_encode(transaction_id(*sweep))));
        // Saved first, as with the lock: after a stop the same sweep is sent again and no second
        // one is built.
        auto saved = save(swap, ctx);
        if (!saved) return saved;
        if (auto noted = submit_noting(swap, ctx, "the sweep", *sweep); !noted)
            return std::unexpected(noted.error());
        return StepResult::moved_on();
    }
    auto sweep = decode_kept_transaction(*swap.vrl_tx);
    if (!sweep) return std::unexpected(sweep.error());
    // Looks for the spent input, not for the transaction itself, so the swap ends as soon as the
    // shared output is used on the chain.
    if (chain_has_key_image((*view)->blocks, *sweep))
        return finish_swap(swap, ctx, outcome, "the VRL is swept into this wallet");
    if (auto noted = submit_noting(swap, ctx, "the sweep", *sweep); !noted)
        return std::unexpected(noted.error());
    return StepResult::wait("waiting for the sweep to be mined");
}

// Gives a text in every case, even when the chain cannot be read: the swap is ending anyway, and a
// node error should explain that and not prevent it.
std::string late_funding_text(NodeAccess& node) {
    auto view = node.chain();
    if (!view) {
        return fmt::format("the contract was funded, but no VRL was locked in time: {}",
                           view.error().full_text());
    }
    if (node.catching_up_reason(**view))
        return "no VRL was locked in time, as this computer was still catching up with the network";
    return "the contract was funded, but no VRL was locked in time";
}

// The first input is enough, as a mined transaction spends all its inputs together. A transaction
// without inputs is reported as not found.
bool chain_has_key_image(const std::vector<CompactBlock>& blocks, const Transaction& tx) {
    if (tx.inputs.empty()) return false;
    const Bytes32& image = tx.inputs.front().key_image;
    for (const CompactBlock& block : blocks)
        for (const CompactTx& compact : block.txs)
            for (const Bytes32& spent : compact.key_images)
                if (spent == image) return true;
    return false;
}

// Hex, so that the transaction fits the swap's text record; decode_kept_transaction reverses it.
std::string encode_kept_transaction(const Transaction& tx) {
    return hex_encode(transaction_to_bytes(tx));
}

Result<Transaction> decode_kept_transaction(std::string_view hex) {
    auto bytes = hex_decode(hex);
    if (!bytes) return std::unexpected(bytes.error());
    ByteCursor cursor(*bytes);
    auto tx = decode_transaction(cursor);
    if (!tx) return std::unexpected(tx.error().wrap("a kept transaction is damaged"));
    // Decoding stops at the end of the transaction, so a record with one extra byte would
    // otherwise pass as whole. Such a record is refused as damaged.
    if (cursor.remaining() != 0)
        return std::unexpected(
            Error("a kept transaction is damaged", Error("bytes left after the transaction")));
    return tx;
}

}  // namespace vorlen::swap
