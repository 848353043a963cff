// The pending transaction pool of the chain: transactions waiting for a block, in admission order.
// The pool lives in the Chain (pool, pool_times, pool_dirty) under the chain mutex; these are the
// helpers on its lists and the admission path that checks a transfer outside that mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crypto/hash.hpp"
#include "ledger/ids.hpp"
#include "ledger/transfer_check.hpp"
#include "ledger/tx.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"

namespace vorlen {

struct Chain;

// Pool time by transaction id, Unix seconds.
using PoolTimes = std::unordered_map<Hash32, std::uint64_t, ByteArrayHash>;

// With a newcomer included, the pool's transactions may weigh at most this many bytes together.
inline constexpr std::uint64_t kPoolMaxWeight = 16'777'216;
// The lifetime the node passes to Chain::expire_pool: three days.
inline constexpr std::uint64_t kPoolLifetime = 259'200;

// A transfer check made without the chain mutex, with everything it depended on, so that the
// admission under the mutex can tell whether it still holds.
struct RingCheck {
    std::vector<RingOutput> ring_outputs;  // as ring_outputs_snapshot gave them
    std::uint64_t chain_length = 0;        // blocks on the main chain at the snapshot
    std::uint64_t reward = 0;              // passed to the fee rule
    std::uint64_t median = 0;              // long-term median at chain_length
};

// One row of the eviction order.
struct FeeRateEntry {
    unsigned __int128 fee_rate = 0;  // ⌊fee × 1,000,000 ÷ max(weight, 1)⌋
    std::uint64_t weight = 0;
    Hash32 txid{};
    bool operator==(const FeeRateEntry&) const = default;
};

// ⌊fee × 1,000,000 ÷ weight⌋: millionths of an atomic unit per byte, exact for every fee.
unsigned __int128 fee_rate(const Transaction& tx);

// One row per transaction, in pool order.
std::vector<FeeRateEntry> pool_fee_rate_entries(std::span<const Transaction> pool);

// (id, pool time) per transaction in pool order; `default_time` for an id without a time.
std::vector<std::pair<Hash32, std::uint64_t>> pool_tx_entries(std::span<const Transaction> pool,
                                                              const PoolTimes& times,
                                                              std::uint64_t default_time);

struct ExpirySplit {
    std::vector<Transaction> kept;
    std::vector<Transaction> expired;
};

// Splits the pool in one pass, both parts in pool order: a transaction is expired when it has a
// time t and now ≥ t + lifetime (the sum saturating); one without a time never expires.
ExpirySplit partition_expired_pool_txs(std::vector<Transaction> pool, const PoolTimes& times,
                                       std::uint64_t now, std::uint64_t lifetime);

// Descending by fee_rate; equal rates keep their order, so earlier admissions come first.
void sort_by_fee_rate(std::vector<Transaction>& txs);

// After a block joined the main chain: keeps only the pending transactions that spend none of the
// block's key images and create no key already in `output_keys`, and drops the times of the
// others (only their ids are hashed). The dirty flag is left alone; adding the block saves the
// pool files afterwards.
void retain_pool_txs_without_conflicts(std::vector<Transaction>& pool, PoolTimes& times,
                                       const IdSet& block_key_images, const IdSet& output_keys);

// Inserts the id of every transaction of the list; ids already there stay once.
void txid_set_extend(std::span<const Transaction> txs, IdSet& ids);

// For the first 16 inputs and the first 16 ring indices of each, in order: the index and a copy
// of the chain's output at it, absent when the index lies beyond the output table. Only reads
// the chain; the caller holds the chain mutex.
std::vector<RingOutput> ring_outputs_snapshot(const Chain& chain, const Transaction& tx);

// The transfer check of a transaction from outside, with `chain_mutex` held only while the
// chain is read: the chain length, its long-term median and the ring snapshot are taken under
// it, the signatures and the range proof are checked after it is released. The result goes to
// Chain::accept_preverified_pool_tx; a failure carries the check's text.
Result<RingCheck> verify_transaction_unlocked(std::mutex& chain_mutex, Chain& chain,
                                              const Transaction& tx);
// The same check for a chain kept in a Guarded, as the node keeps it: the lock is held only
// while the snapshot is read.
Result<RingCheck> verify_transaction_unlocked(Guarded<Chain>& chain, const Transaction& tx);

// verify_transaction_unlocked for a list of received transactions, one result each in list
// order: one snapshot under the mutex for all, then every check at once on the chain's workers,
// the range proofs in batches.
std::vector<Result<RingCheck>> verify_transactions_unlocked(std::mutex& chain_mutex, Chain& chain,
                                                            std::span<const Transaction> txs);

}  // namespace vorlen
