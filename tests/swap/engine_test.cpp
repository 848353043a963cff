/*
 * Drives advance_swap through single steps of a two-sided swap, against a node on a private test
 * chain and a scripted TON side, and checks the text each step returns, the record left in the
 * store and what was sent. Most tests put a swap straight into a state, script the contract view
 * and the TON time, and advance once, so each row of a case table stands on its own. Two orders
 * are checked again and again: a record reaches its file before the message or transaction it
 * describes goes out, and a deadline is tested on both sides of its boundary. Both parties share
 * one node and one TON side but have separate keys, stores and contexts, so one side's step shows
 * up in the other's view.
 */
#include "swap/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/stealth.hpp"
#include "ledger/ids.hpp"
#include "ledger/maturity.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"
#include "support/scripted_ton_side.hpp"
#include "support/swap_node.hpp"
#include "support/test_files.hpp"
#include "swap/deal.hpp"
#include "swap/swap_store.hpp"
#include "ton/sent_messages.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/wallet.hpp"

namespace vorlen::swap {
namespace {

using test_support::NodeFixture;
using test_support::NodeSwapAccess;
using test_support::read_whole_file;
using test_support::ScriptedTonSide;
using test_support::TempFolder;

// TON's time and the contexts' clock are separate here. Tests move ton_.now_value around kNow, kT1
// and kT2 to reach a deadline, while the clock handed to the contexts stays at kLogTime
// throughout. With kT1 an hour and kT2 two hours after kNow, the early cases have plenty of room
// before either timeout.
constexpr std::uint64_t kNow = 1800000000;
constexpr std::uint64_t kT1 = kNow + 3600;
constexpr std::uint64_t kT2 = kNow + 7200;
constexpr std::uint64_t kLogTime = 1700000000;
constexpr ton::Coins kTonAmount = 2'000'000'000;
constexpr std::uint64_t kVrl = 100'000'000;

ton::TonAddress ton_wallet(std::uint8_t fill) {
    ton::TonAddress address;
    address.account_id.fill(fill);
    return address;
}

// Drops the prefix by length alone, without comparing it; a message shorter than the prefix makes
// substr throw. Text that is not base64 comes back empty, which leaves the failure to the caller's
// check of the JSON parse.
std::string unwrap(std::string_view message) {
    auto bytes = base64_decode(message.substr(kSwapMessagePrefix.size()));
    return bytes ? std::string(as_string(*bytes)) : std::string();
}

// The defaults describe a contract that has just been funded with exactly the agreed amount. The
// jetton wallet is marked as known up front, so a USDT test has to add no more than the jetton
// balance.
ContractView open_contract(ton::Coins balance = kTonAmount, std::uint8_t stage = 0) {
    ContractView view;
    view.balance = balance;
    view.stage = stage;
    view.jetton_wallet_known = true;
    return view;
}

// Meant for the message of a failed assertion, where the streamed expression needs some text
// whichever way the result went.
template <class T>
std::string error_text(const Result<T>& result) {
    return result ? "ok" : result.error().full_text();
}

// Folds the three outcomes of a step into one string, so a single comparison covers them all. The
// waiting text is read only when the step did not move on, as it need not exist otherwise. "moved
// on" says that the engine made progress, which can be a change to the record with the state
// staying as it was.
std::string step_text(const Result<StepResult>& result) {
    if (!result) return "error: " + result.error().full_text();
    return result->moved() ? "moved on" : *result->waiting;
}

// One node on the private test chain whose coinbases pay the seller (heights 1 to 21 mature),
// one scripted TON, and each side's store in a temporary folder.
class EngineTest : public ::testing::Test {
protected:
    // Declaration order matters from here to the contexts: access_ is built from the fixture's
    // node, the stores need folder_ and the keys, and the contexts are built from all of them.
    // Destruction runs the other way, so the stores go before the folder that holds their files.
    NodeFixture fixture_{{.funded = true}};
    NodeSwapAccess access_{fixture_.node()};
    ScriptedTonSide ton_;
    TempFolder folder_;
    const WalletKeys& seller_keys_ = test_support::funded_wallet().keys;
    WalletKeys buyer_keys_ = test_support::make_test_wallet(43).keys;
    // Blocks the test mines pay this third wallet, so the sides' balances move only by swaps.
    WalletAddress miner_ = test_support::make_test_wallet(44).address;
    // Each side has its own file, opened with its own keys. Tests compare these files byte by byte
    // and read them back through stored(), so what they see is what a restarted wallet would load.
    SwapStore seller_store_ = swap_store_open(folder_.path() / "seller.swaps", seller_keys_).value();
    SwapStore buyer_store_ = swap_store_open(folder_.path() / "buyer.swaps", buyer_keys_).value();
    SwapTiming timing_ = swap_timing(Network::Regtest);
    SwapContext seller_ctx_{seller_keys_, ton_, access_, seller_store_, timing_,
                            [] { return kLogTime; }};
    SwapContext buyer_ctx_{buyer_keys_, ton_, access_, buyer_store_, timing_,
                           [] { return kLogTime; }};
    Swap seller_;
    Swap buyer_;

    void SetUp() override { make_pair(Asset::Gram); }

    // Runs the whole exchange of offer and answer as the two parties would, with the seller as
    // maker and the buyer as taker, and leaves both records saved. A test can call it again for a
    // fresh pair. The ASSERTs return from this helper alone, so a failure here is recorded but
    // does not stop the calling test by itself.
    void make_pair(Asset asset) {
        // The deal holds its timeouts in 32 bits. kT2 is 1800007200, well below the limit of
        // 4294967295, so the casts lose nothing.
        const Deal deal{"regtest", kVrl, asset, kTonAmount, static_cast<std::uint32_t>(kT1),
                        static_cast<std::uint32_t>(kT2)};
        Swap maker = make_swap_offer(Role::Seller, deal, ton_wallet(0xaa), kNow);
        auto offer = offer_from_json(unwrap(maker.mine));
        ASSERT_TRUE(offer) << error_text(offer);
        auto taker = accept_swap_offer(*offer, ton_wallet(0xbb), kNow, timing_);
        ASSERT_TRUE(taker) << error_text(taker);
        // The taker copied its answer to send it: the maker takes it in below.
        ASSERT_TRUE(mark_answer_copied(*taker, kNow));
        auto answer = accept_from_json(unwrap(taker->mine));
        ASSERT_TRUE(answer);
        ASSERT_TRUE(take_swap_answer(maker, *answer, kNow));
        seller_ = maker;
        buyer_ = *taker;
        ASSERT_TRUE(swap_store_save(seller_store_, seller_));
        ASSERT_TRUE(swap_store_save(buyer_store_, buyer_));
    }

    // Reads the record back from the file, not from memory, so a test notices a change that was
    // made but not saved. It throws instead of asserting because ASSERT macros need a function
    // returning void, and this one returns the swap, also from inside callbacks.
    static Swap stored(const SwapStore& store, const std::string& id) {
        auto swaps = swap_store_load(store.path, store.key.span());
        if (!swaps) throw std::runtime_error(swaps.error().full_text());
        for (const Swap& swap : *swaps)
            if (swap.id == id) return swap;
        throw std::runtime_error("no swap " + id);
    }

