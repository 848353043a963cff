// The light records a wallet follows the chain with: blocks and transactions without rings, pseudo
// commitments, range proofs and signatures, and a node's status. Their byte encoding is what the
// wallet interface carries, and the wallet's view of the local chain is built from them too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ledger/tx.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen {

// The three fields of a TxOutput, unchanged; 72 bytes encoded, byte for byte the output's own.
struct CompactOutput {
    Bytes32 key{};
    Bytes32 commitment{};
    Bytes8 enc_amount{};
    bool operator==(const CompactOutput&) const = default;
};

struct CompactTx {
    Bytes32 tx_public{};
    std::optional<std::uint64_t> coinbase;  // the coinbase amount; its height is not carried
    std::uint64_t fee = 0;
    std::vector<CompactOutput> outputs;
    std::vector<Bytes32> key_images;  // one per input, in input order
    bool operator==(const CompactTx&) const = default;
};

struct CompactBlock {
    std::uint64_t height = 0;
    Bytes32 hash{};  // the block id
    Bytes32 prev{};
    std::uint64_t timestamp = 0;
    std::vector<CompactTx> txs;  // in block order, the coinbase first
    bool operator==(const CompactBlock&) const = default;
};

struct Status {
    std::uint64_t height = 0;  // the number of main-chain blocks: the tip's height plus one
    Bytes32 tip{};
    // What the fee rule needs: the base reward (always 285192790), then the long-term median
    // block size at `height`.
    std::pair<std::uint64_t, std::uint64_t> fee_rate{};
    std::vector<Bytes32> pending;  // key images of the pool, in pool order and input order
    bool operator==(const Status&) const = default;
};

inline constexpr std::size_t kCompactOutputSize = 72;
inline constexpr std::size_t kCompactBlockFixedSize = 88;
inline constexpr std::size_t kStatusFixedSize = 64;

// Builders. They cannot fail.
CompactTx compact_tx_from_transaction(const Transaction& tx);
std::vector<CompactTx> compact_txs(std::span<const Transaction> txs);
std::vector<CompactBlock> compact_blocks_from_blocks(std::span<const Block> blocks);
// The compact blocks of blocks[first, end). The caller keeps the range inside `blocks`.
std::vector<CompactBlock> compact_blocks_of_range(std::span<const Block> blocks,
                                                  std::uint64_t first, std::uint64_t end);
// The key images of all inputs, transaction after transaction, each in input order.
std::vector<Bytes32> key_images_of_transactions(std::span<const Transaction> txs);

// Writers append to `out` and cannot fail; the *_to_bytes forms size their buffer exactly first.
void encode_status(const Status& status, Bytes& out);
Bytes status_to_bytes(const Status& status);
void encode_compact_blocks(std::span<const CompactBlock> blocks, Bytes& out);
std::uint64_t compact_blocks_encoded_size(std::span<const CompactBlock> blocks);
Bytes compact_blocks_to_bytes(std::span<const CompactBlock> blocks);

// Readers consume one record and leave the cursor behind it; bytes that follow are not looked
// at. List readers take the element count already read and reserve only a bounded amount ahead.
Result<Status> decode_status(ByteCursor& cursor);
Result<std::vector<CompactBlock>> decode_compact_blocks(ByteCursor& cursor, std::uint64_t count);
Result<CompactBlock> decode_compact_block(ByteCursor& cursor);
Result<std::vector<CompactTx>> decode_compact_txs(ByteCursor& cursor, std::uint64_t count);
Result<CompactTx> decode_compact_tx(ByteCursor& cursor);
Result<std::vector<CompactOutput>> decode_compact_outputs(ByteCursor& cursor,
                                                          std::uint64_t count);
Result<CompactOutput> decode_compact_output(ByteCursor& cursor);
Result<std::optional<std::uint64_t>> decode_optional_amount(ByteCursor& cursor);

// The payloads as the wallet interface carries them: a Status, and a block list with its count
// first. Bytes after the record are ignored.
Result<Status> decode_status(ByteSpan bytes);
Result<std::vector<CompactBlock>> decode_compact_blocks(ByteSpan bytes);

}  // namespace vorlen
