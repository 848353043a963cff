// The consensus records and their one canonical binary encoding. The same bytes are hashed into
// ids, stored in the chain files, carried by peer messages and counted for fees, so every record
// has exactly one encoding. Points and scalars are opaque 32-byte arrays here; nothing in this
// module decodes them, and the readers check only the shape of the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/ring.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen {

struct Coinbase {
    std::uint64_t height = 0;
    std::uint64_t amount = 0;
    bool operator==(const Coinbase&) const = default;
};

struct TxInput {
    std::vector<std::uint64_t> ring;  // global output indices
    Bytes32 key_image{};
    Bytes32 pseudo_out{};
    bool operator==(const TxInput&) const = default;
};

struct TxOutput {
    Bytes32 key{};
    Bytes32 commitment{};
    Bytes8 enc_amount{};
    bool operator==(const TxOutput&) const = default;
};

struct Transaction {
    std::uint8_t version = 0;
    std::optional<Coinbase> coinbase;
    std::vector<TxInput> inputs;
    std::vector<TxOutput> outputs;
    Bytes32 tx_public{};
    std::uint64_t fee = 0;
    Bytes range_proof;
    std::vector<RingSignature> signatures;
    bool operator==(const Transaction&) const = default;
};

// The part of a transaction that is hashed on its own and stored apart from the block.
struct Prunable {
    Bytes range_proof;
    std::vector<RingSignature> signatures;
    bool operator==(const Prunable&) const = default;
};

struct BlockHeader {
    std::uint8_t version = 0;
    std::uint64_t height = 0;
    Bytes32 prev{};
    std::uint64_t timestamp = 0;  // Unix seconds; take differences through signed conversion
    Bytes32 tx_root{};
    std::uint64_t nonce = 0;
    bool operator==(const BlockHeader&) const = default;
};

struct Block {
    BlockHeader header;
    std::vector<Transaction> txs;  // the coinbase first
    bool operator==(const Block&) const = default;
};

// The body of one chain-file record. `block` is written as it is given; the chain store hands in
// the block with every range proof and signature list emptied, and `size` is the block_size of
// the complete block.
struct StoredBlock {
    Block block;
    std::uint64_t size = 0;
    std::uint64_t prunable_offset = 0;
    std::uint32_t prunable_len = 0;
    bool operator==(const StoredBlock&) const = default;
};

inline constexpr std::size_t kTxOutputSize = 72;
inline constexpr std::size_t kBlockHeaderSize = 89;
// No list reader reserves more than this many bytes of elements ahead of the bytes it has read.
inline constexpr std::size_t kMaxListReserveBytes = 1048576;

// How many elements of `element_size` bytes a list reader reserves for a declared count.
inline std::size_t list_reserve_count(std::uint64_t count, std::size_t element_size) {
    const std::uint64_t cap = kMaxListReserveBytes / element_size;
    return static_cast<std::size_t>(count < cap ? count : cap);
}

// Little-endian integer writers for the encodings built on these records.
void append_u8(Bytes& out, std::uint8_t value);
void append_u32(Bytes& out, std::uint32_t value);
void append_u64(Bytes& out, std::uint64_t value);
void append_bytes(Bytes& out, ByteSpan bytes);

// Writers append to `out` and cannot fail.
void encode_transaction(const Transaction& tx, Bytes& out);
void encode_block_header(const BlockHeader& header, Bytes& out);
void encode_block(const Block& block, Bytes& out);
void encode_ring_signatures(std::span<const RingSignature> signatures, Bytes& out);
void encode_prunable_list(std::span<const Prunable> list, Bytes& out);
// The fields before `range_proof` (version to fee), with which every transaction encoding begins.
void encode_transaction_head(const Transaction& tx, Bytes& out);
std::uint64_t transaction_head_size(const Transaction& tx);

// The length of the encoding, computed without producing it. These are the only measures of size.
std::uint64_t transaction_weight(const Transaction& tx);
std::uint64_t block_size(const Block& block);