    // Jumps to a state without the steps that normally lead there. Memory and file are changed
    // together, so a later difference between them comes from the engine. The other fields keep
    // their values, which is why tests clear pending, taken or vrl_tx themselves where an earlier
    // round may have set them.
    void put(SwapStore& store, Swap& swap, SwapState state) {
        swap.state = state;
        ASSERT_TRUE(swap_store_save(store, swap));
    }

    void mine(int blocks = 1) {
        for (int i = 0; i < blocks; ++i) ASSERT_TRUE(test_support::mine_swap_block(fixture_.node(), miner_));
    }

    // Asked again after each mine(), because the chain has moved on since the last view. A test
    // that needs one view for several checks keeps the returned pointer.
    ChainViewPtr view() { return access_.chain().value(); }

    // The seller's lock, submitted to the node (unless swallowed) and saved as LockingVrl.
    Transaction lock_now() {
        // The lock needs three things at once: a funded contract, the state WaitFunding and a TON
        // time early enough before timeout1. Tests of late behaviour therefore call this first and
        // move the time afterwards. The helper returns a value, so it checks with EXPECT instead
        // of ASSERT.
        ton_.contract = open_contract();
        put(seller_store_, seller_, SwapState::WaitFunding);
        auto step = advance_swap(seller_, seller_ctx_);
        EXPECT_EQ(step_text(step), "moved on");
        EXPECT_EQ(seller_.state, SwapState::LockingVrl);
        return decode_kept_transaction(seller_.vrl_tx.value()).value();
    }

    // Looks for the lock as either party could, with the view and spend keys of the shared
    // address. An empty result means that no such payment is in a block yet.
    std::optional<FoundOutput> shared_output() {
        auto shared = seller_.shared_address_keys().value();
        return first_output_to_keys_from(shared.view, shared.spend, *view(), kVrl);
    }
};

// The two ends of a swap's life: before an answer is in, and after the outcome is settled. The
// call count shows that TON is not even asked, and the equal file bytes show that the record is
// not saved again.
TEST_F(EngineTest, OfferedAndDoneTouchNothing) {
    for (const SwapState state : {SwapState(SwapState::Offered), SwapState::done(SwapOutcome::Swapped)}) {
        put(seller_store_, seller_, state);
        const Bytes before = read_whole_file(seller_store_.path);
        ton_.calls = 0;
        EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), "nothing to do") << state.debug_name();
        EXPECT_EQ(ton_.calls, 0u) << state.debug_name();
        EXPECT_EQ(read_whole_file(seller_store_.path), before) << state.debug_name();
    }
}

TEST_F(EngineTest, APendingMessageIsSentAgainRecordedTakenOrForgottenWhenExpired) {
    struct Case {
        ton::PendingStatus status;
        const char* step;
        const char* log;  // the newest log entry afterwards; none: the log is as it was
    };
    // Each row scripts what TON reports about the same message. The clock is at kNow + 42, long
    // before the message's expiry at kNow + 180, so the reported status decides the outcome, even
    // in the Expired row, and not a comparison of times in the engine.
    for (const auto& c :
         {Case{ton::PendingStatus::Waiting, "waiting for TON to take the deploy", nullptr},
          Case{ton::PendingStatus::Taken, "moved on", "TON took deploy"},
          Case{ton::PendingStatus::Expired, "moved on", "the deploy expired untaken: nothing was sent"},
          // Its seqno used by another message of the wallet, or by one TON does not show: the
          // state's branch decides again from what the contract shows.
          Case{ton::PendingStatus::Superseded, "moved on",
               "the deploy was not sent: another message from this TON wallet took its place"},
          Case{ton::PendingStatus::Unknown, "moved on",
               "TON does not show what became of the deploy"}}) {
        const Pending pending{"deploy", 9, kNow + 180, "kept-boc"};
        buyer_.pending = pending;
        // A TakenStep left by the Taken row would otherwise make the later rows fail their check
        // that nothing was taken.
        buyer_.taken.reset();
        put(buyer_store_, buyer_, SwapState::Funding);
        const Bytes before = read_whole_file(buyer_store_.path);
        ton_.status = c.status;
        ton_.now_value = kNow + 42;
        ton_.broadcasts.clear();

        EXPECT_EQ(step_text(advance_swap(buyer_, buyer_ctx_)), c.step);
        const Swap kept = stored(buyer_store_, buyer_.id);
        if (c.log) {
            EXPECT_EQ(kept.log.entries.back().text, c.log);
        } else {
            EXPECT_EQ(kept.log, buyer_.log);
        }
        // The state stays Funding in all five rows, and no new message is built. Settling the old
        // message is a step of its own; what to do next is decided by the following call, from
        // what the contract then shows.
        EXPECT_EQ(kept.state, SwapState::Funding);
        EXPECT_TRUE(ton_.built.empty());
        if (c.status == ton::PendingStatus::Waiting) {
            ASSERT_EQ(ton_.broadcasts.size(), 1u);
            // Sending again means the very same kept message, with the same seqno and body, so it
            // cannot turn into a second payment. Nothing about the swap has changed, hence the
            // file is not rewritten.
            EXPECT_EQ(ton_.broadcasts[0], pending);
            EXPECT_EQ(read_whole_file(buyer_store_.path), before);
        } else {
            EXPECT_TRUE(ton_.broadcasts.empty());
            EXPECT_FALSE(kept.pending);
        }
        if (c.status == ton::PendingStatus::Taken) {
            // The step is stamped with TON's time at the moment it was seen taken. The engine
            // later counts from this stamp how long to wait for the contract to show the effect.
            EXPECT_EQ(kept.taken, (TakenStep{"deploy", kNow + 42}));
        } else {
            EXPECT_FALSE(kept.taken);
        }
        // Carries the stored log into the next row, so each row's newest entry is added to the
        // entries before it.
        buyer_ = kept;
        buyer_.pending.reset();
    }
}

TEST_F(EngineTest, AStepIsInTheFileBeforeItsOneBroadcast) {
    std::optional<Swap> at_broadcast;
    // Reads the file from inside the broadcast, the one moment that matters: if the program
    // stopped right after sending, this is the record it would find at the next start.
    ton_.on_broadcast = [&](const Pending&) { at_broadcast = stored(buyer_store_, buyer_.id); };
    auto params = buyer_.contract_params().value();
    auto step = send_ton_step(buyer_, buyer_ctx_, TonStep::deploy(7, params), SwapState::Funding);
    EXPECT_EQ(step_text(step), "moved on");
    ASSERT_EQ(ton_.broadcasts.size(), 1u);
    ASSERT_TRUE(at_broadcast);
    ASSERT_TRUE(at_broadcast->pending);
    // The scripted side hands out seqno 5 and the body "boc-5". The expiry is 180 seconds after
    // kNow, and all of it has to be in the file, or a restart could neither repeat the message nor
    // tell when it has lapsed.
    EXPECT_EQ(*at_broadcast->pending, (Pending{"deploy", 5, kNow + 180, "boc-5"}));
    EXPECT_EQ(at_broadcast->state, SwapState::Funding);
    EXPECT_EQ(at_broadcast->log.entries.back().text, "sending deploy (seqno 5)");
    // The seqno stays reserved, as the message using it has gone out. The next test shows the
    // opposite case.
    EXPECT_TRUE(ton_.forgotten.empty());
}

