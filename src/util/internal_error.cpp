/*
 * Throws unexpected errors and words the report made from them.
 */
#include "util/internal_error.hpp"

#include <fmt/core.h>

namespace vorlen {

void internal_error(std::string_view message, std::source_location where) {
    // A defaulted `where` was evaluated at the call site, so it names the caller, not this line.
    throw InternalError(std::string(message), where);
}

std::string describe_unexpected_error(std::string_view message,
                                      std::optional<std::source_location> where) {
    if (!where) return fmt::format("panicked at an unknown location:\n{}", message);
    return fmt::format("panicked at {}:{}:{}:\n{}", where->file_name(), where->line(),
                       where->column(), message);
}

}  // namespace vorlen
