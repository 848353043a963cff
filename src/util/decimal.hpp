// The one reader of unsigned decimal numbers in texts from outside (ports, option values, URLs).
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.hpp"

namespace vorlen {

// An optional leading '+', then at least one digit and nothing but digits (leading zeros are
// fine), with a value of at most `max`. Fails with "empty number" (nothing, or a lone '+'),
// "invalid digit" (any other character anywhere, '-' included) or "number too large".
Result<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max);

}  // namespace vorlen