TEST_F(EngineTest, AStepWhoseSaveFailsIsNeverSentAndItsSeqnoIsReleased) {
    const Bytes before = read_whole_file(buyer_store_.path);
    auto params = buyer_.contract_params().value();
    // The fault strikes writes to the temporaries that belong to the store's file, as if the disk
    // were full. The store itself is not touched at that point, which is why its bytes can be
    // compared with the earlier ones below.
    set_file_fault(FileFault{
        .op = FileOp::Write,
        .file_name = test_support::temporaries_of(buyer_store_.path.filename().string()),
        .error = ENOSPC});
    auto step = send_ton_step(buyer_, buyer_ctx_, TonStep::deploy(7, params), SwapState::Funding);
    // Cleared before the first ASSERT, because an early return would leave the fault in place for
    // whatever writes next.
    set_file_fault(std::nullopt);
    ASSERT_FALSE(step);
    EXPECT_TRUE(step.error().full_text().starts_with("writing ")) << step.error().full_text();
    EXPECT_TRUE(ton_.broadcasts.empty());
    // The message was already built with seqno 5 when the save failed. Were that number not given
    // back, the wallet would go on treating it as in use by a message that was not sent.
    ASSERT_EQ(ton_.forgotten.size(), 1u);
    EXPECT_EQ(ton_.forgotten[0].seqno, 5u);
    EXPECT_EQ(read_whole_file(buyer_store_.path), before);
}

// After TON took the claim, the contract view can lag behind. The engine waits for the longer of a
// minute and a third of a unit, counted from the taken stamp, and then claims again if the
// contract still looks unclaimed.
TEST_F(EngineTest, AClaimSeenTakenWaitsForTheContractForAThirdOfAUnitOrAMinute) {
    struct Case {
        std::uint64_t unit;
        std::uint64_t after;
        const char* step;
    };
    constexpr std::uint64_t kTaken = kNow + 1000;
    // With a unit of 60 a third is 20 seconds, so the minute applies: 59 waits and 60 moves on.
    // With a unit of 900 a third is 300 seconds, so 299 waits and 300 moves on.
    for (const auto& c : {Case{60, 59, "waiting to see the claim on TON"}, Case{60, 60, "moved on"},
                          Case{900, 299, "waiting to see the claim on TON"},
                          Case{900, 300, "moved on"}}) {
        seller_.taken = TakenStep{"claim", kTaken};
        seller_.pending.reset();
        put(seller_store_, seller_, SwapState::Claiming);
        // The contract still shows its coins and the ready stage, as it would if the claim had had
        // no effect.
        ton_.contract = open_contract(kTonAmount, kContractStageReady);
        ton_.now_value = kTaken + c.after;
        ton_.built.clear();
        seller_ctx_.timing.unit = c.unit;
        EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), c.step) << c.unit << " " << c.after;
        EXPECT_EQ(ton_.built.size(), c.step == std::string("moved on") ? 1u : 0u);
        if (!ton_.built.empty()) {
            EXPECT_EQ(ton_.built[0].kind, TonStep::Kind::Claim);
        }
    }
}

TEST_F(EngineTest, TheSellerLocksOnceTheContractHoldsTheCoinsAndKeepsTheLockFirst) {
    put(seller_store_, seller_, SwapState::WaitFunding);
    // One coin short, 1'999'999'999 instead of 2'000'000'000: the seller must not lock against a
    // contract that holds less than the deal says.
    ton_.contract = open_contract(kTonAmount - 1);
    EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)),
              "waiting for the buyer to deploy the contract with the coins");
    EXPECT_TRUE(access_.submitted().empty());

    std::optional<Swap> at_submission;
    // Takes the record from the file while the lock is being submitted. The lock transaction must
    // already be in it, since a lock known to the network but not to the store could not be
    // followed after a restart.
    access_.on_submit([&](const Transaction&) { at_submission = stored(seller_store_, seller_.id); });
    ton_.contract = open_contract(kTonAmount);
    EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), "moved on");
    ASSERT_TRUE(at_submission);
    EXPECT_EQ(at_submission->state, SwapState::LockingVrl);
    ASSERT_TRUE(at_submission->vrl_tx);
    const Transaction lock = decode_kept_transaction(*at_submission->vrl_tx).value();
    ASSERT_EQ(access_.submitted().size(), 1u);
    EXPECT_EQ(access_.submitted()[0], transaction_id(lock));
    EXPECT_EQ(at_submission->log.entries.back().text,
              "locking the VRL in " + hex_encode(transaction_id(lock)));

    // The second call finds the kept lock and waits for it; it does not build another one. One
    // block is enough for the seller to go on, while the buyer wants two confirmations before
    // setting the contract ready.
    EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), "waiting for the VRL lock to be mined");
    mine();
    EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), "moved on");
    EXPECT_EQ(stored(seller_store_, seller_.id).state, SwapState::VrlLocked);
    EXPECT_EQ(seller_.log.entries.back().text, "the VRL lock is in a block");
    ASSERT_TRUE(shared_output());
}

// For USDT the agreed amount is looked up in the jetton balance, and the contract's own balance
// only has to cover its costs. The jettons are complete in both rounds, so the last unit of GRAM
// decides: 59'999'999 waits, 60'000'000 locks.
TEST_F(EngineTest, AUsdtContractNeedsTheJettonsAndSixHundredthsOfAGram) {
    make_pair(Asset::Usdt);
    // The order counts: the short balance comes first and leaves the seller waiting, and the
    // second round leads to the state checked after the loop.
    for (const ton::Coins gram : {ton::Coins{59'999'999}, ton::Coins{60'000'000}}) {
        put(seller_store_, seller_, SwapState::WaitFunding);
        ContractView view = open_contract(gram);
        view.jetton_balance = kTonAmount;
        ton_.contract = view;
        const std::string expected = gram == 60'000'000
                                         ? "moved on"
                                         : "waiting for the buyer to deploy the contract with the coins";
        EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), expected);
    }
    EXPECT_EQ(seller_.state, SwapState::LockingVrl);
}

TEST_F(EngineTest, FundingSeenTooLateEndsTheSwapWithTheReason) {
    struct Case {
        const char* name;
        std::optional<std::string> chain_error;
        std::optional<std::string> catching_up;
        std::string log;
    };
    const Case cases[] = {
        {"chain failing", "the chain is still loading", std::nullopt,
         "the contract was funded, but no VRL was locked in time: the chain is still loading"},
        {"catching up", std::nullopt, "behind",
         "no VRL was locked in time, as this computer was still catching up with the network"},
        {"neither", std::nullopt, std::nullopt, "the contract was funded, but no VRL was locked in time"},
    };
    for (const Case& c : cases) {
        put(seller_store_, seller_, SwapState::WaitFunding);
        ton_.contract = open_contract();
        // Exactly two units before timeout1 is already too late for the seller to lock. The
        // contract is funded in each case, so the deadline alone ends the swap.
        ton_.now_value = kT1 - 2 * timing_.unit;
        // Both settings are written in each round, also when empty, so the reason of one case does
        // not carry over to the next. The swap must end even while the chain cannot be read; that
        // failure is merely named in the log.
        access_.set_chain_error(c.chain_error);
        access_.set_catching_up(c.catching_up);
        EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), "moved on") << c.name;
        const Swap kept = stored(seller_store_, seller_.id);
        EXPECT_EQ(kept.state, SwapState::done(SwapOutcome::Abandoned)) << c.name;
        EXPECT_EQ(kept.log.entries.back().text, c.log) << c.name;
        EXPECT_TRUE(access_.submitted().empty()) << c.name;
    }
}

