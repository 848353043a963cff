// The identifiers of the ledger, computed from the records each time; no record carries its id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "crypto/hash.hpp"
#include "ledger/tx.hpp"
#include "util/bytes.hpp"

namespace vorlen {

class WorkerPool;

// Keyed SipHash of the bytes, under a key drawn once per process from the operating system.
std::size_t keyed_short_hash(ByteSpan bytes) noexcept;

// Hash-table hash of byte arrays. Output keys and key images are chosen by whoever writes a
// transfer, so every byte goes through the keyed hash: nobody outside the process can make
// values collide, and no table's iteration order may reach a file or a message.
struct ByteArrayHash {
    template <std::size_t N>
    std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const noexcept {
        return keyed_short_hash(bytes);
    }
};

using IdSet = std::unordered_set<Hash32, ByteArrayHash>;

// The hash of everything but the range proof and the signatures, which stay in the encoding as
// two empty lists.
Hash32 tx_prefix_hash(const Transaction& tx);
// The message the ring signatures sign: everything but the signatures.
Hash32 tx_signature_hash(const Transaction& tx);
Hash32 tx_prunable_hash(const Transaction& tx);
Hash32 transaction_id(const Transaction& tx);

Hash32 block_id(const BlockHeader& header);
Hash32 transaction_root(std::span<const Transaction> txs);
// The same with the transactions' ids hashed on the threads of `workers`.
Hash32 transaction_root(std::span<const Transaction> txs, WorkerPool& workers);

// The ids of the transactions, concatenated in order: what transaction_root hashes.
Bytes tx_root_input(std::span<const Transaction> txs);
void append_txids(std::span<const Transaction> txs, Bytes& out);
std::vector<Hash32> collect_txids(std::span<const Transaction> txs);

struct TxKeyImages {
    Hash32 id{};
    std::vector<Bytes32> key_images;  // of the inputs, in input order
    bool operator==(const TxKeyImages&) const = default;
};
std::vector<TxKeyImages> pending_ids_and_key_images(std::span<const Transaction> txs);

bool pool_tx_id_known(const IdSet& ids, const Transaction& tx);
bool loaded_tx_id_known(const IdSet& ids, const Transaction& tx);

}  // namespace vorlen
