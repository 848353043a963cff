#include "chain/local_chain_view.hpp"

#include <utility>
#include <vector>

#include "chain/consensus.hpp"
#include "ledger/compact.hpp"

namespace vorlen {

ChainViewPtr chain_view_from_local_chain(const Chain& chain) {
    std::vector<Bytes32> pending = key_images_of_transactions(chain.pool);
    const std::uint64_t median = chain.long_term_median(chain.blocks.size());
    return build_chain_view(kBaseReward, median, compact_blocks_from_blocks(chain.blocks),
                            std::move(pending));
}

}  // namespace vorlen
