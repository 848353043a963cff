/*
 * Assembles the next block from the chain's state and its pending pool. The pool is filtered into
 * a list of copies, sorted by fee rate and walked once, while a running claim and size decide
 * which candidates go in. The coinbase is built twice: first to measure the block, then to pay the
 * final amount. The transaction root comes after that, since it covers the coinbase.
 */
#include "chain/block_template.hpp"

#include <algorithm>
#include <utility>

#include "chain/consensus.hpp"
#include "chain/pool.hpp"
#include "ledger/transfer_check.hpp"
#include "ledger/tx_builder.hpp"

namespace vorlen {

bool template_accepts_tx(const Chain& chain, const IdSet& excluded, const Transaction& tx) {
    if (excluded.contains(transaction_id(tx))) return false;
    // Heights start at 0, so the number of blocks is the height of the next one; validate_block
    // takes its long-term median at that same height.
    const std::uint64_t median = chain.long_term_median(chain.blocks.size());
    if (tx.fee < minimum_fee(transaction_weight(tx), kBaseReward, median)) return false;
    for (const TxOutput& output : tx.outputs) {
        if (chain.output_keys.contains(output.key)) return false;
    }
    for (const TxInput& input : tx.inputs) {
        if (chain.spent_key_images.contains(input.key_image)) return false;
    }
    return true;
}

std::vector<Transaction> template_filter_collect(const Chain& chain,
                                                 std::span<const Transaction> pool,
                                                 const IdSet& excluded) {
    std::vector<Transaction> accepted;
    for (const Transaction& tx : pool) {
        if (template_accepts_tx(chain, excluded, tx)) accepted.push_back(tx);
    }
    return accepted;
}

bool template_takes_candidate(std::uint64_t claim, std::uint64_t size, std::uint64_t fee,
                              std::uint64_t weight, std::uint64_t median) {
    // Both limits are tested by subtraction, so the sums below cannot wrap.
    if (fee > UINT64_MAX - claim || weight > UINT64_MAX - size) return false;
    // The comparison is strict: if the penalised claim is 100 without the candidate, 103 with it
    // takes it, while 100 or 98 leaves it out.
    return penalized_reward(claim + fee, size + weight, median) >
           penalized_reward(claim, size, median);
}

Block build_block_template(const Chain& chain, const WalletAddress& miner, const IdSet& excluded,
                           const CoinbaseBuilder& coinbase) {
    const std::uint64_t height = chain.blocks.size();
    const std::uint64_t median = chain.penalty_median(height);
    const std::uint64_t limit = chain.max_block_size(height);
    const std::uint64_t base = block_reward(height, chain.emitted);

    Block block;
    block.header.version = 1;
    block.header.height = height;
    block.header.prev = chain.block_ids.back();
    // The clock reads 0 before 1970, which the median always beats.
    block.header.timestamp = std::max(chain.clock(), median_time_past(chain.timestamps) + 1);
    // This coinbase pays only the base reward and holds the first place, so that the size measured
    // next already includes it.
    block.txs.push_back(coinbase(height, base, miner));

    std::uint64_t size = block_size(block);
    std::uint64_t claim = base;
    std::vector<Transaction> candidates = template_filter_collect(chain, chain.pool, excluded);
    sort_by_fee_rate(candidates);
    // One pass that never stops early: a candidate skipped for its size or its value leaves room
    // for a smaller or better-paying one further down.
    for (Transaction& candidate : candidates) {
        const std::uint64_t weight = transaction_weight(candidate);
        // Subtracting avoids overflow as long as size stays within limit, which each weight taken
        // here preserves: with limit 1000 and size 900, a weight of 120 is skipped and one of 80
        // brings size to 980.
        if (weight > limit - size) continue;
        if (!template_takes_candidate(claim, size, candidate.fee, weight, median)) continue;
        claim += candidate.fee;
        size += weight;
        block.txs.push_back(std::move(candidate));
    }

    // A fresh coinbase with its own transaction key; every coinbase encodes to the same size.
    block.txs.front() = coinbase(height, penalized_reward(claim, size, median), miner);
    block.header.tx_root = transaction_root(block.txs);
    block.header.nonce = 0;
    return block;
}

Block Chain::block_template(const WalletAddress& miner, const IdSet& excluded) const {
    return build_block_template(*this, miner, excluded, build_coinbase);
}

}  // namespace vorlen
