// When an output may be spent or serve as a ring member: the one maturity rule of the project,
// shared by the transfer check, the wallet's candidate list and its balances.
#pragma once

#include <cstdint>

namespace vorlen {

inline constexpr std::uint64_t kMaturity = 10;
inline constexpr std::uint64_t kCoinbaseMaturity = 60;

// True when `check_height` ≥ `output_height` + 10, or + 60 for a coinbase output.
constexpr bool output_is_mature(std::uint64_t output_height, bool coinbase,
                                std::uint64_t check_height) {
    const std::uint64_t wait = coinbase ? kCoinbaseMaturity : kMaturity;
    // Written as a difference so that a height near the top of the range cannot wrap.
    return check_height >= output_height && check_height - output_height >= wait;
}

}  // namespace vorlen
