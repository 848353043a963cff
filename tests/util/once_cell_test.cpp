/*
 * Exercises OnceCell under threads: eight first stores race, and one value must win and stay. A
 * second test holds a store open inside the value's move constructor by means of two latches, so
 * what readers and other writers see at that moment can be checked without sleeps.
 */
#include "util/once_cell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vorlen {
namespace {

TEST(OnceCell, ConcurrentFirstStoresHaveOneWinnerThatNeverChanges) {
    OnceCell<int> cell;
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            cell.set(100 + i);
        });
    for (auto& t : threads) t.join();

    ASSERT_NE(cell.get(), nullptr);
    const int winner = *cell.get();
    EXPECT_GE(winner, 100);
    EXPECT_LT(winner, 100 + kThreads);

    std::set<int> seen;
    std::mutex seen_mutex;
    threads.clear();
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            auto v = cell.value();
            std::lock_guard lock(seen_mutex);
            // -1 stands for an empty read. No writer stores it, so a thread that missed the value
            // would add a second element to the set.
            seen.insert(v.value_or(-1));
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen, std::set<int>{winner});

    cell.set(7);
    EXPECT_EQ(cell.value(), winner);
}

// A value whose move into the cell waits until the test lets it finish.
struct SlowValue {
    int value = 0;
    std::latch* entered = nullptr;
    std::latch* go = nullptr;
    SlowValue(int v, std::latch* e, std::latch* g) : value(v), entered(e), go(g) {}
    SlowValue(const SlowValue&) = default;
    SlowValue(SlowValue&& other) noexcept
        : value(other.value), entered(other.entered), go(other.go) {
        // The latches are null for a value that must not block. With them just one move is
        // allowed, since a second would count entered below zero.
        if (entered != nullptr) {
            entered->count_down();
            go->wait();
        }
    }
};

TEST(OnceCell, StoreInProgressReadsAsNotSetAndLaterStoresAreDropped) {
    OnceCell<SlowValue> cell;
    std::latch entered(1), go(1);
    // Built in place as the argument, so the only move is the one into the cell.
    std::thread writer([&] { cell.set(SlowValue(1, &entered, &go)); });
    // From here the writer is held inside the move, so the store has begun but cannot finish
    // before go is released.
    entered.wait();
    EXPECT_EQ(cell.get(), nullptr);
    cell.set(SlowValue(2, nullptr, nullptr));
    EXPECT_EQ(cell.get(), nullptr);
    go.count_down();
    writer.join();
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(cell.get()->value, 1);
}

}  // namespace
}  // namespace vorlen