// Whole records, sized exactly before writing.
Bytes transaction_to_bytes(const Transaction& tx);
Bytes prunable_to_bytes(const Prunable& prunable);
Bytes prunable_list_to_bytes(std::span<const Prunable> list);
std::array<std::uint8_t, kBlockHeaderSize> block_header_bytes(const BlockHeader& header);
Bytes stored_block_to_bytes(const StoredBlock& stored);

// A read position over borrowed bytes. Reads past the end fail with "io error: unexpected end
// of file" and leave the position where it was.
class ByteCursor {
public:
    explicit ByteCursor(ByteSpan data) : data_(data) {}

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return data_.size() - position_; }
    ByteSpan rest() const { return data_.subspan(position_); }

    Result<ByteSpan> take(std::size_t count);
    Result<std::uint8_t> read_u8();
    Result<std::uint32_t> read_u32();
    Result<std::uint64_t> read_u64();

private:
    ByteSpan data_;
    std::size_t position_ = 0;
};

// Reads `count` elements with `read_one`, each taking at least `min_size` bytes. Room is reserved
// for no more than the list cap and no more than the rest of the input could hold, so a hostile
// count costs nothing ahead of the data.
template <class T, class ReadOne>
Result<std::vector<T>> decode_list(ByteCursor& cursor, std::uint64_t count, ReadOne read_one,
                                   std::size_t min_size = 1) {
    std::vector<T> list;
    const std::size_t fits = cursor.remaining() / min_size;
    const std::size_t capped = list_reserve_count(count, sizeof(T));
    list.reserve(capped < fits ? capped : fits);
    for (std::uint64_t i = 0; i < count; ++i) {
        auto element = read_one(cursor);
        if (!element) return std::unexpected(std::move(element.error()));
        list.push_back(std::move(*element));
    }
    return list;
}

// Readers consume exactly one record and leave the cursor behind it; bytes that follow are not
// looked at. The first failure ends the read.
Result<Transaction> decode_transaction(ByteCursor& cursor);
Result<Block> decode_block(ByteCursor& cursor);
Result<BlockHeader> decode_block_header(ByteCursor& cursor);

// List readers take the element count already read; any count is accepted, and the list grows
// only as its elements are actually there.
Result<std::vector<Transaction>> decode_transactions(ByteCursor& cursor, std::uint64_t count);
Result<std::vector<TxInput>> decode_tx_inputs(ByteCursor& cursor, std::uint64_t count);
Result<std::vector<TxOutput>> decode_tx_outputs(ByteCursor& cursor, std::uint64_t count);
Result<std::vector<RingSignature>> decode_ring_signatures(ByteCursor& cursor, std::uint64_t count);
Result<std::vector<Prunable>> decode_prunable_list(ByteCursor& cursor, std::uint64_t count);
Result<Bytes> decode_byte_list(ByteCursor& cursor, std::uint64_t count);
Result<std::vector<std::uint64_t>> decode_index_list(ByteCursor& cursor, std::uint64_t count);
Result<std::vector<Bytes32>> decode_bytes32_list(ByteCursor& cursor, std::uint64_t count);

Result<std::optional<Coinbase>> decode_optional_coinbase(ByteCursor& cursor);
Result<TxInput> decode_tx_input(ByteCursor& cursor);
Result<TxOutput> decode_tx_output(ByteCursor& cursor);
Result<RingSignature> decode_ring_signature(ByteCursor& cursor);
Result<Prunable> decode_prunable(ByteCursor& cursor);
Result<Bytes32> decode_bytes32(ByteCursor& cursor);
Result<Bytes8> decode_bytes8(ByteCursor& cursor);

// An independent deep copy, and field-by-field equality.
Transaction clone_transaction(const Transaction& tx);
bool transactions_equal(const Transaction& first, const Transaction& second);

}  // namespace vorlen
