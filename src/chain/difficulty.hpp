// How hard each block must be to mine, a linearly weighted moving average with a target of 30 s
// per block, and whether the node has caught up with the network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "chain/chain.hpp"
#include "util/network.hpp"

namespace vorlen {

// The difficulty the block at `height` must meet. The lists are views of the per-height
// timestamps and difficulties that start at height `base`; nothing below height − 60 is read, so a
// view needs to reach back no further. Chain::required_difficulty is the case base 0.
Work required_difficulty_at(Network network, std::uint64_t height, std::uint64_t base,
                            std::span<const std::uint64_t> timestamps,
                            std::span<const Work> difficulties);

// The averaging step over a window of timestamps and the difficulties of the blocks after the
// first of them.
Work next_difficulty(std::span<const std::uint64_t> timestamps, std::span<const Work> difficulties);

struct SyncState {
    struct Behind {
        std::uint64_t height = 0;  // the local tip's
        std::uint64_t blocks = 0;  // how far the best peer is ahead
        bool operator==(const Behind&) const = default;
    };
    struct Stale {
        std::uint64_t age_secs = 0;  // of the local tip
        bool operator==(const Stale&) const = default;
    };
    struct Synced {
        bool operator==(const Synced&) const = default;
    };

    SyncState(Behind behind) : state(behind) {}
    SyncState(Stale stale) : state(stale) {}
    SyncState(Synced synced) : state(synced) {}
    bool operator==(const SyncState&) const = default;

    std::variant<Behind, Stale, Synced> state;
};

// `now` is the caller's clock in Unix seconds. The open routine passes a lead of 0; the wallet
// interface the best peer's real lead, with peers_synced true when any peer counts as synced.
SyncState sync_state(Network network, std::uint64_t chain_length, std::uint64_t tip_timestamp,
                     std::optional<std::uint64_t> lead, bool peers_synced, std::uint64_t now);

// Why the node is not synced, as an inner text; empty for Synced.
std::string catching_up_message(const SyncState& state);
// The wallet interface's answer when it refuses to send; empty for Synced.
std::string catching_up_reply(const SyncState& state);

}  // namespace vorlen