// A wallet behind the network may not know which of its coins are spent, so the engine passes on
// the node's text and builds nothing. There is still time before the deadline, so this is a wait:
// the record and its file stay as they were.
TEST_F(EngineTest, NoLockIsBuiltWhileCatchingUp) {
    put(seller_store_, seller_, SwapState::WaitFunding);
    const Bytes before = read_whole_file(seller_store_.path);
    ton_.contract = open_contract();
    access_.set_catching_up("nothing is paid yet: behind");
    EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), "nothing is paid yet: behind");
    EXPECT_TRUE(access_.submitted().empty());
    EXPECT_EQ(read_whole_file(seller_store_.path), before);
    EXPECT_FALSE(seller_.vrl_tx);
}

TEST_F(EngineTest, ALockWhoseCoinsAnotherPaymentSpentIsBuiltAgainOrAbandoned) {
    // The same loss is met twice: at kNow there is time for a new lock, and at two units before
    // timeout1 there is none.
    for (const std::uint64_t now : {kNow, kT1 - 2 * timing_.unit}) {
        SCOPED_TRACE(now);
        // A fresh swap: the shared address of the one before holds its lock.
        make_pair(Asset::Gram);
        // The time goes back to kNow for the lock itself; at the late time of the second round
        // lock_now() would end the swap instead of locking.
        ton_.now_value = kNow;
        // The node does not keep the lock, so its coins still look free and the next payment can
        // pick them. With the lock waiting in the node, the two would not collide in this way.
        access_.set_swallow(true);
        const Transaction lock = lock_now();
        access_.set_swallow(false);
        // A payment from the same view of the wallet (the Send tab, say) picks the same coins.
        auto conflict = build_send(seller_keys_, *view(), test_support::funded_payee().address, kVrl, 0);
        ASSERT_TRUE(conflict) << error_text(conflict);
        // Makes sure that the setup did what it is for: both transactions spend the same coin, so
        // one being mined rules out the other.
        ASSERT_EQ(conflict->inputs.front().key_image, lock.inputs.front().key_image);
        ASSERT_TRUE(submit_own_transaction(fixture_.node(), *conflict));
        mine();
        // The key image of the lock is now on the chain although the lock is not. An engine that
        // took the key image as proof of its own lock would go on to VrlLocked with nothing at the
        // shared address, which the check on the kept state rules out.
        ASSERT_TRUE(chain_has_key_image(view()->blocks, lock));

        ton_.now_value = now;
        auto step = advance_swap(seller_, seller_ctx_);
        EXPECT_EQ(step_text(step), "moved on");
        const Swap kept = stored(seller_store_, seller_.id);
        EXPECT_NE(kept.state, SwapState::VrlLocked);
        if (now == kNow) {
            EXPECT_EQ(kept.state, SwapState::LockingVrl);
            ASSERT_TRUE(kept.vrl_tx);
            const Transaction again = decode_kept_transaction(*kept.vrl_tx).value();
            EXPECT_NE(transaction_id(again), transaction_id(lock));
            // The new lock must be made of other coins. Reusing a spent one would give a
            // transaction that no node accepts.
            for (const TxInput& input : again.inputs)
                EXPECT_FALSE(view()->spent.contains(input.key_image));
            const auto& log = kept.log.entries;
            ASSERT_GE(log.size(), 2u);
            // One step writes two entries, first the reason and then the new lock, so the reason
            // is the last but one.
            EXPECT_EQ(log[log.size() - 2].text,
                      "the coins of the VRL lock were spent by another payment: locking again");
            EXPECT_EQ(log.back().text, "locking the VRL in " + hex_encode(transaction_id(again)));
            // The new lock goes in; only then is the VRL locked.
            EXPECT_EQ(access_.submitted().back(), transaction_id(again));
            mine();
            EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), "moved on");
            EXPECT_EQ(seller_.state, SwapState::VrlLocked);
        } else {
            EXPECT_EQ(kept.state, SwapState::done(SwapOutcome::Abandoned));
            EXPECT_EQ(kept.log.entries.back().text,
                      "the coins of the VRL lock were spent by another payment; no VRL was locked");
        }
    }
}

// A miner who saw the lock on its way pays its own coinbase to the one-time key of the lock's
// output at the shared address, in a block before the lock: from then on no node takes the lock.
// The seller builds a new lock while there is time, which is mined and swept like any other;
// later, the swap ends with the seller's coins untouched.
TEST_F(EngineTest, ALockWhoseOneTimeKeyAMinerTookFirstIsBuiltAgainOrAbandoned) {
    for (const std::uint64_t now : {kNow, kT1 - 2 * timing_.unit}) {
        SCOPED_TRACE(now);
        make_pair(Asset::Gram);
        ton_.now_value = kNow;
        const Transaction lock = lock_now();
        const SharedKeys shared = seller_.shared_address_keys().value();
        const auto tx_public = Point::decode(lock.tx_public);
        ASSERT_TRUE(tx_public);
        std::optional<Bytes32> lock_key;
        // The lock can also have outputs that do not go to the shared address, such as change.
        // Each output is therefore tested with its own index, which is part of the derivation, and
        // just the one that fits the shared keys is taken.
        for (std::size_t i = 0; i < lock.outputs.size(); ++i) {
            const auto key = Point::decode(lock.outputs[i].key);
            if (key && derive_and_check_output_key(shared.view, shared.spend, *tx_public,
                                                   static_cast<std::uint32_t>(i), *key))
                lock_key = lock.outputs[i].key;
        }
        ASSERT_TRUE(lock_key);
        ASSERT_TRUE(test_support::mine_swap_block_taking_key(fixture_.node(), miner_, *lock_key));
        const ChainViewPtr taken = view();
        // The miner's output carries the very key of the lock's output, yet the search for a
        // payment to the shared address does not find it. Finding the key on the chain is thus no
        // sign that the VRL is locked.
        ASSERT_EQ(taken->outputs.back().key, *lock_key);
        EXPECT_FALSE(shared_output());
        // Confirms that the node itself turns the old lock down, so sending it again, as the
        // engine does with a lock that is merely unmined, could not succeed. A clone is submitted
        // because the original is still compared below.
        const auto refused = submit_own_transaction(fixture_.node(), clone_transaction(lock));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full_text(), "output key used twice");

        ton_.now_value = now;
        EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), "moved on");
        const Swap kept = stored(seller_store_, seller_.id);
        // Here the coins of the lock were not spent by anyone; what was lost is the output key.
        // The seller can use the same coins for the next lock, or keep them.
        for (const TxInput& input : lock.inputs) {
            EXPECT_FALSE(view()->spent.contains(input.key_image));
        }
        if (now != kNow) {
            EXPECT_EQ(kept.state, SwapState::done(SwapOutcome::Abandoned));
            EXPECT_EQ(kept.log.entries.back().text,
                      "a one-time key of the VRL lock was taken by another transaction; no VRL was "
                      "locked");
            // Checked only after giving up: nothing may still be waiting that spends these coins.
            // In the other round the new lock may itself be pending with them.
            for (const TxInput& input : lock.inputs) {
                EXPECT_FALSE(view()->pending.contains(input.key_image));
            }
            continue;
        }
        EXPECT_EQ(kept.state, SwapState::LockingVrl);
        ASSERT_TRUE(kept.vrl_tx);
        const Transaction again = decode_kept_transaction(*kept.vrl_tx).value();
        EXPECT_NE(transaction_id(again), transaction_id(lock));
        const auto& log = kept.log.entries;
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2].text,
                  "a one-time key of the VRL lock was taken by another transaction: locking again");
        EXPECT_EQ(log.back().text, "locking the VRL in " + hex_encode(transaction_id(again)));
        mine();
        EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), "moved on");
        EXPECT_EQ(seller_.state, SwapState::VrlLocked);

        // The buyer, with the seller's half, sweeps the new lock once it is unlocked.
        buyer_.revealed = WipedString(seller_.spend.view());
        // The same field holds the lock on the way in and the sweep on the way out, so it starts
        // empty for the sweep.
        buyer_.vrl_tx.reset();
        put(buyer_store_, buyer_, SwapState::Sweeping);
        const std::uint64_t before = balance_of_keys(buyer_keys_, *view()).total;
        bool swept = false;
        // The loop tries once before mining and then once after each block, at most kMaturity
        // blocks. Each failed try must be the wait for maturity, so another reason to wait is not
        // mistaken for it.
        for (std::uint64_t block = 0; block <= kMaturity && !swept; ++block) {
            const std::string step = step_text(advance_swap(buyer_, buyer_ctx_));
            swept = step == "moved on";
            if (!swept) {
                EXPECT_EQ(step, "waiting for the VRL at the shared address to mature");
                mine();
            }
        }
        ASSERT_TRUE(swept);
        const Transaction sweep = decode_kept_transaction(buyer_.vrl_tx.value()).value();
        mine();
        EXPECT_EQ(step_text(advance_swap(buyer_, buyer_ctx_)), "moved on");
        EXPECT_EQ(stored(buyer_store_, buyer_.id).state, SwapState::done(SwapOutcome::Swapped));
        // The buyer gains the full lock less the sweep's fee. Mined blocks pay a third wallet, so
        // no coinbase blurs the sum.
        EXPECT_EQ(balance_of_keys(buyer_keys_, *view()).total, before + kVrl - sweep.fee);
    }
}

