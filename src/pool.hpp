// The pending transaction pool of the chain: transactions waiting for a block, in admission order.
#pragma once

#include <vector>

#include "ids.hpp"
#include "tx.hpp"

namespace vorlen {

// After a block joined the main chain: keeps only the pending transactions that spend none of the
// block's key images and create no key already in `output_keys`. The pool times and the dirty flag
// are left alone; adding the block saves the pool files afterwards.
void retain_pool_txs_without_conflicts(std::vector<Transaction>& pool,
                                       const IdSet& block_key_images, const IdSet& output_keys);

}  // namespace vorlen
