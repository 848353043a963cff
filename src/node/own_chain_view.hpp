// The wallet's view of the node's own chain, made from the view before it.
#pragma once

#include <cstdint>

#include "ledger/chain_view.hpp"
#include "node/node.hpp"

namespace vorlen {

// A view with the chain's number of blocks and of pool transactions it was made from.
struct OwnChainView {
    ChainViewPtr view;
    std::uint64_t blocks = 0;
    std::uint64_t pool_size = 0;
};

// The view of the chain as it is now. `earlier` is a view this gave before, or null: under the
// chain lock only what the chain gained since is read (after a switch of branch, from the fork
// on); the rest is copied from `earlier` once the lock is let go.
OwnChainView own_chain_view(Node& node, const ChainViewPtr& earlier);

}  // namespace vorlen