// The claim opens in two ways: when the contract is at stage 1, or one unit after timeout1 without
// it. It closes one unit before timeout2, where a claim could cross with the buyer's refund.
TEST_F(EngineTest, TheSellerClaimsFromStageOneOrTimeout1AndNeverCloseToTimeout2) {
    struct Case {
        std::uint8_t stage;
        std::uint64_t now;
        const char* step;
    };
    const std::uint64_t u = timing_.unit;
    // The first two rows are one second apart at timeout1 plus a unit. The last row is at stage 1
    // and still waits, because nearness to timeout2 outweighs the stage.
    for (const auto& c : {Case{0, kT1 + u - 1, "waiting for the buyer to see the VRL locked (or for timeout1)"},
                          Case{0, kT1 + u, "moved on"}, Case{1, kNow, "moved on"},
                          Case{1, kT2 - u,
                               "too close to timeout2 to claim safely: waiting for the buyer's "
                               "refund, which gives the VRL back"}}) {
        put(seller_store_, seller_, SwapState::VrlLocked);
        seller_.pending.reset();
        ton_.contract = open_contract(kTonAmount, c.stage);
        ton_.now_value = c.now;
        ton_.built.clear();
        EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), c.step) << c.now;
        if (std::string(c.step) == "moved on") {
            ASSERT_EQ(ton_.built.size(), 1u);
            EXPECT_EQ(ton_.built[0].kind, TonStep::Kind::Claim);
            // The claim carries the seller's spend half. That is the half the buyer needs for the
            // shared address, so a claim sent too late could hand over the VRL without bringing in
            // the coins.
            EXPECT_EQ(ton_.built[0].secret, seller_.my_key_halves().value().spend);
            EXPECT_EQ(stored(seller_store_, seller_.id).state, SwapState::Claiming);
        } else {
            EXPECT_TRUE(ton_.built.empty());
        }
    }
}

TEST_F(EngineTest, TheBuyerDeploysOnlyWellBeforeTimeout1) {
    for (const Asset asset : {Asset::Gram, Asset::Usdt}) {
        make_pair(asset);
        // No contract exists yet, which is what makes the buyer deploy. In the other tests a view
        // is set instead.
        ton_.contract.reset();
        ton_.built.clear();
        ton_.now_value = kNow;
        EXPECT_EQ(step_text(advance_swap(buyer_, buyer_ctx_)), "moved on");
        ASSERT_EQ(ton_.built.size(), 1u);
        EXPECT_EQ(ton_.built[0].kind, TonStep::Kind::Deploy);
        // For GRAM the coins travel with the deploy message: 2'000'000'000 plus 50'000'000,
        // together 2'050'000'000. For USDT the message carries a flat 200'000'000, as the jettons
        // are not part of its value.
        EXPECT_TRUE(ton_.built[0].value ==
                    (asset == Asset::Gram ? kTonAmount + 50'000'000 : ton::Coins{200'000'000}));

        // With the first deploy still pending, the next call would deal with that message and not
        // reach the question of the deadline.
        buyer_.pending.reset();
        put(buyer_store_, buyer_, SwapState::Funding);
        // Three units before timeout1 is already too late for the buyer, one unit earlier than the
        // seller's own limit for locking, so a deploy just in time still leaves the seller a unit
        // to answer. Nothing was sent, so the swap can simply end.
        ton_.now_value = kT1 - 3 * timing_.unit;
        EXPECT_EQ(step_text(advance_swap(buyer_, buyer_ctx_)), "moved on");
        const Swap kept = stored(buyer_store_, buyer_.id);
        EXPECT_EQ(kept.state, SwapState::done(SwapOutcome::Abandoned));
        EXPECT_EQ(kept.log.entries.back().text, "too late to fund the contract; nothing was sent");
        EXPECT_EQ(ton_.built.size(), 1u);
    }
}

