#include "ton/payments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vorlen::ton {
namespace {

constexpr std::uint64_t kLocal = 1'700'000'000;

std::string apart_text(std::uint64_t minutes) {
    return "the TON network's time and this computer's clock are " + std::to_string(minutes) +
           " minutes apart, so nothing is signed. Make sure this computer sets its time "
           "automatically, then try again";
}

TEST(CheckTonClock, SignsWithTheNetworkTimeWithinFiveMinutes) {
    struct Case {
        const char* name;
        std::uint64_t local;
        std::uint64_t network;
        std::optional<std::uint64_t> time;
        std::uint64_t minutes;
    };
    constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
    for (const auto& c : std::initializer_list<Case>{
             {"no network time", kLocal, 0, kLocal, 0},
             {"no network time, clock before 1970", 0, 0, 0, 0},
             {"300 s ahead", kLocal, kLocal + 300, kLocal + 300, 0},
             {"300 s behind", kLocal, kLocal - 300, kLocal - 300, 0},
             {"301 s ahead", kLocal, kLocal + 301, std::nullopt, 6},
             {"360 s behind", kLocal, kLocal - 360, std::nullopt, 6},
             {"361 s ahead", kLocal, kLocal + 361, std::nullopt, 7},
             {"clock before 1970", 0, 1'000'000'000, std::nullopt, 16'666'667},
             {"network at the top", 0, kMax64, std::nullopt, 307'445'734'561'825'861},
             {"clock at the top", kMax64, 1, std::nullopt, 307'445'734'561'825'861},
         }) {
        const auto got = check_ton_clock(c.network, [&] { return c.local; });
        ASSERT_EQ(got.has_value(), c.time.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(*got, *c.time) << c.name;
        } else {
            EXPECT_EQ(got.error().full_text(), apart_text(c.minutes)) << c.name;
        }
    }
}

TEST(CheckTonClock, DefaultsToThisComputersClock) {
    const std::uint64_t now = system_clock_seconds();
    const auto got = check_ton_clock(now + 10);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, now + 10);
}

}  // namespace
}  // namespace vorlen::ton
