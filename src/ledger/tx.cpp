/*
 * Turns transactions, blocks and their prunable parts into one fixed binary layout and back, and
 * computes the encoded sizes without encoding. Integers are little-endian, and each list is
 * preceded by its length as 8 bytes. A transaction is its head followed by the prunable part, the
 * range proof and ring signatures, which can also be written and read separately. Encoders append
 * to a buffer given by the caller; decoders advance a shared ByteCursor and return the first
 * error. Size, encode and decode functions describe the same layout, so a change to a field has to
 * be made in all three.
 */
#include "ledger/tx.hpp"

#include <algorithm>
#include <utility>

namespace vorlen {

namespace {

// Height and amount, 8 bytes each; the tag byte before them is counted in the fixed part of the
// head.
constexpr std::uint64_t kCoinbaseSize = 16;

// The 72 bytes are the ring's length (8), the key image (32) and the pseudo commitment (32). A
// ring of 16 gives 72 + 128 = 200.
std::uint64_t tx_input_size(const TxInput& input) { return 72 + 8 * input.ring.size(); }

// Here the 72 bytes are c0 (32), the number of responses (8) and d (32). With 16 responses a
// signature takes 72 + 512 = 584 bytes.
std::uint64_t ring_signature_size(const RingSignature& signature) {
    return 72 + 32 * signature.s.size();
}

std::uint64_t ring_signatures_size(std::span<const RingSignature> signatures) {
    // Starts at 8 for the count, which is written even when there are no signatures.
    std::uint64_t size = 8;
    for (const auto& signature : signatures) size += ring_signature_size(signature);
    return size;
}

std::uint64_t prunable_size(ByteSpan range_proof, std::span<const RingSignature> signatures) {
    return 8 + range_proof.size() + ring_signatures_size(signatures);
}

// Shared by whole transactions and by stand-alone prunable records, so both carry identical bytes
// for this part and decode_prunable can read either.
void encode_prunable_parts(ByteSpan range_proof, std::span<const RingSignature> signatures,
                           Bytes& out) {
    append_u64(out, range_proof.size());
    append_bytes(out, range_proof);
    encode_ring_signatures(signatures, out);
}

void encode_tx_input(const TxInput& input, Bytes& out) {
    append_u64(out, input.ring.size());
    for (std::uint64_t index : input.ring) append_u64(out, index);
    append_bytes(out, input.key_image);
    append_bytes(out, input.pseudo_out);
}

void encode_tx_output(const TxOutput& output, Bytes& out) {
    append_bytes(out, output.key);
    append_bytes(out, output.commitment);
    append_bytes(out, output.enc_amount);
}

// c0 comes before the response count and d after the last response; decode_ring_signature depends
// on this order.
void encode_ring_signature(const RingSignature& signature, Bytes& out) {
    append_bytes(out, signature.c0);
    append_u64(out, signature.s.size());
    for (const auto& response : signature.s) append_bytes(out, response);
    append_bytes(out, signature.d);
}

Error invalid_tag_error(std::uint8_t tag) {
    return Error(fmt::format("tag for enum is not valid, found {}", tag));
}

// Reads the 8-byte length and leaves the elements to read_list. The length is still an unchecked
// number from the input here, so read_list must not allocate for it blindly. T appears only in the
// return type, which is why callers have to name it.
template <class T, class ReadList>
Result<T> decode_counted(ByteCursor& cursor, ReadList read_list) {
    auto count = cursor.read_u64();
    if (!count) return std::unexpected(std::move(count.error()));
    return read_list(cursor, *count);
}

// Gives decode_bytes32 the cursor-and-count form that decode_counted calls.
Result<std::vector<Bytes32>> decode_bytes32_elements(ByteCursor& cursor, std::uint64_t count) {
    return decode_list<Bytes32>(cursor, count, decode_bytes32);
}

}  // namespace

void append_u8(Bytes& out, std::uint8_t value) { out.push_back(value); }

// Lowest byte first, by shifts, so the output does not depend on the host: 0x01020304 is written
// as 04 03 02 01.
void append_u32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_u64(Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The span must not point into out itself, since a vector cannot insert a range of its own
// elements.
void append_bytes(Bytes& out, ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Must match encode_transaction_head byte for byte. The 10 is version, coinbase tag and input
// count (1 + 1 + 8), the 8 is the output count, and the 40 is the transaction key and fee (32 +
// 8). One input with a ring of 16 and two outputs of 72 bytes make 10 + 200 + 8 + 144 + 40 = 402.
std::uint64_t transaction_head_size(const Transaction& tx) {
    std::uint64_t size = 10 + (tx.coinbase ? kCoinbaseSize : 0);
    for (const auto& input : tx.inputs) size += tx_input_size(input);
    return size + 8 + kTxOutputSize * tx.outputs.size() + 40;
}

void encode_transaction_head(const Transaction& tx, Bytes& out) {
    append_u8(out, tx.version);
    // The tag byte says whether height and amount follow; decode_optional_coinbase accepts just
    // these two values.
    if (tx.coinbase) {
        append_u8(out, 1);
        append_u64(out, tx.coinbase->height);
        append_u64(out, tx.coinbase->amount);
    } else {
        append_u8(out, 0);
    }
    append_u64(out, tx.inputs.size());
    for (const auto& input : tx.inputs) encode_tx_input(input, out);
    append_u64(out, tx.outputs.size());
    for (const auto& output : tx.outputs) encode_tx_output(output, out);
    append_bytes(out, tx.tx_public);
    append_u64(out, tx.fee);
}

void encode_transaction(const Transaction& tx, Bytes& out) {
    encode_transaction_head(tx, out);
    encode_prunable_parts(tx.range_proof, tx.signatures, out);
}

// Writes 1 + 8 + 32 + 8 + 32 + 8 = 89 bytes for any header, which is what lets the decoder take
// the header as one block.
void encode_block_header(const BlockHeader& header, Bytes& out) {
    append_u8(out, header.version);
    append_u64(out, header.height);
    append_bytes(out, header.prev);
    append_u64(out, header.timestamp);
    append_bytes(out, header.tx_root);
    append_u64(out, header.nonce);
}

void encode_block(const Block& block, Bytes& out) {
    encode_block_header(block.header, out);
    append_u64(out, block.txs.size());
    for (const auto& tx : block.txs) encode_transaction(tx, out);
}

void encode_ring_signatures(std::span<const RingSignature> signatures, Bytes& out) {
    append_u64(out, signatures.size());
    for (const auto& signature : signatures) encode_ring_signature(signature, out);
}

void encode_prunable_list(std::span<const Prunable> list, Bytes& out) {
    append_u64(out, list.size());
    for (const auto& prunable : list) {
        encode_prunable_parts(prunable.range_proof, prunable.signatures, out);
    }
}

// The exact encoded length, which serves both as the weight in the fee rule and as the buffer size
// when encoding. A head of 402 bytes with a 600-byte range proof and one signature of 584 weighs
// 402 + 8 + 600 + 8 + 584 = 1602.
std::uint64_t transaction_weight(const Transaction& tx) {
    return transaction_head_size(tx) + prunable_size(tx.range_proof, tx.signatures);
}

std::uint64_t block_size(const Block& block) {
    // The extra 8 bytes are the transaction count that follows the header.
    std::uint64_t size = kBlockHeaderSize + 8;
    for (const auto& tx : block.txs) size += transaction_weight(tx);
    return size;
}

Bytes transaction_to_bytes(const Transaction& tx) {
    Bytes out;
    // The weight equals the final length, so the vector is allocated once and does not grow while
    // encoding.
    out.reserve(transaction_weight(tx));
    encode_transaction(tx, out);
    return out;
}

Bytes prunable_to_bytes(const Prunable& prunable) {
    Bytes out;
    out.reserve(prunable_size(prunable.range_proof, prunable.signatures));
    encode_prunable_parts(prunable.range_proof, prunable.signatures, out);
    return out;
}

Bytes prunable_list_to_bytes(std::span<const Prunable> list) {
    std::uint64_t size = 8;
    for (const auto& prunable : list) {
        size += prunable_size(prunable.range_proof, prunable.signatures);
    }
    Bytes out;
    out.reserve(size);
    encode_prunable_list(list, out);
    return out;
}

std::array<std::uint8_t, kBlockHeaderSize> block_header_bytes(const BlockHeader& header) {
    Bytes out;
    out.reserve(kBlockHeaderSize);
    encode_block_header(header, out);
    std::array<std::uint8_t, kBlockHeaderSize> bytes;
    // kBlockHeaderSize must equal what the encoder wrote: a longer encoding would run past the
    // array, and a shorter one would leave its tail uninitialized.
    std::copy(out.begin(), out.end(), bytes.begin());
    return bytes;
}

Bytes stored_block_to_bytes(const StoredBlock& stored) {
    Bytes out;
    // The 20 bytes are the trailer: size (8), prunable_offset (8) and prunable_len (4). It comes
    // after the block, so decode_block can read the block from the start and stop in front of it.
    out.reserve(block_size(stored.block) + 20);
    encode_block(stored.block, out);
    append_u64(out, stored.size);
    append_u64(out, stored.prunable_offset);
    append_u32(out, stored.prunable_len);
    return out;
}

// Compares with what is left instead of adding to position_, so a huge count cannot wrap around.
// On failure the position stays put. The result is a view of the input, not a copy, and is usable
// only as long as that buffer lives.
Result<ByteSpan> ByteCursor::take(std::size_t count) {
    if (count > remaining()) return std::unexpected(unexpected_end_error());
    ByteSpan taken = data_.subspan(position_, count);
    position_ += count;
    return taken;
}

Result<std::uint8_t> ByteCursor::read_u8() {
    auto bytes = take(1);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return (*bytes)[0];
}

Result<std::uint32_t> ByteCursor::read_u32() {
    auto bytes = take(4);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::uint32_t value = 0;
    // Goes from the last byte to the first, shifting earlier ones up, which reverses append_u32:
    // 04 03 02 01 gives 0x01020304.
    for (int i = 3; i >= 0; --i) value = (value << 8) | (*bytes)[i];
    return value;
}

Result<std::uint64_t> ByteCursor::read_u64() {
    auto bytes = take(8);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | (*bytes)[i];
    return value;
}

// Copies the bytes out, so the array outlives the input buffer. The value itself is not judged;
// whether it decodes as a point is left to the transfer and coinbase checks.
Result<Bytes32> decode_bytes32(ByteCursor& cursor) {
    auto bytes = cursor.take(32);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    Bytes32 array;
    std::copy(bytes->begin(), bytes->end(), array.begin());
    return array;
}

Result<std::vector<Bytes32>> decode_bytes32_list(ByteCursor& cursor, std::uint64_t count) {
    return decode_list<Bytes32>(cursor, count, decode_bytes32, 32);
}

Result<Bytes8> decode_bytes8(ByteCursor& cursor) {
    auto bytes = cursor.take(8);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    Bytes8 array;
    std::copy(bytes->begin(), bytes->end(), array.begin());
    return array;
}

Result<Bytes> decode_byte_list(ByteCursor& cursor, std::uint64_t count) {
    // Taken in slices of at most the reserve cap, so a declared length far beyond the input
    // fails without first allocating for it.
    Bytes list;
    // Bounded by the bytes really present as well, so a short input claiming a long list reserves
    // little.
    list.reserve(std::min(list_reserve_count(count, 1), cursor.remaining()));
    while (count > 0) {
        // For a nonzero count this has to lie between 1 and count: zero would keep the loop from
        // ending, and more would wrap the subtraction below. A count of zero skips the loop and
        // gives an empty list.
        const std::size_t slice = list_reserve_count(count, 1);
        auto bytes = cursor.take(slice);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        append_bytes(list, *bytes);
        count -= slice;
    }
    return list;
}

Result<std::vector<std::uint64_t>> decode_index_list(ByteCursor& cursor, std::uint64_t count) {
    return decode_list<std::uint64_t>(cursor, count,
                                      [](ByteCursor& c) { return c.read_u64(); });
}

// Two layers of result: an error means the bytes are bad, while a success holding an empty
// optional means an ordinary transaction without a coinbase.
Result<std::optional<Coinbase>> decode_optional_coinbase(ByteCursor& cursor) {
    auto tag = cursor.read_u8();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag == 0) return std::optional<Coinbase>();
    // Other tags are refused rather than read as "present", so a given coinbase state has a single
    // encoding.
    if (*tag != 1) return std::unexpected(invalid_tag_error(*tag));
    auto height = cursor.read_u64();
    if (!height) return std::unexpected(std::move(height.error()));
    auto amount = cursor.read_u64();
    if (!amount) return std::unexpected(std::move(amount.error()));
    return std::optional<Coinbase>(Coinbase{*height, *amount});
}

// Follows encode_tx_input field by field. Ring length, order and member existence are not looked
// at here; check_transfer enforces them.
Result<TxInput> decode_tx_input(ByteCursor& cursor) {
    TxInput input;
    auto ring = decode_counted<std::vector<std::uint64_t>>(cursor, decode_index_list);
    if (!ring) return std::unexpected(std::move(ring.error()));
    input.ring = std::move(*ring);
    auto key_image = decode_bytes32(cursor);
    if (!key_image) return std::unexpected(std::move(key_image.error()));
    input.key_image = *key_image;
    auto pseudo_out = decode_bytes32(cursor);
    if (!pseudo_out) return std::unexpected(std::move(pseudo_out.error()));
    input.pseudo_out = *pseudo_out;
    return input;
}

Result<TxOutput> decode_tx_output(ByteCursor& cursor) {
    TxOutput output;
    auto key = decode_bytes32(cursor);
    if (!key) return std::unexpected(std::move(key.error()));
    output.key = *key;
    auto commitment = decode_bytes32(cursor);
    if (!commitment) return std::unexpected(std::move(commitment.error()));
    output.commitment = *commitment;
    auto enc_amount = decode_bytes8(cursor);
    if (!enc_amount) return std::unexpected(std::move(enc_amount.error()));
    output.enc_amount = *enc_amount;
    return output;
}

Result<RingSignature> decode_ring_signature(ByteCursor& cursor) {
    RingSignature signature;
    auto c0 = decode_bytes32(cursor);
    if (!c0) return std::unexpected(std::move(c0.error()));
    signature.c0 = *c0;
    auto s = decode_counted<std::vector<Bytes32>>(cursor, decode_bytes32_elements);
    if (!s) return std::unexpected(std::move(s.error()));
    signature.s = std::move(*s);
    auto d = decode_bytes32(cursor);
    if (!d) return std::unexpected(std::move(d.error()));
    signature.d = *d;
    return signature;
}

// Reads the length-prefixed range proof, then the counted signatures. The number of signatures is
// not compared with any number of inputs, which this function does not know.
Result<Prunable> decode_prunable(ByteCursor& cursor) {
    Prunable prunable;
    auto range_proof = decode_counted<Bytes>(cursor, decode_byte_list);
    if (!range_proof) return std::unexpected(std::move(range_proof.error()));
    prunable.range_proof = std::move(*range_proof);
    auto signatures = decode_counted<std::vector<RingSignature>>(cursor, decode_ring_signatures);
    if (!signatures) return std::unexpected(std::move(signatures.error()));
    prunable.signatures = std::move(*signatures);
    return prunable;
}

Result<std::vector<TxInput>> decode_tx_inputs(ByteCursor& cursor, std::uint64_t count) {
    return decode_list<TxInput>(cursor, count, decode_tx_input);
}

Result<std::vector<TxOutput>> decode_tx_outputs(ByteCursor& cursor, std::uint64_t count) {
    return decode_list<TxOutput>(cursor, count, decode_tx_output);
}

Result<std::vector<RingSignature>> decode_ring_signatures(ByteCursor& cursor,
                                                          std::uint64_t count) {
    return decode_list<RingSignature>(cursor, count, decode_ring_signature);
}

Result<std::vector<Prunable>> decode_prunable_list(ByteCursor& cursor, std::uint64_t count) {
    return decode_list<Prunable>(cursor, count, decode_prunable);
}

Result<std::vector<Transaction>> decode_transactions(ByteCursor& cursor, std::uint64_t count) {
    return decode_list<Transaction>(cursor, count, decode_transaction);
}

// Checks structure only: an unknown version decodes normally and is refused later by the
// transaction checks. The cursor stops right after the last signature, so decode_transactions can
// read the next one from there, and judging leftover bytes falls to the caller.
Result<Transaction> decode_transaction(ByteCursor& cursor) {
    Transaction tx;
    auto version = cursor.read_u8();
    if (!version) return std::unexpected(std::move(version.error()));
    tx.version = *version;
    auto coinbase = decode_optional_coinbase(cursor);
    if (!coinbase) return std::unexpected(std::move(coinbase.error()));
    tx.coinbase = *coinbase;
    auto inputs = decode_counted<std::vector<TxInput>>(cursor, decode_tx_inputs);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    tx.inputs = std::move(*inputs);
    auto outputs = decode_counted<std::vector<TxOutput>>(cursor, decode_tx_outputs);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    tx.outputs = std::move(*outputs);
    auto tx_public = decode_bytes32(cursor);
    if (!tx_public) return std::unexpected(std::move(tx_public.error()));
    tx.tx_public = *tx_public;
    auto fee = cursor.read_u64();
    if (!fee) return std::unexpected(std::move(fee.error()));
    tx.fee = *fee;
    // The tail has the same layout as a separate prunable record, so the same decoder reads it and
    // its two parts are moved into the transaction.
    auto prunable = decode_prunable(cursor);
    if (!prunable) return std::unexpected(std::move(prunable.error()));
    tx.range_proof = std::move(prunable->range_proof);
    tx.signatures = std::move(prunable->signatures);
    return tx;
}

Result<BlockHeader> decode_block_header(ByteCursor& cursor) {
    // The header has a fixed width, so a short input fails before any field is read.
    auto bytes = cursor.take(kBlockHeaderSize);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // A second cursor over just the header's slice; the caller's cursor has already moved past the
    // whole header.
    ByteCursor fields(*bytes);
    BlockHeader header;
    // The reads below are dereferenced unchecked. That holds only while kBlockHeaderSize covers
    // the widths of these six fields, so a new field needs the constant raised with it.
    header.version = *fields.read_u8();
    header.height = *fields.read_u64();
    header.prev = *decode_bytes32(fields);
    header.timestamp = *fields.read_u64();
    header.tx_root = *decode_bytes32(fields);
    header.nonce = *fields.read_u64();
    return header;
}

// A failure partway leaves the cursor inside the block, so it cannot be used to retry or to skip
// to a following item.
Result<Block> decode_block(ByteCursor& cursor) {
    Block block;
    auto header = decode_block_header(cursor);
    if (!header) return std::unexpected(std::move(header.error()));
    block.header = *header;
    auto txs = decode_counted<std::vector<Transaction>>(cursor, decode_transactions);
    if (!txs) return std::unexpected(std::move(txs.error()));
    block.txs = std::move(*txs);
    return block;
}

Transaction clone_transaction(const Transaction& tx) { return tx; }

// Uses the type's own comparison and encodes neither side.
bool transactions_equal(const Transaction& first, const Transaction& second) {
    return first == second;
}

}  // namespace vorlen
