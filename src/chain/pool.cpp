/*
 * Admits transfers to the pending pool, evicts the worst-paying ones when space runs out, and
 * drops those that expire, are removed by id or clash with a new block. The costly check can run
 * outside the mutex: verify_transaction_unlocked copies what it reads from the chain under the
 * lock, verifies after releasing it, and accept_preverified_pool_tx reuses the result if the chain
 * still gives the same values. Each admission path tests for conflicts and known output keys
 * before it ends in add_to_pool. The Chain methods take no lock themselves and rely on the caller
 * holding the chain mutex.
 */
#include "chain/pool.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <tuple>

#include "chain/chain.hpp"
#include "chain/consensus.hpp"
#include "chain/refusal.hpp"
#include "chain/transfer_batch.hpp"
#include "util/saturating.hpp"
#include "util/worker_pool.hpp"

namespace vorlen {
namespace {

using u128 = unsigned __int128;

// Without the scale, integer division would flatten low rates to zero: a fee of 3 for weight 2,000
// gives 3 × 1,000,000 ÷ 2,000 = 1,500 here instead of 0.
constexpr std::uint64_t kRateScale = 1'000'000;

// The fee is widened before the multiplication; the product stays below 2^84, so it cannot
// overflow 128 bits. A weight of 0 counts as 1, which keeps the division defined.
u128 rate_of(std::uint64_t fee, std::uint64_t weight) {
    return u128{fee} * kRateScale / std::max<std::uint64_t>(weight, 1);
}

bool pool_spends_key_image(std::span<const Transaction> pool, const Bytes32& key_image) {
    return std::ranges::any_of(pool, [&](const Transaction& pending) {
        return std::ranges::any_of(pending.inputs, [&](const TxInput& input) {
            return input.key_image == key_image;
        });
    });
}

bool pool_creates_key(std::span<const Transaction> pool, const Bytes32& key) {
    return std::ranges::any_of(pool, [&](const Transaction& pending) {
        return std::ranges::any_of(pending.outputs,
                                   [&](const TxOutput& output) { return output.key == key; });
    });
}

// Walks every pending transaction on each call, since no running total is kept that could drift
// from the list.
std::uint64_t pool_weight(std::span<const Transaction> pool) {
    std::uint64_t total = 0;
    for (const auto& tx : pool) {
        // Saturating, though 2^64 bytes of pool cannot be held in memory.
        const std::uint64_t weight = transaction_weight(tx);
        // Compares against the room left, because adding first would already have wrapped.
        total = weight > std::numeric_limits<std::uint64_t>::max() - total
                    ? std::numeric_limits<std::uint64_t>::max()
                    : total + weight;
    }
    return total;
}

// The first test must come first: it keeps kPoolMaxWeight - newcomer from wrapping to a huge
// limit. Filling the pool exactly is allowed, so a pool of 16,777,000 still takes a newcomer of
// 216 but not one of 217.
bool fits(std::uint64_t pool_size, std::uint64_t newcomer) {
    return newcomer <= kPoolMaxWeight && pool_size <= kPoolMaxWeight - newcomer;
}

// Covers only the keys the chain already holds; keys created by pending transactions are found by
// key_image_conflict, which leads to a Conflict refusal rather than Invalid.
Result<void> no_known_output_key(const Chain& chain, const Transaction& tx) {
    for (const auto& output : tx.outputs) {
        if (chain.output_keys.contains(output.key))
            return refuse(TxRefusal::Invalid, "output key used twice");
    }
    return {};
}

std::unexpected<Error> conflict_error() {
    return refuse(TxRefusal::Conflict, "{}", kSpentByPendingText);
}

}  // namespace

unsigned __int128 fee_rate(const Transaction& tx) {
    return rate_of(tx.fee, transaction_weight(tx));
}

// Row i describes pool[i], and add_to_pool relies on that match when it marks evictions by index.
// The weight is computed once and used for both the rate and the row.
std::vector<FeeRateEntry> pool_fee_rate_entries(std::span<const Transaction> pool) {
    std::vector<FeeRateEntry> rows;
    rows.reserve(pool.size());
    for (const auto& tx : pool) {
        const std::uint64_t weight = transaction_weight(tx);
        rows.push_back({rate_of(tx.fee, weight), weight, transaction_id(tx)});
    }
    return rows;
}

std::vector<std::pair<Hash32, std::uint64_t>> pool_tx_entries(std::span<const Transaction> pool,
                                                              const PoolTimes& times,
                                                              std::uint64_t default_time) {
    std::vector<std::pair<Hash32, std::uint64_t>> entries;
    entries.reserve(pool.size());
    for (const auto& tx : pool) {
        const Hash32 id = transaction_id(tx);
        const auto found = times.find(id);
        entries.emplace_back(id, found == times.end() ? default_time : found->second);
    }
    return entries;
}

ExpirySplit partition_expired_pool_txs(std::vector<Transaction> pool, const PoolTimes& times,
                                       std::uint64_t now, std::uint64_t lifetime) {
    ExpirySplit split;
    for (auto& tx : pool) {
        // The id has to be computed before the transaction is moved into either part below.
        const auto found = times.find(transaction_id(tx));
        // With a time of 1,000 and a lifetime of 259,200, a transaction is still kept at 260,199
        // and expired at 260,200.
        const bool expired =
            found != times.end() && now >= saturating_add(found->second, lifetime);
        (expired ? split.expired : split.kept).push_back(std::move(tx));
    }
    return split;
}

// Sorts pairs of rate and old index, then moves the transactions into place once, so that the sort
// itself never shuffles whole transactions.
void sort_by_fee_rate(std::vector<Transaction>& txs) {
    // Each rate once, not once per comparison: a weight walks the whole transaction.
    std::vector<std::pair<u128, std::size_t>> keys;
    keys.reserve(txs.size());
    for (std::size_t i = 0; i < txs.size(); ++i) keys.emplace_back(fee_rate(txs[i]), i);
    // Compares the rate alone. Stability is what leaves equal rates in their earlier order; the
    // index is only there to find the transaction again.
    std::ranges::stable_sort(keys, [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Transaction> sorted;
    sorted.reserve(txs.size());
    for (const auto& key : keys) sorted.push_back(std::move(txs[key.second]));
    txs = std::move(sorted);
}

void retain_pool_txs_without_conflicts(std::vector<Transaction>& pool, PoolTimes& times,
                                       const IdSet& block_key_images, const IdSet& output_keys) {
    // The predicate also erases the time, which works because erase_if asks it once per element,
    // while the transaction is still intact. List and times therefore stay in step.
    std::erase_if(pool, [&](const Transaction& tx) {
        const bool spends = std::ranges::any_of(tx.inputs, [&](const TxInput& input) {
            return block_key_images.contains(input.key_image);
        });
        const bool creates = std::ranges::any_of(
            tx.outputs, [&](const TxOutput& output) { return output_keys.contains(output.key); });
        const bool conflicts = spends || creates;
        if (conflicts) times.erase(transaction_id(tx));
        return conflicts;
    });
}

void txid_set_extend(std::span<const Transaction> txs, IdSet& ids) {
    // Into a set that holds ids already, part of the list is likely among them.
    const std::size_t extra = ids.empty() ? txs.size() : txs.size() / 2;
    // The reservation is only a guess to save rehashing: 100 ids and a list of 10 reserve room for
    // 105. If more turn out to be new, the set simply grows.
    ids.reserve(ids.size() + extra);
    for (const auto& tx : txs) ids.insert(transaction_id(tx));
}

// The order of the entries matters, because accept_preverified_pool_tx compares a whole earlier
// snapshot with a new one.
std::vector<RingOutput> ring_outputs_snapshot(const Chain& chain, const Transaction& tx) {
    std::vector<RingOutput> snapshot;
    // The two caps bound the copying done under the mutex for a transaction whose size has not
    // been checked yet.
    const std::size_t inputs = std::min(tx.inputs.size(), kMaxInputs);
    for (std::size_t i = 0; i < inputs; ++i) {
        const auto& ring = tx.inputs[i].ring;
        const std::size_t members = std::min(ring.size(), kRingSize);
        for (std::size_t j = 0; j < members; ++j) {
            const std::uint64_t index = ring[j];
            if (index < chain.outputs.size()) {
                snapshot.emplace_back(index, chain.outputs[static_cast<std::size_t>(index)]);
            } else {
                // The index is kept even without an output, so the snapshot still has one entry
                // per ring index, and an output that appears there later makes the comparison
                // fail.
                snapshot.emplace_back(index, std::nullopt);
            }
        }
    }
    return snapshot;
}

namespace {

// What the check depends on; read with the chain's lock held.
RingCheck ring_check_snapshot(const Chain& chain, const Transaction& tx) {
    // All values must come from one hold of the lock; the median belongs to exactly the length
    // stored beside it.
    RingCheck check;
    check.chain_length = chain.blocks.size();
    check.reward = kBaseReward;
    check.median = chain.long_term_median(check.chain_length);
    check.ring_outputs = ring_outputs_snapshot(chain, tx);
    return check;
}

// The costly part, with no lock held.
Result<RingCheck> finish_ring_check(RingCheck check, const Transaction& tx) {
    // Takes the snapshot by value and hands it back on success, so the verdict travels with the
    // data it was reached on. Failures are given the Invalid refusal.
    if (auto verified = verify_transfer_with_ring_outputs(tx, check.chain_length,
                                                          check.ring_outputs, check.reward,
                                                          check.median);
        !verified) {
        return std::unexpected(with_tx_refusal(std::move(verified.error()), TxRefusal::Invalid));
    }
    return check;
}

}  // namespace

Result<RingCheck> verify_transaction_unlocked(std::mutex& chain_mutex, Chain& chain,
                                              const Transaction& tx) {
    // Declared outside the block so that it outlives the lock, which ends with the inner scope
    // before the verification starts.
    RingCheck check;
    {
        std::lock_guard lock(chain_mutex);
        check = ring_check_snapshot(chain, tx);
    }
    return finish_ring_check(std::move(check), tx);
}

Result<RingCheck> verify_transaction_unlocked(Guarded<Chain>& chain, const Transaction& tx) {
    // The guard is a temporary that dies at the end of this statement, so the lock is gone before
    // the next one runs.
    RingCheck check = ring_check_snapshot(*chain.lock(), tx);
    return finish_ring_check(std::move(check), tx);
}

// ---- Chain methods of the pool ----

Result<void> Chain::precheck_pool_tx(const Transaction& tx) const {
    // A cheap filter that checks no signatures and does not look for key image conflicts, so
    // passing it does not admit a transaction.
    const std::uint64_t length = blocks.size();
    if (tx.fee < minimum_fee(transaction_weight(tx), kBaseReward, long_term_median(length))) {
        return refuse(TxRefusal::Invalid, "fee too low");
    }
    const std::size_t inputs = std::min(tx.inputs.size(), kMaxInputs);
    for (std::size_t i = 0; i < inputs; ++i) {
        const auto& ring = tx.inputs[i].ring;
        const std::size_t members = std::min(ring.size(), kRingSize);
        for (std::size_t j = 0; j < members; ++j) {
            const std::uint64_t index = ring[j];
            // Has to precede the lookup below, which indexes the table directly.
            if (index >= outputs.size())
                return refuse(TxRefusal::Invalid, "ring member {} does not exist", index);
            const RingMember& member = outputs[static_cast<std::size_t>(index)];
            if (!output_is_mature(member.height, member.coinbase, length)) {
                return refuse(TxRefusal::Invalid, "ring member {} is not mature", index);
            }
        }
    }
    return no_known_output_key(*this, tx);
}

// True if a key image is already spent on the chain or by a pending transaction, or if an output
// key is also created by a pending one. Each lookup in the pool is a linear scan.
bool Chain::key_image_conflict(const Transaction& tx) const {
    for (const auto& input : tx.inputs) {
        if (spent_key_images.contains(input.key_image)) return true;
        if (pool_spends_key_image(pool, input.key_image)) return true;
    }
    return std::ranges::any_of(
        tx.outputs, [&](const TxOutput& output) { return pool_creates_key(pool, output.key); });
}

Result<void> Chain::accept_pool_tx(Transaction tx) {
    // The conflict test runs first because it is far cheaper than verifying the transfer.
    if (key_image_conflict(tx)) return conflict_error();
    const std::uint64_t length = blocks.size();
    if (auto verified = verify_transfer(tx, length, outputs, kBaseReward, long_term_median(length));
        !verified) {
        return as_tx_refusal(std::move(verified));
    }
    if (auto fresh = no_known_output_key(*this, tx); !fresh) return fresh;
    return add_to_pool(std::move(tx));
}

// Verifies the whole list together, then admits one by one in list order. The results line up with
// the input, and one refusal does not stop the rest.
std::vector<Result<void>> Chain::accept_pool_txs(std::vector<Transaction> txs) {
    const std::uint64_t length = blocks.size();
    const std::uint64_t median = long_term_median(length);
    std::vector<const Transaction*> list;
    list.reserve(txs.size());
    // These pointers refer into txs, so nothing may be moved out of it until check_transfers has
    // returned.
    for (const Transaction& tx : txs) list.push_back(&tx);
    auto verified = check_transfers(
        list,
        [&](std::size_t i, RangeProofStatus range) {
            return verify_transfer(*list[i], length, outputs, kBaseReward, median, range);
        },
        workers != nullptr ? *workers : shared_worker_pool(), TransferCheckScope::Every);
    std::vector<Result<void>> results;
    results.reserve(txs.size());
    for (std::size_t i = 0; i < txs.size(); ++i) {
        // Asked inside the loop because each admission changes the pool: if two transfers of the
        // list spend the same key image and the first is admitted, the second is refused as a
        // conflict.
        if (key_image_conflict(txs[i])) {
            results.push_back(conflict_error());
            continue;
        }
        if (!*verified[i]) {
            results.push_back(as_tx_refusal(std::move(*verified[i])));
            continue;
        }
        if (auto fresh = no_known_output_key(*this, txs[i]); !fresh) {
            results.push_back(std::move(fresh));
            continue;
        }
        results.push_back(add_to_pool(std::move(txs[i])));
    }
    return results;
}

std::vector<Result<RingCheck>> verify_transactions_unlocked(std::mutex& chain_mutex, Chain& chain,
                                                            std::span<const Transaction> txs) {
    // checks[i] belongs to txs[i] throughout; the callback below finds its snapshot by that index.
    std::vector<RingCheck> checks(txs.size());
    WorkerPool* workers = nullptr;
    {
        std::lock_guard lock(chain_mutex);
        const std::uint64_t length = chain.blocks.size();
        const std::uint64_t median = chain.long_term_median(length);
        for (std::size_t i = 0; i < txs.size(); ++i) {
            checks[i].chain_length = length;
            checks[i].reward = kBaseReward;
            checks[i].median = median;
            checks[i].ring_outputs = ring_outputs_snapshot(chain, txs[i]);
        }
        // Copied under the lock because the chain must not be touched once it is released.
        workers = chain.workers;
    }
    std::vector<const Transaction*> list;
    list.reserve(txs.size());
    for (const Transaction& tx : txs) list.push_back(&tx);
    auto verified = check_transfers(
        list,
        [&](std::size_t i, RangeProofStatus range) {
            const RingCheck& check = checks[i];
            return verify_transfer_with_ring_outputs(*list[i], check.chain_length,
                                                     check.ring_outputs, check.reward,
                                                     check.median, range);
        },
        workers != nullptr ? *workers : shared_worker_pool(), TransferCheckScope::Every);
    std::vector<Result<RingCheck>> results;
    results.reserve(txs.size());
    for (std::size_t i = 0; i < txs.size(); ++i) {
        if (!*verified[i]) {
            results.push_back(std::unexpected(
                with_tx_refusal(std::move(verified[i]->error()), TxRefusal::Invalid)));
        } else {
            // Each snapshot is moved out only now, after every check that reads it has finished.
            results.push_back(std::move(checks[i]));
        }
    }
    return results;
}

Result<void> Chain::accept_preverified_pool_tx(Transaction tx, const RingCheck& check) {
    // The id needs its own statement: the order in which arguments are evaluated is unspecified,
    // so tx might be moved from before it was hashed.
    const Hash32 txid = transaction_id(tx);
    return accept_preverified_pool_tx(std::move(tx), check, txid);
}

// txid must be the id of tx, since it becomes the key in pool_times. The given check saves work
// but decides nothing alone; it counts only if its inputs still match the chain.
Result<void> Chain::accept_preverified_pool_tx(Transaction tx, const RingCheck& check,
                                               const Hash32& txid) {
    // Needed even after a successful check, because the RingCheck says nothing about key images
    // and the pool may have changed while no lock was held.
    if (key_image_conflict(tx)) return conflict_error();
    const std::uint64_t length = blocks.size();
    const std::uint64_t median = long_term_median(length);
    // RingMember's equality compares keys and commitments as group elements, and an absent
    // member equals only an absent one.
    const bool reusable = check.chain_length == length && check.reward == kBaseReward &&
                          check.median == median &&
                          check.ring_outputs == ring_outputs_snapshot(*this, tx);
    // A stale check costs only time. If it was made at length 500 and the chain now has 501
    // blocks, the transfer is verified again here against the current outputs, with the caller's
    // lock still held.
    if (!reusable) {
        if (auto verified = verify_transfer(tx, length, outputs, kBaseReward, median);
            !verified) {
            return as_tx_refusal(std::move(verified));
        }
    }
    if (auto fresh = no_known_output_key(*this, tx); !fresh) return fresh;
    return add_to_pool(std::move(tx), txid);
}

Result<void> Chain::add_to_pool(Transaction tx) {
    const Hash32 txid = transaction_id(tx);
    return add_to_pool(std::move(tx), txid);
}

// Expects conflicts and validity to be settled already and decides only about space. With
// 16,777,000 in the pool and a newcomer of 1,000, evicting a cheaper row of weight 800 leaves
// 16,776,200, and the total of 16,777,200 fits.
Result<void> Chain::add_to_pool(Transaction tx, const Hash32& txid) {
    const std::uint64_t weight = transaction_weight(tx);
    std::uint64_t size = pool_weight(pool);
    if (!fits(size, weight)) {
        const std::vector<FeeRateEntry> rows = pool_fee_rate_entries(pool);
        std::vector<std::size_t> order(rows.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Lowest rate first, then the lighter, then the smaller id, so the choice does not depend
        // on the pool's order.
        std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
            return std::tie(rows[a].fee_rate, rows[a].weight, rows[a].txid) <
                   std::tie(rows[b].fee_rate, rows[b].weight, rows[b].txid);
        });
        const u128 rate = rate_of(tx.fee, weight);
        std::vector<bool> evicted(pool.size(), false);
        std::size_t next = 0;
        // A newcomer heavier than the whole limit never fits; it ends in a refusal once the rows
        // run out or one pays as well.
        while (!fits(size, weight)) {
            // Nothing is evicted unless the newcomer gets in, so refusals return before any
            // change.
            if (next == order.size()) return refuse(TxRefusal::PoolFull, "{}", kPoolFullText);
            const FeeRateEntry& row = rows[order[next]];
            // Only strictly cheaper transactions give way, so an equal rate cannot displace one
            // already waiting. The rows ascend, so no later one could be cheaper either.
            if (row.fee_rate >= rate) return refuse(TxRefusal::PoolFull, "{}", kPoolFullText);
            evicted[order[next]] = true;
            size -= row.weight;
            ++next;
        }
        std::vector<Transaction> kept;
        kept.reserve(pool.size() - next);
        // Rebuilt in pool order rather than eviction order, which preserves the order of
        // admission.
        for (std::size_t i = 0; i < pool.size(); ++i) {
            if (evicted[i]) {
                pool_times.erase(rows[i].txid);
            } else {
                kept.push_back(std::move(pool[i]));
            }
        }
        pool = std::move(kept);
    }
    // try_emplace leaves a time already recorded for this id as it is.
    pool_times.try_emplace(txid, clock());
    pool.push_back(std::move(tx));
    pool_dirty = true;
    return {};
}

// Restarts the lifetime that expire_pool measures. An unknown id is ignored, so no time arises
// without a transaction, and an unchanged time does not mark the pool for saving.
void Chain::touch_pool_time(const Hash32& txid) {
    const auto found = pool_times.find(txid);
    if (found == pool_times.end()) return;
    const std::uint64_t now = clock();
    if (found->second == now) return;
    found->second = now;
    pool_dirty = true;
}

std::vector<Transaction> Chain::expire_pool(std::uint64_t now, std::uint64_t lifetime) {
    // The pool is moved out here and must be put back by the next statement.
    ExpirySplit split = partition_expired_pool_txs(std::move(pool), pool_times, now, lifetime);
    pool = std::move(split.kept);
    for (const auto& tx : split.expired) pool_times.erase(transaction_id(tx));
    if (!split.expired.empty()) pool_dirty = true;
    // The explicit move is needed because a member of a local is not moved implicitly on return.
    return std::move(split.expired);
}

std::vector<Hash32> Chain::remove_pool_txs(std::span<const Hash32> txids) {
    // The index tells first whether there is anything to take out; only then is the pool hashed.
    IdSet wanted;
    for (const Hash32& id : txids)
        if (pool_contains(id)) wanted.insert(id);
    if (wanted.empty()) return {};
    IdSet found;
    std::erase_if(pool, [&](const Transaction& tx) {
        const Hash32 id = transaction_id(tx);
        if (!wanted.contains(id)) return false;
        found.insert(id);
        return true;
    });
    std::vector<Hash32> removed;
    // A second pass gives the result in the order of txids, not of the pool: for a, b, a with both
    // pending it returns a, b.
    for (const Hash32& id : txids) {
        if (found.erase(id) == 0) continue;  // each id once, in list order
        pool_times.erase(id);
        removed.push_back(id);
    }
    if (!removed.empty()) pool_dirty = true;
    return removed;
}

}  // namespace vorlen
