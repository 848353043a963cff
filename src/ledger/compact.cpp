/*
 * Cuts full blocks and transactions down to compact records and moves those records to and from
 * bytes. Writers append fields in a fixed order, with a u64 count before a list; readers take the
 * same fields in the same order from a shared cursor and pass the first error up instead of a
 * partial record. The size functions mirror the writers, so a field that is added or resized has
 * to change in writer, reader and size constants together.
 */
#include "ledger/compact.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "ledger/ids.hpp"

namespace vorlen {

namespace {

// 32 bytes of public key, 1 tag byte, 8 of fee and two 8-byte counts: 32 + 1 + 8 + 8 + 8 = 57.
constexpr std::uint64_t kCompactTxFixedSize = 57;

// Must match encode_compact_tx byte for byte. A coinbase with one output and no key images takes
// 57 + 8 + 72 = 137 bytes; a transfer with two outputs and one key image takes 57 + 144 + 32 =
// 233.
std::uint64_t compact_tx_size(const CompactTx& tx) {
    return kCompactTxFixedSize + (tx.coinbase ? 8 : 0) + kCompactOutputSize * tx.outputs.size() +
           32 * tx.key_images.size();
}

void encode_bytes32_list(std::span<const Bytes32> list, Bytes& out) {
    append_u64(out, list.size());
    for (const auto& element : list) append_bytes(out, element);
}

void encode_compact_tx(const CompactTx& tx, Bytes& out) {
    append_bytes(out, tx.tx_public);
    // The tag byte tells a coinbase of amount 0 from a transaction that is no coinbase, and the
    // amount follows only after tag 1.
    if (tx.coinbase) {
        append_u8(out, 1);
        append_u64(out, *tx.coinbase);
    } else {
        append_u8(out, 0);
    }
    append_u64(out, tx.fee);
    append_u64(out, tx.outputs.size());
    for (const auto& output : tx.outputs) {
        append_bytes(out, output.key);
        append_bytes(out, output.commitment);
        append_bytes(out, output.enc_amount);
    }
    encode_bytes32_list(tx.key_images, out);
}

// The fields before the transactions come to 8 + 32 + 32 + 8 + 8 = 88 bytes, the
// kCompactBlockFixedSize that the size count and the list reader use.
void encode_compact_block(const CompactBlock& block, Bytes& out) {
    append_u64(out, block.height);
    append_bytes(out, block.hash);
    append_bytes(out, block.prev);
    append_u64(out, block.timestamp);
    append_u64(out, block.txs.size());
    for (const auto& tx : block.txs) encode_compact_tx(tx, out);
}

// The id is computed from the header here and stored, so a holder of the compact block need not
// have the full header.
CompactBlock compact_block_from_block(const Block& block) {
    return {block.header.height, block_id(block.header), block.header.prev,
            block.header.timestamp, compact_txs(block.txs)};
}

// Joins a count to the reader of its list: the u64 is read first and passed on, and if it cannot
// be read the list reader is not called.
template <class T, class ReadList>
Result<T> decode_counted(ByteCursor& cursor, ReadList read_list) {
    auto count = cursor.read_u64();
    if (!count) return std::unexpected(std::move(count.error()));
    return read_list(cursor, *count);
}

}  // namespace

CompactTx compact_tx_from_transaction(const Transaction& tx) {
    CompactTx compact;
    compact.tx_public = tx.tx_public;
    // The optional stays empty for a transfer, and that is how the view and the encoder later tell
    // the two kinds apart.
    if (tx.coinbase) compact.coinbase = tx.coinbase->amount;
    compact.fee = tx.fee;
    compact.outputs.reserve(tx.outputs.size());
    for (const auto& output : tx.outputs) {
        compact.outputs.push_back({output.key, output.commitment, output.enc_amount});
    }
    compact.key_images.reserve(tx.inputs.size());
    for (const auto& input : tx.inputs) compact.key_images.push_back(input.key_image);
    return compact;
}

std::vector<CompactTx> compact_txs(std::span<const Transaction> txs) {
    std::vector<CompactTx> list;
    list.reserve(txs.size());
    for (const auto& tx : txs) list.push_back(compact_tx_from_transaction(tx));
    return list;
}

std::vector<CompactBlock> compact_blocks_from_blocks(std::span<const Block> blocks) {
    std::vector<CompactBlock> list;
    list.reserve(blocks.size());
    for (const auto& block : blocks) list.push_back(compact_block_from_block(block));
    return list;
}

std::vector<CompactBlock> compact_blocks_of_range(std::span<const Block> blocks,
                                                  std::uint64_t first, std::uint64_t end) {
    // Testing first > end as well keeps end - first from wrapping around. The end is exclusive: of
    // 10 blocks, 3..10 gives seven, and 10..10 is a valid empty range.
    if (first > end || end > blocks.size()) {
        throw std::out_of_range(
            fmt::format("block range {}..{} outside a chain of {}", first, end, blocks.size()));
    }
    return compact_blocks_from_blocks(blocks.subspan(first, end - first));
}

// The first pass only counts inputs, so the list is allocated once.
std::vector<Bytes32> key_images_of_transactions(std::span<const Transaction> txs) {
    std::size_t total = 0;
    for (const auto& tx : txs) total += tx.inputs.size();
    std::vector<Bytes32> images;
    images.reserve(total);
    for (const auto& tx : txs) {
        for (const auto& input : tx.inputs) images.push_back(input.key_image);
    }
    return images;
}

// The fixed part is 8 + 32 + 8 + 8 bytes plus the 8-byte count of the pending list, 64 in all; two
// pending key images make it 128.
void encode_status(const Status& status, Bytes& out) {
    append_u64(out, status.height);
    append_bytes(out, status.tip);
    append_u64(out, status.fee_rate.first);
    append_u64(out, status.fee_rate.second);
    encode_bytes32_list(status.pending, out);
}

Bytes status_to_bytes(const Status& status) {
    Bytes out;
    out.reserve(kStatusFixedSize + 32 * status.pending.size());
    encode_status(status, out);
    return out;
}

void encode_compact_blocks(std::span<const CompactBlock> blocks, Bytes& out) {
    append_u64(out, blocks.size());
    for (const auto& block : blocks) encode_compact_block(block, out);
}

std::uint64_t compact_blocks_encoded_size(std::span<const CompactBlock> blocks) {
    // Starts with the list's own count, so an empty list measures 8 bytes. One block holding a
    // single 137-byte coinbase gives 8 + 88 + 137 = 233.
    std::uint64_t size = 8;
    for (const auto& block : blocks) {
        size += kCompactBlockFixedSize;
        for (const auto& tx : block.txs) size += compact_tx_size(tx);
    }
    return size;
}

Bytes compact_blocks_to_bytes(std::span<const CompactBlock> blocks) {
    Bytes out;
    out.reserve(compact_blocks_encoded_size(blocks));
    encode_compact_blocks(blocks, out);
    return out;
}

// Has three outcomes: an error, a value holding an empty optional (tag 0), and a value holding an
// amount (tag 1). Callers must test the Result before the optional inside it. Other tags are
// refused, so absence and presence have one encoding each.
Result<std::optional<std::uint64_t>> decode_optional_amount(ByteCursor& cursor) {
    auto tag = cursor.read_u8();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag == 0) return std::optional<std::uint64_t>();
    if (*tag != 1) {
        return std::unexpected(Error(fmt::format("tag for enum is not valid, found {}", *tag)));
    }
    auto amount = cursor.read_u64();
    if (!amount) return std::unexpected(std::move(amount.error()));
    return std::optional<std::uint64_t>(*amount);
}

