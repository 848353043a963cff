// A clock that moves only when told to: sleep_for() advances it at once by the duration and
// records the duration, so a test sees every wait the code under test asked for.
//
// Usage:
//     test_support::ManualClock clock;
//     clock.advance(121s);
//     EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{500ms}));
//     clock.hold_sleeps_of(5s);   // a sleep of exactly 5 s now lasts until its stop request
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "util/clock.hpp"

namespace vorlen::test_support {

class ManualClock final : public Clock {
  public:
    static constexpr std::uint64_t kStartUnix = 1700000000;

    Instant now() override {
        std::lock_guard lock(mutex_);
        return start_ + offset_;
    }
    std::uint64_t unix_now() override {
        std::lock_guard lock(mutex_);
        return kStartUnix + static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::seconds>(offset_).count());
    }
    bool sleep_for(Duration duration, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        sleeps_.push_back(duration);
        if (held_ && duration == *held_) {
            // A loop that sleeps through this clock would otherwise spin: time moves at once.
            std::condition_variable_any never;
            never.wait(lock, stop, [] { return false; });
            return false;
        }
        if (duration > Duration::zero()) offset_ += duration;
        return !stop.stop_requested();
    }

    void advance(Duration duration) {
        std::lock_guard lock(mutex_);
        offset_ += duration;
    }
    void hold_sleeps_of(Duration duration) {
        std::lock_guard lock(mutex_);
        held_ = duration;
    }
    std::vector<Duration> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

  private:
    std::mutex mutex_;
    // Far from the steady clock's epoch, so that instants "121 s ago" exist.
    Instant start_ = Instant{} + std::chrono::hours(24 * 365);
    Duration offset_{};
    std::vector<Duration> sleeps_;
    std::optional<Duration> held_;
};

}  // namespace vorlen::test_support
