/*
 * Checks how a spent output is hidden among 15 decoys in a ring of 16. A draw takes a log age from
 * a gamma distribution, turns it into a number of blocks, subtracts that from the spendable height
 * and picks an output from the first group at or above the result; after too many failures the
 * draws become uniform. The tests cover these steps one by one through decoy_detail and together
 * through sample_decoys, choose_ring and choose_rings. Tests that pass their own random source use
 * fixed seeds, so their statistical limits give the same verdict on each run.
 */
#include "ledger/decoys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ledger/maturity.hpp"
#include "support/wallet_view_fixture.hpp"

namespace vorlen {
namespace {

using test_support::SeededRandom;
using test_support::ViewBuilder;

// Returns 0 up to the number of outputs minus one, in ascending order. Outputs that cannot be
// decoded would be included, since only the size of the view is looked at.
std::vector<std::uint64_t> all_indices(const ChainView& view) {
    std::vector<std::uint64_t> indices(view.outputs.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
    return indices;
}

// `count` outputs spread over blocks at heights first, first + 1, ….
ChainViewPtr spread_view(std::size_t count, std::uint64_t first) {
    // Output i gets height first + i, so ascending indices are also ascending heights.
    ViewBuilder builder;
    for (std::size_t i = 0; i < count; ++i) builder.add_decoys(first + i, 1);
    return builder.build();
}

// With 16 candidates and one of them real, the 15 others are exactly enough. Sampling must finish
// for each seed although the last free candidates are hard to hit, and must not fill the gap with
// the real output.
TEST(Decoys, FifteenOtherCandidatesAllEndUpInTheRing) {
    const ChainViewPtr view = spread_view(16, 1000);
    const std::vector<std::uint64_t> candidates = all_indices(*view);
    for (const std::uint64_t real : {0, 7, 15}) {
        for (std::uint64_t seed = 1; seed <= 5; ++seed) {
            SeededRandom random(seed);
            const auto decoys = sample_decoys(candidates, *view, 2000, real, 15, random);
            EXPECT_EQ(decoys.size(), 15u) << "real " << real << " seed " << seed;
            EXPECT_FALSE(decoys.contains(real)) << "real " << real << " seed " << seed;
        }
        auto choice = choose_ring(*view, candidates, real);
        ASSERT_TRUE(choice) << "real " << real;
        // The ring can only be the complete candidate list, and since it is sorted it equals that
        // list element by element. The position of the real output, whether first, middle or last,
        // makes no difference.
        EXPECT_TRUE(std::equal(choice->ring.begin(), choice->ring.end(), candidates.begin()));
    }
}

TEST(Decoys, FourteenOtherCandidatesAreNotEnough) {
    // One output fewer than a full ring needs: 14 others plus the real one. The call has to report
    // this as an error, not return a smaller ring or keep drawing.
    const ChainViewPtr view = spread_view(15, 1000);
    auto choice = choose_ring(*view, all_indices(*view), 3);
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error().full_text(), "not enough outputs to hide the spend");
}

TEST(Decoys, TooYoungChainSentence) {
    const std::string start =
        "The chain is still too young to hide a payment. A payment hides the coin it spends among "
        "other coins, so it needs 16 coins on the chain that are old enough to be spent, and ";
    const std::string end = ". Try again after more blocks have been mined.";
    struct Case {
        std::size_t count;
        std::optional<std::string> text;
    };
    // The boundary lies between 15 and 16: at 16 there is no message. Zero has its own wording, so
    // the text does not read "only 0".
    for (const auto& [count, text] : std::vector<Case>{
             {0, start + "there are none so far" + end},
             {15, start + "there are only 15 so far" + end},
             {16, std::nullopt}}) {
        EXPECT_EQ(too_young_chain_error(count), text) << "count " << count;
    }
}

TEST(Decoys, RingIsSortedHoldsTheRealOnceAndMatchesTheView) {
    const ChainViewPtr view = spread_view(80, 100);
    const std::vector<std::uint64_t> candidates = all_indices(*view);
    for (const std::uint64_t real : {0, 40, 79}) {
        auto choice = choose_ring(*view, candidates, real);
        ASSERT_TRUE(choice) << "real " << real;
        EXPECT_TRUE(std::is_sorted(choice->ring.begin(), choice->ring.end(),
                                   std::less_equal<std::uint64_t>{}) &&
                    std::adjacent_find(choice->ring.begin(), choice->ring.end()) ==
                        choice->ring.end())
            << "real " << real;
        // The real output must be present exactly once. A second copy would waste a place in the
        // ring, and a missing one would leave nothing to spend.
        EXPECT_EQ(std::count(choice->ring.begin(), choice->ring.end(), real), 1) << "real " << real;
        // Stops before the loop indexes the members, which run parallel to the ring.
        ASSERT_EQ(choice->members.size(), kRingMembers);
        for (std::size_t i = 0; i < kRingMembers; ++i) {
            const OutputRecord& record = view->outputs[choice->ring[i]];
            const RingMember& member = choice->members[i];
            // The member holds decoded values, so they are encoded again for comparison with the
            // raw bytes of the record at the same ring position.
            EXPECT_EQ(member.key.encode(), record.key) << "real " << real << " member " << i;
            EXPECT_EQ(member.commitment.encode(), record.commitment);
            EXPECT_EQ(member.height, record.height);
            EXPECT_EQ(member.coinbase, record.coinbase);
        }
    }
}

TEST(Decoys, OneHeightSpreadsPicksEvenly) {
    // Every target lands at or below the single height, so each draw is a uniform pick of the run.
    constexpr std::uint64_t kViewHeight = 1000000000;
    ViewBuilder builder;
    builder.add_decoys(kViewHeight - kMaturity, 40);
    const ChainViewPtr view = builder.build();
    const std::vector<std::uint64_t> candidates = all_indices(*view);
    constexpr std::uint64_t kReal = 17;
    constexpr int kRings = 2000;
    std::map<std::uint64_t, int> counts;
    SeededRandom random(2026);
    for (int ring = 0; ring < kRings; ++ring) {
        DecoyDrawStats stats;
        for (const std::uint64_t pick :
             sample_decoys(candidates, *view, kViewHeight, kReal, 15, random, &stats)) {
            ++counts[pick];
        }
        // Makes sure the even spread comes from the age draws. Picks from the uniform fallback
        // would look even as well and hide a fault in the other path.
        ASSERT_EQ(stats.uniform_draws, 0u) << "ring " << ring;
    }
    EXPECT_FALSE(counts.contains(kReal));
    // 40 outputs without the real one. Each must have been picked at least once, because an index
    // missing from the map would also be missing from the sum below.
    ASSERT_EQ(counts.size(), 39u);
    // Each ring spreads 15 picks over 39 outputs, so after 2000 rings about 769 picks per output
    // are expected.
    const double expected = kRings * 15.0 / 39.0;
    double chi_square = 0;
    for (const auto& [index, count] : counts) {
        chi_square += (count - expected) * (count - expected) / expected;
    }
    // 38 degrees of freedom: the 99.9% point is about 70.7.
    EXPECT_LT(chi_square, 70.7);
}

TEST(Decoys, AgeStepPicksTheFirstRunAtOrAboveTheTarget) {
    ViewBuilder builder;
    builder.add_decoys(100, 3);  // indices 0-2
    builder.add_decoys(200, 4);  // indices 3-6
    builder.add_decoys(300, 2);  // indices 7-8
    const ChainViewPtr view = builder.build();
    const std::vector<std::uint64_t> candidates = all_indices(*view);
    struct Case {
        std::uint64_t target;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;  // first, last
    };
    // Targets on, just above and beyond the group heights fix the boundaries: 100 still takes the
    // group at 100, 101 moves on to the one at 200, and 301 finds nothing because no group is that
    // high.
    SeededRandom random(7);
    for (const auto& [target, range] : std::vector<Case>{{0, {{0, 2}}},
                                                         {100, {{0, 2}}},
                                                         {101, {{3, 6}}},
                                                         {300, {{7, 8}}},
                                                         {301, std::nullopt},
                                                         {UINT64_MAX, std::nullopt}}) {
        std::map<std::uint64_t, int> seen;
        for (int draw = 0; draw < 200; ++draw) {
            const auto pick = decoy_detail::pick_at_height(*view, candidates, target, random);
            ASSERT_EQ(pick.has_value(), range.has_value()) << "target " << target;
            // Without a group the answer does not depend on the random source, so one draw is
            // enough.
            if (!pick) break;
            ASSERT_GE(*pick, range->first) << "target " << target;
            ASSERT_LE(*pick, range->second) << "target " << target;
            ++seen[*pick];
        }
        if (range) {
            // Each index of the group must turn up, for example 6 - 3 + 1 = 4 for target 101. With
            // 200 draws from at most four indices, missing one is practically impossible for an
            // even pick.
            EXPECT_EQ(seen.size(), range->second - range->first + 1) << "target " << target;
        }
    }
}

TEST(Decoys, YoungViewFallsBackToUniformDrawsAfterTwentyFailuresPerDecoy) {
    // At view height 300 only ages of 285 to 290 blocks reach these outputs, so age draws fail.
    ViewBuilder builder;
    // Puts 20 outputs at heights 0 to 4, far below the view height of 300 used for sampling.
    for (std::uint64_t height = 0; height < 5; ++height) builder.add_decoys(height, 4);
    const ChainViewPtr view = builder.build();
    const std::vector<std::uint64_t> candidates = all_indices(*view);
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        SeededRandom random(seed);
        DecoyDrawStats stats;
        const auto decoys = sample_decoys(candidates, *view, 300, 0, 15, random, &stats);
        EXPECT_EQ(decoys.size(), 15u) << "seed " << seed;
        // The age draws that were no hits must add up to exactly 300, 20 for each of the 15 decoys
        // wanted. A change to that allowance has to be made here too.
        EXPECT_EQ(stats.age_draws - stats.age_hits, 20u * 15u) << "seed " << seed;
        EXPECT_GT(stats.uniform_draws, 0u) << "seed " << seed;
        // Each draw of either kind ends in one of two ways: it adds a new decoy or it counts as
        // failed. With 15 decoys found, the totals must therefore differ by 15.
        EXPECT_EQ(stats.age_draws + stats.uniform_draws, stats.failed_draws + 15u)
            << "seed " << seed;
    }
}

TEST(Decoys, AgeBeyondTheViewIsAFailedDrawWithoutWrapAround) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t age;
        std::uint64_t view_height;
        std::optional<std::uint64_t> target;
    };
    // The target is the view height minus 10 minus the age. At height 1000, age 0 gives 990, age
    // 990 gives 0 and age 991 has no target. At height 9 even age 0 has none, and plain unsigned
    // subtraction would wrap to a huge height there.
    for (const auto& [age, n, target] : std::vector<Case>{{kMax, 1000, std::nullopt},
                                                          {kMax, kMax, std::nullopt},
                                                          {kMax - 9, kMax, std::nullopt},
                                                          {kMax - 10, kMax, 0},
                                                          {991, 1000, std::nullopt},
                                                          {990, 1000, 0},
                                                          {0, 1000, 990},
                                                          {0, 9, std::nullopt}}) {
        EXPECT_EQ(decoy_detail::target_height(age, n), target) << "age " << age << " n " << n;
    }
    // Converting a double that does not fit into the integer type is undefined in C++, so large
    // ages must be clamped to the maximum first. For 800 the exponential already overflows to
    // infinity.
    EXPECT_EQ(decoy_detail::age_in_blocks(std::numeric_limits<double>::infinity()), kMax);
    EXPECT_EQ(decoy_detail::age_in_blocks(800.0), kMax);
    // e^48 / 30 lies just above 2^64, e^47.5 / 30 just below.
    EXPECT_EQ(decoy_detail::age_in_blocks(48.0), kMax);
    EXPECT_LT(decoy_detail::age_in_blocks(47.5), kMax);
    // The fraction is cut off, not rounded. The extra half block keeps the expected value away
    // from a whole number, where a tiny error in log or exp could change the result.
    EXPECT_EQ(decoy_detail::age_in_blocks(std::log(30.0 * 12345.5)), 12345u);
}

