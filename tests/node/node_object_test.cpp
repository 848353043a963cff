/*
 * Exercises the node object without real network traffic: the order in which its locks may nest,
 * the wake signal that senders sleep on, and the state a fresh node starts with. Lock order is
 * checked from both sides, with allowed pairs taken in one process and forbidden pairs taken in
 * child processes that must abort. Tests that need two threads use latches to fix the order of
 * events instead of sleeping.
 */
#include "node/node.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <stop_token>
#include <thread>

#include "ledger/ids.hpp"
#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::NodeFixture;

TEST(NodeObject, NestsItsLocksInTheAllowedOrders) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto inserted = fixture.insert_peer({});
    {
        // Braces around each pair release both locks before the next pair is taken, so one pair
        // cannot affect the check of another.
        auto peers = node.peers.lock();
        auto relay = node.relay.lock();
    }
    {
        auto chain = lock_chain(node);
        auto relay = node.relay.lock();
    }
    {
        auto saved = node.saved_unsent.lock();
        auto relay = node.relay.lock();
    }
    {
        auto peers = node.peers.lock();
        // This lock belongs to a single peer and is reached through the table, so the table lock
        // stays held while it is taken.
        auto sync = peers->at(inserted.peer->id)->sync.lock();
    }
    SUCCEED();
}

#ifdef VORLEN_TEST_HOOKS
TEST(NodeObjectDeathTest, AbortsOnLocksTakenOutOfOrder) {
    // The threadsafe style runs the test binary afresh for the child instead of only forking,
    // which matters in a process that may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*take)(Node&);
        // Matched as a regular expression against the child's stderr, hence the escaped
        // parentheses in the cases below.
        const char* message;
    };
    const Case cases[] = {
        {"relay then peers",
         [](Node& node) {
             auto relay = node.relay.lock();
             auto peers = node.peers.lock();
         },
         "taking peers \\(peer_table\\) while holding relay \\(relay\\)"},
        {"relay then chain",
         [](Node& node) {
             auto relay = node.relay.lock();
             auto chain = lock_chain(node);
         },
         "taking chain \\(chain\\) while holding relay \\(relay\\)"},
        {"announce_times then relay",
         [](Node& node) {
             auto times = node.announce_times.lock();
             auto relay = node.relay.lock();
         },
         "taking relay \\(relay\\) while holding announce_times \\(leaf\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is built inside the statement, so the node that aborts lives only in the
        // child process and the loop goes on to the next case.
        EXPECT_DEATH(
            {
                NodeFixture fixture;
                c.take(fixture.node());
            },
            c.message);
    }
}
#endif

TEST(NodeObject, TryLockOfTheChainNeverWaits) {
    NodeFixture fixture;
    Node& node = fixture.node();
    std::latch held(1);
    std::latch release(1);
    std::jthread holder([&] {
        auto chain = lock_chain(node);
        held.count_down();
        release.wait();
    });
    // Waiting here guarantees that the other thread owns the chain before try_lock runs; without
    // it the try could succeed by chance.
    held.wait();
    {
        // Held by a relay lock here: try_lock is not checked against the order.
        auto relay = node.relay.lock();
        EXPECT_FALSE(node.chain.try_lock().has_value());
    }
    release.count_down();
    holder.join();
    EXPECT_TRUE(node.chain.try_lock().has_value());
}

TEST(NodeObject, SenderWakeKeepsAnEarlyNotifyAndEndsOnStop) {
    {
        WakeSignal wake;
        // The notify comes before the wait, so the wait must find it remembered; a signal that
        // only woke current sleepers would sit out the 60 s and return false.
        wake.notify();
        std::stop_source never;
        EXPECT_TRUE(wake.wait_for(60s, never.get_token()));
    }
    {
        WakeSignal wake;
        std::stop_source stop;
        std::latch started(1);
        auto waited = std::async(std::launch::async, [&] {
            started.count_down();
            return wake.wait_for(60s, stop.get_token());
        });
        started.wait();
        stop.request_stop();
        // The 10 s limit is well below the 60 s wait, so a ready result means that the stop ended
        // the wait and not its timeout.
        ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(waited.get());
    }
}

TEST(NodeObject, StartsWithEverythingClearAndReturnedIdsAnnouncedEarly) {
    std::vector<Hash32> returned;
    NodeFixture fixture({.prepare_chain = [&](Chain& chain) {
        for (int i = 0; i < 2; ++i) {
            Transaction tx = test_support::hand_built_transfer(1000 + i);
            returned.push_back(transaction_id(tx));
            chain.pool.push_back(tx);
            // The pool time is 1 while the announce time expected below is 0, so the two cannot be
            // mistaken for each other.
            chain.pool_times[returned.back()] = 1;
            chain.returned_txs.push_back(tx);
        }
    }});
    Node& node = fixture.node();
    EXPECT_EQ(node.change_counter.load(), 0u);
    EXPECT_EQ(node.next_peer_id.load(), 0u);
    EXPECT_EQ(node.mined_accepted.load(), 0u);
    EXPECT_EQ(node.mined_rejected.load(), 0u);
    EXPECT_EQ(node.mined_reward.load(), 0u);
    EXPECT_EQ(node.miner_stats->load(), 0u);
    EXPECT_EQ(node.route_candidate_count(), 0u);
    EXPECT_FALSE(node.has_connected.load());
    EXPECT_FALSE(node.unsent_unsaved.load());
    EXPECT_FALSE(node.mining_on.load());
    EXPECT_FALSE(node.route_reference_time.lock()->has_value());
    EXPECT_FALSE(node.held_warning_at.lock()->has_value());
    EXPECT_TRUE(node.nonces.contains(node.own_nonce, false));
    // Copies the map while the temporary lock lives, which is until the end of this statement, so
    // the checks below run without holding it.
    const auto times = *node.announce_times.lock();
    EXPECT_EQ(times.size(), returned.size());
    for (const Hash32& id : returned) {
        ASSERT_TRUE(times.contains(id));
        EXPECT_EQ(times.at(id), 0u);
    }
    // The chain reads the node's clock.
    EXPECT_EQ(lock_chain(node)->clock(), fixture.clock().unix_now());
}

}  // namespace
}  // namespace vorlen
