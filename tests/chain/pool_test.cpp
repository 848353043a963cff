/*
 * Exercises the pool of pending transactions held by a Chain, from the cheap precheck to the files
 * it is loaded from. Tests of size, time and order rules fill a BareChain with synthetic
 * transactions, while admission tests use real transfers from a ChainBuilder. The split admission
 * path runs from precheck_pool_tx through verify_transaction_unlocked to
 * accept_preverified_pool_tx, and the result of the middle step is handed to the last. Many tests
 * write chain.pool, chain.pool_times and chain.pool_dirty directly, so these three have to be set
 * up or reset together. Outcomes are mostly compared as text.
 */
#include "chain/pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/chain.hpp"
#include "chain/chain_open.hpp"
#include "chain/consensus.hpp"
#include "chain/pool_files.hpp"
#include "ledger/ids.hpp"
#include "ledger/tx_json.hpp"
#include "support/chain_fixture.hpp"
#include "support/chain_builder.hpp"
#include "support/test_pow_engine.hpp"
#include "util/worker_pool.hpp"

namespace vorlen {
namespace {

using test_support::hand_built_output;
using test_support::random_point_bytes;
using test_support::TempFolder;
using test_support::ChainBuilder;
using test_support::ChainStore;

// A fixed time for the clock, so a time stamped at admission can be compared exactly instead of
// within a range.
constexpr std::uint64_t kClock = 1'750'000'000;
// The upper end of the 64-bit range, used for a clock at its limit and for a fee whose rate no
// longer fits 64 bits.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// A transaction of exactly `weight` bytes (at least 74) paying `fee`, told apart by `tag`. Only
// weights, fees and ids matter to the code that sees it.
Transaction synthetic(std::uint64_t weight, std::uint64_t fee, std::uint64_t tag) {
    Transaction tx;
    tx.fee = fee;
    // The tag is spread over the first eight bytes of tx_public, lowest byte first: tag 0x0102
    // gives bytes 2, 1, 0 and so on. Different tags therefore give transactions with different
    // content even at equal weight and fee.
    for (std::size_t i = 0; i < 8; ++i) tx.tx_public[i] = static_cast<std::uint8_t>(tag >> (8 * i));
    // An empty transaction weighs 74 bytes and each proof byte adds one, so weight 1000 needs 926
    // bytes of proof. The subtraction is unsigned: a weight under 74 would wrap to an enormous
    // length.
    tx.range_proof.assign(weight - 74, 0);
    return tx;
}

// An empty chain for the code that reads nothing but the pool and the clock.
struct BareChain {
    // Declared before chain because members are built in this order: the folder has to exist when
    // the chain is given its path, and it is destroyed after the chain.
    TempFolder dir;
    Chain chain{dir.path(), Network::Regtest, FileHandle{}, {}};
    BareChain() { chain.clock = [] { return kClock; }; }
};

// Turns success into "ok" and a failure into its full text, so one string comparison checks both
// whether a call succeeded and which refusal it gave.
std::string text_of(const Result<void>& result) {
    return result ? std::string("ok") : result.error().full_text();
}

std::vector<Hash32> ids_of(const std::vector<Transaction>& txs) { return collect_txids(txs); }

// The tags of synthetic transactions, cheaper to compare than ids of large ones.
std::vector<std::uint8_t> tags_of(const std::vector<Transaction>& txs) {
    // Reads just the lowest tag byte, so the tags compared this way have to stay below 256; 257
    // would read as 1.
    std::vector<std::uint8_t> tags;
    for (const auto& tx : txs) tags.push_back(tx.tx_public[0]);
    return tags;
}

// Anchors the arithmetic in synthetic(): if the fixed part of a transaction stopped weighing 74
// bytes, the byte-exact cases at the pool cap would no longer sit on their boundaries.
TEST(PoolSize, EmptyTransactionWeighs74BytesAndEachRangeProofByteOneMore) {
    EXPECT_EQ(transaction_weight(Transaction{}), 74u);
    EXPECT_EQ(transaction_weight(synthetic(1000, 0, 1)), 1000u);
}

// ---- Precheck ----

// A chain whose outputs are: 0 the genesis coinbase (height 0), 1 a coinbase and 2, 3 the
// outputs of a transfer (height 1), then one coinbase output per padded height.
std::unique_ptr<ChainBuilder> chain_of_length(std::uint64_t length) {
    // The transfer goes in at height 1, directly after the genesis block, so its outputs have the
    // same height as the coinbase at index 1. That lets the precheck cases compare the two
    // maturity rules from one height.
    auto test = std::make_unique<ChainBuilder>(
        test_support::written_chain());
    test_support::BlockSpec next;
    next.extra.push_back(test_support::hand_built_transfer(1000));
    test->add(next);
    test->pad(length);
    return test;
}

// One input per ring, two fresh outputs, the least fee at the chain's median plus `fee_delta`.
Transaction ring_tx(const Chain& chain, const std::vector<std::vector<std::uint64_t>>& rings,
                    std::int64_t fee_delta = 0) {
    Transaction tx;
    tx.version = 1;
    for (const auto& ring : rings) {
        tx.inputs.push_back(TxInput{ring, random_point_bytes(), random_point_bytes()});
    }
    tx.outputs = {hand_built_output(1), hand_built_output(2)};
    tx.tx_public = random_point_bytes();
    // The least fee depends on the weight, so it is computed once inputs and outputs are in place.
    // The median is asked for at blocks.size(), the height the next block would get. Setting the
    // fee afterwards leaves the weight as it was.
    const std::uint64_t least = minimum_fee(transaction_weight(tx), kBaseReward,
                                            chain.long_term_median(chain.blocks.size()));
    // The sum is done in signed numbers so that a fee_delta of -1 gives one unit below the least
    // fee.
    tx.fee = static_cast<std::uint64_t>(static_cast<std::int64_t>(least) + fee_delta);
    return tx;
}

std::vector<std::uint64_t> indices(std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint64_t> list;
    for (std::uint64_t i = 0; i < count; ++i) list.push_back(first + i);
    return list;
}

// Far past the end of the output table: a chain of 80 blocks built here has 4 outputs up to height
// 1 and 78 from padding, 82 together.
constexpr std::uint64_t kMissing = 1'000'000;

TEST(PoolPrecheck, RefusesCheapFaultsInOrder) {
    // Both make and expected receive the chain, because some rings, keys and refusal texts depend
    // on what the chain of that case holds, such as its number of outputs.
    struct Case {
        const char* name;
        std::uint64_t length;
        std::function<Transaction(const Chain&)> make;
        std::function<std::string(const Chain&)> expected;
    };
    auto text = [](std::string t) { return [t](const Chain&) { return t; }; };
    // Length equals the height of the next block, which is what maturity is measured against. The
    // outputs at height 1 show both limits: a transfer output is refused at length 10 (1 + 9) and
    // passes at 11, a coinbase output is refused at 60 (1 + 59) and passes at 61. Cases with two
    // faults fix the order: the fee is tested before the ring members, and members are tested in
    // ring order, so the first faulty one gives the text.
    const std::vector<Case> cases{
        {"fee one below the least, a member missing as well", 80,
         [](const Chain& c) { return ring_tx(c, {{0, kMissing}}, -1); }, text("fee too low")},
        {"fee at the least", 80, [](const Chain& c) { return ring_tx(c, {indices(0, 16)}); },
         text("ok")},
        {"index equal to the length of outputs", 80,
         [](const Chain& c) { return ring_tx(c, {{0, c.outputs.size()}}); },
         [](const Chain& c) {
             return "ring member " + std::to_string(c.outputs.size()) + " does not exist";
         }},
        {"transfer output at h + 9", 10, [](const Chain& c) { return ring_tx(c, {{2}}); },
         text("ring member 2 is not mature")},
        {"transfer output at h + 10", 11, [](const Chain& c) { return ring_tx(c, {{2}}); },
         text("ok")},
        {"coinbase output at h + 59", 60, [](const Chain& c) { return ring_tx(c, {{1}}); },
         text("ring member 1 is not mature")},
        {"coinbase output at h + 60", 61, [](const Chain& c) { return ring_tx(c, {{1}}); },
         text("ok")},
        {"first index immature, second missing", 10,
         [](const Chain& c) { return ring_tx(c, {{2, kMissing}}); },
         text("ring member 2 is not mature")},
        {"missing member in the second input", 80,
         [](const Chain& c) { return ring_tx(c, {{0}, {3, kMissing}}); },
         text("ring member 1000000 does not exist")},
        {"17th input names a missing output", 80,
         [](const Chain& c) {
             // Sixteen inputs with sixteen existing members come first, so the missing output is
             // named by input 17 alone. The expected "ok" shows that the precheck looks up members
             // for the first 16 inputs and stops there.
             std::vector<std::vector<std::uint64_t>> rings(16, indices(0, 16));
             rings.push_back({kMissing});
             return ring_tx(c, rings);
         },
         text("ok")},
        {"17th ring index names a missing output", 80,
         [](const Chain& c) {
             // The same limit inside one ring: positions 0 to 15 exist and position 16 does not,
             // yet the precheck passes because it looks up no more than 16 members of a ring.
             auto ring = indices(0, 16);
             ring.push_back(kMissing);
             return ring_tx(c, {ring});
         },
         text("ok")},
        {"output key already on the chain", 80,
         [](const Chain& c) {
             // txs[0] of block 1 is the coinbase and txs[1] the transfer, so this reuses the key
             // of output 2. The key is replaced by one of the same size after the fee was set,
             // which leaves the fee sufficient and the key as the one fault.
             Transaction tx = ring_tx(c, {{0}});
             tx.outputs[1].key = c.blocks[1].txs[1].outputs[0].key;
             return tx;
         },
         text("output key used twice")},
    };
    for (const auto& [name, length, make, expected] : cases) {
        // A new chain for each case, since the length decides which outputs are mature. The length
        // is asserted first because a chain one block off would move the maturity cases to the
        // wrong side of their limits.
        auto test = chain_of_length(length);
        const Chain& chain = test->chain();
        ASSERT_EQ(chain.blocks.size(), length) << name;
        const Transaction tx = make(chain);
        EXPECT_EQ(text_of(chain.precheck_pool_tx(tx)), expected(chain)) << name;
    }
}

// ---- Admission of real transfers ----

// The chain's pool state, to show that a refusal changed nothing.
struct PoolState {
    // The defaulted comparison covers the order of the pool, the recorded times and the dirty flag
    // together, so a refusal that merely marked the pool for saving would show up too.
    std::vector<Transaction> pool;
    PoolTimes times;
    bool dirty;
    bool operator==(const PoolState&) const = default;
};

PoolState pool_state(const Chain& chain) {
    return {chain.pool, chain.pool_times, chain.pool_dirty};
}

// Takes its argument by value, so the caller's transfer stays valid for later steps. One response
// of the first signature is replaced by another encoded scalar, which leaves key images, outputs
// and weight as they were and makes the ring signature fail.
Transaction with_altered_signature(Transaction tx) {
    tx.signatures.at(0).s.at(3) = Scalar::random().encode();
    return tx;
}

TEST(PoolAdmission, ValidTransferJoinsTheEndOfThePoolAndAlteredOneChangesNothing) {
    ChainBuilder funded(test_support::funded_chain());
    Chain& chain = funded.chain();
    chain.clock = [] { return kClock; };
    auto transfer = funded.transfer(1);
    ASSERT_TRUE(transfer) << transfer.error().full_text();
    const Transaction other = synthetic(500, 9, 77);
    // The older entry is put in directly with time 5, different from the clock. Afterwards it has
    // to be still first in the pool with its time unchanged, which shows that admission appends
    // and stamps the newcomer alone.
    chain.pool = {other};
    chain.pool_times = {{transaction_id(other), 5}};

    // Both cheap tests pass before the altered copy is tried, so the refusal that follows comes
    // from the signature check and not from a fee, ring or conflict fault.
    EXPECT_EQ(text_of(chain.precheck_pool_tx(*transfer)), "ok");
    EXPECT_FALSE(chain.key_image_conflict(*transfer));
    const PoolState before = pool_state(chain);
    EXPECT_EQ(text_of(chain.accept_pool_tx(with_altered_signature(*transfer))),
              "ring signature does not verify");
    EXPECT_EQ(pool_state(chain), before) << "a refusal changes nothing";

    ASSERT_EQ(text_of(chain.accept_pool_tx(*transfer)), "ok");
    EXPECT_EQ(chain.pool, (std::vector<Transaction>{other, *transfer}));
    EXPECT_EQ(chain.pool_times.at(transaction_id(*transfer)), kClock);
    EXPECT_EQ(chain.pool_times.at(transaction_id(other)), 5u);
    EXPECT_TRUE(chain.pool_dirty);
}

TEST(PoolAdmission, ConflictsWithTheChainOrThePoolAreRefused) {
    ChainBuilder funded(test_support::funded_chain());
    Chain& chain = funded.chain();
    auto transfer = funded.transfer(2);
    ASSERT_TRUE(transfer) << transfer.error().full_text();
    const Transaction& tx = *transfer;
    // A pending transaction that shares one key image or one output key with tx.
    auto pending_with = [](const Bytes32* key_image, const Bytes32* output_key) {
        Transaction pending = synthetic(200, 1, 5);
        pending.inputs.push_back(TxInput{{0}, random_point_bytes(), random_point_bytes()});
        pending.outputs.push_back(hand_built_output(3));
        if (key_image) pending.inputs[0].key_image = *key_image;
        if (output_key) pending.outputs[0].key = *output_key;
        return pending;
    };
    struct Case {
        const char* name;
        std::function<void(Chain&)> arrange;
        bool conflict;
        std::string accepted;
    };
    // key_image_conflict reports key images spent on the chain, key images of pending transactions
    // and also output keys that a pending transaction creates. An output key already on the chain
    // is not among them: there it returns false and the refusal comes later in accept_pool_tx,
    // with a different text.
    const std::vector<Case> cases{
        {"key image on the chain",
         [&](Chain& c) { c.spent_key_images.insert(tx.inputs[0].key_image); }, true,
         "output already spent or being spent by a pending transaction"},
        {"key image of a pending transaction",
         [&](Chain& c) { c.pool = {pending_with(&tx.inputs[0].key_image, nullptr)}; }, true,
         "output already spent or being spent by a pending transaction"},
        {"output key of a pending transaction",
         [&](Chain& c) { c.pool = {pending_with(nullptr, &tx.outputs[1].key)}; }, true,
         "output already spent or being spent by a pending transaction"},
        {"output key on the chain", [&](Chain& c) { c.output_keys.insert(tx.outputs[0].key); },
         false, "output key used twice"},
        {"unrelated pending transaction",
         [&](Chain& c) { c.pool = {pending_with(nullptr, nullptr)}; }, false, "ok"},
    };
    // Copies of both sets from before the cases. Some cases insert keys of the transfer itself,
    // and without the restore at the start of the loop those would still refuse it in the last
    // case, which expects "ok".
    const auto spent = chain.spent_key_images;
    const auto keys = chain.output_keys;
    for (const auto& [name, arrange, conflict, accepted] : cases) {
        chain.pool.clear();
        chain.pool_times.clear();
        chain.pool_dirty = false;
        chain.spent_key_images = spent;
        chain.output_keys = keys;
        arrange(chain);
        EXPECT_EQ(chain.key_image_conflict(tx), conflict) << name;
        // Taken after arrange, because that step itself changes the pool; the comparison should
        // cover what accept_pool_tx does and nothing else.
        const PoolState before = pool_state(chain);
        EXPECT_EQ(text_of(chain.accept_pool_tx(tx)), accepted) << name;
        if (accepted != "ok") {
            EXPECT_EQ(pool_state(chain), before) << name;
        }
    }
}

TEST(PoolAdmission, CheckMadeOutsideTheLockIsReusedOnlyWhileNothingItReadChanged) {
    ChainBuilder funded(test_support::funded_chain());
    Chain& chain = funded.chain();
    auto transfer = funded.transfer(3);
    ASSERT_TRUE(transfer) << transfer.error().full_text();
    std::mutex chain_mutex;
    // The mutex is handed over unlocked. The result records what the check read: chain length,
    // median, reward and the ring members with their indices.
    auto made = verify_transaction_unlocked(chain_mutex, chain, *transfer);
    ASSERT_TRUE(made) << made.error().full_text();
    const RingCheck check = *made;
    // The altered copy passes only when the check is reused.
    const Transaction altered = with_altered_signature(*transfer);

    struct Case {
        const char* name;
        std::function<void(RingCheck&)> change;
        std::string expected;
    };
    const std::string full = "ring signature does not verify";
    // Each row after the first changes one thing in the recorded check, and each such difference
    // has to lead to the full check. The transfer has one ring of 16, so positions 0 and 15 are
    // its ends. The changed reward is one unit above the real 285192790, which shows that the
    // comparison is exact.
    const std::vector<Case> cases{
        {"every field equal", [](RingCheck&) {}, "ok"},
        {"chain length differs", [](RingCheck& c) { --c.chain_length; }, full},
        {"median differs", [](RingCheck& c) { c.median += 1; }, full},
        {"reward differs", [](RingCheck& c) { c.reward = 285192791; }, full},
        {"member height differs", [](RingCheck& c) { c.ring_outputs[5].second->height += 1; },
         full},
        {"coinbase flag differs",
         [](RingCheck& c) { c.ring_outputs[5].second->coinbase ^= true; }, full},
        {"member key differs",
         [](RingCheck& c) { c.ring_outputs[5].second->key += Point::base(); }, full},
        {"member commitment differs",
         [](RingCheck& c) { c.ring_outputs[15].second->commitment += Point::base(); }, full},
        {"member absent in the check", [](RingCheck& c) { c.ring_outputs[0].second.reset(); },
         full},
        {"index differs", [](RingCheck& c) { c.ring_outputs[7].first += 1000; }, full},
        {"list shorter", [](RingCheck& c) { c.ring_outputs.pop_back(); }, full},
    };
    for (const auto& [name, change, expected] : cases) {
        chain.pool.clear();
        chain.pool_times.clear();
        chain.pool_dirty = false;
        // Works on a copy so that the changes do not add up over the cases; with two differences
        // at once a row would no longer show that its own field is compared.
        RingCheck changed = check;
        change(changed);
        EXPECT_EQ(text_of(chain.accept_preverified_pool_tx(altered, changed)), expected) << name;
        EXPECT_EQ(chain.pool.size(), expected == "ok" ? 1u : 0u) << name;
    }
}

TEST(PoolAdmission, BlockBetweenCheckAndAdmissionForcesTheFullCheck) {
    ChainBuilder funded(test_support::funded_chain());
    Chain& chain = funded.chain();
    auto transfer = funded.transfer(4);
    ASSERT_TRUE(transfer) << transfer.error().full_text();
    std::mutex chain_mutex;
    auto check = verify_transaction_unlocked(chain_mutex, chain, *transfer);
    ASSERT_TRUE(check) << check.error().full_text();
    // The new block raises the chain length above the one recorded in the check, so the check no
    // longer matches and cannot be reused.
    funded.add();

    // The altered copy goes first: its refusal shows that the outdated check was not taken over.
    // The valid transfer then passes with the same outdated check, so a mismatch costs a second
    // verification but does not refuse a good transaction.
    EXPECT_EQ(text_of(chain.accept_preverified_pool_tx(with_altered_signature(*transfer), *check)),
              "ring signature does not verify");
    EXPECT_TRUE(chain.pool.empty());
    EXPECT_EQ(text_of(chain.accept_preverified_pool_tx(*transfer, *check)), "ok")
        << "the full check under the lock passes";
}

TEST(PoolAdmission, PreverifiedAdmissionStillTestsConflictsAndOutputKeys) {
    ChainBuilder funded(test_support::funded_chain());
    Chain& chain = funded.chain();
    auto transfer = funded.transfer(5);
    ASSERT_TRUE(transfer) << transfer.error().full_text();
    std::mutex chain_mutex;
    auto check = verify_transaction_unlocked(chain_mutex, chain, *transfer);
    ASSERT_TRUE(check) << check.error().full_text();

    // Changes the chain's key set after the check was made, as a block or another admission could
    // do between the two steps. The recorded check holds neither output keys nor key images, so
    // admission has to look at both sets itself.
    chain.output_keys.insert(transfer->outputs[0].key);
    EXPECT_EQ(text_of(chain.accept_preverified_pool_tx(*transfer, *check)),
              "output key used twice");
    // The output key is taken out again before the key image goes in, so each refusal has a single
    // cause and its text does not depend on which test runs first.
    chain.output_keys.erase(transfer->outputs[0].key);
    chain.spent_key_images.insert(transfer->inputs[0].key_image);
    EXPECT_EQ(text_of(chain.accept_preverified_pool_tx(*transfer, *check)),
              "output already spent or being spent by a pending transaction");
    EXPECT_TRUE(chain.pool.empty());
    EXPECT_FALSE(chain.pool_dirty);
}

TEST(PoolAdmission, UnlockedCheckGivesTheSnapshotOrTheCheckText) {
    ChainBuilder funded(test_support::funded_chain());
    Chain& chain = funded.chain();
    auto transfer = funded.transfer(6);
    ASSERT_TRUE(transfer) << transfer.error().full_text();
    std::mutex chain_mutex;

    auto check = verify_transaction_unlocked(chain_mutex, chain, *transfer);
    ASSERT_TRUE(check) << check.error().full_text();
    EXPECT_EQ(check->ring_outputs, ring_outputs_snapshot(chain, *transfer));
    // One input with a ring of 16 members gives 16 entries.
    EXPECT_EQ(check->ring_outputs.size(), 16u);
    EXPECT_EQ(check->chain_length, 81u);
    EXPECT_EQ(check->reward, 285192790u);
    EXPECT_EQ(check->median, chain.long_term_median(81));
    // try_lock can succeed only when nobody holds the mutex. Success also takes it, so it has to
    // be unlocked before the next check, which uses the same mutex.
    EXPECT_TRUE(chain_mutex.try_lock()) << "the mutex is released";
    chain_mutex.unlock();

    auto refused =
        verify_transaction_unlocked(chain_mutex, chain, with_altered_signature(*transfer));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(), "ring signature does not verify");
}

// The list forms give, transaction by transaction, what the single forms give, on any pool.
TEST(PoolAdmission, ListChecksGiveWhatEachTransactionGivesAlone) {
    ChainBuilder funded(test_support::funded_chain());
    Chain& chain = funded.chain();
    auto first = funded.transfer(10);
    auto second = funded.transfer({11, 12});
    ASSERT_TRUE(first) << first.error().full_text();
    ASSERT_TRUE(second) << second.error().full_text();
    Transaction bad_proof = *second;
    // Flips one bit in the middle of the proof and keeps its length, so the weight and therefore
    // the least fee stay the same.
    bad_proof.range_proof[40] ^= 2;
    Transaction three_outputs = *first;
    three_outputs.outputs.push_back(three_outputs.outputs[0]);
    // Two valid transfers stand at the ends with three faulty ones between them: a signature, a
    // range proof and an output count. A fault must not change the result of its neighbours or
    // shift results to another position.
    const std::vector<Transaction> list{*first, with_altered_signature(*first), bad_proof,
                                        three_outputs, *second};
    std::mutex chain_mutex;
    // Run with one worker thread and with three, because results have to follow the order of the
    // list however the work is divided.
    for (std::size_t threads : {1, 3}) {
        WorkerPool pool(threads);
        chain.workers = &pool;
        const auto checks = verify_transactions_unlocked(chain_mutex, chain, list);
        ASSERT_EQ(checks.size(), list.size());
        // Success, recorded values and refusal text are compared with the single check made on the
        // same chain, so the list form may differ in speed but not in outcome.
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto alone = verify_transaction_unlocked(chain_mutex, chain, list[i]);
            ASSERT_EQ(checks[i].has_value(), alone.has_value()) << threads << " threads, " << i;
            if (alone) {
                EXPECT_EQ(checks[i]->ring_outputs, alone->ring_outputs) << i;
                EXPECT_EQ(checks[i]->chain_length, alone->chain_length) << i;
                EXPECT_EQ(checks[i]->median, alone->median) << i;
            } else {
                EXPECT_EQ(checks[i].error().full_text(), alone.error().full_text()) << i;
            }
        }
        EXPECT_FALSE(checks[2]) << "the bad proof is found inside its batch";

        // Admission in list order: the repeated key image meets the copy admitted before it.
        chain.pool.clear();
        chain.pool_times.clear();
        // The altered copy shares its key image with the first transfer, already admitted by then,
        // so it gives the conflict text and not the signature text. The bad proof shares its key
        // images with the second transfer but is refused, so it claims nothing and the second
        // transfer still gets in. Its repetition then conflicts.
        const auto admitted = chain.accept_pool_txs(
            {*first, with_altered_signature(*first), bad_proof, *second, *second});
        std::vector<std::string> texts;
        for (const auto& result : admitted) texts.push_back(text_of(result));
        const std::string conflict = "output already spent or being spent by a pending transaction";
        const auto bad_proof_alone = verify_transaction_unlocked(chain_mutex, chain, bad_proof);
        ASSERT_FALSE(bad_proof_alone);
        EXPECT_EQ(texts, (std::vector<std::string>{"ok", conflict,
                                                   bad_proof_alone.error().full_text(), "ok",
                                                   conflict}))
            << threads << " threads";
        ASSERT_EQ(chain.pool.size(), 2u);
        EXPECT_TRUE(transactions_equal(chain.pool[0], *first));
        EXPECT_TRUE(transactions_equal(chain.pool[1], *second));
        // The worker pool belongs to this round of the loop and is destroyed at its end, so the
        // chain has to drop the pointer first.
        chain.workers = nullptr;
    }
}

