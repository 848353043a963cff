/*
 * Checks that a chain view built on top of an earlier one equals a view built from scratch, by
 * growing a running node's chain between two node_chain_view calls and comparing both results with
 * the locked chain.
 */
#include "node/node_snapshot.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "chain/local_chain_view.hpp"
#include "node/block_accept.hpp"
#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"

namespace vorlen {
namespace {

void expect_whole_view(Node& node, const NodeChainView& got) {
    // The lock is held until the function returns, so the fresh view and the two sizes at the end
    // describe one and the same state of the chain.
    auto chain = lock_chain(node);
    const ChainViewPtr whole = chain_view_from_local_chain(*chain);
    EXPECT_EQ(got.view->blocks, whole->blocks);
    EXPECT_EQ(got.view->outputs, whole->outputs);
    EXPECT_EQ(got.view->spent, whole->spent);
    EXPECT_EQ(got.view->pending, whole->pending);
    EXPECT_EQ(got.view->median, whole->median);
    EXPECT_EQ(got.blocks, chain->blocks.size());
    EXPECT_EQ(got.pool_size, chain->pool.size());
}

TEST(NodeChainView, AViewMadeFromTheLastOneIsTheViewOfTheWholeChain) {
    test_support::ChainBuilder made({.length = 5});
    test_support::ChainBuilder longer = test_support::ChainBuilder::continuing(made.blocks);
    longer.add_blocks(2);
    test_support::NodeFixture fixture(
        {.write_chain = [&](const auto& folder) { made.write(folder); }, .log = false});
    Node& node = fixture.node();

    const NodeChainView first = node_chain_view(node);
    expect_whole_view(node, first);
    // The node holds heights 0 to 4, so h takes 5 and 6, which gives the 7 blocks expected at the
    // end.
    for (std::size_t h = 5; h < longer.blocks.size(); ++h) {
        auto added = accept_block(node, longer.blocks[h], false, 0, true);
        ASSERT_TRUE(added && std::holds_alternative<AddOutcome::Extended>(added->value));
    }
    const NodeChainView next = node_chain_view(node, first.view);
    expect_whole_view(node, next);
    EXPECT_EQ(next.blocks, 7u);
}

}  // namespace
}  // namespace vorlen
