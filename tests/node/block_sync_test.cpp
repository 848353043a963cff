/*
 * Checks how a node asks a peer for blocks and works through the answer. A request raises
 * outstanding_block_requests and an answer lowers it; the blocks are tried in order, and the
 * height and work the peer claimed may be corrected by what it really showed. After progress the
 * node asks again from its new tip, while an answer with nothing new ends the exchange. Answers
 * from a peer are passed straight to the message handler, so their effects can be checked as soon
 * as the call returns.
 */
#include "node/block_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "ledger/ids.hpp"
#include "node/messages.hpp"
#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::InsertedPeer;
using test_support::NodeFixture;

Work local_work(Node& node) { return lock_chain(node)->total_work; }

// The next frame, which must be a GetBlocks.
std::optional<p2p::GetBlocks> next_request(InsertedPeer& peer) {
    auto frame = peer.read(5s);
    if (!frame) return std::nullopt;
    if (const auto* request = std::get_if<p2p::GetBlocks>(&frame->message.value)) return *request;
    return std::nullopt;
}

std::uint32_t score_of(Node& node, const IpAddress& ip) {
    auto bans = node.ban_list.lock();
    const auto found = bans->scores.find(ip);
    return found == bans->scores.end() ? 0 : found->second.score;
}

Result<void> answer(Node& node, InsertedPeer& peer, std::vector<Block> blocks) {
    // No request is booked here: a test first calls sync_from_peer or stores 1 in
    // outstanding_block_requests, so that the answer has a request to count down.
    return handle_message(node, peer.peer, p2p::Message{p2p::Blocks{std::move(blocks)}});
}

TEST(BlockSync, AGreetingWithMoreWorkStartsARequest) {
    for (bool more : {true, false}) {
        SCOPED_TRACE(more ? "more work" : "equal work");
        NodeFixture fixture({.length = 3});
        Node& node = fixture.node();
        auto fake = fixture.connect_fake({.outbound = true});
        p2p::Hello hello = fixture.hello(3);
        hello.cumulative_difficulty = local_work(node) + (more ? 5 : 0);
        ASSERT_TRUE(fake->send(p2p::Message{hello}));
        auto greeting = fake->read();
        ASSERT_TRUE(greeting) << greeting.error().full_text();
        ASSERT_TRUE(std::holds_alternative<p2p::Hello>(greeting->message.value));
        auto get_peers = fake->read();
        ASSERT_TRUE(get_peers);
        EXPECT_TRUE(std::holds_alternative<p2p::GetPeers>(get_peers->message.value));
        // A request of our own: its answer comes after anything the node sent first.
        ASSERT_TRUE(fake->send(p2p::Message{p2p::GetBlocks{{lock_chain(node)->block_ids.back()}}}));
        // With more work the node's own GetBlocks comes first and its answer to ours second. With
        // equal work the answer is already next, which proves that no request was sent, without
        // waiting for a timeout.
        auto next = fake->read();
        ASSERT_TRUE(next);
        if (more) {
            const auto* request = std::get_if<p2p::GetBlocks>(&next->message.value);
            ASSERT_NE(request, nullptr);
            std::vector<Hash32> expected;
            {
                auto chain = lock_chain(node);
                expected = chain->locator(chain->block_ids.back());
            }
            EXPECT_EQ(request->ids, expected);
            ASSERT_EQ(node.peer_count(), 1u);
            auto peer = node.peers.lock()->begin()->second;
            EXPECT_EQ(peer->outstanding_block_requests.load(), 1u);
            EXPECT_TRUE(peer->sync.lock()->requested_at.has_value());
            next = fake->read();
            ASSERT_TRUE(next);
        }
        EXPECT_TRUE(std::holds_alternative<p2p::Blocks>(next->message.value));
    }
}

TEST(BlockSync, APrunedPeerIsWaitedForInsteadOfAsked) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.height = 10, .work = local_work(node) + 10});
    // The node holds blocks 0 to 2 and needs block 3 next, which lies below the peer's limit of 4,
    // so asking would bring nothing that fits.
    peer.peer->pruned_below = 4;
    ASSERT_TRUE(sync_from_peer(node, peer.peer));
    EXPECT_EQ(peer.peer->outstanding_block_requests.load(), 0u);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(peer));
    // The time is noted although nothing was sent, and the peer counts towards blocks_behind: 10 -
    // 3 = 7. After 121 s without an answer it no longer does, and the figure falls to 0.
    EXPECT_TRUE(peer.peer->sync.lock()->requested_at.has_value());
    EXPECT_EQ(node.blocks_behind(), 7u);
    fixture.clock().advance(121s);
    EXPECT_EQ(node.blocks_behind(), 0u);
}