TEST_F(EngineTest, TheBuyerSetsReadyOnlyInTimeAndNotWhileCatchingUp) {
    (void)lock_now();
    // The block that holds the lock counts as the first confirmation, so one more block below
    // makes the two the buyer asks for.
    mine();
    put(buyer_store_, buyer_, SwapState::WaitLock);
    ton_.contract = open_contract();
    EXPECT_EQ(step_text(advance_swap(buyer_, buyer_ctx_)), "the VRL is locked: 1 of 2 confirmations");
    mine();

    // The confirmations are complete here, so the node being behind is the one thing that holds
    // the buyer back. A view that may be out of date must not lead to setting the contract ready.
    access_.set_catching_up("nothing is paid yet: behind");
    EXPECT_EQ(step_text(advance_swap(buyer_, buyer_ctx_)), "nothing is paid yet: behind");
    EXPECT_TRUE(ton_.built.empty());
    access_.set_catching_up(std::nullopt);

    // From one unit before timeout1 on, the ready message is left out: the seller can claim after
    // timeout1 without it. The buyer moves on to waiting for the claim, and as nothing was sent
    // the log gets no entry.
    ton_.now_value = kT1 - timing_.unit;
    const std::size_t log_length = buyer_.log.entries.size();
    EXPECT_EQ(step_text(advance_swap(buyer_, buyer_ctx_)), "moved on");
    EXPECT_TRUE(ton_.built.empty());
    Swap kept = stored(buyer_store_, buyer_.id);
    EXPECT_EQ(kept.state, SwapState::WaitClaim);
    EXPECT_EQ(kept.log.entries.size(), log_length);

    // Back to WaitLock with the clock one second earlier, the last moment at which the message is
    // still sent.
    put(buyer_store_, buyer_, SwapState::WaitLock);
    ton_.now_value = kT1 - timing_.unit - 1;
    EXPECT_EQ(step_text(advance_swap(buyer_, buyer_ctx_)), "moved on");
    ASSERT_EQ(ton_.built.size(), 1u);
    EXPECT_EQ(ton_.built[0].kind, TonStep::Kind::SetReady);
    EXPECT_EQ(stored(buyer_store_, buyer_.id).state, SwapState::SettingReady);
}

TEST_F(EngineTest, TheBuyerRefundsOnlyWhereTonTakesIt) {
    struct Case {
        SwapState state;
        std::uint64_t now;
        const char* step;
        SwapState after;
    };
    const std::uint64_t u = timing_.unit;
    const char* kWaitClaim = "waiting for the seller's claim (or for timeout2, to take the coins back)";
    const char* kRefused = "TON would refuse a refund now: waiting for timeout2";
    // A refund is possible in two windows: early, before one unit ahead of timeout1, and again
    // from one unit after timeout2. In between the contract belongs to the seller's claim. The
    // fixture has no lock on the chain, which is why the buyer in WaitLock wants its coins back at
    // all.
    for (const auto& c : {Case{SwapState::WaitClaim, kT1 - u, kWaitClaim, SwapState::WaitClaim},
                          Case{SwapState::WaitClaim, kT2 + u - 1, kWaitClaim, SwapState::WaitClaim},
                          Case{SwapState::WaitClaim, kT2 + u, "moved on", SwapState::Refunding},
                          Case{SwapState::WaitLock, kT1 - u, kRefused, SwapState::WaitClaim},
                          Case{SwapState::WaitLock, kT2 + u - 1, kRefused, SwapState::WaitClaim},
                          Case{SwapState::WaitLock, kT1 - 2 * u, "moved on", SwapState::Refunding}}) {
        buyer_.pending.reset();
        put(buyer_store_, buyer_, c.state);
        ton_.contract = open_contract();
        ton_.now_value = c.now;
        ton_.built.clear();
        EXPECT_EQ(step_text(advance_swap(buyer_, buyer_ctx_)), c.step) << c.state.debug_name() << c.now;
        // The refused rows report a wait and still change the stored state, from WaitLock to
        // WaitClaim. Comparing the text alone would miss that.
        EXPECT_EQ(stored(buyer_store_, buyer_.id).state, c.after) << c.state.debug_name() << c.now;
        EXPECT_EQ(ton_.built.size(), c.after == SwapState::Refunding ? 1u : 0u);
        if (!ton_.built.empty()) {
            EXPECT_EQ(ton_.built[0].kind, TonStep::Kind::Refund);
            // The refund carries the buyer's spend half, the counterpart of the claim: whoever
            // takes the coins gives the other side what it needs for the VRL.
            EXPECT_EQ(ton_.built[0].secret, buyer_.my_key_halves().value().spend);
        }
    }
}

TEST_F(EngineTest, TheSweepWaitsForMaturityThenSpendsEverythingOnceAndFinishes) {
    (void)lock_now();
    mine();
    ASSERT_TRUE(shared_output());
    struct Sweeper {
        Swap* swap;
        SwapStore* store;
        SwapContext* ctx;
        const Swap* other;
        SwapOutcome outcome;
        const WalletKeys* keys;
    };
    // Both sides use the same sweep, each with the other's half as revealed. The buyer must come
    // first: its round empties the shared address, and the seller's round then checks what a sweep
    // does when nothing is left there.
    for (const Sweeper& side : {Sweeper{&buyer_, &buyer_store_, &buyer_ctx_, &seller_, SwapOutcome::Swapped, &buyer_keys_},
                             Sweeper{&seller_, &seller_store_, &seller_ctx_, &buyer_, SwapOutcome::Refunded, &seller_keys_}}) {
        Swap& swap = *side.swap;
        swap.revealed = WipedString(side.other->spend.view());
        swap.vrl_tx.reset();
        put(*side.store, swap, SwapState::Sweeping);
        if (side.outcome == SwapOutcome::Swapped) {
            EXPECT_EQ(step_text(advance_swap(swap, *side.ctx)),
                      "waiting for the VRL at the shared address to mature");
            // Together with the block that holds the lock, these make it old enough to be spent.
            // The call before them shows that the wait is real.
            mine(9);
        }
        const std::uint64_t before = balance_of_keys(*side.keys, *view()).total;
        std::optional<Swap> at_submission;
        // Set anew in each round, since it captures that round's locals. The sweep has to be in
        // the file when it is submitted, for the same reason as the lock.
        access_.on_submit([&](const Transaction&) { at_submission = stored(*side.store, swap.id); });
        const std::size_t submitted = access_.submitted().size();
        if (side.outcome == SwapOutcome::Refunded) {
            // The buyer swept first: nothing is left at the shared address.
            EXPECT_EQ(step_text(advance_swap(swap, *side.ctx)), "waiting for VRL at the shared address");
            continue;
        }
        EXPECT_EQ(step_text(advance_swap(swap, *side.ctx)), "moved on");
        ASSERT_EQ(access_.submitted().size(), submitted + 1);
        ASSERT_TRUE(at_submission && at_submission->vrl_tx);
        const Transaction sweep = decode_kept_transaction(*at_submission->vrl_tx).value();
        EXPECT_EQ(access_.submitted().back(), transaction_id(sweep));
        // A second call before the block neither finishes the swap nor builds another sweep; being
        // mined is what counts.
        EXPECT_EQ(step_text(advance_swap(swap, *side.ctx)), "waiting for the sweep to be mined");
        mine();
        EXPECT_EQ(step_text(advance_swap(swap, *side.ctx)), "moved on");
        const Swap kept = stored(*side.store, swap.id);
        EXPECT_EQ(kept.state, SwapState::done(side.outcome));
        EXPECT_EQ(kept.log.entries.back().text, "the VRL is swept into this wallet");
        // Once the swap is done the kept transaction is dropped, as there is nothing left to send
        // again.
        EXPECT_FALSE(kept.vrl_tx);
        EXPECT_EQ(balance_of_keys(*side.keys, *view()).total, before + kVrl - sweep.fee);
    }
}

