/*
 * Builds the wallet's chain snapshots, either from a whole block list or by reusing the front of
 * an earlier snapshot. Both ways append outputs in block, transaction and output order, which is
 * what makes a position in the list a global index. The new view is filled through a mutable
 * pointer and handed out as a pointer to const, so the earlier view is left untouched.
 */
#include "ledger/chain_view.hpp"

#include <algorithm>
#include <utility>

namespace vorlen {
namespace {

struct BlockCounts {
    std::size_t outputs = 0;
    std::size_t key_images = 0;
};

// Key images are counted with repeats, so for the set the figure is an upper bound, while for
// outputs it is exact.
BlockCounts counts_of(std::span<const CompactBlock> blocks) {
    BlockCounts counts;
    for (const auto& block : blocks) {
        for (const auto& tx : block.txs) {
            counts.outputs += tx.outputs.size();
            counts.key_images += tx.key_images.size();
        }
    }
    return counts;
}

// The records and key images of `blocks`, after those the view holds already.
void add_blocks(ChainView& view, std::span<const CompactBlock> blocks) {
    for (const auto& block : blocks) {
        for (const auto& tx : block.txs) {
            view.spent.insert(tx.key_images.begin(), tx.key_images.end());
            const bool coinbase = tx.coinbase.has_value();
            for (const auto& output : tx.outputs) {
                view.outputs.push_back({output.key, output.commitment, block.height, coinbase});
            }
        }
    }
}

}  // namespace

ChainViewPtr build_chain_view(std::uint64_t base_reward, std::uint64_t median,
                              std::vector<CompactBlock> blocks, std::vector<Bytes32> pending) {
    // std::make_shared could not reach the private constructor; this friend function can.
    std::shared_ptr<ChainView> view(new ChainView());
    const BlockCounts counts = counts_of(blocks);
    view->outputs.reserve(counts.outputs);
    view->spent.reserve(counts.key_images);
    add_blocks(*view, blocks);
    view->pending.insert(pending.begin(), pending.end());
    view->height = blocks.size();
    view->base_reward = base_reward;
    view->median = median;
    // Moved last, since the records, the key images and the height are read from the blocks first.
    view->blocks = std::move(blocks);
    return view;
}

ChainViewPtr extend_chain_view(const ChainView& earlier, std::size_t kept,
                               std::uint64_t base_reward, std::uint64_t median,
                               std::vector<CompactBlock> more, std::vector<Bytes32> pending) {
    kept = std::min(kept, earlier.blocks.size());
    const std::span<const CompactBlock> kept_blocks(earlier.blocks.data(), kept);
    const std::span<const CompactBlock> dropped(earlier.blocks.data() + kept,
                                                earlier.blocks.size() - kept);
    // Outputs lie in block order, so those of the dropped blocks are at the end: with 10 outputs,
    // 3 of them dropped, the first 7 stay valid under their old indices.
    const std::size_t kept_outputs = earlier.outputs.size() - counts_of(dropped).outputs;
    const BlockCounts added = counts_of(more);

    std::shared_ptr<ChainView> view(new ChainView());
    view->blocks.reserve(kept + more.size());
    view->blocks.assign(kept_blocks.begin(), kept_blocks.end());
    view->outputs.reserve(kept_outputs + added.outputs);
    view->outputs.assign(earlier.outputs.begin(),
                         earlier.outputs.begin() + static_cast<std::ptrdiff_t>(kept_outputs));
    // With nothing dropped, the earlier set is still exact and can be copied whole.
    if (dropped.empty()) {
        view->spent = earlier.spent;
    } else {
        // A key image of a dropped block may also be in a kept one: the kept blocks say which.
        view->spent.reserve(counts_of(kept_blocks).key_images + added.key_images);
        for (const auto& block : kept_blocks) {
            for (const auto& tx : block.txs) {
                view->spent.insert(tx.key_images.begin(), tx.key_images.end());
            }
        }
    }
    // Must run before `more` is moved from below.
    add_blocks(*view, more);
    // The pool's key images come from the argument alone; those of the earlier view are not
    // carried over.
    view->pending.insert(pending.begin(), pending.end());
    view->blocks.insert(view->blocks.end(), std::make_move_iterator(more.begin()),
                        std::make_move_iterator(more.end()));
    view->height = view->blocks.size();
    view->base_reward = base_reward;
    view->median = median;
    return view;
}

bool pool_spends_key_image(const ChainView& view, const Bytes32& key_image) {
    return view.pending.contains(key_image);
}

}  // namespace vorlen
