/*
 * Picks the decoys that hide a spent output and assembles the rings. An age is drawn from a
 * log-gamma distribution, turned into blocks and then into a target height, and a candidate at or
 * just above that height is taken; when too many draws fail, uniform picks fill the rest. The
 * chosen indices are sorted together with the real one and looked up in the same view. Candidates
 * must be distinct and in ascending index order, since the height search is a binary one.
 */
#include "ledger/decoys.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

namespace vorlen {
namespace {

// The distribution has shape 19.28 and rate 1.61, so the mean logarithm of the age is 19.28 /
// 1.61, about 11.98; that corresponds to roughly 159000 seconds, or 5290 blocks of 30 seconds.
constexpr double kGammaD = 18.94666666666667;      // shape 19.28 − 1/3
constexpr double kGammaC = 0.07657946677412819;    // 1/√(9·d)
constexpr double kGammaScale = 0.6211180124223602;  // 1/1.61
constexpr double kSecondsPerBlock = 30.0;
constexpr std::uint64_t kAgeOffsetBlocks = 10;

std::uint64_t candidate_height(const ChainView& view, std::uint64_t index) {
    // An index outside the view sorts last; the ring's member lookup reports it.
    if (index >= view.outputs.size()) return std::numeric_limits<std::uint64_t>::max();
    return view.outputs[static_cast<std::size_t>(index)].height;
}

// Zero is drawn again because the caller takes the logarithm of the result.
double open_unit_interval(RandomSource& random) {
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (;;) {
        const double u = uniform(random);
        if (u > 0.0) return u;
    }
}

// Needs a count of at least 1, as count - 1 would wrap at 0; both callers make sure of it.
std::uint64_t uniform_index(RandomSource& random, std::size_t count) {
    std::uniform_int_distribution<std::size_t> pick(0, count - 1);
    return pick(random);
}

}  // namespace

namespace decoy_detail {

// Marsaglia and Tsang's rejection method: a normal draw is shifted, scaled and cubed, then
// accepted or thrown away. The result is the natural logarithm of an age in seconds.
double sample_log_age(RandomSource& random) {
    for (;;) {
        std::normal_distribution<double> normal(0.0, 1.0);
        const double x = normal(random);
        double v = 1.0 + kGammaC * x;
        // A cube at or below zero is no gamma value, and its logarithm below would be undefined.
        if (v <= 0.0) continue;
        v = v * v * v;
        const double u = open_unit_interval(random);
        const double x2 = x * x;
        // The first test is a cheap bound that accepts nearly all draws; the logarithms are
        // computed only when it fails.
        if (u < 1.0 - 0.0331 * x2 * x2 ||
            std::log(u) < x2 / 2.0 + kGammaD * (1.0 - v + std::log(v))) {
            return kGammaD * v * kGammaScale;
        }
    }
}

// Rounds down: a log age of 12 is about 162755 seconds, 5425.2 blocks, so 5425.
std::uint64_t age_in_blocks(double log_age) {
    const double blocks = std::exp(log_age) / kSecondsPerBlock;
    // 2^64 as a double; anything at or above it (infinity too) does not fit.
    constexpr double kLimit = 18446744073709551616.0;
    // Converting a double that does not fit is undefined behaviour, so the range is tested first.
    // The negated comparison also catches NaN, which compares false with everything.
    if (!(blocks < kLimit)) return std::numeric_limits<std::uint64_t>::max();
    if (!(blocks > 0.0)) return 0;
    return static_cast<std::uint64_t>(blocks);
}

// With a view height of 100, age 0 aims at height 90 and age 90 at height 0, while age 91 gives
// nothing. The first test keeps the subtraction in the second from wrapping.
std::optional<std::uint64_t> target_height(std::uint64_t age, std::uint64_t view_height) {
    // age + 10 > n, without forming age + 10.
    if (age > view_height || view_height - age < kAgeOffsetBlocks) return std::nullopt;
    return view_height - age - kAgeOffsetBlocks;
}

// Takes the lowest candidate height not below the target and picks evenly among the candidates
// there. With candidates at heights 3, 5, 5 and 8, target 4 gives one of the two at 5, and target
// 9 gives nothing.
std::optional<std::uint64_t> pick_at_height(const ChainView& view,
                                            std::span<const std::uint64_t> candidates,
                                            std::uint64_t target, RandomSource& random) {
    const auto first = std::partition_point(
        candidates.begin(), candidates.end(),
        [&](std::uint64_t index) { return candidate_height(view, index) < target; });
    if (first == candidates.end()) return std::nullopt;
    const std::uint64_t height = candidate_height(view, *first);
    const auto last = std::partition_point(
        first, candidates.end(),
        [&](std::uint64_t index) { return candidate_height(view, index) == height; });
    const auto run = static_cast<std::size_t>(last - first);
    return *(first + static_cast<std::ptrdiff_t>(uniform_index(random, run)));
}

}  // namespace decoy_detail

std::unordered_set<std::uint64_t> sample_decoys(std::span<const std::uint64_t> candidates,
                                                const ChainView& view, std::uint64_t view_height,
                                                std::uint64_t real, std::size_t wanted,
                                                RandomSource& random, DecoyDrawStats* stats) {
    DecoyDrawStats local;
    DecoyDrawStats& counts = stats != nullptr ? *stats : local;
    counts = {};

    const auto usable = static_cast<std::size_t>(
        std::count_if(candidates.begin(), candidates.end(),
                      [&](std::uint64_t index) { return index != real; }));
    // The real output does not count as a decoy, so the goal is what can be reached; the caller
    // has to compare the size of the result with what it wanted.
    const std::size_t goal = std::min(wanted, usable);
    // One budget for the whole call, not per decoy. Once it is spent the remaining draws are
    // uniform, which lets the loop finish even where ages keep missing the candidates.
    const std::uint64_t allowed_failures = kAgeDrawFailuresPerDecoy * goal;

    std::unordered_set<std::uint64_t> chosen;
    chosen.reserve(goal);
    std::uint64_t failures = 0;
    while (chosen.size() < goal) {
        std::optional<std::uint64_t> pick;
        const bool by_age = failures < allowed_failures;
        if (by_age) {
            ++counts.age_draws;
            const std::uint64_t age =
                decoy_detail::age_in_blocks(decoy_detail::sample_log_age(random));
            if (const auto target = decoy_detail::target_height(age, view_height)) {
                pick = decoy_detail::pick_at_height(view, candidates, *target, random);
            }
        } else {
            ++counts.uniform_draws;
            if (!candidates.empty()) pick = candidates[uniform_index(random, candidates.size())];
        }
        // A draw fails if it found no candidate, hit the real output or repeated a decoy; the real
        // index is tested before the insert and so does not enter the set.
        if (!pick || *pick == real || !chosen.insert(*pick).second) {
            ++failures;
            ++counts.failed_draws;
            continue;
        }
        if (by_age) ++counts.age_hits;
    }
    return chosen;
}

// Gives nothing both for an index outside the view and for a record whose key or commitment does
// not decode to a point.
std::optional<RingMember> ring_member_from_view(const ChainView& view, std::uint64_t index) {
    if (index >= view.outputs.size()) return std::nullopt;
    const OutputRecord& record = view.outputs[static_cast<std::size_t>(index)];
    auto key = Point::decode(record.key);
    auto commitment = Point::decode(record.commitment);
    if (!key || !commitment) return std::nullopt;
    return RingMember{*key, *commitment, record.height, record.coinbase};
}

// Members come back in the order of the indices, and the first one that cannot be built ends the
// whole lookup.
Result<std::vector<RingMember>> ring_members_from_view(const ChainView& view,
                                                       std::span<const std::uint64_t> indices) {
    std::vector<RingMember> members;
    members.reserve(indices.size());
    for (const std::uint64_t index : indices) {
        auto member = ring_member_from_view(view, index);
        if (!member) return fail("missing output {}", index);
        members.push_back(*member);
    }
    return members;
}

Result<RingChoice> choose_ring(const ChainView& view, std::span<const std::uint64_t> candidates,
                               std::uint64_t real) {
    const auto decoys =
        sample_decoys(candidates, view, view.height, real, kDecoyCount, os_random());
    if (decoys.size() != kDecoyCount) return fail("not enough outputs to hide the spend");
    RingChoice choice;
    choice.ring[0] = real;
    std::copy(decoys.begin(), decoys.end(), choice.ring.begin() + 1);
    // Sorted, so that the real output's position tells nothing.
    std::sort(choice.ring.begin(), choice.ring.end());
    // Looked up after the sort, so that members[i] belongs to ring[i].
    auto members = ring_members_from_view(view, choice.ring);
    if (!members) return std::unexpected(std::move(members.error()));
    choice.members = std::move(*members);
    return choice;
}

// A failure also empties `rings`, so rings chosen for earlier spends are not left behind as a
// partial result.
Result<void> choose_rings_next(const ChainView& view, std::span<const std::uint64_t> candidates,
                               std::uint64_t real, std::vector<RingChoice>& rings) {
    auto choice = choose_ring(view, candidates, real);
    if (!choice) {
        rings.clear();
        return std::unexpected(std::move(choice.error()));
    }
    rings.push_back(std::move(*choice));
    return {};
}

// Returns one ring per spent output, in the same order. Rings are drawn independently, so two of
// them may share members.
Result<std::vector<RingChoice>> choose_rings(const ChainView& view,
                                             std::span<const std::uint64_t> candidates,
                                             std::span<const std::uint64_t> spent) {
    std::vector<RingChoice> rings;
    rings.reserve(spent.size());
    for (const std::uint64_t real : spent) {
        if (auto step = choose_rings_next(view, candidates, real, rings); !step) {
            return std::unexpected(std::move(step.error()));
        }
    }
    return rings;
}

// Gives a message for the user, or nothing once there are kRingMembers candidates, enough for a
// real output and its decoys. The count of zero gets its own wording.
std::optional<std::string> too_young_chain_error(std::size_t candidate_count) {
    if (candidate_count >= kRingMembers) return std::nullopt;
    const std::string so_far = candidate_count == 0
                                   ? std::string("there are none so far")
                                   : fmt::format("there are only {} so far", candidate_count);
    return fmt::format(
        "{}. A payment hides the coin it spends among other coins, so it needs {} coins on the "
        "chain that are old enough to be spent, and {}. Try again after more blocks have been "
        "mined.",
        "The chain is still too young to hide a payment", kRingMembers, so_far);
}

}  // namespace vorlen
