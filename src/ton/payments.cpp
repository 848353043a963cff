#include "ton/payments.hpp"

#include <fmt/core.h>

namespace vorlen::ton {

Result<std::uint64_t> check_ton_clock(std::uint64_t network_time, const UnixClock& clock) {
    const std::uint64_t local = clock();
    if (network_time == 0) return local;
    const std::uint64_t distance =
        network_time > local ? network_time - local : local - network_time;
    if (distance > kTonClockToleranceSeconds) {
        const std::uint64_t minutes = distance / 60 + (distance % 60 != 0 ? 1 : 0);
        return fail(
            "the TON network's time and this computer's clock are {} minutes apart, so nothing is "
            "signed. Make sure this computer sets its time automatically, then try again",
            minutes);
    }
    return network_time;
}

}  // namespace vorlen::ton