TEST(BlockSync, ASecondRequestIsSentAndBothAnswersCount) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer({.height = 3, .work = local_work(node)});
    ASSERT_TRUE(sync_from_peer(node, peer.peer));
    ASSERT_TRUE(sync_from_peer(node, peer.peer));
    // The requests are counted and not just flagged, so the second answer still finds one open and
    // costs no points.
    EXPECT_EQ(peer.peer->outstanding_block_requests.load(), 2u);
    EXPECT_TRUE(next_request(peer));
    EXPECT_TRUE(next_request(peer));
    ASSERT_TRUE(answer(node, peer, {}));
    ASSERT_TRUE(answer(node, peer, {}));
    EXPECT_EQ(peer.peer->outstanding_block_requests.load(), 0u);
    EXPECT_EQ(score_of(node, *peer.peer->connection_ip), 0u);
}

TEST(BlockSync, AnAnswerOfNewBlocksAsksAgainAndRelaysTheTipOnce) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto sender = fixture.insert_peer({.height = 8, .work = local_work(node) + 5});
    auto other = fixture.insert_peer({});
    auto builder = fixture.builder_from(3);
    std::vector<Block> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(builder.add());
    sender.peer->outstanding_block_requests.store(1);
    ASSERT_TRUE(answer(node, sender, blocks));
    EXPECT_EQ(node.chain_length(), 8u);
    EXPECT_EQ(fixture.count_lines("downloaded 5 blocks, height 7"), 1u);
    // The answer takes the count from 1 to 0 and the follow-up request puts it back to 1. The
    // request starts from the last block just added, so the peer can carry on from there.
    auto request = next_request(sender);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->ids.front(), block_id(blocks.back().header));
    EXPECT_EQ(sender.peer->outstanding_block_requests.load(), 1u);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(sender));
    // Five blocks were added but the other peer gets only the last, or a long download would flood
    // it with blocks.
    auto relayed = other.read(5s);
    ASSERT_TRUE(relayed);
    const auto* tip = std::get_if<p2p::NewBlock>(&relayed->message.value);
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->block, blocks.back());
    EXPECT_TRUE(test_support::nothing_sent_before_marker(other));
    auto sync = sender.peer->sync.lock();
    // This height is a number of blocks, 3 + 5 = 8, while the log line gives the tip's own height,
    // 7. requested_at is empty although a request is out, so it cannot stand in for the counter.
    EXPECT_EQ(sync->height, 8u);
    EXPECT_FALSE(sync->requested_at.has_value());
}

TEST(BlockSync, AStoppingNodeLeavesTheRestOfAnAnswer) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto sender = fixture.insert_peer({.height = 8, .work = local_work(node) + 5});
    auto builder = fixture.builder_from(3);
    std::vector<Block> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(builder.add());
    sender.peer->outstanding_block_requests.store(1);
    // The stop comes before the answer: no block is added, but the request is still counted as
    // answered.
    node.stop_source.request_stop();
    ASSERT_TRUE(answer(node, sender, blocks));
    EXPECT_EQ(node.chain_length(), 3u);
    EXPECT_EQ(sender.peer->outstanding_block_requests.load(), 0u);
    EXPECT_EQ(fixture.count_lines("downloaded"), 0u);
}

TEST(BlockSync, AnAnswerOfKnownBlocksEndsTheExchange) {
    NodeFixture fixture({.length = 6});
    Node& node = fixture.node();
    auto sender = fixture.insert_peer({.height = 100, .work = local_work(node) + 100});
    std::vector<Block> known;
    {
        auto chain = lock_chain(node);
        known.assign(chain->blocks.begin() + 1, chain->blocks.begin() + 4);
    }
    sender.peer->outstanding_block_requests.store(1);
    ASSERT_TRUE(answer(node, sender, known));
    EXPECT_EQ(sender.peer->outstanding_block_requests.load(), 0u);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(sender));
    EXPECT_TRUE(fixture.lines().empty());
    const Work work_at_3 = lock_chain(node)->cumulative_work[3];
    auto sync = sender.peer->sync.lock();
    // The last block shown has height 3, so the claim of 100 drops to 3 + 1 = 4, with the work up
    // to that block. A peer that shows only old blocks thus stops looking as if it were ahead.
    EXPECT_EQ(sync->height, 4u);
    EXPECT_EQ(sync->cumulative_difficulty, work_at_3);
}

TEST(BlockSync, AnEmptyAnswerOnlyCountsTheAnswer) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto sender = fixture.insert_peer({.height = 9, .work = 99});
    sender.peer->outstanding_block_requests.store(1);
    ASSERT_TRUE(answer(node, sender, {}));
    EXPECT_EQ(sender.peer->outstanding_block_requests.load(), 0u);
    EXPECT_TRUE(test_support::nothing_sent_before_marker(sender));
    auto sync = sender.peer->sync.lock();
    EXPECT_EQ(sync->height, 9u);
    EXPECT_EQ(sync->cumulative_difficulty, 99u);
}

