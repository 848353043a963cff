/*
 * Works out the difficulty a block must meet, and judges from the tip's age and the peers' lead
 * whether the node is up to date. required_difficulty_at answers the fixed cases itself and
 * otherwise cuts two windows out of the lists for next_difficulty. The result of sync_state goes
 * to catching_up_message, whose text catching_up_reply wraps. Nothing is kept between calls, and
 * the clock is passed in.
 */
#include "chain/difficulty.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vorlen {

namespace {

constexpr Work kTargetSeconds = 30;
constexpr std::uint64_t kMaxSolveSeconds = 180;
constexpr std::uint64_t kWindowTimestamps = 61;
constexpr Work kFallbackDifficulty = 60000;
constexpr std::uint64_t kBehindLead = 100;
constexpr std::uint64_t kStaleSeconds = 600;

}  // namespace

// Full windows of 61 timestamps and 60 difficulties give c = 60 and k = 59 solve times. If each
// took 30 s, weighted is 30 × 1770 = 53100, and 59·D × 60 × 30 ÷ 106200 returns D unchanged.
Work next_difficulty(std::span<const std::uint64_t> timestamps,
                     std::span<const Work> difficulties) {
    const std::size_t c = std::min(timestamps.size(), difficulties.size());
    if (c <= 1) return kFallbackDifficulty;
    const std::size_t k = c - 1;

    std::uint64_t prev = timestamps[timestamps.size() - c];
    Work weighted = 0;
    for (std::size_t i = 1; i <= k; ++i) {
        // A timestamp not after its predecessor counts as one second later, so the subtraction
        // cannot wrap and `weighted` is never 0. The raised value becomes the next `prev`: after
        // 100, the timestamps 90 and 130 give solve times of 1 and 29.
        const std::uint64_t t = std::max(timestamps[timestamps.size() - k + i - 1], prev + 1);
        const std::uint64_t solve = std::min(t - prev, kMaxSolveSeconds);
        weighted += static_cast<Work>(i) * solve;
        prev = t;
    }
    Work sum = 0;
    for (std::size_t i = difficulties.size() - k; i < difficulties.size(); ++i)
        sum += difficulties[i];

    // The product wraps modulo 2^128 on purpose: every node computes it this way, and any other
    // arithmetic would ask other difficulties and so make another chain.
    Work next = sum * static_cast<Work>(c) * kTargetSeconds / (2 * weighted);

    const Work last = difficulties.back();
    const Work lo = last / 2;
    // Doubling saturates at the largest Work instead of wrapping, which would put hi below lo and
    // make the clamp undefined.
    const Work hi = last > ~Work{0} / 2 ? ~Work{0} : 2 * last;
    next = std::clamp(next, lo, hi);
    // A last difficulty of 1 gives lo = 0, so the clamp alone could let 0 through.
    return next == 0 ? 1 : next;
}

Work required_difficulty_at(Network network, std::uint64_t height, std::uint64_t base,
                            std::span<const std::uint64_t> timestamps,
                            std::span<const Work> difficulties) {
    if (height == 0) return 0;
    if (network == Network::Regtest) return 1;
    // Height 4 is the first whose windows hold two difficulties, the least next_difficulty can
    // average.
    if (height <= 3) {
        if (network == Network::Main) return 60000;
        return height == 3 ? 250 : 125;
    }
    // The lower bound of 1 keeps the genesis timestamp out of the average. For height 100,
    // timestamps 39 to 99 and difficulties 40 to 99 are taken.
    const std::uint64_t first =
        std::max<std::uint64_t>(1, height - std::min(height, kWindowTimestamps));
    // Heights [from, to) of a list view that starts at `base`.
    auto window = [&](auto list, std::uint64_t from) {
        const std::uint64_t end = std::min<std::uint64_t>(height, base + list.size());
        from = std::max(from, base);
        if (from >= end) return list.subspan(0, 0);
        return list.subspan(from - base, end - from);
    };
    return next_difficulty(window(timestamps, first), window(difficulties, first + 1));
}

Work Chain::required_difficulty(Network network, std::span<const std::uint64_t> timestamps,
                                std::span<const Work> difficulties) {
    return required_difficulty_at(network, timestamps.size(), 0, timestamps, difficulties);
}

// The order of the tests matters: a lead above 100 means Behind whatever the peers say, and a
// known smaller lead with synced peers outweighs an old tip. Without a lead, only the tip's age
// decides.
SyncState sync_state(Network network, std::uint64_t chain_length, std::uint64_t tip_timestamp,
                     std::optional<std::uint64_t> lead, bool peers_synced, std::uint64_t now) {
    // A tip dated ahead of the local clock has age 0.
    const std::uint64_t age = now > tip_timestamp ? now - tip_timestamp : 0;
    if (lead && *lead > kBehindLead)
        return SyncState::Behind{chain_length == 0 ? 0 : chain_length - 1, *lead};
    if (lead && peers_synced) return SyncState::Synced{};
    if (network != Network::Regtest && age > kStaleSeconds) return SyncState::Stale{age};
    return SyncState::Synced{};
}

namespace {

// Each unit starts at two, so the plural fits: 7199 s is "119 min" and 7200 s is "2 hours".
std::string age_text(std::uint64_t age) {
    if (age < 7200) return fmt::format("{} min", age / 60);
    if (age < 172800) return fmt::format("{} hours", age / 3600);
    return fmt::format("{} days", age / 86400);
}

}  // namespace

std::string catching_up_message(const SyncState& state) {
    if (const auto* behind = std::get_if<SyncState::Behind>(&state.state)) {
        return fmt::format("the node is still catching up with the network (block {} of about {})",
                           behind->height, behind->height + behind->blocks);
    }
    if (const auto* stale = std::get_if<SyncState::Stale>(&state.state)) {
        return fmt::format(
            "the node's newest block is from {} ago, so it may still be catching up with the "
            "network",
            age_text(stale->age_secs));
    }
    return {};
}

std::string catching_up_reply(const SyncState& state) {
    if (std::holds_alternative<SyncState::Synced>(state.state)) return {};
    const bool behind = std::holds_alternative<SyncState::Behind>(state.state);
    return fmt::format("Nothing was sent: {}. {}", catching_up_message(state),
                       behind ? "Try again once it has." : "Try again once it has caught up.");
}

}  // namespace vorlen