// Anyone who knows the shared address can pay dust there every few blocks; the sweep still takes
// the unlocked outputs, the lock's own among them, as soon as the lock is unlocked.
TEST_F(EngineTest, DustAtTheSharedAddressNeverHoldsBackTheSweep) {
    (void)lock_now();
    mine();
    const auto locked = shared_output();
    ASSERT_TRUE(locked);
    const std::uint64_t lock_height = locked->height;
    const auto shared = seller_.shared_address_keys().value();
    const WalletAddress address = public_keys_from_view_secret(shared.view, shared.spend);
    buyer_.revealed = WipedString(seller_.spend.view());
    buyer_.vrl_tx.reset();
    put(buyer_store_, buyer_, SwapState::Sweeping);
    const std::uint64_t before = balance_of_keys(buyer_keys_, *view()).total;

    std::optional<std::uint64_t> swept_at;
    std::uint64_t dust_paid = 0;
    for (int block = 0; block < 20 && !swept_at; ++block) {
        // Dust is paid at blocks 0, 3, 6 and so on, often enough that some of it is still immature
        // when the lock unlocks. A sweep that waited for all outputs at the address would be put
        // off again by each payment.
        if (block % 3 == 0) {
            auto dust = build_send(seller_keys_, *view(), address, 1000, 0);
            ASSERT_TRUE(dust) << error_text(dust);
            ASSERT_TRUE(access_.submit_transaction(*dust));
            dust_paid += 1000;
        }
        mine();
        const std::string step = step_text(advance_swap(buyer_, buyer_ctx_));
        if (step == "moved on") {
            // The height is noted when the sweep is submitted, not when it is mined, since the
            // wait for maturity is what is being measured.
            swept_at = view()->height;
        } else {
            EXPECT_EQ(step, "waiting for the VRL at the shared address to mature") << block;
        }
    }
    ASSERT_TRUE(swept_at);
    // Within a block of the lock's maturity.
    EXPECT_LE(*swept_at, lock_height + kMaturity + 1);
    const Transaction sweep = decode_kept_transaction(buyer_.vrl_tx.value()).value();
    mine();
    EXPECT_EQ(step_text(advance_swap(buyer_, buyer_ctx_)), "moved on");
    EXPECT_EQ(stored(buyer_store_, buyer_.id).state, SwapState::done(SwapOutcome::Swapped));
    const std::uint64_t gained = balance_of_keys(buyer_keys_, *view()).total - before;
    // How much dust was unlocked in time is left open, so the sum has bounds instead of one value.
    // The sweep brings at least the whole lock; with two payments of 1000, for example, it could
    // bring at most 100'002'000 before its fee.
    EXPECT_GE(gained + sweep.fee, kVrl);
    EXPECT_LE(gained + sweep.fee, kVrl + dust_paid);
}

// A node that refuses a submission leaves its reason in the swap's log, once while it repeats,
// and the engine sends the same transaction again on the next call.
TEST_F(EngineTest, ARefusedSubmissionIsLoggedAndSentAgain) {
    access_.set_swallow(true);
    const Transaction lock = lock_now();
    const std::string refusal = "the VRL lock was refused: the node refused the transaction";
    // The step that built the lock counted as progress although the node refused it. The lock was
    // saved first, so a refusal costs nothing but another try.
    EXPECT_EQ(stored(seller_store_, seller_.id).log.entries.back().text, refusal);
    // The same refusal comes back on the next call; the log must not grow with it, or a node that
    // refuses for hours would fill the record.
    const std::size_t entries = seller_.log.entries.size();
    EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), "waiting for the VRL lock to be mined");
    EXPECT_EQ(seller_.log.entries.size(), entries);
    // Two submissions with one id: the kept lock is sent again as it is. Building a new one each
    // time could leave two different locks on their way.
    EXPECT_EQ(access_.submitted().size(), 2u);
    EXPECT_EQ(access_.submitted().back(), transaction_id(lock));
    access_.set_swallow(false);
    EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), "waiting for the VRL lock to be mined");
    mine();
    EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)), "moved on");
    EXPECT_EQ(seller_.state, SwapState::VrlLocked);
}

TEST_F(EngineTest, AStateOfTheOtherRoleIsAnError) {
    // The state is forced here, as the engine does not bring a buyer to it. Going on would mean
    // acting for the other party, so the answer is an error and not a wait.
    put(buyer_store_, buyer_, SwapState::WaitFunding);
    // Every error names the swap and the step it was at.
    EXPECT_EQ(step_text(advance_swap(buyer_, buyer_ctx_)),
              "error: swap " + buyer_.id.substr(0, 8) +
                  " (waiting for the buyer to put the coins in the TON contract): a buyer's swap "
                  "cannot be WaitFunding");
    put(seller_store_, seller_, SwapState::WaitClaim);
    EXPECT_EQ(step_text(advance_swap(seller_, seller_ctx_)),
              "error: swap " + seller_.id.substr(0, 8) +
                  " (waiting for the seller to claim; then the VRL comes to this wallet): a "
                  "seller's swap cannot be WaitClaim");
}

// A taker's answer that never reached the other side would leave the taker's coins locked until
// the refund: a taker pays nothing before its answer was copied once. A maker is never held back.
TEST_F(EngineTest, ATakerBuyerPaysNothingBeforeItsAnswerWasCopied) {
    const Deal deal{"regtest", kVrl, Asset::Gram, kTonAmount, static_cast<std::uint32_t>(kT1),
                    static_cast<std::uint32_t>(kT2)};
    const Swap maker = make_swap_offer(Role::Seller, deal, ton_wallet(0xaa), kNow);
    auto offer = offer_from_json(unwrap(maker.mine));
    ASSERT_TRUE(offer);
    auto taker = accept_swap_offer(*offer, ton_wallet(0xbb), kNow, timing_);
    ASSERT_TRUE(taker) << error_text(taker);
    EXPECT_TRUE(swap_is_takers(*taker));
    EXPECT_FALSE(swap_is_takers(maker));
    EXPECT_TRUE(answer_may_be_needed(*taker));
    ASSERT_TRUE(swap_store_save(buyer_store_, *taker));
    ton_.contract.reset();
    ton_.now_value = kNow;
    // Asked twice to show that the hold does not wear off and that the first call left nothing
    // behind that lets the second one pay.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(step_text(advance_swap(*taker, buyer_ctx_)),
                  "waiting for the answer to be copied and sent to the other side; nothing is "
                  "paid until then");
    }
    EXPECT_TRUE(ton_.built.empty());
    EXPECT_FALSE(stored(buyer_store_, taker->id).pending);

    // The first mark changes the record and says so; the second finds it already marked and
    // returns false, which tells the caller that there is nothing new to save.
    EXPECT_TRUE(mark_answer_copied(*taker, kNow));
    EXPECT_FALSE(mark_answer_copied(*taker, kNow));
    ASSERT_TRUE(swap_store_save(buyer_store_, *taker));
    EXPECT_EQ(step_text(advance_swap(*taker, buyer_ctx_)), "moved on");
    ASSERT_EQ(ton_.built.size(), 1u);
    EXPECT_EQ(ton_.built[0].kind, TonStep::Kind::Deploy);

    // A maker that buys deploys as soon as the answer is in: it made the offer the other side
    // answered.
    Swap buying_maker = make_swap_offer(Role::Buyer, deal, ton_wallet(0xcc), kNow);
    auto buying_offer = offer_from_json(unwrap(buying_maker.mine));
    ASSERT_TRUE(buying_offer);
    auto selling_taker = accept_swap_offer(*buying_offer, ton_wallet(0xdd), kNow, timing_);
    ASSERT_TRUE(selling_taker);
    auto answer = accept_from_json(unwrap(selling_taker->mine));
    ASSERT_TRUE(answer);
    ASSERT_TRUE(take_swap_answer(buying_maker, *answer, kNow));
    // A maker has no answer to copy, so marking does nothing for it and the hold on payment does
    // not apply.
    EXPECT_FALSE(mark_answer_copied(buying_maker, kNow));
    EXPECT_FALSE(answer_may_be_needed(buying_maker));
    ASSERT_TRUE(swap_store_save(buyer_store_, buying_maker));
    ton_.built.clear();
    EXPECT_EQ(step_text(advance_swap(buying_maker, buyer_ctx_)), "moved on");
    ASSERT_EQ(ton_.built.size(), 1u);
    EXPECT_EQ(ton_.built[0].kind, TonStep::Kind::Deploy);
}