// Can share the full output's reader because both forms have the same bytes.
Result<CompactOutput> decode_compact_output(ByteCursor& cursor) {
    auto output = decode_tx_output(cursor);
    if (!output) return std::unexpected(std::move(output.error()));
    return CompactOutput{output->key, output->commitment, output->enc_amount};
}

Result<std::vector<CompactOutput>> decode_compact_outputs(ByteCursor& cursor,
                                                          std::uint64_t count) {
    return decode_list<CompactOutput>(cursor, count, decode_compact_output, kCompactOutputSize);
}

Result<CompactTx> decode_compact_tx(ByteCursor& cursor) {
    CompactTx tx;
    auto tx_public = decode_bytes32(cursor);
    if (!tx_public) return std::unexpected(std::move(tx_public.error()));
    tx.tx_public = *tx_public;
    auto coinbase = decode_optional_amount(cursor);
    if (!coinbase) return std::unexpected(std::move(coinbase.error()));
    tx.coinbase = *coinbase;
    auto fee = cursor.read_u64();
    if (!fee) return std::unexpected(std::move(fee.error()));
    tx.fee = *fee;
    auto outputs = decode_counted<std::vector<CompactOutput>>(cursor, decode_compact_outputs);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    tx.outputs = std::move(*outputs);
    auto key_images = decode_counted<std::vector<Bytes32>>(cursor, decode_bytes32_list);
    if (!key_images) return std::unexpected(std::move(key_images.error()));
    tx.key_images = std::move(*key_images);
    return tx;
}

