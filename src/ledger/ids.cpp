/*
 * Serialises ledger records and hashes them under tags that keep the purposes apart. A transaction
 * is hashed in two halves, one with zero counts in place of the range proof and signatures and one
 * with only those parts, and its id is the hash of the two digests. Block roots hash the
 * concatenated ids, so the order of the transactions matters. Ids are not cached: asking for one
 * encodes and hashes the record again. The key behind keyed_short_hash is the only state kept
 * between calls.
 */
#include "ledger/ids.hpp"

#include <cstdlib>
#include <cstring>

#include "util/worker_pool.hpp"

namespace vorlen {

namespace {

using ShortHashKey = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

// The static local is initialised once even when several threads arrive together. sodium_init must
// come before the key is drawn, and a failure aborts because keyed_short_hash is noexcept and has
// no way to report it.
const ShortHashKey& short_hash_key() {
    static const ShortHashKey key = [] {
        if (sodium_init() < 0) std::abort();
        ShortHashKey drawn;
        crypto_shorthash_keygen(drawn.data());
        return drawn;
    }();
    return key;
}

// The prefix and signature messages are written straight from the record; the empty lists they
// stand for are their zero counts.
Bytes prefix_bytes(const Transaction& tx, bool with_range_proof) {
    // The 16 in the reservation below covers the two counts, the range proof's and the
    // signatures'.
    const std::uint64_t proof = with_range_proof ? tx.range_proof.size() : 0;
    Bytes out;
    out.reserve(transaction_head_size(tx) + 16 + proof);
    encode_transaction_head(tx, out);
    append_u64(out, proof);
    if (with_range_proof) append_bytes(out, tx.range_proof);
    append_u64(out, 0);
    return out;
}

}  // namespace

std::size_t keyed_short_hash(ByteSpan bytes) noexcept {
    std::array<unsigned char, crypto_shorthash_BYTES> out;
    crypto_shorthash(out.data(), bytes.data(), bytes.size(), short_hash_key().data());
    std::uint64_t value;
    std::memcpy(&value, out.data(), sizeof value);
    return static_cast<std::size_t>(value);
}

Hash32 tx_prefix_hash(const Transaction& tx) {
    return tagged_hash("vrl_tx_prefix", {prefix_bytes(tx, false)});
}

Hash32 tx_signature_hash(const Transaction& tx) {
    return tagged_hash("vrl_tx_sig", {prefix_bytes(tx, true)});
}

Hash32 tx_prunable_hash(const Transaction& tx) {
    Bytes out;
    out.reserve(transaction_weight(tx) - transaction_head_size(tx));
    append_u64(out, tx.range_proof.size());
    append_bytes(out, tx.range_proof);
    encode_ring_signatures(tx.signatures, out);
    return tagged_hash("vrl_tx_prunable", {out});
}

Hash32 transaction_id(const Transaction& tx) {
    const Hash32 prefix = tx_prefix_hash(tx);
    const Hash32 prunable = tx_prunable_hash(tx);
    return tagged_hash("vrl_tx", {prefix, prunable});
}

Hash32 block_id(const BlockHeader& header) {
    const auto bytes = block_header_bytes(header);
    return tagged_hash("vrl_block", {bytes});
}

Hash32 transaction_root(std::span<const Transaction> txs) {
    return tagged_hash("vrl_tx_root", {tx_root_input(txs)});
}

Hash32 transaction_root(std::span<const Transaction> txs, WorkerPool& workers) {
    std::vector<Hash32> ids(txs.size());
    // Each job writes only its own slot, so thread scheduling cannot change the order of the ids,
    // and the root equals that of the sequential overload. The loop below needs every job to have
    // finished.
    workers.run(txs.size(), [&](std::size_t i) { ids[i] = transaction_id(txs[i]); });
    Bytes input;
    input.reserve(32 * txs.size());
    for (const Hash32& id : ids) append_bytes(input, id);
    return tagged_hash("vrl_tx_root", {input});
}

Bytes tx_root_input(std::span<const Transaction> txs) {
    Bytes out;
    out.reserve(32 * txs.size());
    append_txids(txs, out);
    return out;
}

void append_txids(std::span<const Transaction> txs, Bytes& out) {
    for (const auto& tx : txs) append_bytes(out, transaction_id(tx));
}

std::vector<Hash32> collect_txids(std::span<const Transaction> txs) {
    std::vector<Hash32> ids;
    ids.reserve(txs.size());
    for (const auto& tx : txs) ids.push_back(transaction_id(tx));
    return ids;
}

std::vector<TxKeyImages> pending_ids_and_key_images(std::span<const Transaction> txs) {
    std::vector<TxKeyImages> list;
    list.reserve(txs.size());
    for (const auto& tx : txs) {
        TxKeyImages entry{transaction_id(tx), {}};
        entry.key_images.reserve(tx.inputs.size());
        for (const auto& input : tx.inputs) entry.key_images.push_back(input.key_image);
        list.push_back(std::move(entry));
    }
    return list;
}

bool pool_tx_id_known(const IdSet& ids, const Transaction& tx) {
    // An empty set answers at once, which spares the two encodings and three hashes behind an id.
    return !ids.empty() && ids.contains(transaction_id(tx));
}

bool loaded_tx_id_known(const IdSet& ids, const Transaction& tx) {
    return pool_tx_id_known(ids, tx);
}

}  // namespace vorlen
