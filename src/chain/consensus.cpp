/*
 * Turns heights, sizes and amounts into rewards, size limits, genesis blocks and checkpoint
 * tables, using integer arithmetic throughout. The size rules form one path: max_block_size
 * doubles penalty_median, which weighs recent raw sizes against long_term_median, and both medians
 * come from upper_median. long_term_median is const but fills median_cache, so it writes to the
 * Chain it reads.
 */
#include "chain/consensus.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "crypto/generators.hpp"
#include "crypto/hash.hpp"
#include "crypto/stealth.hpp"
#include "ledger/ids.hpp"
#include "util/hex.hpp"

namespace vorlen {

namespace {

using u128 = unsigned __int128;

// The built-in checkpoint data. Only the test network has checkpoints: the ids of its blocks
// 100 to 400 as mined by tools/mine_testnet.cpp, whose folder is kept in data/testnet-chain/, so a
// test-network node can pass these heights only with exactly those blocks.
constexpr std::array<std::uint64_t, 0> kMainCheckpointHeights{};
// A height added here also needs an entry in kCheckpointIds, otherwise build_checkpoint_table
// throws when the table is built.
constexpr std::array<std::uint64_t, 4> kTestCheckpointHeights{100, 200, 300, 400};
constexpr std::array<std::uint64_t, 0> kRegtestCheckpointHeights{};
constexpr std::array<CheckpointText, 4> kCheckpointIds{{
    {100, "ae09637174a187a20f831fea85cc6a37ecab3a579c92d6ee5879e77754c15902"},
    {200, "169841d960d4f5c31fa6e35b857ae96add3938802a2138cdb19495004eba5a21"},
    {300, "1e39c419142d4c18f70fb4d82a2f62cfe2978cb5f19ceee1a54cf6d1c4f8d3b5"},
    {400, "f3004fa8c721edf61d93984c75e0ed58a1f1f9fd41a6302246a28c53cb85bd1b"},
}};

std::uint64_t genesis_nonce(Network network) {
    switch (network) {
        case Network::Main: return 0;
        case Network::Test: return 2;
        case Network::Regtest: return 1;
    }
    throw std::logic_error("unknown network");
}

// Apart from the nonce, each input is a constant, so nodes arrive at the same block without
// exchanging it. Changing any of these values changes the genesis block and with it the chain that
// nodes accept.
Block build_genesis_block(Network network) {
    Transaction tx;
    tx.version = 1;
    tx.coinbase = Coinbase{0, kBaseReward};
    TxOutput output;
    output.key = value_generator_h().encode();
    output.commitment = amount_commitment(kBaseReward, Scalar::one()).encode();
    // The amount is written in the clear, lowest byte first: byte 0 is 285192790 mod 256 = 86.
    for (std::size_t i = 0; i < output.enc_amount.size(); ++i) {
        output.enc_amount[i] = static_cast<std::uint8_t>(kBaseReward >> (8 * i));
    }
    tx.outputs.push_back(output);
    tx.tx_public = Point::base().encode();

    Block block;
    block.header.version = 1;
    block.header.height = 0;
    block.header.prev = tagged_hash("vrl_genesis", {as_bytes(kGenesisText)});
    block.header.timestamp = kGenesisTimestamp;
    block.txs.push_back(std::move(tx));
    // The root covers block.txs, so it can be computed only after the coinbase transaction has
    // been moved in.
    block.header.tx_root = transaction_root(block.txs);
    block.header.nonce = genesis_nonce(network);
    return block;
}

std::span<const std::uint64_t> checkpoint_heights(Network network) {
    switch (network) {
        case Network::Main: return kMainCheckpointHeights;
        case Network::Test: return kTestCheckpointHeights;
        case Network::Regtest: return kRegtestCheckpointHeights;
    }
    throw std::logic_error("unknown network");
}

}  // namespace

// Heights 0 to 4207679 are era 0 and pay 285192790; height 4207680 starts era 1, where one right
// shift gives 142596395.
std::uint64_t block_reward(std::uint64_t height, std::uint64_t emitted) {
    const std::uint64_t era = height / kHalvingInterval;
    // A shift by the type's width or more is undefined, and the base is long 0 by then anyway.
    const std::uint64_t base = era < 64 ? kBaseReward >> era : 0;
    // An `emitted` already above the cap gives 0 here instead of wrapping to a huge remainder.
    // With 5 units left under the cap, the reward is 5.
    const std::uint64_t remaining = emitted <= kSupplyCap ? kSupplyCap - emitted : 0;
    return std::min(base, remaining);
}

// With a median of 300000 and a size of 450000 the excess is 150000, so an amount of 1000 becomes
// 1000 × (90000000000 − 22500000000) ÷ 90000000000 = 750.
std::uint64_t penalized_reward(std::uint64_t amount, std::uint64_t size, std::uint64_t median) {
    if (size <= median) return amount;
    const std::uint64_t excess = size - median;
    // This return keeps the subtraction below from going negative. It also covers a median of 0,
    // which would otherwise be the divisor.
    if (excess >= median) return 0;
    const u128 median_squared = u128{median} * median;
    const u128 excess_squared = u128{excess} * excess;
    const u128 product = u128{amount} * (median_squared - excess_squared);
    return static_cast<std::uint64_t>(product / median_squared);
}

std::optional<std::uint64_t> upper_median(std::span<const std::uint64_t> values) {
    if (values.empty()) return std::nullopt;
    std::vector<std::uint64_t> copy(values.begin(), values.end());
    const auto middle = copy.begin() + static_cast<std::ptrdiff_t>(copy.size() / 2);
    // nth_element puts only the middle element in its sorted place, which is cheaper than a full
    // sort, and it reorders the copy, not the caller's list. For {4, 1, 3, 2} the position is 2
    // and the result 3.
    std::nth_element(copy.begin(), middle, copy.end());
    return *middle;
}

std::uint64_t median_time_past(std::span<const std::uint64_t> timestamps) {
    // Asking a span for more trailing elements than it holds is undefined, hence the limit to the
    // list's size.
    const std::size_t count = std::min<std::size_t>(timestamps.size(), kMedianTimeBlocks);
    const auto median = upper_median(timestamps.last(count));
    if (!median) throw std::logic_error("median time past of no timestamps");
    return *median;
}

const Block& genesis_block(Network network) {
    // The array is indexed by the numeric value of Network, so its order must follow the
    // enumerators. Initialisation of a local static is thread-safe, and the returned reference
    // stays valid while the program runs.
    static const std::array<Block, 3> blocks{build_genesis_block(Network::Main),
                                             build_genesis_block(Network::Test),
                                             build_genesis_block(Network::Regtest)};
    const auto index = static_cast<std::size_t>(network);
    if (index >= blocks.size()) throw std::logic_error("unknown network");
    return blocks[index];
}

std::vector<Checkpoint> build_checkpoint_table(std::span<const std::uint64_t> heights,
                                               std::span<const CheckpointText> ids) {
    std::vector<Checkpoint> table;
    table.reserve(heights.size());
    for (std::uint64_t height : heights) {
        const auto entry = std::find_if(ids.begin(), ids.end(), [&](const CheckpointText& text) {
            return text.height == height;
        });
        if (entry == ids.end()) {
            throw std::logic_error(fmt::format("checkpoint height {} has no block id", height));
        }
        auto bytes = hex_decode(entry->id);
        // The copy below writes as many bytes as were decoded, so the length check is what keeps
        // it within the 32 bytes of the id.
        if (entry->id.size() != 64 || !bytes) {
            throw std::logic_error(
                fmt::format("checkpoint id at height {} is not 64 hex digits", height));
        }
        Checkpoint checkpoint{height, {}};
        std::copy(bytes->begin(), bytes->end(), checkpoint.id.begin());
        table.push_back(checkpoint);
    }
    std::stable_sort(table.begin(), table.end(), [](const Checkpoint& a, const Checkpoint& b) {
        return a.height < b.height;
    });
    return table;
}

std::vector<Checkpoint> checkpoint_table(Network network) {
    return build_checkpoint_table(checkpoint_heights(network), kCheckpointIds);
}

// Because the height is rounded down, the window moves once per 1000 blocks. For height 405678
// with enough sizes stored, rounded is 405000, end 401000 and start 1000, which makes 400000
// entries. For height 4500 the end is 0, the window is empty and the floor of 300000 is returned.
std::uint64_t Chain::long_term_median(std::uint64_t height) const {
    const std::uint64_t rounded = height / kLongWindowStep * kLongWindowStep;
    std::uint64_t end = rounded >= kLongWindowLag ? rounded - kLongWindowLag : 0;
    end = std::min<std::uint64_t>(end, effective_sizes.size());
    // A hit is returned without looking at effective_sizes again, so it is right only while the
    // entries below `end` stay as they were when it was stored.
    if (auto cached = median_cache.find(end); cached != median_cache.end()) return cached->second;

    const std::uint64_t reach = kLongWindow + kLongWindowLag;
    std::uint64_t start = rounded >= reach ? rounded - reach : 0;
    start = std::min(start, end);
    if (end - start > kLongWindow) start = end - kLongWindow;
    const auto window = std::span<const std::uint64_t>(effective_sizes).subspan(start, end - start);
    const std::uint64_t median = std::max(upper_median(window).value_or(0), kMedianFloor);
    median_cache.emplace(end, median);
    return median;
}

// `height` selects only the long-term window; the short one is simply the tail of `sizes`. With
// the long-term median at its floor of 300000, the ceiling is 15000000.
std::uint64_t Chain::penalty_median(std::uint64_t height) const {
    const std::span<const std::uint64_t> all(sizes);
    const auto recent = upper_median(all.last(std::min<std::size_t>(all.size(), kShortWindow)));
    const std::uint64_t short_median = std::max(recent.value_or(0), kMedianFloor);
    const u128 ceiling = u128{kPenaltyCeiling} * long_term_median(height);
    // The 128-bit product cannot wrap, and it is narrowed only when it is below a 64-bit value.
    return ceiling < short_median ? static_cast<std::uint64_t>(ceiling) : short_median;
}

std::uint64_t Chain::max_block_size(std::uint64_t height) const {
    const std::uint64_t median = penalty_median(height);
    // Comparing with half the limit first avoids doubling a large median. A median of 300000
    // allows 600000 bytes, and any from 15000000 up gives the full 30000000. Twice the median is
    // also the size at which penalized_reward reaches 0.
    return median >= kMaxBlockSize / 2 ? kMaxBlockSize : 2 * median;
}

}  // namespace vorlen
