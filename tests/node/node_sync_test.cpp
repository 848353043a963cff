// Two nodes in one process on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <variant>

#include "ledger/ids.hpp"

#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"
#include "support/regtest_harness.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::ChainBuilder;
using test_support::NodeFixture;

// Reads the last id under the chain lock and lets go of it before returning, so a comparison of
// two nodes reads their tips one after the other. The chain must hold at least one block.
Hash32 tip_id(Node& node) { return lock_chain(node)->block_ids.back(); }

TEST(NodeSync, ANewNodeCatchesUpInOneExchange) {
    NodeFixture a({.length = 301});
    NodeFixture b;
    // A bystander of B: B relays its new tip to it right after asking A again. It must be there
    // before B meets A, so B dials A by hand here.
    auto bystander = b.insert_peer({});
    b.link_to(a);
    // The length counts block 0 too: 301 blocks are heights 0 to 300, which is why the log line
    // checked below speaks of 300 downloaded blocks.
    test_support::wait_for_progress(30s, "B has A's 301 blocks",
                                    [&] { return b.node().chain_length(); }, 301);
    EXPECT_EQ(tip_id(b.node()), tip_id(a.node()));
    auto relayed = bystander.read(30s);
    ASSERT_TRUE(relayed) << relayed.error().full_text();
    const auto* tip = std::get_if<p2p::NewBlock>(&relayed->message.value);
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(block_id(tip->block.header), tip_id(a.node()));
    // The log lines are counted only once no outbound peer has a block request open; before that a
    // second download could still add a line.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            auto peers = b.node().peers.lock();
            for (const auto& [id, peer] : *peers)
                if (peer->outbound && peer->outstanding_block_requests.load() != 0) return false;
            return true;
        },
        30s));
    EXPECT_EQ(b.count_lines("downloaded 300 blocks, height 300"), 1u);
    // This shorter text also matches the line counted above, so a total of one rules out a second
    // download.
    EXPECT_EQ(b.count_lines("downloaded"), 1u);
    EXPECT_EQ(b.count_lines("rejected"), 0u);
}

TEST(NodeSync, TheNodeWithLessWorkSwitchesToTheOtherBranch) {
    ChainBuilder base({.length = 11});
    ChainBuilder a_blocks = ChainBuilder::continuing(base.blocks);
    a_blocks.add_blocks(5);
    ChainBuilder b_blocks = ChainBuilder::continuing(base.blocks);
    b_blocks.add_blocks(8);
    // B is built first because A needs its listen address. The branches share 11 blocks: A has 11
    // + 5 = 16, B has 11 + 8 = 19, so A must undo its own 5.
    NodeFixture b({.write_chain = [&](const auto& folder) { b_blocks.write(folder); }});
    NodeFixture a({.write_chain = [&](const auto& folder) { a_blocks.write(folder); },
                   .peers = {b.node().listen_address.to_string()}});
    test_support::wait_for_progress(30s, "A has B's 19 blocks",
                                    [&] { return a.node().chain_length(); }, 19);
    EXPECT_EQ(tip_id(a.node()), tip_id(b.node()));
    EXPECT_TRUE(a.wait_for_line("switched to a branch with more work, undoing 5 blocks"));
    EXPECT_EQ(b.node().chain_length(), 19u);
}

}  // namespace
}  // namespace vorlen
