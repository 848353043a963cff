/*
 * Tests the real clock's stoppable sleep and a manual clock whose sleep moves its own time forward
 * without waiting. In both, sleep_for returns true when the whole time passed; on the real clock,
 * false means a stop cut it short.
 */
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "support/manual_clock.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, SleepEndsEarlyOnStop) {
    std::stop_source stop;
    // The request may land before the sleep begins or during it, and both must give false.
    std::jthread stopper([&] { stop.request_stop(); });
    // Far longer than any test may run: only the stop can end it.
    EXPECT_FALSE(system_clock().sleep_for(std::chrono::hours(1), stop.get_token()));
}

TEST(SystemClock, ShortSleepRunsOutAndUnixTimeIsAfter2020) {
    std::stop_source stop;
    const auto before = system_clock().now();
    EXPECT_TRUE(system_clock().sleep_for(1ms, stop.get_token()));
    EXPECT_GE(system_clock().now() - before, 1ms);
    EXPECT_GT(system_clock().unix_now(), 1577836800u);
}

TEST(ManualClock, SleepAdvancesAtOnceAndIsRecorded) {
    test_support::ManualClock clock;
    const auto start = clock.now();
    std::stop_source stop;
    EXPECT_TRUE(clock.sleep_for(500ms, stop.get_token()));
    EXPECT_EQ(clock.now() - start, 500ms);
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{500ms}));
    clock.advance(2s);
    // The sleep and the advance add up to 2.5 s, which unix_now reports as 2 whole seconds.
    EXPECT_EQ(clock.unix_now(), test_support::ManualClock::kStartUnix + 2);
}

}  // namespace
}  // namespace vorlen
