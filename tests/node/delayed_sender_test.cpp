#include "node/delayed_sender.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "ledger/ids.hpp"
#include "node/relay.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::InsertedPeer;
using test_support::NodeFixture;
using test_support::PeerSpec;

const PeerSpec kPairedOutbound{.outbound = true, .socket_pair = true};

std::vector<Transaction> distinct_transactions(std::size_t count) {
    std::vector<Transaction> txs;
    txs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) txs.push_back(test_support::hand_built_transfer(1000 + i));
    return txs;
}

// The ids of the next `count` FluffTx frames written to the peer; fails the test on anything else.
std::vector<Hash32> read_fluff_ids(InsertedPeer& peer, std::size_t count) {
    std::vector<Hash32> ids;
    for (std::size_t i = 0; i < count; ++i) {
        auto frame = peer.read();
        if (!frame) {
            ADD_FAILURE() << "frame " << i << ": " << frame.error().full_text();
            return ids;
        }
        const auto* fluff = std::get_if<p2p::FluffTx>(&frame->message.value);
        if (fluff == nullptr) {
            ADD_FAILURE() << "frame " << i << " is no FluffTx";
            return ids;
        }
        ids.push_back(transaction_id(fluff->tx));
    }
    return ids;
}

TEST(DelayedSender, ALongQueueLeavesInBatchesOfAHundredSpacedByTheirLength) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto peer = fixture.insert_peer(kPairedOutbound);
    const auto txs = distinct_transactions(250);
    for (const Transaction& tx : txs) (void)fluff_broadcast(node, tx, {peer.peer});
    std::size_t sent = 0;
    std::optional<Clock::Instant> previous;
    for (const std::size_t expected : {100u, 100u, 50u}) {
        const auto due = peer.peer->fluff.lock()->flush_at;
        ASSERT_TRUE(due);
        if (previous) {
            EXPECT_GE(*due, *previous + 10s);
            // Just before its time nothing leaves.
            EXPECT_EQ(delayed_sender_pass(node, *due - 1ns), due);
        }
        const auto next = delayed_sender_pass(node, *due);
        const auto ids = read_fluff_ids(peer, expected);
        ASSERT_EQ(ids.size(), expected);
        // The peer's writer is done before its next batch can go.
        ASSERT_TRUE(test_support::wait_until([&] { return !peer.peer->fluff.lock()->writing; }));
        for (std::size_t i = 0; i < expected; ++i)
            EXPECT_EQ(ids[i], transaction_id(txs[sent + i])) << "frame " << sent + i;
        sent += expected;
        auto fluff = peer.peer->fluff.lock();
        EXPECT_EQ(fluff->not_before, *due + std::chrono::milliseconds(100 * expected));
        EXPECT_EQ(fluff->queue.size(), 250 - sent);
        EXPECT_EQ(fluff->queued_ids.size(), 250 - sent);
        EXPECT_EQ(next, fluff->flush_at);
        if (sent < 250) {
            ASSERT_TRUE(fluff->flush_at);
            EXPECT_GE(*fluff->flush_at, *fluff->not_before);
        } else {
            EXPECT_FALSE(fluff->flush_at);
        }
        previous = *due;
    }
    EXPECT_TRUE(test_support::nothing_sent_before_marker(peer));
}

TEST(DelayedSender, AFailedWriteShutsTheConnectionDownBothWays) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto peer = fixture.insert_peer(kPairedOutbound);
    const int far = peer.far.native_handle();
    const std::uint8_t byte = 1;
    ASSERT_EQ(::send(far, &byte, 1, MSG_NOSIGNAL), 1) << "the node's end reads before the batch";
    // The far end stops reading: every write of the node fails from now on.
    ASSERT_EQ(::shutdown(far, SHUT_RD), 0);
    for (const Transaction& tx : distinct_transactions(10))
        (void)fluff_broadcast(node, tx, {peer.peer});
    const auto due = *peer.peer->fluff.lock()->flush_at;
    EXPECT_EQ(delayed_sender_pass(node, due), std::nullopt);
    EXPECT_EQ(peer.peer->fluff.lock()->queue.size(), 0u);
    // Once the writer has shut the node's end down for reading too, the far end's writes fail.
    EXPECT_TRUE(test_support::wait_until(
        [&] { return ::send(far, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EPIPE; }, 10s));
}

std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

