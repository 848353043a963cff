/*
 * Checks how a candidate block is put together from the chain tip and the transaction pool: which
 * pool entries pass the filter, in what order they are tried, which of them fit the size limit and
 * outweigh the size penalty, and what the coinbase claims in the end. The pool tests use synthetic
 * transactions whose weight is known to the byte, build a block and compare ids, sizes and
 * amounts. The fixture's clock reads a field that a test may change between builds. The last test
 * takes real transfers through pool admission and hands the finished template to block validation.
 */
#include "chain/block_template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/block_check.hpp"
#include "chain/consensus.hpp"
#include "crypto/stealth.hpp"
#include "ledger/ids.hpp"
#include "ledger/transfer_check.hpp"
#include "ledger/tx_builder.hpp"
#include "support/chain_builder.hpp"
#include "support/chain_fixture.hpp"
#include "support/wallet_view_fixture.hpp"

namespace vorlen {
namespace {

using test_support::random_bytes32;

// A pool entry with no cryptography: only its fee, weight, keys and id matter to the template.
// With no inputs or outputs it weighs 74 bytes plus one per range-proof byte.
Transaction synthetic(std::uint64_t fee, std::size_t proof_bytes,
                      std::vector<Bytes32> key_images = {}, std::vector<Bytes32> keys = {}) {
    Transaction tx;
    tx.version = 1;
    for (const Bytes32& image : key_images) {
        TxInput input;
        input.key_image = image;
        tx.inputs.push_back(input);
    }
    for (const Bytes32& key : keys) tx.outputs.push_back(TxOutput{key, random_bytes32(), {}});
    tx.tx_public = random_bytes32();  // keeps the ids apart
    tx.fee = fee;
    tx.range_proof.assign(proof_bytes, 0x5a);
    return tx;
}

// A failed ASSERT returns from this helper, not from the calling test, which then goes on without
// the transaction in the pool.
void put_in_pool(Chain& chain, const Transaction& tx) {
    auto added = chain.add_to_pool(tx);
    ASSERT_TRUE(added) << added.error().full_text();
}

std::vector<Hash32> ids_of(std::span<const Transaction> txs) { return collect_txids(txs); }

// The coinbase sits at index 0 and is skipped. The block must hold at least one transaction, since
// subspan(1) of an empty span is undefined.
std::vector<Hash32> ids_after_coinbase(const Block& block) {
    return ids_of(std::span<const Transaction>(block.txs).subspan(1));
}

// The least fee the template filter lets through at the young chain's median.
std::uint64_t least_fee(const Transaction& tx) {
    return minimum_fee(transaction_weight(tx), kBaseReward, kMedianFloor);
}

class BlockTemplate : public ::testing::Test {
  protected:
    BlockTemplate() {
        test.add_blocks(12);
        // The lambda reads now at each call, so a test that assigns to now changes the timestamp
        // of its next build.
        test.chain().clock = [this] { return now; };
    }

    Block build(const IdSet& excluded = {}) const {
        return test.chain().block_template(miner.address, excluded);
    }