TEST(Decoys, LogAgesFollowTheGammaDistribution) {
    SeededRandom random(99);
    constexpr int kDraws = 20000;
    double sum = 0;
    double squares = 0;
    for (int i = 0; i < kDraws; ++i) {
        const double g = decoy_detail::sample_log_age(random);
        // The logarithm of the age is itself gamma distributed and so must be positive.
        ASSERT_GT(g, 0.0);
        sum += g;
        squares += g * g;
    }
    const double mean = sum / kDraws;
    // Variance as the mean of the squares minus the square of the mean, which needs only the two
    // running sums.
    const double variance = squares / kDraws - mean * mean;
    // Shape 19.28 and scale 1/1.61: mean 11.975, variance 7.438.
    EXPECT_NEAR(mean, 19.28 / 1.61, 0.1);
    // Both tolerances are about five standard errors at 20000 draws: roughly 0.02 for the mean and
    // 0.08 for the variance. With fewer draws they would have to be wider.
    EXPECT_NEAR(variance, 19.28 / (1.61 * 1.61), 0.4);
}

TEST(Decoys, RingIndexWithoutDecodableRecordIsMissing) {
    ViewBuilder builder;
    builder.add_decoys(10, 5);
    // Indices 0 to 4 are good and this one is 5, so 6 is the first index past the end of the view.
    const std::uint64_t broken = builder.add_broken_output(11);
    const ChainViewPtr view = builder.build();
    struct Case {
        std::vector<std::uint64_t> indices;
        std::string error;
    };
    // An index past the end and a record that cannot be decoded give the same error, which names
    // the index at fault even when good ones surround it.
    for (const auto& [indices, error] : std::vector<Case>{{{0, 1, 6}, "missing output 6"},
                                                          {{0, broken, 4}, "missing output 5"},
                                                          {{UINT64_MAX}, "missing output "
                                                                         "18446744073709551615"}}) {
        auto members = ring_members_from_view(*view, indices);
        ASSERT_FALSE(members) << error;
        EXPECT_EQ(members.error().full_text(), error);
    }
    EXPECT_FALSE(ring_member_from_view(*view, broken));
    EXPECT_TRUE(ring_member_from_view(*view, 4));
}

