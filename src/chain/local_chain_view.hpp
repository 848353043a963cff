// The wallet's picture of this program's own chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "chain/chain.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/compact.hpp"

namespace vorlen {

// The view of this program's own chain, pool included. The caller holds the chain mutex; the view
// copies what it needs and does not refer to the chain afterwards.
ChainViewPtr chain_view_from_local_chain(const Chain& chain);

// What an earlier view of the chain lacks: how many of its blocks the chain still holds at the
// same heights (compared by block id, so a switch of branch keeps only the blocks below the
// fork), the chain's blocks after those in compact form, and the pool and median as they are now.
struct LocalChainUpdate {
    std::size_t kept = 0;
    std::vector<CompactBlock> blocks;
    std::vector<Bytes32> pending;
    std::uint64_t median = 0;
    std::uint64_t chain_blocks = 0;  // the chain's number of blocks
    std::uint64_t pool_size = 0;     // the chain's number of pool transactions
};

// Read under the chain mutex, which the caller holds; costs the blocks that changed and the pool,
// never a walk of the chain. `earlier` is a view made of this same chain (its ids are taken as
// the chain's), or null, when every block is new.
LocalChainUpdate local_chain_update(const Chain& chain, const ChainView* earlier);

// The view chain_view_from_local_chain would have given when the update was read, built from the
// earlier view without the chain mutex.
ChainViewPtr chain_view_after_update(const ChainView* earlier, LocalChainUpdate update);

}  // namespace vorlen
