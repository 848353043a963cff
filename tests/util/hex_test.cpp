/*
 * Tests hex encoding and decoding and the printing of unsigned 128-bit numbers in decimal.
 * Encoding gives lower case, decoding takes both cases, and a refused text gets a message that
 * names the reason.
 */
#include "util/hex.hpp"

#include <optional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "util/bytes.hpp"

namespace vorlen {
namespace {

TEST(Hex, EncodesLowerCase) { EXPECT_EQ(hex_encode(Bytes{0x00, 0x0a, 0xff}), "000aff"); }

TEST(Hex, DecodesOrSaysWhereItStopped) {
    struct Case {
        std::string_view text;
        std::optional<Bytes> bytes;
        std::string_view error;
    };
    // The length is checked before the characters, so 0z1 is reported as odd and its z is not
    // mentioned. Positions count from 0. The last row shows that a two-byte UTF-8 character is
    // quoted whole; its literal is split in two because a 0 right after \xa9 would be read as part
    // of the escape.
    for (const auto& [text, bytes, error] : std::initializer_list<Case>{
             {"0aFf", Bytes{0x0a, 0xff}, ""},
             {"", Bytes{}, ""},
             {"abc", std::nullopt, "Odd number of digits"},
             {"0z1", std::nullopt, "Odd number of digits"},
             {"zz", std::nullopt, "Invalid character 'z' at position 0"},
             {"0g", std::nullopt, "Invalid character 'g' at position 1"},
             {" 0", std::nullopt, "Invalid character ' ' at position 0"},
             {"0\xc3\xa9" "0", std::nullopt, "Invalid character '\xc3\xa9' at position 1"},
         }) {
        auto got = hex_decode(text);
        ASSERT_EQ(got.has_value(), bytes.has_value()) << "case \"" << text << "\"";
        if (got) EXPECT_EQ(*got, *bytes) << text;
        else EXPECT_EQ(got.error().full_text(), error) << text;
    }
}

TEST(U128, PrintsDecimal) {
    using u128 = unsigned __int128;
    const u128 two64 = u128{1} << 64;
    struct Case {
        u128 value;
        std::string_view text;
    };
    // 2^64 - 1 is the largest value that fits the low half and 2^64 the first that needs the high
    // half; the last row has all 128 bits set.
    for (const auto& [value, text] : std::initializer_list<Case>{
             {0, "0"},
             {two64 - 1, "18446744073709551615"},
             {two64, "18446744073709551616"},
             {~u128{0}, "340282366920938463463374607431768211455"},
         }) {
        EXPECT_EQ(u128_to_string(value), text);
    }
}

TEST(U128, AgreesWithFmtOnRandomValues) {
    std::mt19937_64 rng(99);
    for (int i = 0; i < 10000; ++i) {
        // The shift by 0 to 127 bits spreads the values over all lengths; without it nearly all
        // would have 37 digits or more and short ones would go untested.
        const unsigned __int128 value = (static_cast<unsigned __int128>(rng()) << 64 | rng()) >>
                                        (rng() % 128);
        ASSERT_EQ(u128_to_string(value), fmt::format("{}", value));
    }
}

}  // namespace
}  // namespace vorlen
