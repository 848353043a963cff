/*
 * Tests the conversion between decimal text with up to eight places and 64-bit counts of the
 * smallest unit. parse_amount is checked by table, for values as well as error texts, and
 * format_amount is checked against fixed texts and by reading its output back.
 */
#include "wallet/amount.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vorlen {
namespace {

TEST(Amount, ParseTable) {
    struct Case {
        // expected holds either the amount as an integer or the full error text, so one column
        // serves both outcomes.
        std::string text, expected;
    };
    // The number of decimals is judged before the digits, so "12x.123456789" reports the places.
    // 18446744073709551615 fits 64 bits until it is scaled by 10^8, hence "too large", while a
    // whole part that does not fit even unscaled is "invalid".
    const std::vector<Case> cases = {
        {"0", "0"},
        {"0.00000001", "1"},
        {".5", "50000000"},
        {"5.", "500000000"},
        {"1.23456789", "123456789"},
        {"1.000000000", "at most 8 decimal places"},
        {"12x.123456789", "at most 8 decimal places"},
        {"", "empty amount"},
        {".", "empty amount"},
        {" 1", "invalid amount"},
        {"1 ", "invalid amount"},
        {"1,5", "invalid amount"},
        {"-1", "invalid amount"},
        {"1e5", "invalid amount"},
        {"1.2.3", "invalid amount"},
        {"+", "invalid amount"},
        {"++1", "invalid amount"},
        {"1.-5", "invalid amount"},
        {"+1", "100000000"},
        {"1.+5", "105000000"},
        {"007.1", "710000000"},
        {"184467440737.09551615", "18446744073709551615"},
        {"184467440737.09551616", "amount too large"},
        {"184467440738", "amount too large"},
        {"18446744073709551615", "amount too large"},
        {"99999999999999999999", "invalid amount"},
        {"99999999999999999999.123456789", "at most 8 decimal places"},
    };
    for (const auto& c : cases) {
        const auto got = parse_amount(c.text);
        EXPECT_EQ(got ? std::to_string(*got) : got.error().full_text(), c.expected)
            << "[" << c.text << "]";
    }
}

TEST(Amount, FormatAndReadBack) {
    struct Case {
        std::uint64_t amount;
        std::string text;
    };
    for (const auto& c : std::initializer_list<Case>{
             {0, "0.00000000"},
             {1, "0.00000001"},
             {123456789, "1.23456789"},
             {100000000, "1.00000000"},
             {std::numeric_limits<std::uint64_t>::max(), "184467440737.09551615"}}) {
        EXPECT_EQ(format_amount(c.amount), c.text) << c.amount;
        EXPECT_EQ(parse_amount(c.text).value_or(0), c.amount) << c.amount;
    }
    std::mt19937_64 random(21);
    for (int i = 0; i < 1000; ++i) {
        // Shifting by 0 to 63 bits spreads the samples over small and large magnitudes; plain
        // 64-bit draws would nearly all be huge.
        const std::uint64_t amount = random() >> (random() % 64);
        const auto back = parse_amount(format_amount(amount));
        ASSERT_TRUE(back) << amount;
        EXPECT_EQ(*back, amount);
    }
}

}  // namespace
}  // namespace vorlen