// Terms no TON contract can hold cannot change by waiting: a swap that locked nothing stops as it
// would at its deadline; one that locked something goes on reporting.
TEST_F(EngineTest, TermsNoContractCanHoldStopASwapThatLockedNothing) {
    // The largest value of a 120-bit field. A GRAM contract must hold the amount plus the
    // 50'000'000 sent on top, so its largest amount is kField - 50'000'000; one more makes the
    // total 2^120, which needs 121 bits. A USDT amount stands alone and fails from kField + 1 on.
    constexpr ton::Coins kField = (ton::Coins{1} << 120) - 1;
    struct Case {
        const char* name;
        Role role;
        Asset asset;
        ton::Coins amount;
        SwapState state;
        const char* after;  // "Done(Abandoned)", or the state it stays in
    };
    for (const Case& c : std::initializer_list<Case>{
             {"GRAM buyer one past the limit", Role::Buyer, Asset::Gram, kField - 50'000'000 + 1,
              SwapState::Funding, "Done(Abandoned)"},
             {"GRAM seller one past the limit", Role::Seller, Asset::Gram,
              kField - 50'000'000 + 1, SwapState::WaitFunding, "Done(Abandoned)"},
             {"USDT seller past the coin field", Role::Seller, Asset::Usdt, kField + 1,
              SwapState::WaitFunding, "Done(Abandoned)"},
             {"GRAM seller with the VRL locked", Role::Seller, Asset::Gram, kField,
              SwapState::VrlLocked, "VrlLocked"},
         }) {
        const Deal deal{"regtest", kVrl, c.asset, c.amount, static_cast<std::uint32_t>(kT1),
                        static_cast<std::uint32_t>(kT2)};
        // Records made by hand: an offer check refuses these terms today, but a swap kept from
        // before may hold them.
        const Role maker_role = c.role == Role::Seller ? Role::Buyer : Role::Seller;
        // The offer is made by the opposite role, so the swap under test is the taker's. The
        // answer and the record are then put together by hand, without accept_swap_offer.
        Swap maker = make_swap_offer(maker_role, deal, ton_wallet(0xaa), kNow);
        auto offer = offer_from_json(unwrap(maker.mine));
        ASSERT_TRUE(offer) << c.name;
        const KeyHalves own{Scalar::random(), Scalar::random()};
        const Accept answer{
            offer->id,
            make_side(own, swap_transcript(offer->id, c.role, deal), ton_wallet(0xbb))};
        Swap swap = new_swap_record(offer->id, c.role, deal, own,
                                    std::string(kSwapMessagePrefix) +
                                        base64_encode(as_bytes(accept_to_json(answer)), true),
                                    offer->side, ton_wallet(0xbb), kNow);
        swap.state = c.state;
        // Without the mark, the hold on a taker that has not sent its answer could stop the
        // buyer's row first, and the amount would not be what is tested.
        ASSERT_TRUE(mark_answer_copied(swap, kNow)) << c.name;
        SwapStore& store = c.role == Role::Seller ? seller_store_ : buyer_store_;
        SwapContext& ctx = c.role == Role::Seller ? seller_ctx_ : buyer_ctx_;
        ASSERT_TRUE(swap_store_save(store, swap)) << c.name;
        ton_.contract = open_contract(kTonAmount, kContractStageOpen);
        ton_.built.clear();
        const std::string step = step_text(advance_swap(swap, ctx));
        const Swap kept = stored(store, swap.id);
        EXPECT_EQ(kept.state.debug_name(), c.after) << c.name << ": " << step;
        EXPECT_TRUE(ton_.built.empty()) << c.name;
        // The three swaps that locked nothing end with the asset named in the log. The one with
        // its VRL locked must stay open and keep its state, as ending it would abandon coins that
        // are still at the shared address.
        if (kept.state.kind == SwapState::Done) {
            EXPECT_EQ(step, "moved on") << c.name;
            EXPECT_EQ(kept.log.entries.back().text,
                      fmt::format("this swap cannot go on (the {} amount is more than a TON "
                                  "contract can hold); nothing was sent",
                                  c.asset == Asset::Gram ? "GRAM" : "USDT"))
                << c.name;
        } else {
            EXPECT_TRUE(step.starts_with("error: ")) << c.name << ": " << step;
        }
    }
}

// Another message of the wallet on its way is something to wait for, not a fault.
TEST_F(EngineTest, AnotherMessageOnItsWayIsAWait) {
    ton_.contract.reset();
    ton_.now_value = kNow;
    // The engine tells this case by its text: the constant comes back as the waiting text, without
    // the "error: " in front. The other failure below goes through the same path and stays an
    // error.
    ton_.build_error = std::string(ton::kMessageInFlightText);
    EXPECT_EQ(step_text(advance_swap(buyer_, buyer_ctx_)), ton::kMessageInFlightText);
    const Swap kept = stored(buyer_store_, buyer_.id);
    // The message was not built, so there is nothing pending and the buyer stays in Funding, ready
    // to try the deploy again on the next call.
    EXPECT_EQ(kept.state, SwapState::Funding);
    EXPECT_FALSE(kept.pending);
    ton_.build_error = "the TON API is down";
    EXPECT_EQ(step_text(advance_swap(buyer_, buyer_ctx_)).rfind("error: ", 0), 0u);
}

TEST(KeptTransaction, DamageIsNamed) {
    const Transaction tx = test_support::ChainBuilder({.length = 2}).blocks.at(1).txs.at(0);
    const std::string hex = encode_kept_transaction(tx);
    EXPECT_EQ(decode_kept_transaction(hex).value(), tx);
    // Taken from the decoder itself, so the test asks that its error is passed on unchanged,
    // whatever its wording.
    const std::string expected_hex_error = hex_decode("zz").error().full_text();
    struct Case {
        std::string text;
        std::string expected_start;
    };
    // Three kinds of damage: text that is not hex, hex that is not a transaction, and a whole
    // transaction with one byte too many. The last shows that the decoder must use up its input;
    // ignoring the rest would let two different texts stand for one transaction.
    for (const auto& c : {Case{"zz", expected_hex_error},
                          Case{"0123456789abcdef0123", "a kept transaction is damaged: "},
                          Case{hex + "00", "a kept transaction is damaged: "}}) {
        auto decoded = decode_kept_transaction(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_TRUE(decoded.error().full_text().starts_with(c.expected_start))
            << c.text << ": " << decoded.error().full_text();
    }
}

}  // namespace
}  // namespace vorlen::swap
