// The consensus rules that need no chain: the reward schedule and the supply cap, the size
// penalty, the medians, the genesis block of each network and its checkpoints. The rules that read
// the chain's per-height lists (the long-term and penalty medians, the size limit) are methods of
// Chain and live beside these in consensus.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chain/chain.hpp"
#include "ledger/tx.hpp"
#include "util/network.hpp"

namespace vorlen {

inline constexpr std::uint64_t kBaseReward = 285192790;
inline constexpr std::uint64_t kHalvingInterval = 4207680;
inline constexpr std::uint64_t kSupplyCap = 2'400'000'000'000'000;
// Neither median used for sizes goes below this many bytes.
inline constexpr std::uint64_t kMedianFloor = 300000;
// The penalty median looks at the raw sizes of this many last blocks.
inline constexpr std::uint64_t kShortWindow = 100;
// The long-term median: at most kLongWindow effective sizes, ending kLongWindowLag blocks below
// the height rounded down to a multiple of kLongWindowStep.
inline constexpr std::uint64_t kLongWindow = 400000;
inline constexpr std::uint64_t kLongWindowLag = 4000;
inline constexpr std::uint64_t kLongWindowStep = 1000;
// The penalty median never exceeds this many times the long-term median.
inline constexpr std::uint64_t kPenaltyCeiling = 50;
inline constexpr std::uint64_t kMaxBlockSize = 30'000'000;
inline constexpr std::uint64_t kMedianTimeBlocks = 11;
inline constexpr std::uint64_t kFutureLimitSeconds = 180;
inline constexpr std::uint64_t kGenesisTimestamp = 1793145600;  // 2026-10-28 00:00:00 UTC
inline constexpr std::string_view kGenesisText = "Vorlen: 24,000,000 VRL, private by default";

// The base reward of the height's era, limited to what the cap still allows after `emitted`.
std::uint64_t block_reward(std::uint64_t height, std::uint64_t emitted);

// What a block of `size` bytes above the penalty median `median` may pay instead of `amount`:
// ⌊amount × (P² − (s − P)²) ÷ P²⌋, `amount` itself up to P and 0 from 2·P on. Exact for every
// median below 2^32, which the size limit guarantees.
std::uint64_t penalized_reward(std::uint64_t amount, std::uint64_t size, std::uint64_t median);

// The element at position ⌊count / 2⌋ of the sorted list, the upper middle for an even count;
// none for an empty list.
std::optional<std::uint64_t> upper_median(std::span<const std::uint64_t> values);

// The upper median of the last 11 timestamps (all of them when fewer). The list holds at least the
// genesis timestamp; an empty list is a programming error.
std::uint64_t median_time_past(std::span<const std::uint64_t> timestamps);

// The network's genesis block, built once per process; the networks differ only in the nonce.
const Block& genesis_block(Network network);

// One entry of the built-in checkpoint data: a height and its block id as 64 hexadecimal digits.
struct CheckpointText {
    std::uint64_t height = 0;
    std::string_view id;
};

// The checkpoints of the listed heights, in height order, each id looked up in `ids` and decoded.
// A height missing from `ids` or an id that is not 64 hexadecimal digits is a fault of the data
// built into the program and throws std::logic_error.
std::vector<Checkpoint> build_checkpoint_table(std::span<const std::uint64_t> heights,
                                               std::span<const CheckpointText> ids);

// The checkpoints built into the program for `network`.
std::vector<Checkpoint> checkpoint_table(Network network);

}  // namespace vorlen
