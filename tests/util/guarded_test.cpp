/*
 * Tests the value-with-its-lock type and the threads that use it. Locks carry a rank, and a thread
 * may only take one of a higher rank than those it holds, which rules out deadlocks from crossed
 * orders. A guard destroyed by an escaping exception poisons its lock, so later users learn that
 * the value may be half changed. The thread tests show that such an exception also reaches a
 * process-wide handler, and that a set of threads is ended through stop tokens.
 */
#include "util/guarded.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/thread.hpp"

namespace vorlen {
namespace {

TEST(Guarded, LocksInRankOrderNest) {
    Guarded<int> chain("chain", LockRank::chain, 1);
    Guarded<int> peers("peers", LockRank::peer_table, 2);
    Guarded<int> relay("relay", LockRank::relay, 3);
    Guarded<int> seen("seen_nonces", LockRank::leaf, 4);
    // The four guards live until the end of the test, so each lock is taken while the earlier ones
    // are still held.
    auto a = chain.lock();
    auto b = peers.lock();
    auto c = relay.lock();
    auto d = seen.lock();
    EXPECT_EQ(*a + *b + *c + *d, 10);
}

TEST(Guarded, UnrankedLocksAreNotChecked) {
    Guarded<int> plain(std::in_place, 5);
    Guarded<int> leaf("leaf", LockRank::leaf, 1);
    auto l = leaf.lock();
    // A lock built without a name and rank may be taken even under a leaf, the rank that comes
    // last here.
    auto p = plain.lock();
    EXPECT_EQ(*p, 5);
}

TEST(GuardedDeathTest, OutOfOrderAndSameRankNestingAbortsNamingBothLocks) {
#ifndef VORLEN_TEST_HOOKS
    GTEST_SKIP() << "the lock order is checked in builds with VORLEN_TEST_HOOKS";
#endif
    // This style starts the test program again for each death check and does not go on from a
    // fork, which matters once other threads exist. The locks in the bodies are taken in the
    // child, so the parent holds none between checks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Guarded<int> peers("peers", LockRank::peer_table);
    Guarded<int> book("main_book", LockRank::leaf);
    Guarded<int> write_a("peer 1 writer", LockRank::peer);
    Guarded<int> write_b("peer 2 writer", LockRank::peer);
    EXPECT_DEATH(
        {
            auto held = book.lock();
            auto taken = peers.lock();
        },
        "taking peers \\(peer_table\\) while holding main_book \\(leaf\\)");
    // Equal ranks are refused as well: two peer writers have no order between them, so two threads
    // could take them crosswise.
    EXPECT_DEATH(
        {
            auto held = write_a.lock();
            auto taken = write_b.lock();
        },
        "taking peer 2 writer \\(peer\\) while holding peer 1 writer \\(peer\\)");
    // What try_lock holds counts for the locks after it.
    EXPECT_DEATH(
        {
            auto held = book.try_lock();
            auto taken = peers.lock();
        },
        "while holding main_book");
}

TEST(Guarded, ReleasedLocksNoLongerCount) {
    Guarded<int> peers("peers", LockRank::peer_table);
    Guarded<int> book("main_book", LockRank::leaf);
    { auto held = book.lock(); }
    // The guard b gives up its lock to moved, which releases it at the end of its block. If either
    // release were missed, a leaf would still count as held and taking peers below would abort in
    // builds that check the order.
    auto b = book.lock();
    { auto moved = std::move(b); }
    auto p = peers.lock();  // the moved guard released the book
    SUCCEED();
}

TEST(Guarded, TryLockNeverWaits) {
    Guarded<int> value("value", LockRank::leaf, 7);
    // held tells this thread that the lock is taken, and tried keeps it taken until the attempt is
    // over.
    std::latch held(1), tried(1);
    std::thread holder([&] {
        auto lock = value.lock();
        held.count_down();
        tried.wait();
    });
    held.wait();
    // An ASSERT here would leave the test with the holder still waiting for tried and never
    // joined, which ends the program.
    EXPECT_FALSE(value.try_lock().has_value());
    tried.count_down();
    holder.join();
    auto again = value.try_lock();
    ASSERT_TRUE(again.has_value());
    // One star opens the optional that try_lock returns, the other opens the guard.
    EXPECT_EQ(**again, 7);
}

TEST(Guarded, AGuardLeftByAnExceptionPoisonsTheLock) {
    Guarded<std::vector<int>> list("list", LockRank::leaf);
    try {
        auto lock = list.lock();
        lock->push_back(1);
        throw std::runtime_error("half done");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(list.poisoned());
    EXPECT_THROW(list.lock(), PoisonedLock);
    EXPECT_THROW(list.try_lock(), PoisonedLock);
    // The one way in after poisoning; the element pushed before the throw is still there, as
    // nothing is rolled back.
    auto anyway = list.lock_even_if_poisoned();
    EXPECT_EQ(anyway->size(), 1u);
}

// The window's records lock sits after its shared state and before every node lock.
static_assert(LockRank::outside < LockRank::records && LockRank::records < LockRank::saved_unsent);

TEST(Guarded, APoisonedLockNamesTheLockCallThatFoundIt) {
    Guarded<int> value("named value", LockRank::leaf);
    try {
        auto lock = value.lock();
        throw std::runtime_error("half done");
    } catch (const std::runtime_error&) {
    }
    // The lock call has to stay exactly two lines below this one, because the error reports the
    // line of the call that found the poison and not the line of the throw.
    const unsigned line = __LINE__ + 2;
    try {
        (void)value.lock();
        FAIL() << "nothing thrown";
    } catch (const PoisonedLock& error) {
        EXPECT_STREQ(error.what(), "lock named value found poisoned");
        EXPECT_STREQ(error.where().file_name(), "tests/util/guarded_test.cpp");
        EXPECT_EQ(error.where().line(), line);
    }
}

TEST(Guarded, AnExceptionCaughtInsideTheLockDoesNotPoison) {
    Guarded<int> value("value", LockRank::leaf);
    {
        // The throw is caught while the guard is alive, so the guard ends normally and the lock
        // stays usable.
        auto lock = value.lock();
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_FALSE(value.poisoned());
}

TEST(SpawnedThread, AThrowingBodyReachesTheHandlerOnceAndPoisonsItsLock) {
    std::mutex mutex;
    std::vector<std::string> reports;
    set_unexpected_error_handler([&](std::string_view text) {
        std::lock_guard lock(mutex);
        reports.emplace_back(text);
    });
    Guarded<int> value("shared value", LockRank::leaf);
    {
        // The end of this block has to wait for the thread, since reports is read below without
        // the mutex.
        auto thread = spawned_thread_or_exit("thrower", [&](std::stop_token) {
            auto lock = value.lock();
            throw std::runtime_error("broken invariant");
        });
    }
    // The handler refers to locals of this test, so it must be removed before they go away.
    set_unexpected_error_handler({});
    ASSERT_EQ(reports, std::vector<std::string>{"broken invariant"});
    EXPECT_THROW(value.lock(), PoisonedLock);
}

TEST(SpawnedThread, NamesTheThreadCutTo15Characters) {
    std::string seen;
    {
        auto thread = spawned_thread_or_exit("a-very-long-thread-name", [&](std::stop_token) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            seen = name;
        });
    }
    // Linux allows 16 bytes for a thread name with its closing zero, so 15 characters remain.
    EXPECT_EQ(seen, "a-very-long-thr");
}

TEST(ThreadSet, StopAndJoinEndsEveryThreadThroughItsToken) {
    ThreadSet threads;
    std::latch started(3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(threads.spawn("waiter", [&](std::stop_token stop) {
            started.count_down();
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            // The predicate is always false and nobody notifies, so the stop token alone can end
            // this wait.
            cv.wait(lock, stop, [] { return false; });
        }));
    }
    started.wait();
    EXPECT_EQ(threads.running(), 3u);
    threads.stop_and_join();
    EXPECT_EQ(threads.running(), 0u);
    // Once stopped, the set takes no new threads, so none can slip in behind the join.
    EXPECT_FALSE(threads.spawn("late", [](std::stop_token) {}));
}

TEST(ThreadSet, FinishedThreadsAreReapedAsNewOnesStart) {
    ThreadSet threads;
    for (int i = 0; i < 50; ++i) {
        std::latch finished(1);
        ASSERT_TRUE(threads.spawn("short", [&](std::stop_token) { finished.count_down(); }));
        finished.wait();
    }
    EXPECT_EQ(threads.running(), 0u);
    threads.stop_and_join();
}

}  // namespace
}  // namespace vorlen
