/*
 * Reads an update under the chain lock, then builds the view without it.
 */
#include "node/own_chain_view.hpp"

#include <utility>

#include "chain/local_chain_view.hpp"
#include "node/status.hpp"

namespace vorlen {

OwnChainView own_chain_view(Node& node, const ChainViewPtr& earlier) {
    LocalChainUpdate update;
    {
        auto chain = lock_chain(node);
        update = local_chain_update(*chain, earlier.get());
    }
    // Both counts are taken here, since the next step moves update away.
    OwnChainView made{nullptr, update.chain_blocks, update.pool_size};
    made.view = chain_view_after_update(earlier.get(), std::move(update));
    return made;
}

}  // namespace vorlen
