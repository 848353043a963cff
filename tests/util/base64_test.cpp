/*
 * Checks base64 encoding and decoding against fixed tables, then against each other on random
 * bytes. The encoder writes one of two alphabets, chosen by a flag, and pads to a multiple of
 * four. The decoder needs no flag: it takes either alphabet, even mixed in one text, and is
 * lenient only about the padding at the end.
 */
#include "util/base64.hpp"

#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "util/bytes.hpp"

namespace vorlen {
namespace {

TEST(Base64, EncodesBothAlphabetsWithPadding) {
    struct Case {
        Bytes bytes;
        bool url_safe;
        std::string_view text;
    };
    // 0xFB is 11111011, cut into 111110 (62) and 11 filled up to 110000 (48). 62 is + or -
    // depending on the alphabet, 48 is w, and two = complete the group.
    for (const auto& [bytes, url_safe, text] : std::initializer_list<Case>{
             {{'a', 'b', 'c'}, false, "YWJj"},
             {{0xFB}, false, "+w=="},
             {{0xFB}, true, "-w=="},
             {{}, false, ""},
             {{0xFB, 0xFF, 0xBF}, true, "-_-_"},
         }) {
        EXPECT_EQ(base64_encode(bytes, url_safe), text) << text;
    }
}

TEST(Base64, DecodesBothAlphabetsAndTolerantPadding) {
    struct Case {
        std::string_view text;
        std::optional<Bytes> bytes;
    };
    const Bytes a{'a'};
    const Bytes fb{0xFB, 0xFF, 0xBF};
    // The letter a is 01100001, cut into 011000 (Y) and 010000 (Q). YR== is refused because R is
    // 010001, and its low bits belong to no byte. A single leftover character, as in Y or YWJjZ,
    // carries six bits, too few for a byte.
    for (const auto& [text, bytes] : std::initializer_list<Case>{
             {"YQ", a},
             {"YQ=", a},
             {"YQ==", a},
             {"YQ====", a},
             {"YR==", std::nullopt},
             {"Y", std::nullopt},
             {"YWJjZ", std::nullopt},
             {"", Bytes{}},
             {"==", Bytes{}},
             {"+/+/", fb},
             {"-_-_", fb},
             {"+_-/", fb},
             {"YWJ ", std::nullopt},
             {"YW\nJ", std::nullopt},
             {"Y=Qg", std::nullopt},
             {"YW\xc3\xa9", std::nullopt},
         }) {
        auto got = base64_decode(text);
        // A mismatch must end the test here, since the lines below dereference both sides.
        ASSERT_EQ(got.has_value(), bytes.has_value()) << "case \"" << text << "\"";
        if (got) {
            EXPECT_EQ(*got, *bytes) << "case \"" << text << "\"";
        } else {
            EXPECT_EQ(got.error().full_text(), "not base64") << "case \"" << text << "\"";
        }
    }
}

TEST(Base64, RoundTripsRandomBytes) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 500; ++round) {
        Bytes bytes(rng() % 101);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        for (bool url_safe : {false, true}) {
            const std::string text = base64_encode(bytes, url_safe);
            // Each started group of three bytes gives four characters: 100 bytes give 102 / 3 * 4
            // = 136, and no bytes give 0.
            EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
            auto back = base64_decode(text);
            ASSERT_TRUE(back) << text;
            EXPECT_EQ(*back, bytes) << text;
        }
    }
}

}  // namespace
}  // namespace vorlen
