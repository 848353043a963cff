// The time of day the window's texts are written against: the program's clock, which tests put a
// clock of their own in place of.
#pragma once

#include <cstdint>

namespace vorlen::app {

// Whole seconds since 1970 now, 0 for any earlier time.
std::uint64_t unix_seconds_now();

}  // namespace vorlen::app
