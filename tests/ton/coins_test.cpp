/*
 * Checks how decimal amount texts turn into whole numbers of the smallest unit and back, using
 * tables of exact results and exact error texts. A random round trip then feeds what format_coins
 * writes into parse_coins, so the two have to agree on the same number of decimals. The remaining
 * tests fix the USDT master address for each value of the network flag and the number of decimals
 * per asset.
 */
#include "ton/coins.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "util/hex.hpp"

namespace vorlen::ton {
namespace {

// Two to the 128th minus one, the largest Coins value. One unit more has to fail with "amount too
// large" and not wrap to 0.
constexpr Coins kMax = ~Coins{0};

TEST(ParseCoins, NineDecimals) {
    struct Case {
        std::string_view text;
        std::optional<Coins> amount;
        std::string_view error;
    };
    // Blanks around the text, the no-break space included, are gone before the error is worded: "
    // 1 5 " is reported as "1 5". The row with a NUL gives its lengths because a plain literal
    // would end at the NUL; 17 is the 15 characters of "not an amount: " plus the "1" and the NUL.
    for (const auto& c : std::initializer_list<Case>{
             {"1.5", 1500000000, ""},
             {".5", 500000000, ""},
             {"5.", 5000000000, ""},
             {" 2 ", 2000000000, ""},
             {"\u00a0\t3\n", 3000000000, ""},
             {"0.000000001", 1, ""},
             {"0", 0, ""},
             {"0.0000000001", std::nullopt, "at most 9 decimals"},
             {".", std::nullopt, "not an amount: ."},
             {"", std::nullopt, "not an amount: "},
             {"   ", std::nullopt, "not an amount: "},
             {"1,5", std::nullopt, "not an amount: 1,5"},
             {"-1", std::nullopt, "not an amount: -1"},
             {"+1", std::nullopt, "not an amount: +1"},
             {"1.2.3", std::nullopt, "not an amount: 1.2.3"},
             {" 1 5 ", std::nullopt, "not an amount: 1 5"},
             {"\xef\xbc\x91", std::nullopt, "not an amount: \xef\xbc\x91"},  // full-width 1
             {std::string_view("1\0", 2), std::nullopt, std::string_view("not an amount: 1\0", 17)},
             {"1234567890123456789012345678901234567890", std::nullopt, "amount too large"},
             {"340282366920938463463374607431.768211455", kMax, ""},
             {"340282366920938463463374607431.768211456", std::nullopt, "amount too large"},
             {"340282366920938463463374607432", std::nullopt, "amount too large"},
         }) {
        const auto got = parse_coins(c.text, 9);
        // Ends the test on a mismatch, so *c.amount below is read only when it holds a value.
        ASSERT_EQ(got.has_value(), c.amount.has_value()) << c.text;
        if (got) {
            EXPECT_TRUE(*got == *c.amount) << c.text << " gave " << u128_to_string(*got);
        } else {
            EXPECT_EQ(got.error().full_text(), c.error) << c.text;
        }
    }
}

TEST(ParseCoins, SixAndZeroDecimals) {
    // Missing decimals are filled up with zeros: 1.2345 at six decimals becomes 1234500.
    EXPECT_TRUE(*parse_coins("1.2345", 6) == 1234500);
    EXPECT_EQ(parse_coins("0.0000001", 6).error().full_text(), "at most 6 decimals");
    EXPECT_TRUE(*parse_coins("17", 0) == 17);
    EXPECT_EQ(parse_coins("1.5", 0).error().full_text(), "at most 0 decimals");
    EXPECT_TRUE(*parse_coins("340282366920938463463374607431768211455", 0) == kMax);
    EXPECT_EQ(parse_coins("340282366920938463463374607431768211456", 0).error().full_text(),
              "amount too large");
}

TEST(FormatCoins, TrailingZerosAndBarePointsLeftOut) {
    struct Case {
        Coins amount;
        unsigned decimals;
        std::string_view text;
    };
    for (const auto& c : std::initializer_list<Case>{
             {1500000000, 9, "1.5"},
             {1000000000, 9, "1"},
             {1, 9, "0.000000001"},
             {0, 6, "0"},
             {1234500, 6, "1.2345"},
             {0, 0, "0"},
             {42, 0, "42"},
             {kMax, 9, "340282366920938463463374607431.768211455"},
         }) {
        EXPECT_EQ(format_coins(c.amount, c.decimals), c.text) << c.text;
    }
}

TEST(FormatCoins, ParsingTheTextGivesTheAmountBack) {
    // Differs from run to run, so the failure texts carry it; putting the printed value here
    // repeats the run.
    const std::uint64_t seed = std::random_device{}();
    std::mt19937_64 random(seed);
    for (int i = 0; i < 2000; ++i) {
        Coins amount = (Coins{random()} << 64) | random();
        // A shift of 0 to 127 bits mixes short and long amounts. Without it nearly all of them
        // would have 38 or 39 digits.
        amount >>= random() % 128;
        for (const unsigned decimals : {6u, 9u}) {
            const std::string text = format_coins(amount, decimals);
            const auto back = parse_coins(text, decimals);
            ASSERT_TRUE(back) << "seed " << seed << ": " << text;
            EXPECT_TRUE(*back == amount) << "seed " << seed << ": " << text;
        }
    }
}

TEST(UsdtMaster, TheJettonMasterOfEachNetwork) {
    EXPECT_EQ(usdt_master_address(false).to_raw(),
              "0:b113a994b5024a16719f69139328eb759596c38a25f59028b146fecdc3621dfe");
    EXPECT_EQ(usdt_master_address(true).to_raw(),
              "0:1f24e74dbaabfe25ad79a2ce74441ad6fa7ad48b85013bdbe337c19707d758ec");
}

TEST(Asset, DecimalsOfEachCoin) {
    EXPECT_EQ(asset_decimals(Asset::Gram), 9u);
    EXPECT_EQ(asset_decimals(Asset::Usdt), 6u);
}

}  // namespace
}  // namespace vorlen::ton