TEST(PoolAdmission, TransferGoesFromPrecheckThroughTheUnlockedCheckIntoThePoolFiles) {
    ChainBuilder funded(test_support::funded_chain());
    Chain& chain = funded.chain();
    chain.clock = [] { return kClock; };
    auto first = funded.transfer(7);
    auto second = funded.transfer({8, 9});
    ASSERT_TRUE(first) << first.error().full_text();
    ASSERT_TRUE(second) << second.error().full_text();
    std::mutex chain_mutex;

    for (const Transaction* tx : {&*first, &*second}) {
        {
            // The lock lives in its own block so that it is released before
            // verify_transaction_unlocked receives the mutex: a std::mutex cannot be locked twice
            // by the same thread.
            std::lock_guard lock(chain_mutex);
            ASSERT_FALSE(chain.key_image_conflict(*tx));
            ASSERT_EQ(text_of(chain.precheck_pool_tx(*tx)), "ok");
        }
        auto check = verify_transaction_unlocked(chain_mutex, chain, *tx);
        ASSERT_TRUE(check) << check.error().full_text();
        // Held until the end of the loop body, so comparing the check with the chain and adding to
        // the pool happen under one lock.
        std::lock_guard lock(chain_mutex);
        ASSERT_EQ(text_of(chain.accept_preverified_pool_tx(*tx, *check)), "ok");
    }
    {
        std::lock_guard lock(chain_mutex);
        ASSERT_EQ(text_of(chain.save_mempool()), "ok");
    }
    // Admission set the flag and a successful save clears it, so a set flag means that the pool in
    // memory differs from its files.
    EXPECT_FALSE(chain.pool_dirty);
    auto saved = json_read_transaction_list(
        test_support::read_whole_file(chain.folder / "mempool.json"));
    ASSERT_TRUE(saved) << saved.error().full_text();
    EXPECT_EQ(*saved, chain.pool);
    EXPECT_EQ(*saved, (std::vector<Transaction>{*first, *second}));
    const Bytes times = test_support::read_whole_file(chain.folder / "mempool-times.txt");
    EXPECT_EQ(parse_pool_times(as_string(times)),
              (PoolTimes{{transaction_id(*first), kClock}, {transaction_id(*second), kClock}}));
}