    test_support::ChainBuilder test{test_support::written_chain()};
    test_support::TestWallet miner = test_support::make_test_wallet(9);
    std::uint64_t now = kGenesisTimestamp + 10000;
};

TEST_F(BlockTemplate, EmptyPoolHoldsOnlyTheCoinbasePayingTheReward) {
    const Block block = build();
    // Genesis has height 0, so the number of blocks is also the height of the next one.
    const std::uint64_t height = test.chain().blocks.size();
    ASSERT_EQ(block.txs.size(), 1u);
    // The size of a block with nothing but its coinbase. The test of the oversized candidate
    // further down relies on the same 259 bytes.
    EXPECT_EQ(block_size(block), 259u);
    EXPECT_EQ(block.header.version, 1);
    EXPECT_EQ(block.header.height, height);
    EXPECT_EQ(block.header.prev, test.chain().block_ids.back());
    EXPECT_EQ(block.header.nonce, 0u);
    EXPECT_EQ(block.header.tx_root, transaction_root(block.txs));

    const Transaction& coinbase = block.txs[0];
    auto paid = check_coinbase(coinbase, height);
    ASSERT_TRUE(paid) << paid.error().full_text();
    EXPECT_EQ(*paid, block_reward(height, test.chain().emitted));
    // The miner recognises its output from its view key, the coinbase's public key and output
    // index 0, so the reward is checked to reach the right wallet and not just to have the right
    // amount.
    EXPECT_TRUE(derive_and_check_output_key(miner.keys.view, miner.address.spend,
                                            *Point::decode(coinbase.tx_public), 0,
                                            *Point::decode(coinbase.outputs[0].key)));
}

// The timestamp is the larger of the clock and the median plus one, because a block stamped with
// the median itself is refused as too old. A clock at mtp - 5 is raised to mtp + 1, while mtp +
// 500 is taken as it is.
TEST_F(BlockTemplate, TimestampIsTheClockOrOneAfterTheMedianTimePast) {
    const std::uint64_t mtp = median_time_past(test.chain().timestamps);
    struct Case {
        const char* name;
        std::uint64_t clock;
        std::uint64_t expected;
    };
    for (const Case& c :
         {Case{"clock before the median", mtp - 5, mtp + 1},
          Case{"clock at the median", mtp, mtp + 1}, Case{"clock later", mtp + 500, mtp + 500},
          Case{"clock before 1970 (reads 0)", 0, mtp + 1}}) {
        now = c.clock;
        EXPECT_EQ(build().header.timestamp, c.expected) << c.name;
    }
}

TEST_F(BlockTemplate, FilterLeavesOutWhatNoBlockMayHold) {
    // A transfer on the chain gives a spent key image; the chain's coinbases give used keys.
    test_support::BlockSpec next;
    next.extra.push_back(test_support::hand_built_transfer(5000));
    const Bytes32 spent_image = next.extra[0].inputs[0].key_image;
    test.add(next);
    const Bytes32 used_key = test.chain().blocks[3].txs[0].outputs[0].key;

    // The fee does not change the weight, which is 174 bytes here, so the minimum worked out while
    // the fee is 0 still holds once the fee is filled in.
    const Transaction good = synthetic(0, 100);
    Transaction paying = good;
    paying.fee = least_fee(good);
    const Transaction excluded_tx = synthetic(100000, 100);
    Transaction cheap = synthetic(0, 100);
    cheap.fee = least_fee(cheap) - 1;
    // The used key comes second, behind a fresh one, so the filter has to look past the first
    // output. The next transaction does the same with its key images. Their high fee rules out the
    // minimum fee as the reason for refusal.
    const Transaction reuses_key = synthetic(100000, 100, {}, {random_bytes32(), used_key});
    const Transaction spends_again = synthetic(100000, 100, {random_bytes32(), spent_image});

    struct Case {
        const char* name;
        Transaction tx;
        bool accepted;
    };
    const IdSet excluded{transaction_id(excluded_tx)};
    for (const Case& c :
         {Case{"fee exactly the minimum", paying, true}, Case{"excluded id", excluded_tx, false},
          Case{"fee one below the minimum", cheap, false},
          Case{"output key already on the chain", reuses_key, false},
          Case{"key image spent on the chain", spends_again, false}}) {
        EXPECT_EQ(template_accepts_tx(test.chain(), excluded, c.tx), c.accepted) << c.name;
    }

    // The pool itself has to take all five. Leaving four of them out is the template's work,
    // checked first on the filter alone and then on a whole block.
    for (const Transaction& tx : {excluded_tx, paying, cheap, reuses_key, spends_again})
        put_in_pool(test.chain(), tx);
    const std::vector<Hash32> only_paying{transaction_id(paying)};
    EXPECT_EQ(ids_of(template_filter_collect(test.chain(), test.chain().pool, excluded)),
              only_paying);
    EXPECT_EQ(ids_after_coinbase(build(excluded)), only_paying);
}

// All four weigh 174 bytes, so the order by rate is the order by fee: 9000, then the two of 2000,
// then 1000. The two equal ones must keep the order in which they entered the pool, which needs a
// stable ordering.
TEST_F(BlockTemplate, CandidatesGoByFeeRateAndEqualRatesKeepPoolOrder) {
    const Transaction first = synthetic(2000, 100);
    const Transaction second = synthetic(2000, 100);
    const Transaction best = synthetic(9000, 100);
    const Transaction worst = synthetic(1000, 100);
    for (const Transaction& tx : {worst, first, second, best}) put_in_pool(test.chain(), tx);
    const std::vector<Hash32> expected{transaction_id(best), transaction_id(first),
                                       transaction_id(second), transaction_id(worst)};
    EXPECT_EQ(ids_after_coinbase(build()), expected);
}

TEST_F(BlockTemplate, CandidateTooLargeForTheRoomIsSkippedAndTheWalkGoesOn) {
    const std::uint64_t limit = test.chain().max_block_size(test.chain().blocks.size());
    ASSERT_EQ(limit, 600000u);
    // Pays the most per byte, so it comes first, but 259 coinbase bytes leave no room for it.
    const Transaction large = synthetic(100'000'000, limit - 259 - 74 + 1);
    const Transaction small = synthetic(5000, 200);
    put_in_pool(test.chain(), large);
    put_in_pool(test.chain(), small);
    const Block block = build();
    EXPECT_EQ(ids_after_coinbase(block), std::vector<Hash32>{transaction_id(small)});
    auto paid = check_coinbase(block.txs[0], block.header.height);
    ASSERT_TRUE(paid);
    // At a few hundred bytes the block is far below the penalty median, so the small fee is
    // claimed in full and nothing of the large one is.
    EXPECT_EQ(*paid, block_reward(block.header.height, test.chain().emitted) + small.fee);
}

// A candidate is taken if the claim after the penalty grows. From size 300000, a weight of 1738
// ends 1738 bytes over the median and needs a fee of 9574. From 299000 it ends just 738 bytes
// over, and 1727 is enough. One unit less is refused in both cases.
TEST(TemplateTakesCandidate, PenaltyThresholds) {
    struct Case {
        std::uint64_t claim, size, fee, weight, median;
        bool taken;
    };
    for (const Case& c : std::initializer_list<Case>{
             {285192790, 300000, 9574, 1738, 300000, true},
             {285192790, 300000, 9573, 1738, 300000, false},
             {285192790, 299000, 1727, 1738, 300000, true},
             {285192790, 299000, 1726, 1738, 300000, false},
             // At or below the median every fee above 0 is worth its bytes.
             {285192790, 1000, 1, 1738, 300000, true},
             {285192790, 1000, 0, 1738, 300000, false},
             // A claim that would overflow makes a block no node accepts.
             {UINT64_MAX - 5, 1000, 6, 100, 300000, false},
             {UINT64_MAX - 5, 1000, 5, 100, 300000, true},
         }) {
        EXPECT_EQ(template_takes_candidate(c.claim, c.size, c.fee, c.weight, c.median), c.taken)
            << "claim " << c.claim << ", size " << c.size << ", fee " << c.fee;
    }
}

TEST_F(BlockTemplate, WithTheSupplySpentTheCoinbaseClaimsOnlyThePenalisedFees) {
    // With the whole supply emitted the reward is 0, so whatever the coinbase claims below comes
    // from fees.
    test.chain().emitted = kSupplyCap;
    const std::uint64_t height = test.chain().blocks.size();
    ASSERT_EQ(block_reward(height, test.chain().emitted), 0u);
    EXPECT_EQ(block_reward(269'291'520, 0), 0u);

    // Two large transfers take the block past the penalty median of 300000 bytes.
    const Transaction a = synthetic(50'000'000, 200000);
    const Transaction b = synthetic(40'000'000, 200000);
    put_in_pool(test.chain(), a);
    put_in_pool(test.chain(), b);
    const Block block = build();
    ASSERT_EQ(block.txs.size(), 3u);
    const std::uint64_t size = block_size(block);
    ASSERT_GT(size, 300000u);
    auto paid = check_coinbase(block.txs[0], height);
    ASSERT_TRUE(paid);
    EXPECT_EQ(*paid, penalized_reward(a.fee + b.fee, size, 300000));
    EXPECT_LT(*paid, a.fee + b.fee);

    // The two containers are emptied together, because pool_times holds a time for each pool
    // transaction and must not keep entries for ones that are gone.
    test.chain().pool.clear();
    test.chain().pool_times.clear();
    auto nothing = check_coinbase(build().txs[0], height);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, 0u);
}

TEST_F(BlockTemplate, FinalCoinbaseIsANewTransactionWithThePenalisedAmount) {
    const Transaction a = synthetic(60'000'000, 150000);
    const Transaction b = synthetic(50'000'000, 160000);
    put_in_pool(test.chain(), a);
    put_in_pool(test.chain(), b);

    std::vector<Transaction> made;
    // Passes each call on to the real builder and keeps a copy of the result, so the test can see
    // the coinbases made on the way and not just the one in the block.
    const CoinbaseBuilder recording = [&](std::uint64_t height, std::uint64_t amount,
                                          const WalletAddress& address) {
        made.push_back(build_coinbase(height, amount, address));
        return made.back();
    };
    const Block block = build_block_template(test.chain(), miner.address, {}, recording);
    ASSERT_EQ(made.size(), 2u);
    const std::uint64_t base = block_reward(block.header.height, test.chain().emitted);
    // The first coinbase carries the bare reward, since the fees and the final size are not known
    // until the candidates have been chosen. The second carries the penalised total.
    EXPECT_EQ(made[0].coinbase->amount, base);
    EXPECT_EQ(block.txs[0], made[1]);
    EXPECT_NE(made[1].tx_public, made[0].tx_public);
    EXPECT_NE(made[1].outputs[0].key, made[0].outputs[0].key);
    ASSERT_EQ(block.txs.size(), 3u);
    const std::uint64_t size = block_size(block);
    ASSERT_GT(size, 300000u);
    EXPECT_EQ(made[1].coinbase->amount, penalized_reward(base + a.fee + b.fee, size, 300000));
    // The root must be computed after the second coinbase is in place; a root over the first one
    // would not match the block.
    EXPECT_EQ(block.header.tx_root, transaction_root(block.txs));
}

TEST_F(BlockTemplate, BuildingChangesNeitherChainNorPool) {
    for (std::uint64_t fee : {3000, 4000}) put_in_pool(test.chain(), synthetic(fee, 100));
    // These are copies, not references, so a change made during the build would show in the
    // comparisons below.
    const std::vector<Transaction> pool = test.chain().pool;
    const auto times = test.chain().pool_times;
    const std::vector<Hash32> ids = test.chain().block_ids;
    const std::uint64_t emitted = test.chain().emitted;
    const bool dirty = test.chain().pool_dirty;

    Block block = build();
    ASSERT_EQ(block.txs.size(), 3u);
    block.txs[1].fee = 1;  // the template holds copies
    EXPECT_EQ(test.chain().pool, pool);
    EXPECT_EQ(test.chain().pool_times, times);
    EXPECT_EQ(test.chain().pool_dirty, dirty);
    EXPECT_EQ(test.chain().block_ids, ids);
    EXPECT_EQ(test.chain().emitted, emitted);
    EXPECT_TRUE(test_support::chain_invariants_hold(test.chain()));
}

TEST(BlockTemplatePool, RealTransfersMakeABlockThatPassesValidation) {
    test_support::ChainBuilder funded(test_support::funded_chain());
    Chain& chain = funded.chain();
    for (std::uint64_t height : {1, 2, 3}) {
        auto transfer = funded.transfer(height);
        ASSERT_TRUE(transfer) << transfer.error().full_text();
        // Unlike the synthetic entries, these transfers go through the pool's own admission check,
        // so the block made of them can stand full validation.
        auto accepted = chain.accept_pool_tx(std::move(*transfer));
        ASSERT_TRUE(accepted) << accepted.error().full_text();
    }
    const std::vector<Transaction> pool = chain.pool;
    const auto times = chain.pool_times;
    const std::vector<Hash32> ids = chain.block_ids;
    const auto spent = chain.spent_key_images;
    const std::size_t outputs = chain.outputs.size();

    const test_support::TestWallet miner = test_support::make_test_wallet(9);
    const Block block = chain.block_template(miner.address, {});
    ASSERT_EQ(block.txs.size(), 4u);

    // The private test chain asks difficulty 1, which a hash of value 1 meets.
    Hash32 hash{};
    hash[0] = 1;
    BlockCheckOptions options;
    options.pow = PowCheck::Given{hash};
    auto checked = chain.validate_block(block, block_size(block), options);
    ASSERT_TRUE(checked) << checked.error().full_text();

    // Compared after both steps, so neither building the template nor validating it may have
    // touched the pool, the ids, the spent key images or the outputs.
    EXPECT_EQ(chain.pool, pool);
    EXPECT_EQ(chain.pool_times, times);
    EXPECT_EQ(chain.block_ids, ids);
    EXPECT_EQ(chain.spent_key_images, spent);
    EXPECT_EQ(chain.outputs.size(), outputs);
}

}  // namespace
}  // namespace vorlen
