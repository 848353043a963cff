/*
 * Checks the view of the chain that a wallet scans: a flat table of outputs in chain order, the
 * key images spent in blocks, and those still pending in the pool. Most cases feed small hand-made
 * blocks to build_chain_view and compare the result with values written out by hand. The last case
 * builds a real local chain and holds its view against the chain's own tables. An output's place
 * in the table is its global index, so order and completeness matter as much as content.
 */
#include "chain/local_chain_view.hpp"
#include "ledger/chain_view.hpp"

#include <gtest/gtest.h>

#include "chain/chain.hpp"
#include "ledger/compact.hpp"
#include "support/chain_builder.hpp"
#include "support/tx_samples.hpp"

namespace vorlen {
namespace {

using test_support::filled32;

// The two 32-byte fields are filled from seed and seed + 1, so seeds in one sample must lie at
// least two apart to stay distinct: 0x10 uses 0x10 and 0x11, 0x12 uses 0x12 and 0x13.
CompactOutput output_of(std::uint8_t seed) {
    return {filled32(seed), filled32(static_cast<std::uint8_t>(seed + 1)), {seed, 0, 0, 0}};
}

// Having an amount at all, even 0, is what marks a coinbase here; transfer_tx passes nullopt
// instead.
CompactTx coinbase_tx(std::uint64_t amount, std::vector<CompactOutput> outputs) {
    return {filled32(0x01), amount, 0, std::move(outputs), {}};
}

CompactTx transfer_tx(std::vector<Bytes32> key_images, std::vector<CompactOutput> outputs) {
    return {filled32(0x02), std::nullopt, 1000, std::move(outputs), std::move(key_images)};
}

// Three blocks: a genesis coinbase of amount 0 with two outputs; a coinbase and a transfer
// without outputs; a coinbase and a transfer with two outputs.
std::vector<CompactBlock> sample_chain() {
    // Each block names the hash of the one before it: 0xa1 points back to 0xa0, and 0xa2 to 0xa1.
    return {
        {0, filled32(0xa0), {}, 100, {coinbase_tx(0, {output_of(0x10), output_of(0x12)})}},
        {1, filled32(0xa1), filled32(0xa0), 160,
         {coinbase_tx(285192790, {output_of(0x20)}),
          transfer_tx({filled32(0xc1), filled32(0xc2)}, {})}},
        {2, filled32(0xa2), filled32(0xa1), 220,
         {coinbase_tx(285192790, {output_of(0x30)}),
          transfer_tx({filled32(0xc3)}, {output_of(0x40), output_of(0x42)})}},
    };
}

// With no blocks, the pending key images, base reward and median must still come through as given.
TEST(ChainView, EmptyBlockListKeepsPending) {
    const auto view = build_chain_view(285192790, 300000, {}, {filled32(1), filled32(2)});
    EXPECT_EQ(view->height, 0u);
    EXPECT_TRUE(view->blocks.empty());
    EXPECT_TRUE(view->outputs.empty());
    EXPECT_TRUE(view->spent.empty());
    EXPECT_EQ(view->pending, (IdSet{filled32(1), filled32(2)}));
    EXPECT_EQ(view->base_reward, 285192790u);
    EXPECT_EQ(view->median, 300000u);
}

TEST(ChainView, OutputsInChainOrderWithHeightAndCoinbaseFlag) {
    const auto blocks = sample_chain();
    const auto view = build_chain_view(285192790, 400000, blocks, {});
    const std::vector<OutputRecord> want = {
        {filled32(0x10), filled32(0x11), 0, true},  // a coinbase of amount 0 is still one
        {filled32(0x12), filled32(0x13), 0, true},
        {filled32(0x20), filled32(0x21), 1, true},
        // the transfer of block 1 has no outputs and shifts nothing
        {filled32(0x30), filled32(0x31), 2, true},
        {filled32(0x40), filled32(0x41), 2, false},
        {filled32(0x42), filled32(0x43), 2, false},
    };
    EXPECT_EQ(view->outputs, want);
    EXPECT_EQ(view->spent, (IdSet{filled32(0xc1), filled32(0xc2), filled32(0xc3)}));
    EXPECT_EQ(view->height, 3u);
    EXPECT_EQ(view->median, 400000u);
    EXPECT_EQ(view->blocks, blocks);
}

// The height is the number of blocks, not the index of the last: genesis alone, at index 0, gives
// 1.
TEST(ChainView, HeightCountsBlocks) {
    auto genesis = sample_chain();
    genesis.resize(1);
    EXPECT_EQ(build_chain_view(285192790, 300000, genesis, {})->height, 1u);
}

// The two calls differ only in their pending key images, which must have no effect on the output
// table.
TEST(ChainView, SameBlocksGiveSameGlobalIndices) {
    const auto first = build_chain_view(285192790, 300000, sample_chain(), {filled32(9)});
    const auto second = build_chain_view(285192790, 300000, sample_chain(), {});
    EXPECT_EQ(first->outputs, second->outputs);

    // A scan walks the blocks with a running counter; it must meet the same records.
    std::size_t index = 0;
    for (const auto& block : first->blocks) {
        for (const auto& tx : block.txs) {
            for (const auto& output : tx.outputs) {
                ASSERT_LT(index, first->outputs.size());
                EXPECT_EQ(first->outputs[index].key, output.key) << "index " << index;
                ++index;
            }
        }
    }
    // The loop alone would miss surplus records at the end of the table; the final count rules
    // them out.
    EXPECT_EQ(index, first->outputs.size());
}

TEST(ChainView, PendingHoldsEachKeyImageOnceAndIsWhatTheLookupTests) {
    const auto view = build_chain_view(285192790, 300000, sample_chain(),
                                       {filled32(0xe1), filled32(0xe1), filled32(0xc1)});
    // Three key images go in, 0xe1 twice, and two remain. 0xc1 stays pending although block 1
    // already spends it.
    EXPECT_EQ(view->pending.size(), 2u);
    struct Case {
        const char* name;
        Bytes32 key_image;
        bool want;
    };
    // The lookup answers for the pool alone: 0xc3 is spent in block 2 but not pending, so the
    // answer is false.
    for (const auto& [name, key_image, want] : std::initializer_list<Case>{
             {"pending only", filled32(0xe1), true},
             {"pending and spent", filled32(0xc1), true},
             {"spent only", filled32(0xc3), false},
             {"unknown", filled32(0xff), false},
         }) {
        EXPECT_EQ(pool_spends_key_image(*view, key_image), want) << name;
    }
}

TEST(ChainView, BlockListIsTakenOverNotCopied) {
    auto blocks = sample_chain();
    const CompactTx* first_tx = blocks[0].txs.data();
    const auto view = build_chain_view(285192790, 300000, std::move(blocks), {});
    // Moving a vector hands over its buffer, so the address noted before the move must still be
    // that of the first transaction. A copy would have its own buffer.
    EXPECT_EQ(view->blocks[0].txs.data(), first_tx);
}

TEST(ChainView, FromTheLocalChainAgreesWithItsOutputTable) {
    test_support::ChainBuilder test(test_support::written_chain(Network::Test));
    test_support::BlockSpec next;
    next.extra.push_back(test_support::hand_built_transfer(300, 2, 2));
    test.add(next);
    test.add_blocks(2);
    test.chain().pool = {test_support::hand_built_transfer(10, 1),
                       test_support::hand_built_transfer(20, 3)};
    // These copies are taken before the view is built, so that the end of the test can show that
    // building it changed nothing in the chain.
    const std::vector<Block> blocks = test.chain().blocks;
    const auto outputs = test.chain().outputs;

    const ChainViewPtr view = chain_view_from_local_chain(test.chain());
    ASSERT_EQ(view->outputs.size(), test.chain().outputs.size());
    for (std::size_t i = 0; i < view->outputs.size(); ++i) {
        const RingMember& member = test.chain().outputs[i];
        // The chain's table holds keys and commitments in a form that must be encoded before they
        // can be compared with the view's bytes.
        const OutputRecord expected{member.key.encode(), member.commitment.encode(), member.height,
                                    member.coinbase};
        EXPECT_EQ(view->outputs[i], expected) << "output " << i;
    }
    // One block from the written chain, one with the transfer and two more make 4, which is also
    // the index the next block would have.
    EXPECT_EQ(view->height, 4u);
    EXPECT_EQ(view->median, test.chain().long_term_median(4));
    EXPECT_EQ(view->base_reward, 285192790u);
    EXPECT_EQ(view->blocks, compact_blocks_from_blocks(blocks));
    const auto pending = key_images_of_transactions(test.chain().pool);
    // The count is checked on the list, because turning it into a set would hide a duplicate.
    ASSERT_EQ(pending.size(), 4u);
    EXPECT_EQ(view->pending, IdSet(pending.begin(), pending.end()));
    EXPECT_EQ(view->spent, test.chain().spent_key_images);
    EXPECT_EQ(test.chain().blocks, blocks) << "the chain is unchanged";
    EXPECT_EQ(test.chain().outputs, outputs) << "the chain is unchanged";
}

}  // namespace
}  // namespace vorlen
