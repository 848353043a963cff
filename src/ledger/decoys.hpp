// Decoy selection and ring choice: each spent output hides among 15 other outputs of the chain,
// drawn mostly by age so that the real one does not stand out as the youngest or the oldest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "crypto/random_source.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/ring_member.hpp"
#include "util/error.hpp"

namespace vorlen {

inline constexpr std::size_t kDecoyCount = 15;
inline constexpr std::size_t kRingMembers = kDecoyCount + 1;
// Age draws allowed to fail per wanted decoy before the draws become uniform.
inline constexpr std::uint64_t kAgeDrawFailuresPerDecoy = 20;

// The ring of one spent output: increasing global indices, and their members in the same order.
struct RingChoice {
    std::array<std::uint64_t, kRingMembers> ring{};
    std::vector<RingMember> members;
};

// What one call of sample_decoys did, for tests of the fallback.
struct DecoyDrawStats {
    std::uint64_t age_draws = 0;
    std::uint64_t age_hits = 0;  // age draws that added a decoy
    std::uint64_t uniform_draws = 0;
    std::uint64_t failed_draws = 0;
};

// Distinct candidate indices other than `real`, at most `wanted` of them and fewer only when the
// candidates run out. `candidates` are increasing global indices of mature outputs of `view`;
// `view_height` is the number of blocks the draws count back from.
std::unordered_set<std::uint64_t> sample_decoys(std::span<const std::uint64_t> candidates,
                                                const ChainView& view, std::uint64_t view_height,
                                                std::uint64_t real, std::size_t wanted,
                                                RandomSource& random,
                                                DecoyDrawStats* stats = nullptr);

// Fails with "not enough outputs to hide the spend" or "missing output {}".
Result<RingChoice> choose_ring(const ChainView& view, std::span<const std::uint64_t> candidates,
                               std::uint64_t real);

std::optional<RingMember> ring_member_from_view(const ChainView& view, std::uint64_t index);
// Fails with "missing output {}" at the first index without a decodable record.
Result<std::vector<RingMember>> ring_members_from_view(const ChainView& view,
                                                       std::span<const std::uint64_t> indices);

// One step of the walk over a payment's spent outputs: the ring of the next spent output, in input
// order, is appended to `rings`. On an error `rings` is emptied, so no ring of a failed payment
// outlives it.
Result<void> choose_rings_next(const ChainView& view, std::span<const std::uint64_t> candidates,
                               std::uint64_t real, std::vector<RingChoice>& rings);
// The whole walk: one ring per spent output in input order, or the first error.
Result<std::vector<RingChoice>> choose_rings(const ChainView& view,
                                             std::span<const std::uint64_t> candidates,
                                             std::span<const std::uint64_t> spent);

// The sentence the payment builder shows while fewer than 16 outputs can serve as ring members.
std::optional<std::string> too_young_chain_error(std::size_t candidate_count);

// The steps of one age draw, exposed so tests can reach each of them.
namespace decoy_detail {

// The logarithm of an age in seconds: gamma(19.28, 1/1.61) by the Marsaglia–Tsang method.
double sample_log_age(RandomSource& random);
// e^log_age / 30 blocks, truncated; beyond the u64 range (infinity included) the largest value.
std::uint64_t age_in_blocks(double log_age);
// n − age − 10, or nothing when age + 10 > n.
std::optional<std::uint64_t> target_height(std::uint64_t age, std::uint64_t view_height);
// The candidate picked for `target`: the first candidate at least that high, then a uniform pick
// among the candidates of the same height. Nothing when every candidate lies below the target.
std::optional<std::uint64_t> pick_at_height(const ChainView& view,
                                            std::span<const std::uint64_t> candidates,
                                            std::uint64_t target, RandomSource& random);

}  // namespace decoy_detail

}  // namespace vorlen
