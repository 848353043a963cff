/*
 * Turns checked decimal digits into a 64-bit number, one digit at a time.
 */
#include "util/decimal.hpp"

namespace vorlen {

Result<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail("empty number");
    for (char c : text)
        if (c < '0' || c > '9') return fail("invalid digit");
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying: with `max` 65535, 6553 followed by 6 fails, since 65529 / 10
        // is 6552.
        if (value > (max - digit) / 10) return fail("number too large");
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace vorlen
