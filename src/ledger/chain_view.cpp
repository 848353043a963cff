#include "ledger/chain_view.hpp"

#include <utility>

namespace vorlen {

ChainViewPtr build_chain_view(std::uint64_t base_reward, std::uint64_t median,
                              std::vector<CompactBlock> blocks, std::vector<Bytes32> pending) {
    std::shared_ptr<ChainView> view(new ChainView());
    std::size_t output_count = 0;
    std::size_t key_image_count = 0;
    for (const auto& block : blocks) {
        for (const auto& tx : block.txs) {
            output_count += tx.outputs.size();
            key_image_count += tx.key_images.size();
        }
    }
    view->outputs.reserve(output_count);
    view->spent.reserve(key_image_count);
    for (const auto& block : blocks) {
        for (const auto& tx : block.txs) {
            view->spent.insert(tx.key_images.begin(), tx.key_images.end());
            const bool coinbase = tx.coinbase.has_value();
            for (const auto& output : tx.outputs) {
                view->outputs.push_back({output.key, output.commitment, block.height, coinbase});
            }
        }
    }
    view->pending.insert(pending.begin(), pending.end());
    view->height = blocks.size();
    view->base_reward = base_reward;
    view->median = median;
    view->blocks = std::move(blocks);
    return view;
}

bool pool_spends_key_image(const ChainView& view, const Bytes32& key_image) {
    return view.pending.contains(key_image);
}

}  // namespace vorlen
