// A copy of every field of a Chain that its meaning depends on, for tests that a read-only call
// changed nothing. The median cache and the proof-of-work hasher are left out: reading the chain
// may fill the one and re-key the other.
//
// Usage:
//     const test_support::ChainSnapshot before(chain);
//     chain.validate_block(block, size, options);
//     EXPECT_TRUE(before.matches(chain));
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "chain/chain.hpp"

namespace vorlen::test_support {

// Copies a chain's fields into one tuple and later names the ones that differ. Construction and
// matches() both go through fields(), so the two sides are gathered alike, and compare() walks
// them index by index. The copy is deep for the blocks, indexes and pool held by value, so it
// doesn't follow later changes to the chain, and both steps cost time and memory in proportion to
// its length.
class ChainSnapshot {
  public:
    explicit ChainSnapshot(const Chain& chain) : copy_(fields(chain)) {}

    ::testing::AssertionResult matches(const Chain& chain) const {
        const Fields now = fields(chain);
        std::vector<std::string> changed;
        // Goes through all the fields rather than stopping at the first difference, so one failure
        // names each changed field, such as "changed: pool pool_times".
        compare<0>(now, changed);
        if (changed.empty()) return ::testing::AssertionSuccess();
        // Plain auto copies the result: << returns a reference to the temporary, which is gone
        // after this statement.
        auto failure = ::testing::AssertionFailure() << "changed:";
        for (const auto& name : changed) failure << " " << name;
        return failure;
    }

  private:
    using SideBlocks = std::map<Hash32, std::tuple<Block, Work, Work>>;
    using Fields =
        std::tuple<std::filesystem::path, Network, bool, std::uint64_t, std::vector<std::uint64_t>,
                   std::vector<PrunableLocation>, std::uint64_t, std::vector<Block>,
                   std::uint64_t, std::vector<Hash32>,
                   std::unordered_map<Hash32, std::uint64_t, ByteArrayHash>,
                   std::vector<std::uint64_t>, std::vector<Work>, std::vector<Work>, Work,
                   std::vector<std::uint64_t>, std::vector<std::uint64_t>, std::vector<RingMember>,
                   std::unordered_set<Bytes32, ByteArrayHash>,
                   std::unordered_set<Bytes32, ByteArrayHash>, std::uint64_t, SideBlocks,
                   std::vector<Transaction>, std::unordered_map<Hash32, std::uint64_t, ByteArrayHash>,
                   bool, std::vector<Transaction>, std::vector<Checkpoint>,
                   std::vector<std::string>, std::vector<std::string>>;
    // Same order as Fields and the list in fields(): index 19 is spent_key_images in all three.
    // Neighbours of one type, such as output_keys and spent_key_images, can be swapped without a
    // compile error, and a failure would then name the wrong field.
    static constexpr const char* kNames[] = {
        "folder",          "network",         "pruned",        "pruned_below",
        "record_offsets",  "prunable_locations", "chain_file_end", "blocks",
        "stripped_below",  "block_ids",       "block_heights", "timestamps",
        "difficulties",    "cumulative_work", "total_work",    "sizes",
        "effective_sizes", "outputs",         "output_keys",   "spent_key_images",
        "emitted",         "side_blocks",     "pool",          "pool_times",
        "pool_dirty",      "returned_txs",    "checkpoints",   "open_report",
        "open_details",
    };

    static Fields fields(const Chain& c) {
        SideBlocks side;
        for (const auto& [id, block] : c.side_blocks) {
            // A tuple compares part by part with ==, so the side block's own type needs no
            // comparison.
            side.emplace(id, std::tuple{block.block, block.difficulty, block.cumulative_work});
        }
        return {c.folder,          c.network,         c.pruned,         c.pruned_below,
                c.record_offsets,  c.prunable_locations, c.chain_file_end, c.blocks,
                c.stripped_below,  c.block_ids,       c.block_heights,  c.timestamps,
                c.difficulties,    c.cumulative_work, c.total_work,     c.sizes,
                c.effective_sizes, c.outputs,         c.output_keys,    c.spent_key_images,
                c.emitted,         std::move(side),   c.pool,           c.pool_times,
                c.pool_dirty,      c.returned_txs,    c.checkpoints,    c.open_report,
                c.open_details};
    }

    template <std::size_t I>
    void compare(const Fields& now, std::vector<std::string>& changed) const {
        // Ends the recursion at compile time; std::get past the last index would not compile.
        if constexpr (I < std::tuple_size_v<Fields>) {
            if (!(std::get<I>(now) == std::get<I>(copy_))) changed.emplace_back(kNames[I]);
            compare<I + 1>(now, changed);
        }
    }

    // Catches a field added without its name, or the reverse, but checks only the count, not the
    // order.
    static_assert(std::size(kNames) == std::tuple_size_v<Fields>);
    Fields copy_;
};

}  // namespace vorlen::test_support
