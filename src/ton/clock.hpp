// The two clocks of the TON side. `ApiClock` is monotonic: it spaces the API requests and times
// the back-off after busy answers. `UnixClock` is this computer's calendar clock, which the
// payments and the swaps compare with the TON network's time. Tests put their own in place of both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace vorlen::ton {

class ApiClock {
public:
    using Instant = std::chrono::steady_clock::time_point;

    virtual ~ApiClock() = default;
    virtual Instant now() { return std::chrono::steady_clock::now(); }
    virtual void sleep_until(Instant instant) { std::this_thread::sleep_until(instant); }
};

// The steady clock with real sleeps, shared; it has no state.
inline std::shared_ptr<ApiClock> real_api_clock() {
    static const std::shared_ptr<ApiClock> clock = std::make_shared<ApiClock>();
    return clock;
}

// Unix seconds, 0 for any time before 1970.
using UnixClock = std::function<std::uint64_t()>;

inline std::uint64_t system_clock_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace vorlen::ton