// ---- Size cap and eviction ----

TEST(PoolSize, EvictsOnlyCheaperTransactionsAndOnlyAsManyAsMakeRoom) {
    // The cap in bytes on the weight of the whole pool. The cases below are built around it to the
    // byte.
    constexpr std::uint64_t kCap = 16'777'216;
    // Fee rates in millionths per byte: a fee of n × weight pays n × 1,000,000.
    auto at_rate = [](std::uint64_t weight, std::uint64_t rate, std::uint64_t tag) {
        return synthetic(weight, weight * rate, tag);
    };
    struct Case {
        const char* name;
        std::function<std::vector<Transaction>()> pool;
        std::function<Transaction()> newcomer;
        std::string expected;
        std::vector<std::uint8_t> kept;  // tags of the old pool that stay, in order
    };
    const std::uint64_t third = 6'000'000;
    // With two transactions of 6,000,000 and one of 100 bytes this leaves 4,777,116, so the pool
    // made by four() weighs exactly the cap and a newcomer has to free its full weight.
    const std::uint64_t rest = kCap - 2 * third - 100;
    auto one = [=] { return std::vector{at_rate(kCap - 200, 1, 1)}; };
    auto four = [=](std::uint64_t second_rate) {
        return [=] {
            return std::vector{at_rate(third, 2, 1), at_rate(rest, second_rate, 2),
                               at_rate(third, 1, 3), at_rate(100, 9, 4)};
        };
    };
    auto make = [=](std::uint64_t weight, std::uint64_t rate) {
        return [=] { return at_rate(weight, rate, 9); };
    };
    // Eviction goes from the lowest rate up and stops once the newcomer fits. In four(10),
    // 7,000,000 bytes need tag 3 (rate 1) and tag 1 (rate 2), which free 12,000,000. A newcomer of
    // 12,000,101 would also need a transaction at rate 9 or 10, above its own 5, so it is refused
    // and nothing leaves. A fee of 200 on 201 bytes pays 995,024 per byte in millionths, just
    // under the 1,000,000 of the pool. Equal rates do not evict.
    const std::vector<Case> cases{
        {"pool and newcomer exactly at the cap", one, make(200, 1), "ok", {1}},
        {"one byte more, newcomer pays more per byte", one, make(201, 2), "ok", {}},
        {"one byte more, newcomer pays the same rate", one, make(201, 1),
         "transaction pool is full", {1}},
        {"one byte more, newcomer pays one unit less", one,
         [] { return synthetic(201, 200, 9); }, "transaction pool is full", {1}},
        {"room needs the two cheapest", four(10), make(7'000'000, 5), "ok", {2, 4}},
        {"room would need a third that pays more", four(10), make(12'000'101, 5),
         "transaction pool is full", {1, 2, 3, 4}},
        {"room would need a third that pays the same", four(5), make(12'000'101, 5),
         "transaction pool is full", {1, 2, 3, 4}},
        {"newcomer larger than the cap", [=] { return std::vector{at_rate(100, 1, 1)}; },
         make(kCap + 1, 9), "transaction pool is full", {1}},
        {"equal rates: the smaller weight goes first",
         [=] {
             return std::vector{at_rate(8'000'000, 1, 1), at_rate(7'000'000, 1, 2),
                                at_rate(1'777'216, 3, 3)};
         },
         make(100, 2), "ok", {1, 3}},
    };
    for (const auto& [name, pool, newcomer, expected, kept] : cases) {
        BareChain bare;
        Chain& chain = bare.chain;
        // The pool is built here and not in the table, so the transactions of several megabytes
        // exist for one case at a time.
        chain.pool = pool();
        for (const Hash32& id : ids_of(chain.pool)) chain.pool_times[id] = 7;
        const PoolTimes times_before = chain.pool_times;
        EXPECT_EQ(text_of(chain.add_to_pool(newcomer())), expected) << name;
        std::vector<std::uint8_t> want = kept;
        // The newcomer carries tag 9 and goes to the end, behind the survivors in their old order.
        if (expected == "ok") want.push_back(9);
        EXPECT_EQ(tags_of(chain.pool), want) << name;
        EXPECT_EQ(chain.pool_dirty, expected == "ok") << name;
        // Evicted transactions take their times along; a refusal changes none.
        EXPECT_TRUE(test_support::pool_times_match_pool(chain)) << name;
        if (expected != "ok") {
            EXPECT_EQ(chain.pool_times, times_before) << name;
        }
        // Covers the survivors: ids known before keep time 7. The newcomer has no entry in
        // times_before and is passed over.
        for (const Hash32& id : ids_of(chain.pool)) {
            if (times_before.contains(id)) {
                EXPECT_EQ(chain.pool_times.at(id), 7u) << name;
            }
        }
    }
}

