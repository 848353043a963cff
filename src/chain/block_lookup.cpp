#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "chain/chain.hpp"
#include "chain/chain_files.hpp"

namespace vorlen {

namespace {

// The main-chain part of a locator runs this many entries one apart before the steps double.
constexpr std::size_t kDenseLocatorEntries = 10;

}  // namespace

std::optional<BlockPosition> Chain::find_block(const Hash32& id) const {
    if (auto side = side_blocks.find(id); side != side_blocks.end()) {
        return BlockPosition{side->second.block.header.height + 1, side->second.cumulative_work};
    }
    if (auto main = block_heights.find(id); main != block_heights.end()) {
        return BlockPosition{main->second + 1, cumulative_work[main->second]};
    }
    return std::nullopt;
}

std::optional<SideBranch> Chain::branch_to_main(const Hash32& id) const {
    SideBranch branch;
    Hash32 current = id;
    // Parent ids are hashes of earlier headers, so the walk cannot run in a circle.
    for (auto side = side_blocks.find(current); side != side_blocks.end();
         side = side_blocks.find(current)) {
        branch.ids.push_back(current);
        current = side->second.block.header.prev;
    }
    const auto main = block_heights.find(current);
    if (main == block_heights.end()) return std::nullopt;
    std::reverse(branch.ids.begin(), branch.ids.end());
    branch.fork_height = main->second;
    return branch;
}

Result<Block> Chain::block_at(std::uint64_t height) const {
    if (height >= blocks.size()) return fail("no block at height {}", height);
    Block block = blocks[height];
    if (height >= stripped_below) return block;
    const PrunableLocation& location = prunable_locations[height];
    auto parts = read_prunable_parts(*this, height, location.offset, location.length);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (auto attached = attach_prunable_parts(block, std::move(*parts)); !attached) {
        return std::unexpected(std::move(attached.error()));
    }
    return block;
}

std::vector<Hash32> Chain::locator(const Hash32& from) const {
    auto branch = branch_to_main(from);
    if (!branch) return locator(block_ids.back());
    std::vector<Hash32> ids(branch->ids.rbegin(), branch->ids.rend());
    std::int64_t step = 1;
    // Signed, so that the last doubled step may overshoot below 0 and end the walk.
    for (auto x = static_cast<std::int64_t>(branch->fork_height); x > 0; x -= step) {
        ids.push_back(block_ids[static_cast<std::size_t>(x)]);
        if (ids.size() >= kDenseLocatorEntries) step *= 2;
    }
    ids.push_back(block_ids.front());
    return ids;
}

std::uint64_t Chain::height_after_locator(std::span<const Hash32> locator_ids) const {
    for (const Hash32& id : locator_ids) {
        if (auto found = block_heights.find(id); found != block_heights.end()) {
            return found->second + 1;
        }
    }
    return 1;
}

std::vector<Block> Chain::blocks_after_locator(std::span<const Hash32> locator_ids,
                                               std::uint64_t budget) const {
    const std::uint64_t start = height_after_locator(locator_ids);
    std::vector<Block> result;
    std::uint64_t total = 0;
    for (std::uint64_t height = start; height < blocks.size(); ++height) {
        // The peer asks again for whatever a read error leaves out.
        auto block = block_at(height);
        if (!block) break;
        total += block_size(*block);
        if (!result.empty() && total > budget) break;
        result.push_back(std::move(*block));
    }
    return result;
}

BlocksToServe Chain::blocks_to_serve(std::span<const Hash32> locator_ids,
                                     std::uint64_t budget) const {
    BlocksToServe served;
    served.folder = folder;
    served.pruned_below = pruned_below;
    served.budget = budget;
    served.file_rewrites = file_rewrites;
    // A stripped block is no larger than the whole one, so the sizes counted here never reach the
    // budget before the whole blocks' sizes would: the copy holds at least what the answer holds.
    std::uint64_t total = 0;
    for (std::uint64_t height = height_after_locator(locator_ids); height < blocks.size();
         ++height) {
        total += block_size(blocks[height]);
        if (!served.blocks.empty() && total > budget) break;
        if (height < stripped_below) {
            served.parts.push_back({served.blocks.size(), height, prunable_locations[height]});
        }
        served.blocks.push_back(blocks[height]);
    }
    return served;
}

std::vector<Block> read_blocks_to_serve(BlocksToServe served) {
    std::vector<PartsPlace> places;
    places.reserve(served.parts.size());
    for (const BlocksToServe::Parts& parts : served.parts) {
        places.push_back({parts.height, parts.location.offset, parts.location.length});
    }
    std::vector<std::vector<Prunable>> lists =
        read_prunable_parts_in_turn(served.folder, served.pruned_below, places);

    std::vector<Block> result;
    std::uint64_t total = 0;
    std::size_t next_parts = 0;
    for (std::size_t i = 0; i < served.blocks.size(); ++i) {
        Block& block = served.blocks[i];
        if (next_parts < served.parts.size() && served.parts[next_parts].index == i) {
            // As blocks_after_locator: the peer asks again for whatever a read error leaves out.
            if (next_parts >= lists.size()) break;
            if (!attach_prunable_parts(block, std::move(lists[next_parts]))) break;
            ++next_parts;
        }
        total += block_size(block);
        if (!result.empty() && total > served.budget) break;
        result.push_back(std::move(block));
    }
    return result;
}

}  // namespace vorlen
