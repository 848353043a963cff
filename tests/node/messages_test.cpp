#include "node/messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "ledger/ids.hpp"
#include "node/block_sync.hpp"
#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::InsertedPeer;
using test_support::NodeFixture;

const IpAddress kSender = IpAddress::v4(198, 51, 100, 30);

std::uint32_t score_of(Node& node, const IpAddress& ip) {
    auto bans = node.ban_list.lock();
    const auto found = bans->scores.find(ip);
    return found == bans->scores.end() ? 0 : found->second.score;
}

// The blocks of the next frame, which must be a Blocks answer.
std::optional<std::vector<Block>> next_answer(InsertedPeer& peer) {
    auto frame = peer.read(5s);
    if (!frame) return std::nullopt;
    if (auto* answer = std::get_if<p2p::Blocks>(&frame->message.value))
        return std::move(answer->blocks);
    return std::nullopt;
}

TEST(BlockMessages, UnaskedBlocksCostFivePointsAndAreNotLookedAt) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.ip = kSender});
    const Block valid = fixture.builder_from(3).next_block();
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::Blocks{{valid}}}));
    EXPECT_EQ(score_of(node, kSender), 5u);
    EXPECT_EQ(node.chain_length(), 3u);
}

TEST(BlockMessages, GetBlocksIsAnsweredFromTheLocatorOrFromHeightOne) {
    NodeFixture fixture({.length = 6});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.ip = kSender});
    std::vector<Hash32> ids;
    std::vector<Block> main;
    {
        auto chain = lock_chain(node);
        ids = chain->block_ids;
        main = chain->blocks;
    }
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::GetBlocks{{ids.back()}}}));
    auto tip_answer = next_answer(peer);
    ASSERT_TRUE(tip_answer);
    EXPECT_TRUE(tip_answer->empty());

    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::GetBlocks{{Hash32{9}, Hash32{8}}}}));
    auto unknown_answer = next_answer(peer);
    ASSERT_TRUE(unknown_answer);
    EXPECT_EQ(*unknown_answer, std::vector<Block>(main.begin() + 1, main.end()));

    // Only the first ids count: a match far down the list is not looked at.
    std::vector<Hash32> long_locator(600, Hash32{7});
    long_locator[550] = ids[4];
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::GetBlocks{long_locator}}));
    auto long_answer = next_answer(peer);
    ASSERT_TRUE(long_answer);
    EXPECT_EQ(long_answer->size(), 5u);
    long_locator[500] = ids[4];
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::GetBlocks{long_locator}}));
    auto matched_answer = next_answer(peer);
    ASSERT_TRUE(matched_answer);
    EXPECT_EQ(matched_answer->size(), 1u);
    EXPECT_EQ(score_of(node, kSender), 0u);
}

TEST(BlockMessages, ADedicatedRouteLearnsNothingAndGivesNothing) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto route = fixture.insert_peer({.anonymous = true, .own_tx_route = true, .ip = std::nullopt});
    ASSERT_TRUE(handle_message(node, route.peer,
                               p2p::Message{p2p::GetBlocks{{lock_chain(node)->block_ids[0]}}}));
    auto answer = next_answer(route);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->empty());
    const Block next = fixture.builder_from(3).next_block();
    route.peer->outstanding_block_requests.store(1);
    ASSERT_TRUE(handle_message(node, route.peer, p2p::Message{p2p::Blocks{{next}}}));
    ASSERT_TRUE(handle_message(node, route.peer, p2p::Message{p2p::NewBlock{next}}));
    EXPECT_EQ(node.chain_length(), 3u);
    EXPECT_EQ(route.peer->outstanding_block_requests.load(), 1u);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(route));
}

TEST(BlockMessages, ANewBlockWithAnUnknownParentStartsASync) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.ip = kSender});
    auto builder = fixture.builder_from(3);
    builder.add();
    const Block orphan = builder.next_block();
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::NewBlock{orphan}}));
    auto frame = peer.read(5s);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(std::holds_alternative<p2p::GetBlocks>(frame->message.value));
    EXPECT_EQ(peer.peer->outstanding_block_requests.load(), 1u);
}

TEST(BlockMessages, RejectedNewBlocksAreLoggedAndCostPointsUnlessHarmless) {
    for (bool future : {true, false}) {
        SCOPED_TRACE(future ? "from the future" : "broken");
        NodeFixture fixture({.length = 3});
        Node& node = fixture.node();
        auto peer = fixture.insert_peer({.ip = kSender});
        const std::uint64_t stamp = fixture.clock().unix_now() + 1000;
        const Block bad =
            future ? fixture.builder_from(3).next_block(
                         {.edit = [&](Block& b) { b.header.timestamp = stamp; }})
                   : fixture.builder_from(3).next_block({.wrong_root = true});
        ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::NewBlock{bad}}));
        EXPECT_EQ(fixture.count_lines("rejected block " + hex_encode(block_id(bad.header)) +
                                      " from a peer: "),
                  1u);
        EXPECT_EQ(score_of(node, kSender), future ? 0u : 25u);
    }
}

TEST(BlockMessages, ANewBlockRaisesThePeersBestAndProvesIt) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.ip = IpAddress::v4(10, 0, 0, 7), .height = 1, .work = 1,
                                     .unproven = true});
    const Block next = fixture.builder_from(3).next_block();
    ASSERT_TRUE(handle_message(node, peer.peer, p2p::Message{p2p::NewBlock{next}}));
    auto sync = peer.peer->sync.lock();
    EXPECT_EQ(sync->height, 4u);
    EXPECT_FALSE(sync->unproven);
}

TEST(BlockMessages, PenaltyFunctionsSpareTheHarmlessErrors) {
    struct Case {
        Error error;
        std::uint32_t block_points;
        std::uint32_t tx_points;
        bool harmless;
    };
    const Case cases[] = {
        {Error("block branches off more than 720 blocks back"), 0, 10, false},
        {Error("timestamp too far in the future").wrap("rejected a branch with more work"), 0, 10,
         true},
        {Error("block contradicts checkpoint at height 9"), 0, 10, false},
        {Error("disk full").wrap("the chain files on this computer cannot be written"), 0, 10,
         true},
        {Error("transaction pool is full"), 25, 0, false},
        {Error("insufficient proof of work"), 25, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.full_text());
        NodeFixture fixture;
        Node& node = fixture.node();
        auto peer = fixture.insert_peer({.ip = kSender});
        node.penalize_bad_block(peer.peer, c.error);
        EXPECT_EQ(score_of(node, kSender), c.block_points);
        auto other = fixture.insert_peer({.ip = IpAddress::v4(198, 51, 100, 31)});
        node.penalize_bad_transaction(other.peer, c.error);
        EXPECT_EQ(score_of(node, IpAddress::v4(198, 51, 100, 31)), c.tx_points);
        EXPECT_EQ(is_harmless_block_error(c.error), c.harmless);
    }
}

}  // namespace
}  // namespace vorlen