TEST(PoolSize, EqualRateAndWeightEvictTheBytewiseSmallerIdFirst) {
    constexpr std::uint64_t kCap = 16'777'216;
    const Transaction a = synthetic(8'000'000, 8'000'000, 1);
    const Transaction b = synthetic(8'000'000, 8'000'000, 2);
    // Weighs 777,216 bytes at ten times the rate of the other two and fills the pool to exactly
    // 16,777,216, so the newcomer's 100 bytes require an eviction and the choice lies between the
    // two equal ones.
    const Transaction c = synthetic(kCap - 16'000'000, 10 * (kCap - 16'000'000), 3);
    // Ids do not follow the order of the tags, so which of the two is smaller is found here at run
    // time and decides the expected list.
    const bool a_first = transaction_id(a) < transaction_id(b);
    BareChain bare;
    bare.chain.pool = {a, b, c};
    const Transaction newcomer = synthetic(100, 200, 9);
    ASSERT_EQ(text_of(bare.chain.add_to_pool(newcomer)), "ok");
    EXPECT_EQ(tags_of(bare.chain.pool),
              (a_first ? std::vector<std::uint8_t>{2, 3, 9} : std::vector<std::uint8_t>{1, 3, 9}));
}

// ---- Times ----

TEST(PoolTimes, AdmissionKeepsAKnownTimeAndStampsANewOne) {
    BareChain bare;
    Chain& chain = bare.chain;
    const Transaction known = synthetic(100, 1, 1);
    const Transaction fresh = synthetic(100, 1, 2);
    // A time known before the transaction enters the pool, as when times were recorded earlier.
    // Admission has to keep 42 instead of stamping the clock.
    chain.pool_times[transaction_id(known)] = 42;
    ASSERT_TRUE(chain.add_to_pool(known));
    ASSERT_TRUE(chain.add_to_pool(fresh));
    EXPECT_EQ(chain.pool_times.at(transaction_id(known)), 42u);
    EXPECT_EQ(chain.pool_times.at(transaction_id(fresh)), kClock);
}

