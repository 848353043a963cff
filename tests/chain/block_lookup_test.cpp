/*
 * Checks the lookups a chain answers about its blocks: locators, positions, side branches, single
 * blocks by height, and the run of blocks that follows a locator within a byte budget. The tests
 * build a chain through ChainBuilder, then edit its public fields directly to get side blocks,
 * stripped blocks or unreadable stored parts without going through the normal add path. Snapshots
 * taken before groups of lookups and compared afterwards show that asking leaves the chain as it
 * was. Edits that cannot be undone come after that comparison, or are put back before it. The last
 * test covers the rewrite counter that an answer read without the chain carries along.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "chain/chain.hpp"
#include "ledger/ids.hpp"
#include "support/chain_snapshot.hpp"
#include "support/chain_builder.hpp"

namespace vorlen {
namespace {

using test_support::BlockSpec;
using test_support::ChainBuilder;
using test_support::ChainStore;

constexpr std::uint64_t kAnswerBudget = 4'194'304;

// Keeps the order given, since locators are compared element by element. The heights index
// block_ids unchecked, so they must lie below the chain's length.
std::vector<Hash32> ids_at(const Chain& chain, std::initializer_list<std::uint64_t> heights) {
    std::vector<Hash32> ids;
    for (std::uint64_t h : heights) ids.push_back(chain.block_ids[h]);
    return ids;
}

Hash32 unknown_id() {
    Hash32 id;
    id.fill(0xab);
    return id;
}

// Side blocks on top of main height `fork`, each put straight into side_blocks; their ids from
// the lowest up.
std::vector<Hash32> add_side_branch(Chain& chain, std::uint64_t fork, std::size_t count) {
    // Copies main blocks fork + 1 up to fork + count as templates, so the main chain must reach
    // that far: a fork at 20 with 3 blocks needs height 23.
    std::vector<Hash32> ids;
    Hash32 parent = chain.block_ids[fork];
    for (std::size_t i = 0; i < count; ++i) {
        Block block = chain.blocks[fork + 1 + i];
        block.header.prev = parent;
        // The first copy keeps the same parent as the main block it came from, so the changed
        // nonce is what gives it an id of its own. It must be set before block_id is taken.
        block.header.nonce = 1000 + i;
        const Hash32 id = block_id(block.header);
        chain.side_blocks[id] = SideBlock{block, 1, chain.cumulative_work[fork] + 1 + i + 500};
        ids.push_back(id);
        parent = id;
    }
    return ids;
}

TEST(BlockLookup, LocatorsWalkBackDenselyThenAtDoublingSteps) {
    ChainBuilder test(test_support::written_chain());
    test.pad(41);
    Chain& chain = test.chain();
    const std::vector<Hash32> side = add_side_branch(chain, 20, 3);
    // Ten ids one height apart, 40 down to 31, then steps of 2, 4, 8 and 16 give 29, 25, 17 and 1.
    // The next step of 32 would pass below zero, so the genesis id closes the list.
    const std::vector<Hash32> tip_locator =
        ids_at(chain, {40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 29, 25, 17, 1, 0});
    // Side ids count towards the ten dense entries: three of them and then 20 to 14. Steps of 2, 4
    // and 8 follow, to 12, 8 and 0. The last step lands exactly on genesis, which must appear once
    // and not twice.
    std::vector<Hash32> side_locator{side[2], side[1], side[0]};
    for (const Hash32& id : ids_at(chain, {20, 19, 18, 17, 16, 15, 14, 12, 8, 0})) {
        side_locator.push_back(id);
    }

    struct Case {
        std::string name;
        Hash32 from;
        std::vector<Hash32> expected;
    };
    const std::vector<Case> cases{
        {"the tip at height 40", chain.block_ids[40], tip_locator},
        {"height 5", chain.block_ids[5], ids_at(chain, {5, 4, 3, 2, 1, 0})},
        {"the genesis id", chain.block_ids[0], ids_at(chain, {0})},
        {"an unknown id", unknown_id(), tip_locator},
        {"a side block 3 above a fork at 20", side[2], side_locator},
    };
    const test_support::ChainSnapshot before(chain);
    for (const Case& c : cases) EXPECT_EQ(chain.locator(c.from), c.expected) << c.name;
    EXPECT_TRUE(before.matches(chain));

    // With the lowest side block gone, the walk from side[2] cannot reach the main chain. The
    // expected answer is then the tip's locator, the same as for an unknown id, and not a partial
    // list.
    chain.side_blocks.erase(side[0]);
    EXPECT_EQ(chain.locator(side[2]), tip_locator) << "a side block whose ancestor is gone";
}

TEST(BlockLookup, FindBlockAndBranchToMainPlaceMainAndSideIds) {
    ChainBuilder test(test_support::written_chain());
    test.pad(31);
    Chain& chain = test.chain();
    const std::vector<Hash32> side = add_side_branch(chain, 20, 3);
    const test_support::ChainSnapshot before(chain);

    struct FindCase {
        std::string name;
        Hash32 id;
        std::optional<BlockPosition> expected;
    };
    // The first number in a position is the height plus one: the tip at height 30 gives 31, and
    // side[1], two above the fork at 20, stands at height 22 and gives 23.
    for (const FindCase& c : std::vector<FindCase>{
             {"the tip", chain.block_ids[30], BlockPosition{31, chain.total_work}},
             {"height 7", chain.block_ids[7], BlockPosition{8, chain.cumulative_work[7]}},
             {"a side block", side[1],
              BlockPosition{23, chain.side_blocks.at(side[1]).cumulative_work}},
             {"an unknown id", unknown_id(), std::nullopt},
         }) {
        EXPECT_EQ(chain.find_block(c.id), c.expected) << c.name;
    }

    struct BranchCase {
        std::string name;
        Hash32 id;
        std::optional<SideBranch> expected;
    };
    // A main id is its own fork point with no side ids. For a side id the list runs from just
    // above the fork up to and including the id asked for, so side[1] leaves out side[2].
    for (const BranchCase& c : std::vector<BranchCase>{
             {"a main id", chain.block_ids[7], SideBranch{7, {}}},
             {"the genesis id", chain.block_ids[0], SideBranch{0, {}}},
             {"the top of a side chain", side[2], SideBranch{20, side}},
             {"the middle of a side chain", side[1], SideBranch{20, {side[0], side[1]}}},
             {"an unknown id", unknown_id(), std::nullopt},
         }) {
        EXPECT_EQ(chain.branch_to_main(c.id), c.expected) << c.name;
    }
    EXPECT_TRUE(before.matches(chain));

    chain.side_blocks.erase(side[0]);
    EXPECT_EQ(chain.branch_to_main(side[2]), std::nullopt) << "a side block whose ancestor is gone";
}

// A block on the tip whose encoded size is exactly `size`, grown by a long range proof.
Block block_of_size(const ChainBuilder& test, std::uint64_t size) {
    BlockSpec next;
    next.extra.push_back(test_support::hand_built_transfer(100));
    Block block = test.next_block(next);
    const std::uint64_t base = block_size(block);
    // Sizes are unsigned, so without this check size - base would wrap round to a huge resize.
    if (base > size) throw std::logic_error("block too small to grow");
    Bytes& proof = block.txs[1].range_proof;
    proof.resize(proof.size() + (size - base));
    // The root was computed before the proof grew, so it has to be taken again to match the
    // transactions.
    block.header.tx_root = transaction_root(block.txs);
    return block;
}

// Applies in memory only: the answers below read blocks above stripped_below, from memory.
void apply_in_memory(ChainBuilder& test, const Block& block) {
    test.chain().apply_block(block, *block_ring_members(block), 1, block_size(block));
}

TEST(BlockLookup, BlocksAfterLocatorStartAfterTheNewestSharedBlock) {
    ChainBuilder test(test_support::written_chain());
    test.add_blocks(5);
    Chain& chain = test.chain();
    const std::vector<Block> all = chain.blocks;
    auto from = [&](std::uint64_t first) {
        return std::vector<Block>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    };
    struct Case {
        std::string name;
        std::vector<Hash32> locator;
        std::vector<Block> expected;
    };
    const test_support::ChainSnapshot before(chain);
    // Ids that the chain does not know are passed over, and the first known one decides: height 3
    // comes before height 1 in the last case, so the answer starts at 4. With no known id it
    // starts at 1, leaving genesis out.
    for (const Case& c : std::vector<Case>{
             {"no ids", {}, from(1)},
             {"unknown ids", {unknown_id(), unknown_id()}, from(1)},
             {"the genesis id", ids_at(chain, {0}), from(1)},
             {"the tip", ids_at(chain, {5, 4, 0}), {}},
             {"unknown, then height 3, then 1",
              {unknown_id(), chain.block_ids[3], chain.block_ids[1]},
              from(4)},
         }) {
        EXPECT_EQ(chain.blocks_after_locator(c.locator, kAnswerBudget), c.expected) << c.name;
    }
    EXPECT_TRUE(before.matches(chain));
}

TEST(BlockLookup, BlocksAfterLocatorKeepToTheBudgetButGiveAtLeastOne) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> sizes;
        std::size_t expected;
    };
    // The first block is given even when it alone exceeds the budget. After that the sum may reach
    // the budget but not pass it: 4,000,000 + 194,304 is exactly 4,194,304 and gives two blocks,
    // while one byte more gives one. Four blocks of 1,000,000 fit, and a fifth would make
    // 5,000,000.
    for (const Case& c : std::vector<Case>{
             {"a first block of 5,000,000 bytes", {5'000'000, 5'000}, 1},
             {"blocks of 1,000,000 bytes", {1'000'000, 1'000'000, 1'000'000, 1'000'000, 1'000'000},
              4},
             {"4,194,304 bytes in two blocks", {4'000'000, 194'304, 5'000}, 2},
             {"one byte more", {4'000'000, 194'305, 5'000}, 1},
         }) {
        ChainBuilder test(test_support::written_chain());
        for (std::uint64_t size : c.sizes) apply_in_memory(test, block_of_size(test, size));
        const auto answer = test.chain().blocks_after_locator({}, kAnswerBudget);
        // Stops the test on a wrong count, because the loop below indexes the sizes and the chain
        // by the answer's positions.
        ASSERT_EQ(answer.size(), c.expected) << c.name;
        for (std::size_t i = 0; i < answer.size(); ++i) {
            // An empty locator starts the answer at height 1, hence the shift by one.
            EXPECT_EQ(answer[i], test.chain().blocks[i + 1]) << c.name << ", block " << i;
            EXPECT_EQ(block_size(answer[i]), c.sizes[i]) << c.name << ", block " << i;
        }
    }
}

// Strips the prunable parts of every block below `below`, as adding blocks does far enough under
// the tip.
void strip_below(Chain& chain, std::uint64_t below) {
    for (std::uint64_t h = 0; h < below; ++h) {
        for (auto& tx : chain.blocks[h].txs) {
            tx.range_proof.clear();
            tx.signatures.clear();
        }
    }
    // Has to agree with the loop above: block_at relies on this mark to tell which heights need
    // their parts read back from storage.
    chain.stripped_below = below;
}

TEST(BlockLookup, BlockAtReadsStrippedBlocksBackFromTheirSegment) {
    ChainBuilder test(test_support::written_chain());
    BlockSpec next;
    next.extra.push_back(test_support::hand_built_transfer(100, 2));
    for (int i = 0; i < 5; ++i) test.add(next);
    Chain& chain = test.chain();
    const std::vector<Block> added = chain.blocks;
    strip_below(chain, 4);
    // Makes sure stripping really changed the block in memory; otherwise the comparisons below
    // would pass without anything being read back.
    ASSERT_NE(chain.blocks[2], added[2]);

    // Folds an error, the right block and a wrong block into one string, so a single table can
    // hold both successes and failures.
    auto text_of = [&](std::uint64_t height) {
        auto block = chain.block_at(height);
        if (!block) return block.error().full_text();
        return *block == added[height] ? std::string("the block as added")
                                       : std::string("another block");
    };
    struct Case {
        std::string name;
        std::uint64_t height;
        std::string expected;
    };
    const test_support::ChainSnapshot before(chain);
    for (const Case& c : std::vector<Case>{
             {"the tip", 5, "the block as added"},
             {"at stripped_below", 4, "the block as added"},
             {"below stripped_below", 2, "the block as added"},
             {"the genesis block, stripped", 0, "the block as added"},
             {"the length", 6, "no block at height 6"},
             {"beyond the length", 100, "no block at height 100"},
         }) {
        EXPECT_EQ(text_of(c.height), c.expected) << c.name;
    }
    EXPECT_TRUE(before.matches(chain));

    // Height 2 is now refused as pruned, while height 3, the first one not pruned, is still below
    // stripped_below and must still come back whole.
    chain.pruned_below = 3;
    EXPECT_EQ(text_of(2), "block 2 was pruned");
    EXPECT_EQ(text_of(3), "the block as added");
}

TEST(BlockLookup, BlocksAfterLocatorEndQuietlyAtABlockThatCannotBeRead) {
    ChainBuilder test(test_support::written_chain());
    BlockSpec next;
    next.extra.push_back(test_support::hand_built_transfer(100));
    for (int i = 0; i < 5; ++i) test.add(next);
    Chain& chain = test.chain();
    const std::vector<Block> added = chain.blocks;
    strip_below(chain, 6);
    // Makes the stored length of block 3 far too long, so reading its parts back fails while its
    // neighbours stay readable.
    chain.prunable_locations[3].length += 1'000'000;

    ASSERT_FALSE(chain.block_at(3));
    // The answer holds heights 1 and 2 and stops before 3, with no error and without skipping
    // ahead to 4.
    EXPECT_EQ(chain.blocks_after_locator({}, kAnswerBudget),
              std::vector<Block>(added.begin() + 1, added.begin() + 3));
    // Lies above the tip at 5, so even the first block is unreadable, and the rule of giving at
    // least one block yields to that.
    chain.pruned_below = 10;
    EXPECT_TRUE(chain.blocks_after_locator({}, kAnswerBudget).empty());
}

TEST(BlockLookup, BlocksToServeReadWithoutTheChainGiveTheAnswerOfBlocksAfterLocator) {
    ChainBuilder test(test_support::written_chain());
    BlockSpec next;
    next.extra.push_back(test_support::hand_built_transfer(100, 2));
    for (int i = 0; i < 8; ++i) test.add(next);
    Chain& chain = test.chain();
    // Measured before stripping, so that the budgets below can be stated in full block sizes.
    const std::uint64_t whole = block_size(chain.blocks[3]);
    // Stripped, the older blocks count for less than they weigh in an answer.
    strip_below(chain, 6);
    ASSERT_LT(block_size(chain.blocks[3]), whole);

    struct Case {
        std::string name;
        std::vector<Hash32> locator;
        std::uint64_t budget;
        // Left empty in most cases; calling an empty std::function would throw, so the loop tests
        // it first.
        std::function<void(Chain&)> damage{};
    };
    const std::vector<Case> cases = {
        {"everything", {}, kAnswerBudget},
        {"a budget of one byte", {}, 1},
        {"three whole blocks", {}, 3 * whole},
        {"a byte less than three", {}, 3 * whole - 1},
        {"as many bytes as five stripped blocks", {}, 5 * block_size(chain.blocks[3])},
        {"from height 4", ids_at(chain, {3, 0}), 2 * whole},
        {"from the last stripped height", ids_at(chain, {4, 0}), 2 * whole},
        {"the tip", ids_at(chain, {8, 0}), kAnswerBudget},
        {"a block whose parts cannot be read", {}, kAnswerBudget,
         [](Chain& c) { c.prunable_locations[3].length += 1'000'000; }},
        {"a block whose parts lie a byte off", {}, kAnswerBudget,
         [](Chain& c) { c.prunable_locations[2].offset += 1; }},
        {"pruned blocks", {}, kAnswerBudget, [](Chain& c) { c.pruned_below = 10; }},
    };
    for (const Case& c : cases) {
        const test_support::ChainSnapshot before(chain);
        // All cases share one chain, so what a case may damage is saved here and put back before
        // the snapshot is compared.
        const std::vector<PrunableLocation> locations = chain.prunable_locations;
        const std::uint64_t pruned = chain.pruned_below;
        if (c.damage) c.damage(chain);
        // Taken after the damage, so both ways of answering face the same unreadable or pruned
        // blocks.
        const std::vector<Block> want = chain.blocks_after_locator(c.locator, c.budget);
        BlocksToServe served = chain.blocks_to_serve(c.locator, c.budget);
        EXPECT_EQ(served.file_rewrites, chain.file_rewrites) << c.name;
        // The read gets no chain, so what it needs must already be in the moved value.
        EXPECT_EQ(read_blocks_to_serve(std::move(served)), want) << c.name;
        chain.prunable_locations = locations;
        chain.pruned_below = pruned;
        EXPECT_TRUE(before.matches(chain)) << c.name;
    }
}

TEST(BlockLookup, ASwitchOfBranchCountsAsARewriteOfTheFilesAndAnAppendDoesNot) {
    ChainBuilder test({.length = 5, .store = ChainStore::Added});
    Chain& chain = test.chain();
    const std::uint64_t before = chain.file_rewrites;
    test.add();
    EXPECT_EQ(chain.file_rewrites, before);

    Hash32 parent = chain.block_ids[2];
    std::optional<AddOutcome> last;
    // Four blocks on top of height 2 stand at heights 3 to 6. The first three must leave the
    // counter alone, and the fourth must bring the switch.
    for (int i = 0; i < 4; ++i) {
        const Block side = test.block_on(parent, {.pay_to = test_support::funded_payee().address});
        parent = block_id(side.header);
        auto added = chain.add_block(side);
        ASSERT_TRUE(added) << added.error().full_text();
        last = *added;
        if (i < 3) {
            EXPECT_EQ(chain.file_rewrites, before) << "side block " << i;
        }
    }
    // Every pass either sets the outcome or ends the test, so it holds the fourth block's result
    // here.
    ASSERT_TRUE(std::holds_alternative<AddOutcome::Switched>(last->value));
    EXPECT_GT(chain.file_rewrites, before);
}

}  // namespace
}  // namespace vorlen
