/*
 * Reads the program's replaceable clock, so a substituted clock applies here too.
 */
#include "app/core/wall_clock.hpp"

#include "util/clock.hpp"

namespace vorlen::app {

std::uint64_t unix_seconds_now() { return system_clock().unix_now(); }

}  // namespace vorlen::app
