/*
 * Converts amounts between text and atomic units in integer arithmetic alone, so no digit is lost
 * to rounding. Parsing reads the parts on either side of the first dot separately, then joins them
 * with overflow checks.
 */
#include "wallet/amount.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "util/decimal.hpp"

namespace vorlen {

Result<std::uint64_t> parse_amount(std::string_view text) {
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (fraction.size() > kAmountDecimals) return fail("at most 8 decimal places");
    if (whole.empty() && fraction.empty()) return fail("empty amount");

    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t whole_value = 0;
    if (!whole.empty()) {
        auto parsed = parse_unsigned_decimal(whole, kMax);
        if (!parsed) return fail("invalid amount");
        whole_value = *parsed;
    }
    // Only remembered here, so that a malformed fraction is still reported as invalid before the
    // size is.
    const bool whole_overflows = whole_value > kMax / kUnitsPerVrl;

    std::uint64_t fraction_value = 0;
    if (!fraction.empty()) {
        // Padded on the right to exactly 8 characters, so a leading "+" counts as one of them.
        std::array<char, kAmountDecimals> padded;
        // The zeros give each digit its place value: "5" becomes "50000000", while "05" becomes
        // "05000000".
        padded.fill('0');
        std::copy(fraction.begin(), fraction.end(), padded.begin());
        auto parsed = parse_unsigned_decimal(std::string_view(padded.data(), padded.size()), kMax);
        if (!parsed) return fail("invalid amount");
        fraction_value = *parsed;
    }
    if (whole_overflows) return fail("amount too large");
    const std::uint64_t units = whole_value * kUnitsPerVrl;
    // With the largest whole part, 184467440737, there is room for 9551615 more units, so a
    // fraction of .09551616 is refused.
    if (units > kMax - fraction_value) return fail("amount too large");
    return units + fraction_value;
}

std::string format_amount(std::uint64_t amount) {
    return fmt::format("{}.{:08}", amount / kUnitsPerVrl, amount % kUnitsPerVrl);
}

}  // namespace vorlen
