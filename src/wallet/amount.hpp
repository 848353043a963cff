// VRL amounts as people read and type them: atomic units, 100000000 to one VRL, with a whole part
// and at most 8 decimals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vorlen {

inline constexpr std::uint64_t kUnitsPerVrl = 100000000;
inline constexpr std::size_t kAmountDecimals = 8;

// The text as given, not trimmed: an optional whole part and an optional "." with up to 8
// decimals, each an unsigned decimal that may start with one "+". Errors, checked in this order:
// "at most 8 decimal places", "empty amount", "invalid amount", "amount too large".
Result<std::uint64_t> parse_amount(std::string_view text);

// Always 8 decimals: 0 gives "0.00000000".
std::string format_amount(std::uint64_t amount);

}  // namespace vorlen