TEST(Decoys, WalkStopsAtTheFirstFailingSpendAndKeepsNoRing) {
    const ChainViewPtr view = spread_view(40, 500);
    const std::vector<std::uint64_t> candidates = all_indices(*view);
    // The view has 40 outputs, so 1000 does not exist. It stands between two valid spends to show
    // that one bad spend fails the whole call.
    const std::vector<std::uint64_t> spent{3, 1000, 8};
    auto rings = choose_rings(*view, candidates, spent);
    ASSERT_FALSE(rings);
    EXPECT_EQ(rings.error().full_text(), "missing output 1000");

    std::vector<RingChoice> partial;
    ASSERT_TRUE(choose_rings_next(*view, candidates, 3, partial));
    ASSERT_EQ(partial.size(), 1u);
    // A failing step also clears the rings collected so far, here the one for spend 3, so a caller
    // cannot go on with an incomplete set.
    auto step = choose_rings_next(*view, candidates, 1000, partial);
    ASSERT_FALSE(step);
    EXPECT_TRUE(partial.empty());

    auto fine = choose_rings(*view, candidates, std::vector<std::uint64_t>{3, 8, 20});
    ASSERT_TRUE(fine);
    ASSERT_EQ(fine->size(), 3u);
    // Rings come back in the order of the spends: entry 1 belongs to spend 8 and must contain it.
    EXPECT_EQ(std::count((*fine)[1].ring.begin(), (*fine)[1].ring.end(), 8), 1);
}

}  // namespace
}  // namespace vorlen
