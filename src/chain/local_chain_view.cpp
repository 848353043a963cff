/*
 * Turns the chain's blocks, pool and median into a wallet view, either whole or by extending an
 * earlier one. A refresh takes two steps: local_chain_update copies the difference out of the
 * chain, then chain_view_after_update combines it with the same `earlier` view.
 */
#include "chain/local_chain_view.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "chain/consensus.hpp"
#include "ledger/compact.hpp"

namespace vorlen {

ChainViewPtr chain_view_from_local_chain(const Chain& chain) {
    std::vector<Bytes32> pending = key_images_of_transactions(chain.pool);
    // The number of blocks is the height of the next block, so this is the median that block will
    // face.
    const std::uint64_t median = chain.long_term_median(chain.blocks.size());
    return build_chain_view(kBaseReward, median, compact_blocks_from_blocks(chain.blocks),
                            std::move(pending));
}

LocalChainUpdate local_chain_update(const Chain& chain, const ChainView* earlier) {
    LocalChainUpdate update;
    std::size_t kept = 0;
    if (earlier != nullptr) {
        // Each id hashes its parent's, so the highest height where both agree has everything
        // below it in common: the walk down costs the blocks a switch of branch replaced.
        kept = std::min(earlier->blocks.size(), chain.block_ids.size());
        while (kept > 0 && earlier->blocks[kept - 1].hash != chain.block_ids[kept - 1]) --kept;
    }
    update.kept = kept;
    update.blocks = compact_blocks_of_range(chain.blocks, kept, chain.blocks.size());
    update.pending = key_images_of_transactions(chain.pool);
    update.median = chain.long_term_median(chain.blocks.size());
    update.chain_blocks = chain.blocks.size();
    update.pool_size = chain.pool.size();
    return update;
}

ChainViewPtr chain_view_after_update(const ChainView* earlier, LocalChainUpdate update) {
    // With nothing kept, update.blocks starts at height 0 and is the whole chain, so no earlier
    // view is needed.
    if (earlier == nullptr || update.kept == 0) {
        return build_chain_view(kBaseReward, update.median, std::move(update.blocks),
                                std::move(update.pending));
    }
    return extend_chain_view(*earlier, update.kept, kBaseReward, update.median,
                             std::move(update.blocks), std::move(update.pending));
}

}  // namespace vorlen
