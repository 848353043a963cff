/*
 * Checks what applying, undoing and reapplying a block does to the tables of a chain in memory,
 * and how a block's outputs turn into ring members. The tests start from a ChainBuilder over a
 * chain that holds just its genesis block, add blocks shaped by a BlockSpec, and compare the
 * tables with values worked out by hand. Undoing hands back the block and its difficulty but not
 * its size, so a test that applies the tip again must save the size before it undoes. Whole-chain
 * comparisons go through Snapshot, while the pool and the median cache are checked apart from it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "chain/chain.hpp"
#include "chain/consensus.hpp"
#include "chain/pool.hpp"
#include "support/chain_fixture.hpp"
#include "support/chain_builder.hpp"

namespace vorlen {
namespace {

using test_support::chain_invariants_hold;
using test_support::hand_built_transfer;
using test_support::BlockSpec;
using test_support::ChainBuilder;
using test_support::ChainStore;

// Every field that applying a block changes, the pool aside.
struct Snapshot {
    std::vector<RingMember> outputs;
    std::unordered_set<Bytes32, ByteArrayHash> output_keys;
    std::unordered_set<Bytes32, ByteArrayHash> spent_key_images;
    std::uint64_t emitted;
    Work total_work;
    std::vector<Work> cumulative_work;
    std::vector<Work> difficulties;
    std::vector<std::uint64_t> timestamps;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> effective_sizes;
    std::vector<Hash32> block_ids;
    std::unordered_map<Hash32, std::uint64_t, ByteArrayHash> block_heights;
    std::vector<Block> blocks;
    std::uint64_t stripped_below;
    // Compares member by member, so a chain field that has no member here goes unnoticed. The
    // median cache is such a field, which is why the undo test compares it by itself.
    bool operator==(const Snapshot&) const = default;
};

// Fills the members by position, so this list must keep the order in which Snapshot declares them.
// Neighbours such as timestamps and sizes share a type, and swapping them would still compile.
Snapshot snapshot(const Chain& c) {
    return {c.outputs,      c.output_keys,     c.spent_key_images, c.emitted,
            c.total_work,   c.cumulative_work, c.difficulties,     c.timestamps,
            c.sizes,        c.effective_sizes, c.block_ids,        c.block_heights,
            c.blocks,       c.stripped_below};
}

BlockSpec with_transfers(std::vector<Transaction> extra, Work difficulty = 1) {
    BlockSpec next;
    next.extra = std::move(extra);
    next.difficulty = difficulty;
    return next;
}

// A coinbase has neither a range proof nor signatures, so it is exempt. A block with a coinbase
// alone therefore passes this check and stripped() alike, and only a block with a transfer can
// tell the two states apart.
bool keeps_prunable(const Block& block) {
    return std::ranges::all_of(block.txs, [](const Transaction& tx) {
        return tx.coinbase || (!tx.range_proof.empty() && !tx.signatures.empty());
    });
}

// Needs both parts gone from every transaction; the coinbase passes because it never had them.
bool stripped(const Block& block) {
    return std::ranges::all_of(block.txs, [](const Transaction& tx) {
        return tx.range_proof.empty() && tx.signatures.empty();
    });
}

TEST(ApplyBlock, GenesisStartsTheTablesOnEveryNetwork) {
    for (Network network : {Network::Main, Network::Test, Network::Regtest}) {
        const auto net = static_cast<int>(network);
        ChainBuilder test(test_support::written_chain(network));
        const Chain& chain = test.chain();
        EXPECT_TRUE(chain_invariants_hold(chain)) << net;
        EXPECT_EQ(chain.blocks.front(), genesis_block(network)) << net;
        ASSERT_EQ(chain.outputs.size(), 1u) << net;
        const auto expected = block_ring_members(genesis_block(network));
        // Stops here on failure, since the next line dereferences the result.
        ASSERT_TRUE(expected) << net;
        EXPECT_EQ(chain.outputs[0], expected->front()) << net;
        EXPECT_EQ(chain.outputs[0].height, 0u) << net;
        EXPECT_TRUE(chain.outputs[0].coinbase) << net;
        EXPECT_EQ(chain.emitted, 285192790u) << net;
        // Genesis counts as zero work, so later sums start from 0: one block of difficulty 5 on
        // top gives a total of 5.
        EXPECT_EQ(chain.difficulties, std::vector<Work>{0}) << net;
        EXPECT_EQ(chain.cumulative_work, std::vector<Work>{0}) << net;
        EXPECT_EQ(chain.total_work, Work{0}) << net;
        EXPECT_EQ(chain.block_heights.at(block_id(genesis_block(network).header)), 0u) << net;
        EXPECT_EQ(chain.sizes, std::vector<std::uint64_t>{259}) << net;
    }
}

TEST(ApplyBlock, AddsTheMintedAmountFlooredAtZero) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> fees;
        std::uint64_t coinbase;
        // What the block adds to the emitted total: the coinbase less the fees, but never below 0.
        // With fees of 1000 + 2000, a coinbase of 2999 mints 0 instead of wrapping round to a huge
        // number.
        std::uint64_t minted;
    };
    // Two such fees add up to more than 64 bits can hold. Subtracting them one after the other
    // with wrapping would give the coinbase plus 2, where 0 is expected.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [name, fees, coinbase, minted] : std::initializer_list<Case>{
             {"reward plus fees", {1000, 2000}, kBaseReward + 3000, kBaseReward},
             {"coinbase below the fees", {1000, 2000}, 2999, 0},
             {"fees that would wrap", {huge, huge}, kBaseReward, 0}}) {
        ChainBuilder test(test_support::written_chain());
        std::vector<Transaction> extra;
        for (std::uint64_t fee : fees) extra.push_back(hand_built_transfer(fee));
        BlockSpec next = with_transfers(std::move(extra), 5);
        next.coinbase_amount = coinbase;
        const std::uint64_t before = test.chain().emitted;
        test.add(next);
        EXPECT_EQ(test.chain().emitted - before, minted) << name;
        EXPECT_EQ(test.chain().total_work, Work{5}) << name;
        EXPECT_EQ(test.chain().cumulative_work, (std::vector<Work>{0, 5})) << name;
        EXPECT_TRUE(chain_invariants_hold(test.chain())) << name;
        // Undo has to take back the floored amount, not the coinbase less the fees, or the total
        // would drift in the last two cases.
        test.undo();
        EXPECT_EQ(test.chain().emitted, before) << name;
        EXPECT_TRUE(chain_invariants_hold(test.chain())) << name;
    }
}

// The cap of 420000 is 1.4 times 300000, although the only earlier block has a size of 259, so a
// lower bound on the median is what counts on such a short chain. The rows test one below the cap,
// the cap itself, one above it and a size far beyond. The plain size is recorded uncapped in every
// row.
TEST(ApplyBlock, CapsTheEffectiveSizeAtOnePointFourTimesTheLongTermMedian) {
    struct Case {
        std::uint64_t size;
        std::uint64_t effective;
    };
    for (auto [size, effective] : std::initializer_list<Case>{
             {419999, 419999}, {420000, 420000}, {420001, 420000}, {30'000'000, 420000}}) {
        ChainBuilder test(test_support::written_chain());
        BlockSpec next;
        next.size = size;
        test.add(next);
        EXPECT_EQ(test.chain().sizes.back(), size) << size;
        EXPECT_EQ(test.chain().effective_sizes.back(), effective) << size;
        EXPECT_TRUE(chain_invariants_hold(test.chain())) << size;
    }
}

TEST(ApplyBlock, StripsTheBlockThatLeavesTheLastKeptHeights) {
    ChainBuilder test(test_support::written_chain(Network::Test));
    // Heights 1 to 3 get transfers, because only blocks with proofs and signatures can show
    // whether they were stripped.
    for (int i = 0; i < 3; ++i) test.add(with_transfers({hand_built_transfer(10)}));
    // Fills the chain up to 5759 blocks, heights 0 to 5758, so the next block lands on height
    // 5759.
    test.pad(5759);
    EXPECT_TRUE(chain_invariants_hold(test.chain()));

    test.add(with_transfers({hand_built_transfer(10)}));  // height 5759
    EXPECT_EQ(test.chain().stripped_below, 0u) << "height 5759";
    EXPECT_TRUE(keeps_prunable(test.chain().blocks[1])) << "height 5759";

    test.add();  // height 5760
    // With 5761 blocks, the last 5760 start at height 1. Only genesis has left them, so block 1
    // must still be whole.
    EXPECT_EQ(test.chain().stripped_below, 1u) << "height 5760";
    EXPECT_TRUE(keeps_prunable(test.chain().blocks[1])) << "height 5760";
    EXPECT_TRUE(chain_invariants_hold(test.chain()));

    // At each length the last 5760 heights stay whole. At 5762 blocks these are heights 2 to 5761,
    // so block 1 has just been stripped, block 2 is untouched and stripped_below is 2.
    for (std::uint64_t length = 5762; length <= 5764; ++length) {
        test.add(with_transfers({hand_built_transfer(10)}));
        const Chain& chain = test.chain();
        ASSERT_EQ(chain.blocks.size(), length);
        EXPECT_TRUE(stripped(chain.blocks[length - 5761])) << "length " << length;
        EXPECT_TRUE(keeps_prunable(chain.blocks[length - 5760])) << "length " << length;
        EXPECT_EQ(chain.stripped_below, length - 5760) << "length " << length;
        EXPECT_TRUE(chain_invariants_hold(chain)) << "length " << length;
    }
    EXPECT_TRUE(stripped(test.chain().blocks[1]) && stripped(test.chain().blocks[3]));

    // Undoing and applying the same tip again restores everything, the stripped block included.
    const Snapshot before = snapshot(test.chain());
    const std::uint64_t size = test.chain().sizes.back();
    UndoneBlock undone = test.undo();
    // One block fewer would put the boundary at 3, but it stays at 4: block 3 has already lost its
    // proofs and undo cannot bring them back.
    EXPECT_EQ(test.chain().stripped_below, before.stripped_below) << "undo keeps stripped_below";
    EXPECT_TRUE(chain_invariants_hold(test.chain()));
    test.apply(undone.block, undone.difficulty, size);
    EXPECT_EQ(snapshot(test.chain()), before);
    EXPECT_TRUE(chain_invariants_hold(test.chain()));
}

TEST(UndoTip, RestoresTheChainForTheSameBlockApplied) {
    ChainBuilder test(test_support::written_chain(Network::Main));
    test.add_blocks(2, 3);
    test.add(with_transfers({hand_built_transfer(700, 2, 2), hand_built_transfer(50, 1, 3)}, 9));
    const Snapshot before = snapshot(test.chain());
    // Copies the tip, since undo removes it from the chain and the checks below still need its
    // keys.
    const Block tip = test.chain().blocks.back();
    const std::uint64_t size = test.chain().sizes.back();
    const std::size_t outputs_before = test.chain().outputs.size();
    const auto cache = test.chain().median_cache;
    // An empty cache would make the later comparison pass without proving anything.
    ASSERT_FALSE(cache.empty());

    UndoneBlock undone = test.undo();
    const Chain& chain = test.chain();
    EXPECT_TRUE(chain_invariants_hold(chain));
    EXPECT_EQ(undone.block, tip);
    EXPECT_EQ(undone.difficulty, Work{9});
    EXPECT_EQ(chain.blocks.size(), 3u);
    // The tip added 1 coinbase output, 2 from the first transfer and 3 from the second, 6 in all.
    ASSERT_EQ(chain.outputs.size(), outputs_before - 6);
    // Walks the shorter list, so the saved one, 6 entries longer, is never read past its end. Ring
    // members are found by index, so the remaining outputs must not move.
    EXPECT_TRUE(std::equal(chain.outputs.begin(), chain.outputs.end(), before.outputs.begin()))
        << "earlier indices unchanged";
    EXPECT_FALSE(chain.block_heights.contains(block_id(tip.header)));
    EXPECT_EQ(chain.block_ids.size(), 3u);
    // The two blocks left above genesis have difficulty 3 each, and genesis adds 0.
    EXPECT_EQ(chain.total_work, Work{6});
    EXPECT_EQ(chain.emitted, 3 * kBaseReward);
    for (const auto& tx : tip.txs) {
        for (const auto& output : tx.outputs) EXPECT_FALSE(chain.output_keys.contains(output.key));
        for (const auto& input : tx.inputs) {
            EXPECT_FALSE(chain.spent_key_images.contains(input.key_image));
        }
    }
    EXPECT_EQ(chain.output_keys.size(), 3u);
    EXPECT_EQ(chain.median_cache, cache) << "undo keeps the long-term medians";
    // Only the tip spent anything, so its 3 key images were the whole set.
    EXPECT_TRUE(chain.spent_key_images.empty());

    test.apply(undone.block, undone.difficulty, size);
    EXPECT_EQ(snapshot(test.chain()), before);
    EXPECT_TRUE(chain_invariants_hold(test.chain()));
}

TEST(ApplyBlock, DropsConflictingPoolTransactionsForGood) {
    ChainBuilder test(test_support::written_chain());
    const Transaction transfer = hand_built_transfer(100, 2, 2);
    Transaction same_key_image = hand_built_transfer(100);
    // Matches the second input and, below, the first output against a second output, so a check
    // that looks only at the same or the first position would miss these conflicts.
    same_key_image.inputs[0].key_image = transfer.inputs[1].key_image;
    Transaction same_output_key = hand_built_transfer(100);
    same_output_key.outputs[1].key = transfer.outputs[0].key;
    const Transaction unrelated = hand_built_transfer(100);
    // The unrelated transaction sits between the two conflicting ones, so removal has to work at
    // both ends and keep the middle.
    test.chain().pool = {same_key_image, unrelated, same_output_key};
    for (const auto& tx : test.chain().pool) test.chain().pool_times[transaction_id(tx)] = 1000;

    test.add(with_transfers({transfer}));
    EXPECT_EQ(test.chain().pool, std::vector<Transaction>{unrelated});
    EXPECT_FALSE(test.chain().pool_dirty);
    // The dropped transactions take their times along.
    EXPECT_EQ(test.chain().pool_times, (PoolTimes{{transaction_id(unrelated), 1000}}));
    test.undo();
    // Undo neither brings the dropped transactions back nor moves the block's own transfer into
    // the pool.
    EXPECT_EQ(test.chain().pool, std::vector<Transaction>{unrelated});
    EXPECT_TRUE(chain_invariants_hold(test.chain()));
}

TEST(BlockRingMembers, OneEntryPerOutputOrNoneForAnUndecodablePoint) {
    ChainBuilder test(test_support::written_chain());
    const Block block = test.next_block(with_transfers({hand_built_transfer(5, 1, 3)}));
    const auto members = block_ring_members(block);
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // Members follow the block's order: index 0 is the coinbase output, and indices 1 to 3 are
        // outputs 0 to 2 of the transfer.
        const TxOutput& output = i == 0 ? block.txs[0].outputs[0] : block.txs[1].outputs[i - 1];
        EXPECT_EQ((*members)[i].key.encode(), output.key) << i;
        EXPECT_EQ((*members)[i].commitment.encode(), output.commitment) << i;
        EXPECT_EQ((*members)[i].height, 1u) << i;
        EXPECT_EQ((*members)[i].coinbase, i == 0) << i;
    }

    Bytes32 invalid;
    invalid.fill(0xff);  // above the field prime: no point encodes to it
    struct Case {
        const char* name;
        std::size_t tx;
        std::size_t output;
        // True overwrites the output's key, false its commitment.
        bool key;
    };
    // One bad point anywhere voids the result for the whole block, so the rows place it first, in
    // the middle and last.
    for (auto [name, tx, output, key] : std::initializer_list<Case>{
             {"coinbase key", 0, 0, true},
             {"coinbase commitment", 0, 0, false},
             {"last transfer key", 1, 2, true},
             {"middle transfer commitment", 1, 1, false}}) {
        Block bad = block;
        TxOutput& target = bad.txs[tx].outputs[output];
        (key ? target.key : target.commitment) = invalid;
        EXPECT_FALSE(block_ring_members(bad)) << name;
    }
}

}  // namespace
}  // namespace vorlen
