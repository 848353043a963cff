/*
 * Checks how a setting's text is turned into a lane and how the offered lanes are ordered. Which
 * lanes are offered depends on the processor running the tests, so the expected texts are built
 * from what cpu_lanes itself reports.
 */
#include "crypto/cpu_lanes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vorlen {
namespace {

using cpu_lanes::Lane;

// Puts the lane's name or the prefixed error into one string, so a single comparison covers both
// outcomes.
std::string outcome(std::string_view setting) {
    const auto lane = cpu_lanes::detail::lane_for_setting(setting);
    return lane ? std::string(cpu_lanes::name(*lane)) : "refused: " + lane.error();
}

TEST(CpuLanes, SettingForcesAnOfferedLaneAndRefusesTheOthersClearly) {
    const std::string best(cpu_lanes::name(cpu_lanes::offered_lanes().front()));
    EXPECT_EQ(outcome(""), best);
    EXPECT_EQ(outcome("portable"), "portable");
    for (const Lane lane : {Lane::ifma, Lane::avx2}) {
        const std::string name(cpu_lanes::name(lane));
        EXPECT_EQ(outcome(name), cpu_lanes::offered(lane)
                                     ? name
                                     : "refused: the lane '" + name +
                                           "' is not offered by this processor, whose best lane is " +
                                           best);
    }
    const std::string expected = "; expected ifma, avx2 or portable";
    EXPECT_EQ(outcome("sse2"), "refused: unknown lane 'sse2'" + expected);
    // Unlike "sse2", the texts from here on are not repeated in the message: they hold a capital
    // letter, a space, a zero byte or an escape character.
    EXPECT_EQ(outcome("AVX2"), "refused: unknown lane" + expected);
    EXPECT_EQ(outcome("avx2 "), "refused: unknown lane" + expected);
    // The explicit length of 6 keeps the zero byte and the x. Without it the view would end at the
    // zero byte and read as plain "avx2".
    EXPECT_EQ(outcome(std::string_view("avx2\0x", 6)), "refused: unknown lane" + expected);
    EXPECT_EQ(outcome("\x1b[2Javx2"), "refused: unknown lane" + expected);
}

TEST(CpuLanes, PortableIsAlwaysOfferedAndTheListIsBestFirst) {
    const auto lanes = cpu_lanes::offered_lanes();
    ASSERT_FALSE(lanes.empty());
    EXPECT_EQ(lanes.back(), Lane::portable);
    for (std::size_t i = 1; i < lanes.size(); ++i) {
        // The comparison is strict, so the list cannot name a lane twice.
        EXPECT_GT(static_cast<int>(lanes[i - 1]), static_cast<int>(lanes[i]));
    }
    // IFMA's lanes use AVX2 instructions too.
    if (cpu_lanes::offered(Lane::ifma)) {
        EXPECT_TRUE(cpu_lanes::offered(Lane::avx2));
    }
}

}  // namespace
}  // namespace vorlen