TEST(BlockSync, ABlockThatDoesNotFitEndsTheWalkWithoutPoints) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto sender = fixture.insert_peer({.height = 9, .work = local_work(node) + 9});
    auto builder = fixture.builder_from(3);
    std::vector<Block> blocks{builder.add(), builder.add()};
    blocks.push_back(fixture.builder_from(3).add());  // its parent is the old tip
    // This block would fit on the second one, but the walk has ended by then, so the chain stops
    // at 3 + 2 = 5. The two good blocks are progress, hence the new request.
    blocks.push_back(builder.add());
    sender.peer->outstanding_block_requests.store(1);
    ASSERT_TRUE(answer(node, sender, blocks));
    EXPECT_EQ(node.chain_length(), 5u);
    EXPECT_EQ(lock_chain(node)->block_ids.back(), block_id(blocks[1].header));
    EXPECT_EQ(score_of(node, *sender.peer->connection_ip), 0u);
    auto request = next_request(sender);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->ids.front(), block_id(blocks[1].header));
    EXPECT_EQ(sender.peer->sync.lock()->height, 5u);
}

TEST(BlockSync, RejectedBlocksCostPointsUnlessHarmless) {
    struct Case {
        const char* name;
        bool future;
    };
    for (const Case c : {Case{"from the future", true}, Case{"broken", false}}) {
        SCOPED_TRACE(c.name);
        NodeFixture fixture({.length = 3});
        Node& node = fixture.node();
        const IpAddress ip = IpAddress::v4(198, 51, 100, 20);
        auto sender = fixture.insert_peer({.ip = ip, .height = 50, .work = 1000});
        auto builder = fixture.builder_from(3);
        const Block good = builder.add();
        const std::uint64_t future = fixture.clock().unix_now() + 1000;
        const Block bad = c.future ? builder.next_block({.edit = [&](Block& b) {
                                         b.header.timestamp = future;
                                     }})
                                   : builder.next_block({.wrong_root = true});
        sender.peer->outstanding_block_requests.store(1);
        ASSERT_TRUE(answer(node, sender, {good, bad}));
        EXPECT_EQ(node.chain_length(), 4u);
        EXPECT_EQ(fixture.count_lines("rejected block from a peer: "), 1u);
        // A stamp from the future may only mean that our own clock is slow, so it costs nothing; a
        // wrong root has no such excuse and costs 25.
        EXPECT_EQ(score_of(node, ip), c.future ? 0u : 25u);
        auto sync = sender.peer->sync.lock();
        // After a broken block the peer is credited only with what it proved, 3 + 1 = 4 blocks. A
        // block from the future leaves the claim of 50 alone, since its time may still come.
        if (c.future) {
            EXPECT_EQ(sync->height, 50u);  // only ever raised
            EXPECT_EQ(sync->cumulative_difficulty, 1000u);
        } else {
            EXPECT_EQ(sync->height, 4u);
        }
    }
    {
        NodeFixture fixture({.length = 3});
        Node& node = fixture.node();
        auto sender = fixture.insert_peer({.height = 50, .work = 1000});
        sender.peer->outstanding_block_requests.store(1);
        // Here the very first block is broken, so the answer proves nothing and the claims fall to
        // 0, not to our own length of 3.
        ASSERT_TRUE(answer(node, sender, {fixture.builder_from(3).next_block({.wrong_root = true})}));
        auto sync = sender.peer->sync.lock();
        EXPECT_EQ(sync->height, 0u);
        EXPECT_EQ(sync->cumulative_difficulty, 0u);
    }
}

TEST(BlockSync, ProgressClearsUnproven) {
    NodeFixture fixture({.length = 3});
    Node& node = fixture.node();
    auto sender = fixture.insert_peer(
        {.ip = IpAddress::v4(10, 0, 0, 7), .height = 9, .work = 99, .unproven = true});
    sender.peer->outstanding_block_requests.store(1);
    // One block that extends the chain is enough to clear the mark.
    ASSERT_TRUE(answer(node, sender, {fixture.builder_from(3).next_block()}));
    EXPECT_FALSE(sender.peer->sync.lock()->unproven);
}

TEST(BlockSync, AnswerRoomTable) {
    struct Case {
        std::uint64_t total;
        std::uint64_t limit;
        bool room;
    };
    // The first two rows show that total may be at most 2097152. The last two show a sum of
    // 4194304 having room and one more not. In the row with the largest total, adding 1 would wrap
    // to 0, so a plain sum would wrongly seem to fit.
    const Case cases[] = {
        {2097152, 600000, true},
        {2097153, 600000, false},
        {0, 30000000, false},
        {std::numeric_limits<std::uint64_t>::max(), 1, false},
        {1, 4194303, true},
        {1, 4194304, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answer_has_room(c.total, c.limit), c.room) << c.total << " " << c.limit;
}

}  // namespace
}  // namespace vorlen
