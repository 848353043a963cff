/*
 * Pins the difficulty rules and the sync verdict with tables of fixed inputs and hand-worked
 * results. The average and its clamps are checked first on next_difficulty alone. Then
 * required_difficulty is checked for the rule a height gets outside Regtest: fixed values up to
 * height 3, the last solve time at height 4, a windowed average later. The remaining tests turn
 * lead, peers and tip age into a state, and states into user texts.
 */
#include "chain/difficulty.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/hex.hpp"

namespace vorlen {
namespace {

// `count` timestamps enclose only count - 1 solve times: spaced(61, 30) runs from 1000 to 2800
// with 60 gaps.
std::vector<std::uint64_t> spaced(std::size_t count, std::uint64_t step,
                                  std::uint64_t start = 1000) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(start + i * step);
    return out;
}

// Expected values follow from sum of difficulties × (gaps + 1) × 30 / (2 × W), where W weights
// each solve time by its position, oldest first. A solve time counts as 1 s to 180 s, and the
// result is held between half and twice the tip's difficulty.
TEST(NextDifficulty, AveragesTheWindowAndClamps) {
    constexpr Work d = 1'000'000;
    const Work big = Work{1} << 112;
    struct Case {
        std::string name;
        std::vector<std::uint64_t> timestamps;
        std::vector<Work> difficulties;
        Work expected;
    };
    // Even gaps of 30 s give d back: 59 gaps make W = 53100, and 59d × 60 × 30 / 106200 = d. The
    // five long gaps count as 180 s each, so W = 2700 and 5d × 6 × 30 / 5400 = d / 6, lifted to d
    // / 2. Half of a tip of 1 would be 0, so 1 is the floor. Fewer than two timestamps or two
    // difficulties give the fixed 60000.
    const std::vector<Case> cases = {
        {"61 timestamps 30 s apart, 60 difficulties d", spaced(61, 30), std::vector<Work>(60, d),
         d},
        {"61 timestamps 30 s apart, 61 difficulties d", spaced(61, 30), std::vector<Work>(61, d),
         d},
        {"spacings of 180 s and more",
         {1000, 1200, 1380, 1700, 1880, 2500},
         std::vector<Work>(5, d),
         d / 2},
        {"all timestamps equal", std::vector<std::uint64_t>(61, 5000), std::vector<Work>(60, d),
         2 * d},
        {"tip difficulty 1 with very slow blocks", spaced(61, 1000), std::vector<Work>(60, 1), 1},
        {"no entries", {}, {}, 60000},
        {"one timestamp", {1000}, {d, d}, 60000},
        {"one difficulty", {1000, 1030, 1060}, {d}, 60000},
        // 59 × 60 × 30 × 2^112 wraps to 40664 × 2^112; divided by 2 × 53100 that is below the
        // lower clamp. Wide arithmetic would keep 2^112 and saturation about 0.62 × 2^112.
        {"60 difficulties 2^112", spaced(61, 30), std::vector<Work>(60, big), big / 2},
        // 1030 counts as 1041: W = 1×40 + 2×1 + 3×19 = 99, next = 3d × 4 × 30 / 198.
        {"a timestamp older than its predecessor",
         {1000, 1040, 1030, 1060},
         std::vector<Work>(4, d),
         3 * d * 4 * 30 / 198},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_difficulty(c.timestamps, c.difficulties), c.expected) << c.name;
}

TEST(NextDifficulty, UpperClampSaturatesAtTheTopOf128Bits) {
    // Twice the tip passes 2^128; wrapped, the upper clamp would be 6 and pull the result there.
    const Work last = (Work{1} << 127) + 3;
    // One gap of 1 s gives W = 1, and last × 2 × 30 wraps to 180, so the average is 90 and the
    // lower clamp lifts it to last / 2.
    EXPECT_EQ(next_difficulty(std::vector<std::uint64_t>{7, 8}, std::vector<Work>{1, last}),
              last / 2);
}

TEST(RequiredDifficulty, FixedValuesForTheFirstHeights) {
    struct Case {
        Network network;
        std::uint64_t height;
        Work expected;
    };
    const std::vector<Case> cases = {
        {Network::Main, 0, 0},      {Network::Main, 1, 60000}, {Network::Main, 2, 60000},
        {Network::Main, 3, 60000},  {Network::Test, 0, 0},     {Network::Test, 1, 125},
        {Network::Test, 2, 125},    {Network::Test, 3, 250},   {Network::Regtest, 1, 1},
        {Network::Regtest, 2, 1},   {Network::Regtest, 3, 1},  {Network::Regtest, 4, 1},
        {Network::Regtest, 100, 1},
    };
    for (const auto& c : cases) {
        // Quick blocks of a high difficulty: the average would give something else entirely.
        const auto timestamps = spaced(c.height, 1);
        // required_difficulty is given no height; it takes it from the number of entries, so both
        // vectors must hold c.height of them.
        const std::vector<Work> difficulties(c.height, 1'000'000);
        EXPECT_EQ(Chain::required_difficulty(c.network, timestamps, difficulties), c.expected)
            << "network " << static_cast<int>(c.network) << ", height " << c.height;
    }
}

TEST(RequiredDifficulty, HeightFourUsesTheLastSolveTimeOnly) {
    // With this value 20 s gives 900000 and 45 s gives 400000, both inside the clamps of 300000
    // and 1200000. At 10 s the quotient 1800000 is cut to 1200000, and at 180 s 100000 is lifted
    // to 300000.
    constexpr Work d3 = 600'000;
    struct Case {
        std::string name;
        std::uint64_t t3;
        Work expected;
    };
    // t2 = 2000; s = min(max(t3, t2 + 1) − t2, 180); ⌊30 × d3 / s⌋ clamped to [d3 / 2, 2 × d3].
    const std::vector<Case> cases = {
        {"20 s", 2020, 30 * d3 / 20},
        {"45 s", 2045, 30 * d3 / 45},
        {"10 s, above the clamp", 2010, 2 * d3},
        {"t3 before t2, one second", 1990, 2 * d3},
        {"200 s, capped at 180", 2200, d3 / 2},
    };
    for (const auto& c : cases) {
        for (Network network : {Network::Main, Network::Test}) {
            // The timestamps of blocks 0 and 1 and the difficulties of blocks 0 to 2 never count.
            const std::vector<std::uint64_t> timestamps = {5, 1, 2000, c.t3};
            const std::vector<Work> difficulties = {0, 7777, 8888, d3};
            EXPECT_EQ(Chain::required_difficulty(network, timestamps, difficulties), c.expected)
                << c.name << ", network " << static_cast<int>(network);
        }
    }
}

TEST(RequiredDifficulty, OnlyTheWindowCounts) {
    constexpr std::uint64_t n = 100;
    std::vector<std::uint64_t> timestamps;
    std::vector<Work> difficulties;
    for (std::uint64_t h = 0; h < n; ++h) {
        // The remainders make the gaps uneven, and some run backwards: block 6 gets 1216 and block
        // 7 gets 1211. Even data could hide a window that is off by one block.
        timestamps.push_back(1000 + h * 30 + (h * 7919) % 41);
        difficulties.push_back(500'000 + (h * 104729) % 90'000);
    }
    const Work base = Chain::required_difficulty(Network::Main, timestamps, difficulties);

    // 59 solve times of blocks 41..99, the first measured from block 40, with their difficulties.
    auto older_timestamps = timestamps;
    auto older_difficulties = difficulties;
    for (std::uint64_t h = 0; h < 40; ++h) older_timestamps[h] = 3 * h;
    // Difficulties are replaced up to block 40 but timestamps only up to 39, because block 40
    // still lends its timestamp as the start of the first gap.
    for (std::uint64_t h = 0; h < 41; ++h) older_difficulties[h] = 1 + h;
    EXPECT_EQ(Chain::required_difficulty(Network::Main, older_timestamps, older_difficulties),
              base);

    auto first_timestamp = timestamps;
    // Block 40 moves from 2235 to 2210, so block 41 at 2230 no longer counts as 1 s but as 20 s.
    first_timestamp[40] -= 25;
    EXPECT_NE(Chain::required_difficulty(Network::Main, first_timestamp, difficulties), base)
        << "the window's first timestamp";
    auto first_difficulty = difficulties;
    first_difficulty[41] += 50'000;
    EXPECT_NE(Chain::required_difficulty(Network::Main, timestamps, first_difficulty), base)
        << "the window's first difficulty";

    // The general form reads the same heights from views that start higher up.
    for (std::uint64_t b : {0, 20, 39, 40}) {
        // Entry 0 of each view stands for block b while n stays the true height. Base 40 is the
        // highest that still holds the timestamp the first gap needs.
        EXPECT_EQ(required_difficulty_at(Network::Main, n, b, std::span(timestamps).subspan(b),
                                         std::span(difficulties).subspan(b)),
                  base)
            << "base " << b;
    }
}

TEST(SyncState, FromLeadPeersAndAge) {
    constexpr std::uint64_t tip = 1'000'000;
    struct Case {
        std::string name;
        Network network;
        std::uint64_t length;
        std::optional<std::uint64_t> lead;
        bool peers_synced;
        std::uint64_t now;
        SyncState expected;
    };
    // A lead counts as Behind only above 100 blocks, and the state then carries the tip's height,
    // length - 1, or 0 for an empty chain. With a smaller known lead, synced peers outweigh an old
    // tip. Otherwise an age above 600 s is Stale, except on Regtest. A clock behind the tip must
    // not wrap into a huge age.
    const std::vector<Case> cases = {
        {"lead 101", Network::Main, 50, 101, true, tip, SyncState::Behind{49, 101}},
        {"lead 101, empty chain", Network::Main, 0, 101, false, tip, SyncState::Behind{0, 101}},
        {"lead 100 with peers synced", Network::Main, 50, 100, true, tip + 5000,
         SyncState::Synced{}},
        {"lead 100 without synced peers, age 601", Network::Main, 50, 100, false, tip + 601,
         SyncState::Stale{601}},
        {"no lead, synced peers, age 601", Network::Main, 50, std::nullopt, true, tip + 601,
         SyncState::Stale{601}},
        {"age 601", Network::Test, 50, 0, false, tip + 601, SyncState::Stale{601}},
        {"age 600", Network::Main, 50, 0, false, tip + 600, SyncState::Synced{}},
        {"private test chain, old tip", Network::Regtest, 50, 0, false, tip + 10'000'000,
         SyncState::Synced{}},
        {"clock behind the tip", Network::Main, 50, 0, false, tip - 5000, SyncState::Synced{}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(sync_state(c.network, c.length, tip, c.lead, c.peers_synced, c.now) ==
                    c.expected)
            << c.name;
    }
}

TEST(SyncState, TextsTellTheUserWhy) {
    const std::string stale_tail = " ago, so it may still be catching up with the network";
    struct Case {
        SyncState state;
        std::string message;
    };
    // Ages are rounded down, and the unit changes at 2 hours and at 2 days: 7199 s is still 119
    // min, 172799 s still 47 hours.
    const std::vector<Case> cases = {
        {SyncState::Behind{5, 200},
         "the node is still catching up with the network (block 5 of about 205)"},
        {SyncState::Stale{601}, "the node's newest block is from 10 min" + stale_tail},
        {SyncState::Stale{7199}, "the node's newest block is from 119 min" + stale_tail},
        {SyncState::Stale{7200}, "the node's newest block is from 2 hours" + stale_tail},
        {SyncState::Stale{172799}, "the node's newest block is from 47 hours" + stale_tail},
        {SyncState::Stale{172800}, "the node's newest block is from 2 days" + stale_tail},
    };
    for (const auto& c : cases) EXPECT_EQ(catching_up_message(c.state), c.message) << c.message;

    EXPECT_EQ(catching_up_reply(SyncState::Behind{5, 200}),
              "Nothing was sent: the node is still catching up with the network (block 5 of "
              "about 205). Try again once it has.");
    EXPECT_EQ(catching_up_reply(SyncState::Stale{601}),
              "Nothing was sent: the node's newest block is from 10 min" + stale_tail +
                  ". Try again once it has caught up.");
}

}  // namespace
}  // namespace vorlen
