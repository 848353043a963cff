// TEMP-OPEN: stand-ins until the real ones land; removed on merge.
#include <fstream>

#include "chain.hpp"
#include "consensus.hpp"
#include "hex.hpp"
#include "tx_json.hpp"

namespace vorlen {

Result<int> Chain::add_block(Block block) {
    auto members = block_ring_members(block);
    const std::uint64_t size = block_size(block);
    if (auto w = append_record(block, size); !w) return std::unexpected(w.error());
    apply_block(std::move(block), std::move(*members), 0, size);
    (void)save_mempool();
    return 0;
}

}  // namespace vorlen