// The size passed along is the smallest a transaction can take, one without coinbase amount,
// outputs or key images; real ones are often longer.
Result<std::vector<CompactTx>> decode_compact_txs(ByteCursor& cursor, std::uint64_t count) {
    return decode_list<CompactTx>(cursor, count, decode_compact_tx, kCompactTxFixedSize);
}

// The id is taken as read and not recomputed, and height and prev are not compared with
// neighbouring blocks; a caller that depends on those links has to check them.
Result<CompactBlock> decode_compact_block(ByteCursor& cursor) {
    CompactBlock block;
    auto height = cursor.read_u64();
    if (!height) return std::unexpected(std::move(height.error()));
    block.height = *height;
    auto hash = decode_bytes32(cursor);
    if (!hash) return std::unexpected(std::move(hash.error()));
    block.hash = *hash;
    auto prev = decode_bytes32(cursor);
    if (!prev) return std::unexpected(std::move(prev.error()));
    block.prev = *prev;
    auto timestamp = cursor.read_u64();
    if (!timestamp) return std::unexpected(std::move(timestamp.error()));
    block.timestamp = *timestamp;
    auto txs = decode_counted<std::vector<CompactTx>>(cursor, decode_compact_txs);
    if (!txs) return std::unexpected(std::move(txs.error()));
    block.txs = std::move(*txs);
    return block;
}

Result<std::vector<CompactBlock>> decode_compact_blocks(ByteCursor& cursor,
                                                        std::uint64_t count) {
    return decode_list<CompactBlock>(cursor, count, decode_compact_block, kCompactBlockFixedSize);
}

Result<Status> decode_status(ByteCursor& cursor) {
    Status status;
    auto height = cursor.read_u64();
    if (!height) return std::unexpected(std::move(height.error()));
    status.height = *height;
    auto tip = decode_bytes32(cursor);
    if (!tip) return std::unexpected(std::move(tip.error()));
    status.tip = *tip;
    auto base_reward = cursor.read_u64();
    if (!base_reward) return std::unexpected(std::move(base_reward.error()));
    auto median = cursor.read_u64();
    if (!median) return std::unexpected(std::move(median.error()));
    // Base reward first, then median, the order in which encode_status writes the pair.
    status.fee_rate = {*base_reward, *median};
    auto pending = decode_counted<std::vector<Bytes32>>(cursor, decode_bytes32_list);
    if (!pending) return std::unexpected(std::move(pending.error()));
    status.pending = std::move(*pending);
    return status;
}

Result<Status> decode_status(ByteSpan bytes) {
    ByteCursor cursor(bytes);
    // A ByteCursor argument selects the other overload, so this does not call itself.
    return decode_status(cursor);
}

Result<std::vector<CompactBlock>> decode_compact_blocks(ByteSpan bytes) {
    ByteCursor cursor(bytes);
    // The lambda is needed because decode_compact_blocks is overloaded, and a bare name would
    // leave the template unable to deduce its reader's type.
    return decode_counted<std::vector<CompactBlock>>(
        cursor, [](ByteCursor& c, std::uint64_t count) { return decode_compact_blocks(c, count); });
}

}  // namespace vorlen