TEST(PoolTimes, TouchRefreshesOnlyKnownIdsWhoseTimeDiffers) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> before;
        std::optional<std::uint64_t> after;
        bool dirty;
    };
    const Hash32 id = transaction_id(synthetic(100, 1, 1));
    // An unknown id must stay unknown: an entry made by a touch would be a time without a
    // transaction. An unchanged time leaves the flag clear, so it causes no save.
    for (const auto& [name, before, after, dirty] : std::vector<Case>{
             {"other time", 5, kClock, true},
             {"same time", kClock, kClock, false},
             {"unknown id", std::nullopt, std::nullopt, false},
         }) {
        BareChain bare;
        if (before) bare.chain.pool_times[id] = *before;
        bare.chain.touch_pool_time(id);
        const auto found = bare.chain.pool_times.find(id);
        EXPECT_EQ(found == bare.chain.pool_times.end() ? std::nullopt
                                                       : std::optional(found->second),
                  after)
            << name;
        EXPECT_EQ(bare.chain.pool_dirty, dirty) << name;
    }
}

TEST(PoolTimes, ExpiryTakesOutTransactionsAtTheirLifetime) {
    constexpr std::uint64_t t = 1'000'000;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> time;
        std::uint64_t now;
        bool expired;
    };
    // A transaction expires as soon as now reaches its time plus the lifetime, here 259,200
    // seconds: at 259,199 it stays. Without a recorded time it stays even at the largest clock
    // value. In the last case only 10 seconds have passed, but the sum is held at the 64-bit
    // maximum, which the clock has reached, so it counts as expired.
    for (const auto& [name, time, now, expired] : std::vector<Case>{
             {"one second before", t, t + 259'199, false},
             {"at the lifetime", t, t + 259'200, true},
             {"no time", std::nullopt, kMax64, false},
             {"sum saturates", kMax64 - 10, kMax64, true},
         }) {
        BareChain bare;
        Chain& chain = bare.chain;
        const Transaction before = synthetic(100, 1, 1);
        const Transaction tx = synthetic(100, 1, 2);
        const Transaction after = synthetic(100, 1, 3);
        // The neighbours have no recorded time and so cannot expire. They show that taking one out
        // of the middle keeps the order of the others.
        chain.pool = {before, tx, after};
        if (time) chain.pool_times[transaction_id(tx)] = *time;

        const auto gone = chain.expire_pool(now, kPoolLifetime);
        EXPECT_EQ(ids_of(gone), ids_of(expired ? std::vector{tx} : std::vector<Transaction>{}))
            << name;
        EXPECT_EQ(ids_of(chain.pool),
                  ids_of(expired ? std::vector{before, after} : std::vector{before, tx, after}))
            << name;
        // The time has to be gone in two cases: when there was none to begin with, since expiry
        // adds none, and when the transaction left the pool.
        EXPECT_EQ(chain.pool_times.contains(transaction_id(tx)), time && !expired) << name;
        EXPECT_EQ(chain.pool_dirty, expired) << name;
    }
}

TEST(PoolTimes, ExpiryReturnsEveryExpiredTransactionInPoolOrder) {
    BareChain bare;
    Chain& chain = bare.chain;
    std::vector<Transaction> txs;
    for (std::uint64_t i = 0; i < 5; ++i) {
        txs.push_back(synthetic(100, 1, i));
        // Even positions get time 0 and expire at 259,200, before the clock value of 300,000 used
        // below. Odd ones have a time still ahead of that clock and stay.
        chain.pool_times[transaction_id(txs.back())] = i % 2 == 0 ? 0 : 500'000;
    }
    chain.pool = txs;
    const auto gone = chain.expire_pool(300'000, kPoolLifetime);
    EXPECT_EQ(ids_of(gone), ids_of({txs[0], txs[2], txs[4]}));
    EXPECT_EQ(ids_of(chain.pool), ids_of({txs[1], txs[3]}));
    EXPECT_EQ(chain.pool_times.size(), 2u);
}

TEST(PoolTimes, RemovalByIdGivesTheRemovedIdsInListOrder) {
    BareChain bare;
    Chain& chain = bare.chain;
    const Transaction a = synthetic(100, 1, 1);
    const Transaction b = synthetic(100, 1, 2);
    const Transaction c = synthetic(100, 1, 3);
    const Hash32 x = transaction_id(synthetic(100, 1, 4));
    chain.pool = {a, b, c};
    for (const auto& tx : chain.pool) chain.pool_times[transaction_id(tx)] = 9;
    // A time without a transaction in the pool. Removal passes over this id, and its time has to
    // survive although the id is in the list.
    chain.pool_times[x] = 9;

    // Listed against pool order, c before a, so the result can be told apart from one that follows
    // the pool.
    const std::vector<Hash32> wanted{transaction_id(c), x, transaction_id(a)};
    EXPECT_EQ(chain.remove_pool_txs(wanted),
              (std::vector<Hash32>{transaction_id(c), transaction_id(a)}));
    EXPECT_EQ(ids_of(chain.pool), ids_of({b}));
    EXPECT_EQ(chain.pool_times,
              (PoolTimes{{transaction_id(b), 9}, {x, 9}}))
        << "only the removed transactions lose their times";
    EXPECT_TRUE(chain.pool_dirty);

    // Cleared so that the second call with the same list starts clean: c and a are gone and x was
    // not in the pool, so nothing is removed and the flag stays down.
    bare.chain.pool_dirty = false;
    EXPECT_TRUE(chain.remove_pool_txs(wanted).empty());
    EXPECT_FALSE(chain.pool_dirty) << "nothing removed, nothing to save";
}

TEST(PoolTimes, ABlockConflictTakesTheTimeAlong) {
    BareChain bare;
    Chain& chain = bare.chain;
    Transaction spender = synthetic(100, 1, 1);
    spender.inputs.push_back(TxInput{{0}, random_point_bytes(), random_point_bytes()});
    Transaction creator = synthetic(100, 1, 3);
    creator.outputs.push_back(TxOutput{random_point_bytes(), random_point_bytes(), {}});
    const Transaction other = synthetic(100, 1, 2);
    // add_to_pool applies the size cap and the times but verifies no proofs, which is why these
    // hand-made transactions with random keys get in.
    for (const Transaction& tx : {spender, creator, other}) ASSERT_TRUE(chain.add_to_pool(tx));
    chain.pool_dirty = false;
    // The function receives the pool and the times but not the chain, so it cannot set pool_dirty.
    // The first set holds key images spent by a block and the second output keys created by it; a
    // match with either takes a transaction out together with its time.
    retain_pool_txs_without_conflicts(chain.pool, chain.pool_times,
                                      IdSet{spender.inputs[0].key_image},
                                      IdSet{creator.outputs[0].key});
    EXPECT_EQ(ids_of(chain.pool), ids_of({other}));
    EXPECT_EQ(chain.pool_times, (PoolTimes{{transaction_id(other), kClock}}));
    EXPECT_FALSE(chain.pool_contains(transaction_id(spender)));
    EXPECT_FALSE(chain.pool_contains(transaction_id(creator)));
    EXPECT_TRUE(chain.pool_contains(transaction_id(other)));
    EXPECT_FALSE(chain.pool_dirty) << "the block's save writes the files";
}

// ---- List helpers ----

TEST(PoolLists, FeeRateOrderIsDescendingAndStableAndExact) {
    const Transaction a = synthetic(100, 100, 1);     // 1,000,000
    const Transaction b = synthetic(200, 600, 2);     // 3,000,000
    const Transaction c = synthetic(300, 300, 3);     // 1,000,000
    const Transaction d = synthetic(1000, 1, 4);      // 1,000
    const Transaction e = synthetic(74, kMax64, 5);   // the largest fee on the smallest weight
    std::vector<Transaction> txs{a, b, c, d, e};
    sort_by_fee_rate(txs);
    // a and c pay the same rate and keep their order from the input, which an unstable sort would
    // not guarantee.
    EXPECT_EQ(ids_of(txs), ids_of({e, b, a, c, d}));
    // The largest fee times 1,000,000 does not fit in 64 bits, so the rate needs a 128-bit
    // product; a wrapped one would move this transaction down the list.
    EXPECT_EQ(fee_rate(e), static_cast<unsigned __int128>(kMax64) * 1'000'000 / 74);
    EXPECT_EQ(fee_rate(synthetic(3000, 1, 6)), 333u) << "rounded down";
}

TEST(PoolLists, FeeRateEntriesAndTimeEntriesFollowPoolOrder) {
    const Transaction a = synthetic(300, 100, 1);
    const Transaction b = synthetic(74, 0, 2);
    const std::vector<Transaction> pool{a, b};
    // Entries hold rate, weight and id. 100 × 1,000,000 / 300 gives 333,333 after rounding down,
    // and a fee of zero gives rate zero without being left out.
    EXPECT_EQ(pool_fee_rate_entries(pool),
              (std::vector<FeeRateEntry>{{333'333, 300, transaction_id(a)},
                                         {0, 74, transaction_id(b)}}));
    const PoolTimes times{{transaction_id(b), 12}};
    // a has no recorded time and gets the fallback 99, while b keeps its own 12.
    EXPECT_EQ(pool_tx_entries(pool, times, 99),
              (std::vector<std::pair<Hash32, std::uint64_t>>{{transaction_id(a), 99},
                                                             {transaction_id(b), 12}}));
}

TEST(PoolLists, IdSetHoldsEachIdOnce) {
    const Transaction a = synthetic(100, 1, 1);
    const Transaction b = synthetic(100, 1, 2);
    const Transaction c = synthetic(100, 1, 3);
    // Starts with b already inside, and the list repeats a, so both an id known before and one
    // repeated within the list have to be absorbed.
    IdSet ids{transaction_id(b)};
    txid_set_extend(std::vector{a, b, a, c}, ids);
    EXPECT_EQ(ids, (IdSet{transaction_id(a), transaction_id(b), transaction_id(c)}));
}

TEST(PoolLists, ExpiredPartitionKeepsBothOrders) {
    std::vector<Transaction> txs;
    PoolTimes times;
    for (std::uint64_t i = 0; i < 4; ++i) {
        txs.push_back(synthetic(100, 1, i));
        // With clock and lifetime both 50, time 0 is exactly at its limit and expires, time 100
        // lasts until 150, and the last transaction has no time and is kept.
        if (i != 3) times[transaction_id(txs.back())] = i == 1 ? 100 : 0;
    }
    const ExpirySplit split = partition_expired_pool_txs(txs, times, 50, 50);
    EXPECT_EQ(ids_of(split.expired), ids_of({txs[0], txs[2]}));
    EXPECT_EQ(ids_of(split.kept), ids_of({txs[1], txs[3]}));
}

TEST(PoolLists, RingSnapshotCoversSixteenInputsBySixteenIndices) {
    ChainBuilder test(test_support::written_chain());
    test.pad(3);
    const Chain& chain = test.chain();
    const std::uint64_t size = chain.outputs.size();
    Transaction tx;
    for (std::uint64_t i = 0; i < 17; ++i) {
        TxInput input;
        // Indices from 0 up, past the end of the output table for the later inputs.
        for (std::uint64_t j = 0; j < 17; ++j) input.ring.push_back(i * 17 + j);
        tx.inputs.push_back(input);
    }
    const auto snapshot = ring_outputs_snapshot(chain, tx);
    // 16 inputs by 16 indices: the 17th input and the 17th index of each ring are left out.
    ASSERT_EQ(snapshot.size(), 256u);
    for (std::size_t n = 0; n < snapshot.size(); ++n) {
        // Entries lie input after input, 16 to each, while the rings were filled in steps of 17.
        // Entry 16 is therefore the first index of the second input, 17, and the last entry, 255,
        // is 15 × 17 + 15 = 270.
        const std::uint64_t index = (n / 16) * 17 + n % 16;
        EXPECT_EQ(snapshot[n].first, index) << n;
        if (index < size) {
            EXPECT_EQ(snapshot[n].second, chain.outputs[index]) << n;
        } else {
            // A member past the end of the table still gets its entry with its index, but without
            // an output, so positions stay aligned with the rings.
            EXPECT_FALSE(snapshot[n].second) << n;
        }
    }
}

// A pool file of 200 transfers with a bad range proof in the middle: the opening checks them as
// one batch, loads the other 199 in file order, and the refusal is the one-at-a-time text.
TEST(PoolLoad, PoolFileOfTwoHundredLoadsByBatchAndNamesTheBadOne) {
    constexpr std::size_t kCount = 200, kBad = 100;
    // Transfers are taken for heights up to 200, and a coinbase needs 60 more blocks before it can
    // be spent, so the chain has to be much longer than in the other tests: 200 + 61 is asked for.
    ChainBuilder funded(test_support::funded_chain(kCount + 61));
    Chain& chain = funded.chain();
    chain.clock = [] { return kClock; };
    std::vector<Transaction> txs;
    for (std::uint64_t height = 1; height <= kCount; ++height) {
        auto tx = funded.transfer(height);
        ASSERT_TRUE(tx) << height << ": " << tx.error().full_text();
        txs.push_back(std::move(*tx));
    }
    txs[kBad].range_proof[40] ^= 2;
    // Admission takes its transactions by move, so each run gets its own clones and txs stays
    // whole for the file and the last comparison. The lambda refers to txs and is called after the
    // proof was altered, so the clones carry the fault.
    const auto copies = [&] {
        std::vector<Transaction> out;
        for (const Transaction& tx : txs) out.push_back(clone_transaction(tx));
        return out;
    };

    std::vector<std::string> alone;
    for (Transaction& tx : copies()) alone.push_back(text_of(chain.accept_pool_tx(std::move(tx))));
    ASSERT_NE(alone[kBad], "ok");
    // Without this reset the second run would find the key images of the first one pending and
    // refuse the transfers as conflicts.
    chain.pool.clear();
    chain.pool_times.clear();
    std::vector<std::string> batched;
    for (const auto& result : chain.accept_pool_txs(copies())) batched.push_back(text_of(result));
    EXPECT_EQ(batched, alone);
    for (std::size_t i = 0; i < kCount; ++i) {
        if (i != kBad) {
            EXPECT_EQ(batched[i], "ok") << i;
        }
    }

    TempFolder dir;
    // Writes the same blocks to a second folder, so the transfers in the pool file refer to
    // outputs that exist there. The pool file has to be in place before lock_chain_folder, because
    // opening the folder is what loads it.
    ChainBuilder::continuing(chain.blocks).write(dir.path());
    test_support::write_whole_file(dir.path() / "mempool.json", as_bytes(mempool_json_text(txs)));
    auto opened =
        lock_chain_folder(dir.path(), Network::Regtest, {},
                          PowHasher(std::make_shared<test_support::TestPowEngine>()));
    ASSERT_TRUE(opened) << opened.error().full_text();
    ASSERT_EQ(opened->pool.size(), kCount - 1);
    // at counts pool positions and falls one behind i after the bad transaction: pool[100] has to
    // equal txs[101].
    for (std::size_t i = 0, at = 0; i < kCount; ++i) {
        if (i == kBad) continue;
        EXPECT_TRUE(transactions_equal(opened->pool[at++], txs[i])) << i;
    }
}

}  // namespace
}  // namespace vorlen
