// The time the node reads: a monotonic instant for buckets, deadlines and ages, Unix seconds for
// the books and the bans, and sleeps that end early when stop is requested. Tests put a clock
// of their own in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace vorlen {

class Clock {
  public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual Instant now() = 0;
    // Whole seconds since 1970, 0 for any earlier time.
    virtual std::uint64_t unix_now() = 0;
    // False when stop was requested before the time was up.
    virtual bool sleep_for(Duration duration, std::stop_token stop) = 0;
};

class SystemClock final : public Clock {
  public:
    Instant now() override;
    std::uint64_t unix_now() override;
    bool sleep_for(Duration duration, std::stop_token stop) override;
};

// A shared instance; it has no state.
SystemClock& system_clock();

// Seconds with fractions between two instants, negative when `to` is earlier.
inline double seconds_between(Clock::Instant from, Clock::Instant to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace vorlen
