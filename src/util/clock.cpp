/*
 * Reads the system's monotonic and wall clocks, and sleeps in a way that a stop request can
 * interrupt.
 */
#include "util/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace vorlen {

Clock::Instant SystemClock::now() { return std::chrono::steady_clock::now(); }

std::uint64_t SystemClock::unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool SystemClock::sleep_for(Duration duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate never holds, so only the time or a stop request ends the wait; a spurious
    // wake-up does not.
    woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

SystemClock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace vorlen
