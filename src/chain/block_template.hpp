// The block a node mines next: on the tip of the main chain, a coinbase paying the miner, and the
// pending transactions chosen greedily by fee rate so that what the coinbase may claim after the
// size penalty is as large as that choice makes it. Chain::block_template is the entry; the
// pieces below are its steps.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "chain/chain.hpp"
#include "ledger/ids.hpp"
#include "ledger/keys.hpp"
#include "ledger/tx.hpp"

namespace vorlen {

// Whether a pending transaction may go into the template of the block at the chain's length: its
// id is not excluded, it pays the minimum fee at the current long-term median, and none of its
// output keys or key images is on the chain already. Its signatures and ring members were
// checked when it entered the pool.
bool template_accepts_tx(const Chain& chain, const IdSet& excluded, const Transaction& tx);

// The transactions of `pool` that template_accepts_tx lets through, in pool order.
std::vector<Transaction> template_filter_collect(const Chain& chain,
                                                 std::span<const Transaction> pool,
                                                 const IdSet& excluded);

// Whether a candidate of `weight` bytes paying `fee` is worth taking into a block of `size` bytes
// whose coinbase would claim `claim` before the penalty, under the penalty median `median`: the
// penalised claim must grow. Never true when the claim would overflow, since no node accepts
// such a block. The room left under the size limit is checked apart from this.
bool template_takes_candidate(std::uint64_t claim, std::uint64_t size, std::uint64_t fee,
                              std::uint64_t weight, std::uint64_t median);

// The coinbase of the block at `height` paying `amount` to the address.
using CoinbaseBuilder =
    std::function<Transaction(std::uint64_t height, std::uint64_t amount, const WalletAddress&)>;

// Chain::block_template with the coinbase builder given; only tests pass another than
// build_coinbase.
Block build_block_template(const Chain& chain, const WalletAddress& miner, const IdSet& excluded,
                           const CoinbaseBuilder& coinbase);

}  // namespace vorlen
