/*
 * Checks what Chain::validate_block answers for a candidate block, both the difficulty it returns
 * and the exact error text. The tests grow a small chain with ChainBuilder, ask it for the next
 * block, which is not added to the chain, and then damage that block or the options it is checked
 * with. They pass it to outcome, which turns either answer into one string and verifies that the
 * chain did not change; the larger tables get there through run_cases. The chain's hasher, clock,
 * checkpoints and worker pool are set beforehand, since validate_block reads them from the chain.
 */
#include "chain/block_check.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/chain.hpp"
#include "chain/consensus.hpp"
#include "chain/local_chain_view.hpp"
#include "chain/pow.hpp"
#include "crypto/stealth.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/ids.hpp"
#include "ledger/transfer_check.hpp"
#include "ledger/tx_builder.hpp"
#include "support/chain_snapshot.hpp"
#include "support/chain_builder.hpp"
#include "support/test_pow_engine.hpp"
#include "support/transfer_builder.hpp"
#include "support/wallet_view_fixture.hpp"
#include "util/hex.hpp"
#include "util/worker_pool.hpp"

namespace vorlen {
namespace {

using test_support::BlockSpec;
using test_support::ChainBuilder;
using test_support::ChainStore;
using test_support::TestPowEngine;
using test_support::TestWallet;

// Used for fees at the edge of 64 bits. Two fees of kMax64 / 2 + 1 are 2^63 each, so their sum of
// 2^64 would wrap to 0. Fees of kMax64 - 1 and 1 add up to a value that still fits, but it leaves
// no room for the block reward on top, so that row expects the overflow error too.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The wallet is built on the first call and shared by the tests from then on. Coinbases must pay
// this same wallet, because owned_coinbase_output later uses its secret keys to spend them.
const TestWallet& miner() {
    static const TestWallet wallet = test_support::make_test_wallet(41);
    return wallet;
}

// The amount is passed on untouched, so a BlockSpec can ask for a coinbase that pays too much or
// too little and the builder still produces an otherwise consistent block.
test_support::CoinbaseMaker pays_miner() {
    return [](std::uint64_t height, std::uint64_t amount) {
        return build_coinbase(height, amount, miner().address);
    };
}

// The two flags are easy to swap at a call: the clock check comes first, full checking second.
// Thus options(false, true) checks roots and transfers fully but ignores the clock.
BlockCheckOptions options(bool check_clock, bool full, PowCheck pow = PowCheck::Compute{}) {
    return BlockCheckOptions{check_clock, full, pow};
}

// The check's answer as one text, after making sure that it left the chain as it was.
std::string outcome(Chain& chain, const Block& block, std::uint64_t size,
                    const BlockCheckOptions& check, const std::string& name) {
    // Must be taken before the call below, or there would be nothing to compare with. It is taken
    // afresh for each check, so a test may change checkpoints or workers between two calls.
    const test_support::ChainSnapshot before(chain);
    auto result = chain.validate_block(block, size, check);
    EXPECT_TRUE(before.matches(chain)) << name;
    // Errors and successes share one string, so a single comparison also catches a block that is
    // accepted where an error was expected, or the reverse.
    if (!result) return result.error().full_text();
    return "difficulty " + u128_to_string(*result);
}

// Needed after a change to the transactions when the block is checked with full. Otherwise the
// check would stop at "transaction root mismatch" and never reach the rule under test.
void reroot(Block& block) { block.header.tx_root = transaction_root(block.txs); }

// Gives the two extremes for a supplied proof-of-work hash: all zero meets every difficulty used
// here, while all 0xff meets difficulty 1 and fails at 60000.
Hash32 filled_hash(std::uint8_t byte) {
    Hash32 hash;
    hash.fill(byte);
    return hash;
}

// The size is held apart from the block because validate_block takes it as an argument. Rows can
// therefore claim 450000 or 600001 bytes without building a block that large.
struct Case {
    std::string name;
    Block block;
    std::uint64_t size;
    BlockCheckOptions check;
    std::string expected;
};

void run_cases(Chain& chain, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // The name goes in twice: outcome uses it if the chain was changed, and the comparison
        // here uses it if the text differs. Neither failure is fatal, so the remaining rows still
        // run.
        EXPECT_EQ(outcome(chain, c.block, c.size, c.check, c.name), c.expected) << c.name;
    }
}

// Several rows break more than one rule on purpose, and the expected text shows which rule is
// looked at first. Moving a check inside validate_block can therefore fail a row even though the
// block is still rejected.
TEST(BlockCheck, RulesApplyInOrderAndTheFirstBrokenOneIsReported) {
    ChainBuilder test(test_support::written_chain(Network::Regtest, pays_miner()));
    // Nine blocks on top of genesis give heights 0 to 9, so the candidate has height 10. The
    // reward, the median and the height error below all rely on that.
    test.add_blocks(9);
    Chain& chain = test.chain();
    ASSERT_EQ(chain.blocks.size(), 10u);
    auto engine = std::make_shared<TestPowEngine>();
    chain.pow_hasher = PowHasher(engine);
    // The clock is frozen at the tip's timestamp, which lets the rows hit the limit exactly: now +
    // 180 is accepted and now + 181 is refused. The same + 181 passes when the clock check is off.
    const std::uint64_t now = chain.timestamps.back();
    chain.clock = [now] { return now; };

    const Block valid = test.next_block();
    const std::uint64_t size = block_size(valid);
    const std::uint64_t reward = block_reward(10, chain.emitted);
    // A timestamp has to be strictly greater than this median, so the rows try the median itself,
    // which is too old, and the median + 1, which passes.
    const std::uint64_t past = median_time_past(chain.timestamps);
    // The size rows depend on this value. Twice the median, 600000, is the largest size allowed.
    // The expected payouts fit E * (1 - (size / median - 1)^2), with E the full reward: 450000
    // bytes is 1.5 medians and leaves 1 - 0.25 = 3/4 of E, while 600000 bytes leaves 0.
    ASSERT_EQ(chain.penalty_median(10), 300000u);
    const auto full = options(false, true);
    const auto light = options(false, false);
    const auto clocked = options(true, true);
    // Starts from a fresh sound block each time, so one row's damage cannot leak into another. The
    // header is not updated after the change; a row that edits transactions and needs a matching
    // root must call reroot itself.
    auto changed = [&](auto change, const BlockSpec& next = {}) {
        Block block = test.next_block(next);
        change(block);
        return block;
    };
    // Sets the amount in the spec instead of editing the finished block, so the root already
    // covers the unusual coinbase and no reroot is needed.
    auto paying = [&](std::uint64_t amount) {
        BlockSpec next;
        next.coinbase_amount = amount;
        return test.next_block(next);
    };
    // Rows with hand-built transfers are checked with light, because such transfers do not pass
    // the full transfer check. Fees and repeated output keys are examined even without it.
    auto with_transfers = [&](std::vector<Transaction> extra) {
        BlockSpec next;
        next.extra = std::move(extra);
        return next;
    };
    // The key of an output that the chain already holds, from the coinbase of height 3. Reusing it
    // must fail both in a transfer and in a new coinbase.
    const Bytes32 chain_key = chain.blocks[3].txs[0].outputs[0].key;

    run_cases(chain, {
        {"version 2, everything else wrong as well", changed([](Block& b) {
             // The height, the previous id, the missing transactions and the claimed size are all
             // wrong too, yet the version has to be reported, which places that check ahead of the
             // others.
             b.header.version = 2;
             b.header.height = 12;
             b.header.prev = {};
             b.txs.clear();
         }), 40'000'000, full, "unknown block version"},
        {"height 12, and no transactions", changed([](Block& b) {
             b.header.height = 12;
             b.txs.clear();
         }), size, full, "block height 12 does not extend the chain at 10"},
        {"size 600001", valid, 600001, full, "block too large"},
        {"size 600000", valid, 600000, full, fmt::format("coinbase pays {}, expected 0", reward)},
        {"no transactions, not on the tip", changed([](Block& b) {
             // A missing coinbase is reported before a wrong previous id. The next row shows the
             // same for a wrong root, so the block's own contents are examined before its link to
             // the tip.
             b.txs.clear();
             b.header.prev = {};
         }), size, full, "block has no coinbase"},
        {"wrong root with full, not on the tip", changed([](Block& b) {
             b.header.tx_root[0] ^= 1;
             b.header.prev = {};
         }), size, full, "transaction root mismatch"},
        {"wrong root without full", changed([](Block& b) { b.header.tx_root[0] ^= 1; }), size,
         light, "difficulty 1"},
        {"prev not the tip, timestamp too old", changed([&](Block& b) {
             // The tip is height 9, so this names its parent: a real block of the chain, but not
             // the one to build on. The timestamp is too old as well, and the link is expected to
             // be reported first.
             b.header.prev = chain.block_ids[8];
             b.header.timestamp = past;
         }), size, full, "block does not build on the tip"},
        {"timestamp = median time past",
         changed([&](Block& b) { b.header.timestamp = past; }), size, full, "timestamp too old"},
        {"timestamp = median time past + 1",
         changed([&](Block& b) { b.header.timestamp = past + 1; }), size, full, "difficulty 1"},
        {"clock + 181", changed([&](Block& b) { b.header.timestamp = now + 181; }), size, clocked,
         "timestamp too far in the future"},
        {"clock + 180", changed([&](Block& b) { b.header.timestamp = now + 180; }), size, clocked,
         "difficulty 1"},
        {"clock + 181 without the clock check",
         changed([&](Block& b) { b.header.timestamp = now + 181; }), size, full, "difficulty 1"},
        {"fees past 2^64 - 1", test.next_block(with_transfers(
             {test_support::hand_built_transfer(kMax64 / 2 + 1),
              test_support::hand_built_transfer(kMax64 / 2 + 1)})), size, light, "fee overflow"},
        {"transfer output key equal to the coinbase's", changed([](Block& b) {
             // Neither key is on the chain yet, so the clash can only be found by comparing the
             // outputs of this block with each other, the coinbase included.
             b.txs[1].outputs[1].key = b.txs[0].outputs[0].key;
             reroot(b);
         }, with_transfers({test_support::hand_built_transfer(5000)})), size, light,
         "output key used twice"},
        {"transfer output key already on the chain", changed([&](Block& b) {
             b.txs[1].outputs[0].key = chain_key;
             reroot(b);
         }, with_transfers({test_support::hand_built_transfer(5000)})), size, light,
         "output key used twice"},
        {"coinbase output key already on the chain", changed([&](Block& b) {
             b.txs[0].outputs[0].key = chain_key;
             reroot(b);
         }), size, full, "output key used twice"},
        {"coinbase of the wrong height", changed([&](Block& b) {
             // The amount is the right one for height 10, so the height written into the coinbase
             // is the only thing wrong.
             b.txs[0] = build_coinbase(11, reward, miner().address);
             reroot(b);
         }), size, full, "coinbase height mismatch"},
        {"fees summing to exactly 2^64 - 1", test.next_block(with_transfers(
             {test_support::hand_built_transfer(kMax64 - 1),
              test_support::hand_built_transfer(1)})), size, light, "fee overflow"},
        {"450000 bytes paying 3E/4", paying(reward * 3 / 4), 450000, full, "difficulty 1"},
        {"450000 bytes paying E", paying(reward), 450000, full,
         fmt::format("coinbase pays {}, expected {}", reward, reward * 3 / 4)},
        {"450000 bytes paying 3E/4 + 1", paying(reward * 3 / 4 + 1), 450000, full,
         fmt::format("coinbase pays {}, expected {}", reward * 3 / 4 + 1, reward * 3 / 4)},
        {"paying E + 1", paying(reward + 1), size, full,
         fmt::format("coinbase pays {}, expected {}", reward + 1, reward)},
        {"paying E - 1", paying(reward - 1), size, full,
         fmt::format("coinbase pays {}, expected {}", reward - 1, reward)},
        {"fees raise E", test.next_block(with_transfers(
             {test_support::hand_built_transfer(700), test_support::hand_built_transfer(77)})),
         size, light, "difficulty 1"},
        {"a valid block", valid, size, clocked, "difficulty 1"},
    });
}

// On an empty chain only the network's own genesis block is accepted, and the answer is difficulty
// 0. Each network is tried because each lookup of the genesis block takes the network as its
// argument.
TEST(BlockCheck, GenesisBlockEndsTheCheckOnAnEmptyChain) {
    for (Network network : {Network::Main, Network::Test, Network::Regtest}) {
        // Declared before the chain so that it is destroyed after it; the chain is given this
        // folder's path.
        test_support::TempFolder dir;
        Chain chain(dir.path(), network, FileHandle{}, {});
        chain.pow_hasher = PowHasher(std::make_shared<TestPowEngine>());
        const Block& genesis = genesis_block(network);
        Block renonced = genesis;
        // Changes the header alone and leaves the coinbase and the root intact, so the block is
        // still well formed but no longer the expected one.
        ++renonced.header.nonce;
        Block other_coinbase = genesis;
        other_coinbase.txs[0].tx_public = test_support::random_point_bytes();
        // With the root made to match again, the altered coinbase cannot be caught as a root
        // mismatch and has to be caught by the comparison with the genesis block.
        reroot(other_coinbase);
        const std::string net = fmt::format("network {}", static_cast<int>(network));
        run_cases(chain, {
            {net + ": the genesis block", genesis, block_size(genesis), options(true, true),
             "difficulty 0"},
            {net + ": another nonce", renonced, block_size(genesis), options(true, true),
             "wrong genesis block"},
            {net + ": another coinbase", other_coinbase, block_size(genesis), options(true, true),
             "wrong genesis block"},
            {net + ": height 1", [&] {
                 Block b = genesis;
                 // The height rule comes before the genesis comparison, so this fails with the
                 // ordinary height error and not with "wrong genesis block".
                 b.header.height = 1;
                 return b;
             }(), block_size(genesis), options(true, true),
             "block height 1 does not extend the chain at 0"},
        });
    }
}

TEST(BlockCheck, CheckpointsAreComparedOnlyWhereTheyAreListed) {
    // A supplied all-zero hash meets the difficulty on both networks, so no hashing is done and
    // the checkpoints alone decide the result.
    const auto given = options(false, true, PowCheck::Given{filled_hash(0)});
    {
        ChainBuilder test(test_support::written_chain(Network::Test, pays_miner()));
        // Heights 0 to 2 exist after this, so the candidate is at height 3, the height the
        // checkpoint rows refer to.
        test.add_blocks(2);
        const Block block = test.next_block();
        const Hash32 id = block_id(block.header);
        Hash32 other = id;
        // One flipped bit is enough to make a different id, so the rows would notice a comparison
        // that looked at only part of the hash and skipped this byte.
        other[5] ^= 0x40;
        const std::uint64_t size = block_size(block);
        struct Row {
            std::string name;
            std::vector<Checkpoint> checkpoints;
            std::string expected;
        };
        // Checkpoints at heights 2 and 4 do not affect a block at 3. Where height 3 is listed
        // twice, the first entry decides: {3, id} then {3, other} passes, and the reverse order
        // fails.
        for (const Row& row : std::vector<Row>{
                 {"another id at its height", {{3, other}},
                  "block contradicts checkpoint at height 3"},
                 {"its own id", {{3, id}}, "difficulty 250"},
                 {"another height only", {{2, other}, {4, other}}, "difficulty 250"},
                 {"first entry matches", {{3, id}, {3, other}}, "difficulty 250"},
                 {"first entry differs", {{3, other}, {3, id}},
                  "block contradicts checkpoint at height 3"},
             }) {
            test.chain().checkpoints = row.checkpoints;
            EXPECT_EQ(outcome(test.chain(), block, size, given, row.name), row.expected)
                << row.name;
        }
    }
    ChainBuilder main(test_support::written_chain(Network::Main, pays_miner()));
    main.add_blocks(2);
    ASSERT_TRUE(main.chain().checkpoints.empty());
    const Block block = main.next_block();
    EXPECT_EQ(outcome(main.chain(), block, block_size(block), given, "main network"),
              "difficulty 60000");
}

TEST(BlockCheck, ProofOfWorkIsMetOrItsErrorReturned) {
    ChainBuilder main(test_support::written_chain(Network::Main, pays_miner()));
    const Block first = main.next_block();
    const std::uint64_t size = block_size(first);
    // The last two rows place the proof-of-work check in the order of rules. With the same failing
    // hash, a missing coinbase is reported ahead of it, while a coinbase of the wrong height is
    // reported only after it.
    run_cases(main.chain(), {
        {"all-0xff hash on the main network", first, size,
         options(false, true, PowCheck::Given{filled_hash(0xff)}), "insufficient proof of work"},
        {"all-zero hash on the main network", first, size,
         options(false, true, PowCheck::Given{filled_hash(0)}), "difficulty 60000"},
        {"all-0xff hash, no coinbase", [&] {
             Block b = first;
             b.txs.clear();
             return b;
         }(), size, options(false, true, PowCheck::Given{filled_hash(0xff)}),
         "block has no coinbase"},
        {"all-0xff hash, coinbase of the wrong height", [&] {
             Block b = first;
             // The candidate is at height 1, so a coinbase for height 7 is wrong, but the
             // insufficient hash must be reported first.
             b.txs[0] = build_coinbase(7, kBaseReward, miner().address);
             reroot(b);
             return b;
         }(), size, options(false, true, PowCheck::Given{filled_hash(0xff)}),
         "insufficient proof of work"},
    });

    ChainBuilder regtest(test_support::written_chain(Network::Regtest, pays_miner()));
    auto engine = std::make_shared<TestPowEngine>();
    // Makes the engine itself fail instead of returning a poor hash. Its message has to come back
    // with the "RandomX hash: " prefix and must not be turned into "insufficient proof of work".
    engine->hash_failure = [](ByteSpan) { return std::optional<std::string>("engine broke"); };
    regtest.chain().pow_hasher = PowHasher(engine);
    const Block block = regtest.next_block();
    EXPECT_EQ(outcome(regtest.chain(), block, block_size(block), options(false, true), "hash error"),
              "RandomX hash: engine broke");
}

TEST(BlockCheck, PowOptionsChooseWhetherAndHowTheHeaderIsHashed) {
    {
        ChainBuilder test(test_support::written_chain(Network::Regtest, pays_miner()));
        auto engine = std::make_shared<TestPowEngine>();
        test.chain().pow_hasher = PowHasher(engine);
        const Block block = test.next_block();
        // At difficulty 1 both options should avoid the engine: one because any hash would do, the
        // other because the hash is supplied. Even all 0xff is good enough here.
        for (PowCheck pow : {PowCheck(PowCheck::SkipIfTrivial{}),
                             PowCheck(PowCheck::Given{filled_hash(0xff)})}) {
            const std::string name = fmt::format("pow kind {}", pow.kind.index());
            EXPECT_EQ(outcome(test.chain(), block, block_size(block), options(false, true, pow), name),
                      "difficulty 1")
                << name;
        }
        // Checked after both options have run on the same engine. An empty log, no cache made and
        // no key set together show that the hasher was never put to work.
        EXPECT_TRUE(engine->hash_log().empty());
        EXPECT_EQ(engine->caches_made.load(), 0u);
        EXPECT_FALSE(test.chain().pow_hasher.key());
    }
    {
        // Difficulty 125: the engine's answer of 1 meets it.
        ChainBuilder test(test_support::written_chain(Network::Test, pays_miner()));
        auto engine = std::make_shared<TestPowEngine>();
        Bytes one(32, 0);
        one[0] = 1;
        engine->result_override = one;
        test.chain().pow_hasher = PowHasher(engine);
        const Block block = test.next_block();
        EXPECT_EQ(outcome(test.chain(), block, block_size(block),
                          options(false, true, PowCheck::SkipIfTrivial{}), "skip where D = 125"),
                  "difficulty 125");
        const auto log = engine->hash_log();
        // SkipIfTrivial has to hash once the difficulty is above 1, and exactly once, over the
        // serialized header.
        ASSERT_EQ(log.size(), 1u);
        const auto header = block_header_bytes(block.header);
        EXPECT_EQ(log[0].input, Bytes(header.begin(), header.end()));
        // For a block at height 1 the hasher is keyed with the genesis block's id.
        EXPECT_EQ(test.chain().pow_hasher.key(), test.chain().block_ids[0]);
        // The hasher shares this engine, so the new answer takes effect without installing another
        // hasher. It shows that the computed hash is really compared with the difficulty.
        engine->result_override = Bytes(32, 0xff);
        EXPECT_EQ(outcome(test.chain(), block, block_size(block),
                          options(false, true, PowCheck::SkipIfTrivial{}), "skip, hash too high"),
                  "insufficient proof of work");
    }
    {
        ChainBuilder test(test_support::written_chain(Network::Regtest, pays_miner()));
        // Brings the next height to 2113, where the seed is block 2048 and no longer genesis. A
        // check that kept using block 0 as its key would pass the earlier tests and fail here.
        test.pad(2113);
        ASSERT_EQ(pow_seed_height(2113), 2048u);
        auto engine = std::make_shared<TestPowEngine>();
        test.chain().pow_hasher = PowHasher(engine);
        const Block block = test.next_block();
        EXPECT_EQ(outcome(test.chain(), block, block_size(block), options(false, true), "compute"),
                  "difficulty 1");
        const auto log = engine->hash_log();
        ASSERT_EQ(log.size(), 1u);
        const auto header = block_header_bytes(block.header);
        EXPECT_EQ(log[0].input, Bytes(header.begin(), header.end()));
        EXPECT_EQ(test.chain().pow_hasher.key(), test.chain().block_ids[2048]);
    }
}

TEST(BlockCheck, ComputeHashesWithRandomxOnThePrivateTestChain) {
    ChainBuilder test(test_support::written_chain(Network::Regtest, pays_miner()));
    // No test engine is installed, so the chain's own hasher does the work. Compute hashes even at
    // difficulty 1, and the key set afterwards is the evidence, since a skipped hash leaves it
    // empty.
    const Block block = test.next_block();
    EXPECT_EQ(outcome(test.chain(), block, block_size(block), options(false, true), "randomx"),
              "difficulty 1");
    EXPECT_EQ(test.chain().pow_hasher.key(), test.chain().block_ids[0]);
}

TEST(BlockCheck, TestNetworkBlockAtHeightOneMeetsItsStartDifficulty) {
    ChainBuilder test(test_support::written_chain(Network::Test, pays_miner()));
    const Block block = test.next_block();
    EXPECT_EQ(outcome(test.chain(), block, block_size(block),
                      options(false, true, PowCheck::Given{filled_hash(0)}), "test network"),
              "difficulty 125");
}

// The coinbase of height 1 pays the miner; once it is mature a real transfer spends it.
OwnedOutput owned_coinbase_output(const Chain& chain, std::uint64_t height) {
    const Transaction& coinbase = chain.blocks[height].txs[0];
    const TestWallet& wallet = miner();
    const Point key = *Point::decode(coinbase.outputs[0].key);
    // Uses the miner's view secret, the transaction's public key and output position 0 to derive
    // the output key, and yields nothing if that is not the key found on the chain.
    auto k = derive_and_check_output_key(wallet.keys.view, wallet.address.spend,
                                         *Point::decode(coinbase.tx_public), 0, key);
    // Throws because GoogleTest's fatal assertions can only be used in functions that return void.
    if (!k) throw std::runtime_error("the coinbase does not pay the miner");
    OwnedOutput owned;
    owned.global_index = height;  // one output per block so far
    owned.amount = coinbase.coinbase->amount;
    // A coinbase states its amount openly, so its commitment uses the fixed mask one instead of a
    // secret one.
    owned.mask = Scalar::one();
    owned.one_time_secret = one_time_secret(*k, wallet.keys.spend);
    owned.key = key;
    // Depends only on the output and its secret, so every spend of this output shows the same key
    // image. That is what the double-spend rows build on.
    owned.key_image = key_image(owned.one_time_secret, key);
    owned.height = height;
    owned.coinbase = true;
    return owned;
}

TEST(BlockCheck, RealTransfersAndTheirKeyImages) {
    ChainBuilder test(test_support::written_chain(Network::Regtest, pays_miner()));
    test.add_blocks(4);
    // Pads the chain until the next height is 80, by which point the coinbase of height 1 is old
    // enough to be spent.
    test.pad(80);
    Chain& chain = test.chain();
    chain.pow_hasher = PowHasher(std::make_shared<TestPowEngine>());
    const TestWallet payee = test_support::make_test_wallet(42);

    const std::vector<OwnedOutput> owned{owned_coinbase_output(chain, 1)};
    const ChainViewPtr view = chain_view_from_local_chain(chain);
    auto built = test_support::build_test_transfer(*view, owned, payee.address, 1'000'000,
                                                   miner().address);
    ASSERT_TRUE(built) << built.error().full_text();
    const Transaction transfer = built->tx;
    Transaction tampered = transfer;
    tampered.signatures[0].s[3][0] ^= 1;
    // Verifies the transfer by itself, for the height of the next block, to obtain the expected
    // text. The block check must then pass on that same text unchanged.
    auto tampered_check =
        verify_transfer(tampered, 80, chain.outputs, kBaseReward, chain.long_term_median(80));
    ASSERT_FALSE(tampered_check);
    const std::string tampered_text = tampered_check.error().full_text();

    // Leaves the name, the expected text and the final choice of full to named. The block is built
    // on the tip at the time of the call, so a case made before the chain grows cannot be used
    // afterwards.
    auto block_with = [&](std::vector<Transaction> extra) {
        BlockSpec next;
        next.extra = std::move(extra);
        const Block block = test.next_block(next);
        return Case{"", block, block_size(block), options(false, true), ""};
    };
    auto named = [](Case c, std::string name, bool full, std::string expected) {
        c.name = std::move(name);
        c.check.full = full;
        c.expected = std::move(expected);
        return c;
    };
    // The tampered transfer is accepted without full, because its signature is then not verified.
    // The repeated one fails with full although each copy is sound when taken alone.
    run_cases(chain, {
        named(block_with({transfer}), "one real transfer", true, "difficulty 1"),
        named(block_with({tampered}), "tampered transfer with full", true, tampered_text),
        named(block_with({tampered}), "tampered transfer without full", false, "difficulty 1"),
        named(block_with({transfer, transfer}), "two transfers sharing a key image", true,
              "double spend within block"),
    });

    BlockSpec next;
    next.extra = {transfer};
    // Puts the transfer's key image on the chain. In the rows below, a block that repeats it twice
    // must report the clash with the chain, not the clash within the block.
    test.add(next);
    run_cases(chain, {
        named(block_with({transfer}), "a key image on the chain", true, "double spend"),
        named(block_with({transfer, transfer}), "on the chain and twice in the block", true,
              "double spend"),
    });
}


// The transfer checks of a block run on a pool, yet the first failing transfer in block order
// names the error, however many threads there are and whichever check finishes first.
TEST(BlockCheck, FirstFailingTransferInBlockOrderWinsOnEveryThreadCount) {
    ChainBuilder test(test_support::written_chain(Network::Regtest, pays_miner()));
    test.add_blocks(41);
    test.pad(110);
    Chain& chain = test.chain();
    chain.pow_hasher = PowHasher(std::make_shared<TestPowEngine>());
    std::vector<Transaction> valid;
    // Each transfer spends the coinbase of a different height, so the 40 key images are distinct
    // and no double spend can hide the fault being tested.
    for (std::uint64_t height = 1; height <= 40; ++height) {
        auto built = test.transfer({height}, miner());
        ASSERT_TRUE(built) << built.error().full_text();
        valid.push_back(std::move(*built));
    }
    // Every transfer after the 40th is bad too, each failing at once, the 50th on its fee.
    const auto block_with_40th = [&](const Transaction& fortieth) {
        std::vector<Transaction> transfers(valid.begin(), valid.begin() + 39);
        transfers.push_back(fortieth);
        while (transfers.size() < 64) {
            // The size is read before the push, so 49 means the 50th transfer is being added, and
            // that one gets fee 0. Positions 41 to 64 are filled this way, giving the pool plenty
            // of later failures that could finish first.
            transfers.push_back(test_support::hand_built_transfer(transfers.size() == 49 ? 0 : 100000));
        }
        BlockSpec next;
        next.extra = transfers;
        return test.next_block(next);
    };
    Transaction bad_signature = valid[39];
    bad_signature.signatures[0].s[5][1] ^= 4;
    Transaction bad_proof = valid[39];
    bad_proof.range_proof[100] ^= 1;
    Transaction bad_ring = valid[39];
    // Repeats a ring member in the neighbouring place. Together with the broken signature and
    // range proof this gives three different faults, each of which must win over the failures
    // behind it.
    bad_ring.inputs[0].ring[3] = bad_ring.inputs[0].ring[4];
    const std::uint64_t median = chain.long_term_median(110);
    for (const auto& [name, fortieth] : std::vector<std::pair<std::string, Transaction>>{
             {"signature", bad_signature}, {"range proof", bad_proof}, {"ring", bad_ring}}) {
        // The expected text comes from checking the 40th transfer alone, so the test does not
        // depend on wording. The assertion below guards against a fault that the check would
        // accept.
        const auto alone = verify_transfer(fortieth, 110, chain.outputs, kBaseReward, median);
        ASSERT_FALSE(alone) << name;
        const Block block = block_with_40th(fortieth);
        for (std::size_t threads : {1, 2, 8}) {
            WorkerPool pool(threads);
            chain.workers = &pool;
            EXPECT_EQ(outcome(chain, block, block_size(block), options(false, true), name),
                      alone.error().full_text())
                << name << ", " << threads << " threads";
            // The pool lives only for one pass of the loop and the chain holds a plain pointer to
            // it, so the pointer has to be cleared before the pool is destroyed.
            chain.workers = nullptr;
        }
    }

    // With every transfer sound, two of them spending one key image still fail in the walk.
    BlockSpec twice;
    twice.extra = std::vector<Transaction>(valid.begin(), valid.begin() + 10);
    // The eleventh transfer is a copy of the fourth. Both verify when checked alone, so the pool
    // finds nothing wrong and the shared key image is what must fail the block.
    twice.extra.push_back(valid[3]);
    const Block block = test.next_block(twice);
    for (std::size_t threads : {1, 2, 8}) {
        WorkerPool pool(threads);
        chain.workers = &pool;
        EXPECT_EQ(outcome(chain, block, block_size(block), options(false, true), "twice"),
                  "double spend within block")
            << threads << " threads";
        chain.workers = nullptr;
    }
}

// A block of sound transfers but its last: the last transfer is in the last piece of the proof
// batch and the last task of the pool, and the block still fails with the text that transfer
// gives alone, whatever fault it has and however many threads check it.
TEST(BlockCheck, OneBadTransferLastFailsWithItsOwnText) {
    ChainBuilder test(test_support::written_chain(Network::Regtest, pays_miner()));
    test.add_blocks(25);
    test.pad(100);
    Chain& chain = test.chain();
    chain.pow_hasher = PowHasher(std::make_shared<TestPowEngine>());
    std::vector<Transaction> valid;
    for (std::uint64_t height = 1; height <= 24; ++height) {
        auto built = test.transfer({height}, miner());
        ASSERT_TRUE(built) << built.error().full_text();
        valid.push_back(std::move(*built));
    }
    // Refers into the vector, so valid must not grow from here on. The damaged versions below are
    // separate copies and leave the original sound.
    const Transaction& last = valid.back();
    Transaction bad_signature = last;
    bad_signature.signatures[0].s[7][2] ^= 8;
    Transaction bad_proof = last;
    bad_proof.range_proof[200] ^= 1;
    Transaction bad_ring = last;
    bad_ring.inputs[0].ring[14] = bad_ring.inputs[0].ring[15];
    Transaction bad_fee = last;
    bad_fee.fee = 0;
    Transaction bad_pseudo = last;
    bad_pseudo.inputs[0].pseudo_out.fill(0xff);
    const std::uint64_t median = chain.long_term_median(100);
    for (const auto& [name, bad] :
         std::vector<std::pair<std::string, Transaction>>{{"signature", bad_signature},
                                                          {"range proof", bad_proof},
                                                          {"ring", bad_ring},
                                                          {"fee", bad_fee},
                                                          {"pseudo commitment", bad_pseudo}}) {
        const auto alone = verify_transfer(bad, 100, chain.outputs, kBaseReward, median);
        ASSERT_FALSE(alone) << name;
        BlockSpec next;
        // Takes the first 23 sound transfers and leaves out the 24th, whose damaged copy is
        // appended in its place. Keeping both would add a repeated key image as a second fault.
        next.extra = std::vector<Transaction>(valid.begin(), valid.end() - 1);
        next.extra.push_back(bad);
        const Block block = test.next_block(next);
        for (std::size_t threads : {1, 2, 3, 8}) {
            WorkerPool pool(threads);
            chain.workers = &pool;
            EXPECT_EQ(outcome(chain, block, block_size(block), options(false, true), name),
                      alone.error().full_text())
                << name << ", " << threads << " threads";
            // Cleared for the same reason as in the test above: the next pass destroys this pool
            // and creates another.
            chain.workers = nullptr;
        }
    }
}

}  // namespace
}  // namespace vorlen