TEST(DelayedSender, AStuckPeerHasOneWriterHoweverManyBatchesFallDue) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto peer = fixture.insert_peer(kPairedOutbound);
    // The far end never reads, and a frame already being written holds the peer's write lock.
    peer.peer->frame_deadline = 60s;
    std::jthread stuck([&] { (void)peer.peer->send_bytes(Bytes(16 * 1024 * 1024, 1)); });
    ASSERT_TRUE(test_support::wait_until([&] { return !peer.peer->writer.try_lock(); }));
    const std::size_t before = thread_count();

    const auto txs = distinct_transactions(200);
    Clock::Instant now = fixture.clock().now();
    for (std::size_t round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < 10; ++i) (void)fluff_broadcast(node, txs[round * 10 + i], {peer.peer});
        // Far beyond any flush time and pause: every pass finds the queue due.
        now += 1h;
        (void)delayed_sender_pass(node, now);
        EXPECT_LE(thread_count(), before + 1) << "round " << round;
    }
    {
        auto fluff = peer.peer->fluff.lock();
        EXPECT_TRUE(fluff->writing);
        // Behind the writer the frames wait in the queue, each id once.
        EXPECT_EQ(fluff->queue.size(), fluff->queued_ids.size());
        EXPECT_EQ(fluff->queue.size(), 190u);
    }
    // The far end goes away: the stuck frame and the writer behind it fail.
    ASSERT_EQ(::shutdown(peer.far.native_handle(), SHUT_RDWR), 0);
    stuck.join();
    EXPECT_TRUE(test_support::wait_until([&] { return !peer.peer->fluff.lock()->writing; }));
}

TEST(DelayedSender, AnIdFlushedOutCanBeQueuedAgain) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto peer = fixture.insert_peer(kPairedOutbound);
    const Transaction tx = test_support::hand_built_transfer(5000);
    (void)fluff_broadcast(node, tx, {peer.peer});
    const auto due = *peer.peer->fluff.lock()->flush_at;
    (void)delayed_sender_pass(node, due);
    ASSERT_EQ(read_fluff_ids(peer, 1).size(), 1u);
    (void)fluff_broadcast(node, tx, {peer.peer});
    auto fluff = peer.peer->fluff.lock();
    EXPECT_EQ(fluff->queue.size(), 1u);
    EXPECT_TRUE(fluff->queued_ids.contains(transaction_id(tx)));
    ASSERT_TRUE(fluff->flush_at);
    EXPECT_GE(*fluff->flush_at, *fluff->not_before);
}

TEST(DelayedSender, ABroadcastWakesTheIdleLoopAtOnce) {
    auto random = std::make_shared<test_support::ScriptedRandom>(4402);
    NodeFixture fixture({.random = random, .delayed_sender = true});
    Node& node = fixture.node();
    auto peer = fixture.insert_peer(kPairedOutbound);
    // w = 0: the frame is due at once, so only the wake-up stands between it and the peer.
    random->push(0);
    (void)fluff_broadcast(node, test_support::hand_built_transfer(5000), {peer.peer});
    auto frame = peer.read(5s);
    ASSERT_TRUE(frame) << "no frame well within the 60 s idle wait: "
                       << frame.error().full_text();
    EXPECT_TRUE(std::holds_alternative<p2p::FluffTx>(frame->message.value));
}

TEST(DelayedSender, ConcurrentBroadcastsReachEveryPeerExactlyOnce) {
    NodeFixture fixture({.delayed_sender = true});
    Node& node = fixture.node();
    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kEach = 200;
    std::vector<InsertedPeer> peers;
    std::vector<std::shared_ptr<p2p::Peer>> targets;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(fixture.insert_peer({.outbound = i % 2 == 0, .socket_pair = true}));
        targets.push_back(peers.back().peer);
    }
    const auto txs = distinct_transactions(kThreads * kEach);

    // Each peer's far end counts the frames by id.
    std::vector<std::map<Hash32, int>> counts(peers.size());
    std::vector<std::jthread> readers;
    for (std::size_t p = 0; p < peers.size(); ++p) {
        readers.emplace_back([&, p] {
            auto& mine = counts[p];
            std::size_t got = 0;
            while (got < txs.size()) {
                auto frame = peers[p].read(30s);
                if (!frame) return;
                if (const auto* fluff = std::get_if<p2p::FluffTx>(&frame->message.value)) {
                    ++mine[transaction_id(fluff->tx)];
                    ++got;
                }
            }
        });
    }
    // The node's clock runs far ahead of real time, so every pause between batches ends at once
    // and the loop's only long wait is the idle one, which a lost wake-up would leave it in.
    std::atomic<bool> done{false};
    std::jthread ticker([&] {
        while (!done.load()) {
            fixture.clock().advance(1h);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::latch start(kThreads);
    std::vector<std::jthread> senders;
    for (std::size_t t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            start.arrive_and_wait();
            for (std::size_t i = 0; i < kEach; ++i)
                (void)fluff_broadcast(node, txs[t * kEach + i], targets);
        });
    }
    senders.clear();
    readers.clear();
    done.store(true);
    ticker.join();
    for (std::size_t p = 0; p < peers.size(); ++p) {
        EXPECT_EQ(counts[p].size(), txs.size()) << "peer " << p;
        for (const auto& [id, count] : counts[p]) EXPECT_EQ(count, 1) << "peer " << p;
        EXPECT_TRUE(test_support::nothing_sent_before_marker(peers[p])) << "peer " << p;
    }
}

}  // namespace
}  // namespace vorlen
