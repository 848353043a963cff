/*
 * Removes pending transactions that clash with a block just added, where one matching input or
 * output is enough. The survivors keep their relative order, so the pool stays in admission order.
 */
#include "pool.hpp"

#include <algorithm>

namespace vorlen {

void retain_pool_txs_without_conflicts(std::vector<Transaction>& pool,
                                       const IdSet& block_key_images, const IdSet& output_keys) {
    std::erase_if(pool, [&](const Transaction& tx) {
        const bool spends = std::ranges::any_of(tx.inputs, [&](const TxInput& input) {
            return block_key_images.contains(input.key_image);
        });
        return spends || std::ranges::any_of(tx.outputs, [&](const TxOutput& output) {
                   return output_keys.contains(output.key);
               });
    });
}

}  // namespace vorlen
