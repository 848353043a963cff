// GRAM and USDT payments from the TON wallet: the send form read into a request, the balance and
// clock checks, and one payment carried out up to the API's answer. Whether the message was taken
// is told later by the wallet's seqno (ton/sent_messages.hpp).
#pragma once

#include <cstdint>

#include "ton/clock.hpp"
#include "util/error.hpp"

namespace vorlen::ton {

// How far this computer's clock may be from the network's before nothing is signed.
inline constexpr std::uint64_t kTonClockToleranceSeconds = 300;

// The time to sign with: this computer's time when the network gave none (0), else the network
// time, unless the two are more than kTonClockToleranceSeconds apart.
Result<std::uint64_t> check_ton_clock(std::uint64_t network_time,
                                      const UnixClock& clock = system_clock_seconds);

}  // namespace vorlen::ton
