/*
 * Runs a table of texts through the unsigned decimal parser and checks either the value or the
 * exact error text. The caller gives the maximum with each call and it is itself allowed: with
 * 65535, the text 65535 passes and 65536 does not.
 */
#include "util/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace vorlen {
namespace {

TEST(Decimal, ReadsUnsignedWithinTheRange) {
    struct Case {
        std::string_view text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
        std::string_view error;
    };
    // One leading plus is skipped, so a second one is an invalid digit and a plus alone is an
    // empty number. 18446744073709551616 is 2^64, one more than 64 bits hold, so the overflow has
    // to be noticed while the digits are added up; a comparison with max afterwards would see a
    // wrapped value.
    for (const auto& [text, max, value, error] : std::initializer_list<Case>{
             {"0", 65535, 0, ""},
             {"+80", 65535, 80, ""},
             {"00080", 65535, 80, ""},
             {"65535", 65535, 65535, ""},
             {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
             {"", 65535, std::nullopt, "empty number"},
             {"+", 65535, std::nullopt, "empty number"},
             {"-1", 65535, std::nullopt, "invalid digit"},
             {"1-", 65535, std::nullopt, "invalid digit"},
             {"++1", 65535, std::nullopt, "invalid digit"},
             {" 1", 65535, std::nullopt, "invalid digit"},
             {"1x", 65535, std::nullopt, "invalid digit"},
             {"65536", 65535, std::nullopt, "number too large"},
             {"18446744073709551616", UINT64_MAX, std::nullopt, "number too large"},
             {"99999999999999999999999", 10, std::nullopt, "number too large"},
         }) {
        auto got = parse_unsigned_decimal(text, max);
        ASSERT_EQ(got.has_value(), value.has_value()) << "case \"" << text << "\"";
        if (got)
            EXPECT_EQ(*got, *value) << text;
        else
            EXPECT_EQ(got.error().full_text(), error) << text;
    }
}

}  // namespace
}  // namespace vorlen
