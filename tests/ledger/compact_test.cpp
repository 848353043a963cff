/*
 * Checks the compact encoding of blocks, transactions and status: its byte layout, its decoders,
 * and the builders that derive it from full blocks. Small helpers supply fixed values where exact
 * sizes and offsets are pinned, and values from seeded generators where variety matters, so a
 * failing run can be repeated. Layout tests compare encodings with hand-computed numbers, decoding
 * tests run cut, damaged or padded bytes through a cursor, and builder tests compare the result
 * with the full transactions it came from. Each list is written after its 64-bit count, so
 * changing the order or width of a field moves the offsets that appear here as plain numbers.
 */
#include "ledger/compact.hpp"

#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "ledger/ids.hpp"
#include "support/alloc_counter.hpp"
#include "support/tx_samples.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

using test_support::concat;
using test_support::filled32;
using test_support::random32;
using test_support::sample_coinbase;
using test_support::sample_header;
using test_support::sample_output;
using test_support::sample_transfer;
using test_support::u64le;

// Reads the integer without checking the result, so the caller must make sure that at least 8
// bytes follow `offset`. An offset beyond the end would already break the precondition of subspan.
std::uint64_t read_u64_at(const Bytes& bytes, std::size_t offset) {
    ByteCursor cursor(ByteSpan(bytes).subspan(offset));
    return *cursor.read_u64();
}

CompactBlock block_of(std::vector<CompactTx> txs) {
    // Everything but the transactions is fixed, so two blocks made here can differ in encoded size
    // only through `txs`.
    return {7, filled32(0x11), filled32(0x22), 1765000000, std::move(txs)};
}

// The encoding of one compact transaction, cut out of a list of one block that holds only it.
Bytes compact_tx_bytes(const CompactTx& tx) {
    // The cut skips the 8-byte block count and the fixed part of the block. With one coinbase the
    // list is 233 bytes and the transaction 137, so 96 bytes go: 8 for the count and 88 for the
    // block's own fields, which include its transaction count.
    const Bytes list = compact_blocks_to_bytes(std::vector{block_of({tx})});
    return Bytes(list.begin() + 8 + kCompactBlockFixedSize, list.end());
}

// Builds a status whose pending images are filled with 0x60, 0x61 and so on. They stay distinct
// for up to 256 entries, after which the cast to one byte wraps and values repeat, so a test that
// depends on order must stay below that.
Status sample_status(std::size_t pending) {
    Status status{12, filled32(0x33), {285192790, 300000}, {}};
    for (std::size_t i = 0; i < pending; ++i) {
        status.pending.push_back(filled32(static_cast<std::uint8_t>(0x60 + i)));
    }
    return status;
}

// The order of the rng calls decides the value a given seed produces. Inside the braces the two
// random32 calls run left to right by the language rules, so the result does not depend on the
// compiler's argument order.
CompactTx random_compact_tx(std::mt19937_64& rng) {
    CompactTx tx;
    tx.tx_public = random32(rng);
    // The optional stays empty for about half of the transactions, so both forms of the coinbase
    // tag appear in the random lists.
    if (rng() % 2) tx.coinbase = rng();
    tx.fee = rng();
    // `n` is drawn once in the loop's initializer and lies between 0 and 3, so empty output lists
    // occur too. Drawing it in the condition would consume a new random number on each pass.
    for (std::size_t i = 0, n = rng() % 4; i < n; ++i) {
        CompactOutput output{random32(rng), random32(rng), {}};
        for (auto& byte : output.enc_amount) byte = static_cast<std::uint8_t>(rng());
        tx.outputs.push_back(output);
    }
    for (std::size_t i = 0, n = rng() % 4; i < n; ++i) tx.key_images.push_back(random32(rng));
    return tx;
}

std::vector<CompactBlock> random_blocks(std::mt19937_64& rng, std::size_t count) {
    std::vector<CompactBlock> blocks;
    for (std::size_t i = 0; i < count; ++i) {
        CompactBlock block{rng(), random32(rng), random32(rng), rng(), {}};
        // A block may end up with no transactions at all, which exercises a zero count in the
        // middle of a list.
        for (std::size_t j = 0, n = rng() % 4; j < n; ++j) {
            block.txs.push_back(random_compact_tx(rng));
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// Pins total sizes. A one-output coinbase takes 32 bytes for the public key, 1 for the tag, 8 for
// the coinbase amount, 8 for the fee, 8 for the output count, 72 for the output and 8 for the
// image count, 137 in all. The block adds 88 bytes, the list 8 more, and a second output another
// 72: 137, 225, 233, 305. A status is 64 bytes plus 32 for each pending image.
TEST(CompactLayout, SizesOfCoinbaseTransferBlockAndList) {
    const CompactTx coinbase = compact_tx_from_transaction(sample_coinbase(3));
    Transaction two_outputs = sample_coinbase(3);
    two_outputs.outputs.push_back(sample_output(0x70));
    struct Case {
        const char* name;
        std::size_t got;
        std::size_t want;
    };
    for (const auto& [name, got, want] : std::initializer_list<Case>{
             {"coinbase with one output", compact_tx_bytes(coinbase).size(), 137},
             {"block holding only that coinbase",
              compact_blocks_to_bytes(std::vector{block_of({coinbase})}).size() - 8, 225},
             {"list of one such block",
              compact_blocks_to_bytes(std::vector{block_of({coinbase})}).size(), 233},
             {"list of one block with a two-output coinbase",
              compact_blocks_to_bytes(
                  std::vector{block_of({compact_tx_from_transaction(two_outputs)})})
                  .size(),
              305},
             {"status without pending key images", status_to_bytes(sample_status(0)).size(), 64},
             {"status with three pending key images", status_to_bytes(sample_status(3)).size(),
              64 + 96},
         }) {
        EXPECT_EQ(got, want) << name;
    }
}

// The key images are the last part of a compact transaction, so they can be located from the end
// of the encoding.
TEST(CompactLayout, TransferCarriesItsKeyImagesInInputOrder) {
    for (std::size_t k : {1u, 16u}) {
        const Transaction tx = sample_transfer(k, 16, 736);
        const Bytes bytes = compact_tx_bytes(compact_tx_from_transaction(tx));
        // Without a coinbase amount the fixed fields and counts take 32 + 1 + 8 + 8 + 8 = 57
        // bytes, and the sample's two outputs add 144, which gives 201. One input makes 233 bytes,
        // sixteen make 713. The assertion has to stop the test here because the offsets below rely
        // on this size.
        ASSERT_EQ(bytes.size(), 201 + 32 * k) << "k = " << k;
        const std::size_t images_at = bytes.size() - 32 * k;
        // The image count sits in the 8 bytes directly before the first image.
        EXPECT_EQ(read_u64_at(bytes, images_at - 8), k) << "k = " << k;
        for (std::size_t i = 0; i < k; ++i) {
            const auto& image = tx.inputs[i].key_image;
            EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin() + images_at + 32 * i))
                << "k = " << k << ", input " << i;
        }
    }
}

TEST(CompactLayout, EmptyListAndStatusFields) {
    // An empty list is still written as its count: eight zero bytes, or sixteen hex digits.
    EXPECT_EQ(hex_encode(compact_blocks_to_bytes({})), "0000000000000000");
    const Bytes status = status_to_bytes(sample_status(0));
    // The height fills bytes 0 to 7 and a 32-byte hash follows, so the next integers start at 40,
    // 48 and 56. The last one is the pending count, which is written even when it is zero.
    EXPECT_EQ(read_u64_at(status, 0), 12u);
    EXPECT_EQ(read_u64_at(status, 40), 285192790u);
    EXPECT_EQ(read_u64_at(status, 48), 300000u);
    EXPECT_EQ(read_u64_at(status, 56), 0u);
}

// Compares the output section of both encodings byte by byte, its count included, so that neither
// form can change its outputs without the other.
TEST(CompactLayout, OutputsEncodeLikeTheTransactionsOutputs) {
    for (std::size_t outputs : {0u, 1u, 3u}) {
        Transaction tx = sample_transfer(2, 16, 0);
        tx.outputs.clear();
        for (std::size_t i = 0; i < outputs; ++i) {
            tx.outputs.push_back(sample_output(static_cast<std::uint8_t>(0x30 + i)));
        }
        const Bytes compact = compact_tx_bytes(compact_tx_from_transaction(tx));
        // Without inputs and coinbase the transaction's output list starts at byte 10.
        Transaction bare = tx;
        bare.inputs.clear();
        const Bytes full = transaction_to_bytes(bare);
        // The compared stretch is the 8-byte count plus the outputs, so with zero outputs the
        // count alone is still compared.
        const std::size_t length = 8 + kTxOutputSize * outputs;
        // In the compact form the outputs begin at byte 41: 32 for the public key, 1 for the
        // absent coinbase tag and 8 for the fee. A coinbase transaction would shift this by 8,
        // which is why a transfer is used.
        EXPECT_TRUE(std::equal(compact.begin() + 41, compact.begin() + 41 + length,
                               full.begin() + 10))
            << outputs << " outputs";
    }
}

TEST(CompactLayout, EncodedSizeMatchesWrittenLength) {
    std::mt19937_64 rng(9);
    for (std::size_t blocks : {0u, 1u, 2u, 7u}) {
        for (int round = 0; round < 5; ++round) {
            // The generator runs on across rounds, so each round gets a different list, yet the
            // whole sequence is fixed by the seed.
            const auto list = random_blocks(rng, blocks);
            Bytes out;
            encode_compact_blocks(list, out);
            // The size function and the encoder compute the same number by separate paths. A field
            // added to one but not to the other shows up here.
            EXPECT_EQ(compact_blocks_encoded_size(list), out.size())
                << blocks << " blocks, round " << round;
            EXPECT_EQ(compact_blocks_to_bytes(list), out) << blocks << " blocks, round " << round;
        }
    }
}

// Turns the outcome of a decoder into one string, with "ok" for success, so that a case which
// wrongly decodes fails the comparison with a readable message.
std::string read_error(const Bytes& bytes,
                       const std::function<std::optional<Error>(ByteCursor&)>& read) {
    ByteCursor cursor(bytes);
    auto error = read(cursor);
    return error ? error->full_text() : "ok";
}

// Drops the decoded value and keeps only the error, which lets decoders with different result
// types share one table column. Overloaded decoders such as decode_status must be wrapped in a
// lambda first, since the template cannot deduce which overload is meant.
template <class F>
std::function<std::optional<Error>(ByteCursor&)> reader(F read) {
    return [read](ByteCursor& cursor) -> std::optional<Error> {
        auto result = read(cursor);
        if (result) return std::nullopt;
        return result.error();
    };
}

TEST(CompactDecoding, RefusesShortInputAndBadTags) {
    const Bytes status = status_to_bytes(sample_status(2));
    const Bytes tx = compact_tx_bytes(compact_tx_from_transaction(sample_transfer(1, 16, 0)));
    Bytes bad_tag = tx;
    // Byte 32 is the coinbase tag, right after the 32-byte public key. Only 0 and 1 are valid
    // there.
    bad_tag[32] = 2;
    const auto read_status = reader([](ByteCursor& c) { return decode_status(c); });
    const auto read_tx = reader(decode_compact_tx);
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<std::optional<Error>(ByteCursor&)> read;
        std::string want;
    };
    // The tag 255 case carries 200 more bytes so that the tag itself, not a lack of input, causes
    // the error. In the case that ends inside the amount, tag 1 promises 8 bytes and 3 follow. The
    // status cut at 64 bytes ends exactly after a count of 2.
    const std::vector<Case> cases = {
        {"status ending inside pending", Bytes(status.begin(), status.end() - 1), read_status,
         "io error: unexpected end of file"},
        {"status ending after the pending count", Bytes(status.begin(), status.begin() + 64),
         read_status, "io error: unexpected end of file"},
        {"compact tx with coinbase tag 2", bad_tag, read_tx,
         "tag for enum is not valid, found 2"},
        {"compact tx with coinbase tag 255",
         concat({filled32(1), Bytes{255}, Bytes(200, 0)}), read_tx,
         "tag for enum is not valid, found 255"},
        {"compact tx ending inside the coinbase amount",
         concat({filled32(1), Bytes{1, 0, 0, 0}}), read_tx, "io error: unexpected end of file"},
        {"empty input as a block", Bytes{},
         reader(decode_compact_block), "io error: unexpected end of file"},
    };
    for (const auto& [name, bytes, read, want] : cases) {
        EXPECT_EQ(read_error(bytes, read), want) << name;
    }
}

// Counts precede their elements, so even a cut exactly between two blocks leaves fewer elements
// than announced and cannot pass for a shorter valid list. The assertions stop the test before
// error() is called on a success.
TEST(CompactDecoding, EveryProperPrefixEndsEarly) {
    std::mt19937_64 rng(3);
    const Bytes list = compact_blocks_to_bytes(random_blocks(rng, 3));
    const Bytes status = status_to_bytes(sample_status(2));
    for (std::size_t cut = 0; cut < list.size(); ++cut) {
        auto got = decode_compact_blocks(ByteSpan(list).first(cut));
        ASSERT_FALSE(got) << "block list cut at " << cut;
        EXPECT_EQ(got.error().full_text(), "io error: unexpected end of file") << cut;
    }
    for (std::size_t cut = 0; cut < status.size(); ++cut) {
        auto got = decode_status(ByteSpan(status).first(cut));
        ASSERT_FALSE(got) << "status cut at " << cut;
        EXPECT_EQ(got.error().full_text(), "io error: unexpected end of file") << cut;
    }
}

TEST(CompactDecoding, HugeCountsReserveBoundedMemory) {
    // 2^40 images of 32 bytes would need 2^45 bytes, so a decoder that reserved what the count
    // asks for could not stay under the limit below.
    const Bytes huge = u64le(std::uint64_t{1} << 40);
    // The bytes up to the fee of a transaction without a coinbase amount. Appending a count
    // directly makes it the output count; putting a zero count in between makes it the key-image
    // count.
    const Bytes tx_head = concat({filled32(1), Bytes{0}, u64le(5)});
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<std::optional<Error>(ByteCursor&)> read;
    };
    // The 16 bytes after each count are fewer than any listed element needs, so decoding fails at
    // the first element, after the reserve has been made.
    const std::vector<Case> cases = {
        {"key-image count 2^40 then 16 bytes",
         concat({tx_head, u64le(0), huge, Bytes(16, 0)}), reader(decode_compact_tx)},
        {"output count 2^40 then 16 bytes", concat({tx_head, huge, Bytes(16, 0)}),
         reader(decode_compact_tx)},
        {"pending count 2^40 then 16 bytes",
         concat({u64le(1), filled32(2), u64le(285192790), u64le(300000), huge, Bytes(16, 0)}),
         reader([](ByteCursor& c) { return decode_status(c); })},
        {"block count 2^40 then 16 bytes", concat({huge, Bytes(16, 0)}),
         reader([](ByteCursor& c) { return decode_compact_blocks(c.rest()); })},
        {"transaction count 2^40 then 16 bytes",
         concat({u64le(1), filled32(2), filled32(3), u64le(4), huge, Bytes(16, 0)}),
         reader(decode_compact_block)},
    };
    for (const auto& [name, bytes, read] : cases) {
        std::string result;
        std::size_t allocated = 0;
        {
            test_support::AllocationScope scope;
            result = read_error(bytes, read);
            // Must be read before the closing brace, while the scope object still exists.
            allocated = scope.bytes();
        }
        EXPECT_EQ(result, "io error: unexpected end of file") << name;
        // The reserve itself, and a little for the error's text.
        EXPECT_LE(allocated, kMaxListReserveBytes + 4096) << name;
    }
}

// Decoders stop after the last announced element and leave the rest unread, so a caller can place
// other data behind an encoding. The cursor shows this exactly: the 5 trailer bytes must remain.
TEST(CompactDecoding, RoundTripIgnoresTrailingBytes) {
    std::mt19937_64 rng(5);
    const Bytes trailer = {0xde, 0xad, 0xbe, 0xef, 0x02};
    for (std::size_t pending : {0u, 1u, 5u}) {
        const Status status = sample_status(pending);
        const Bytes bytes = concat({status_to_bytes(status), trailer});
        ByteCursor cursor(bytes);
        auto got = decode_status(cursor);
        ASSERT_TRUE(got) << pending << " pending";
        EXPECT_EQ(*got, status) << pending << " pending";
        EXPECT_EQ(cursor.remaining(), trailer.size()) << pending << " pending";
    }
    for (std::size_t count : {0u, 1u, 4u}) {
        const auto blocks = random_blocks(rng, count);
        const Bytes bytes = concat({compact_blocks_to_bytes(blocks), trailer});
        auto got = decode_compact_blocks(bytes);
        ASSERT_TRUE(got) << count << " blocks";
        EXPECT_EQ(*got, blocks) << count << " blocks";

        // The count read first, then the cursor form: the same list, and the cursor stops
        // right before the trailer.
        ByteCursor cursor(bytes);
        auto listed = cursor.read_u64();
        ASSERT_TRUE(listed);
        // This form takes the count as an argument and expects the cursor to stand behind it.
        // Calling it without reading the count first would decode the count as the start of a
        // block.
        auto by_cursor = decode_compact_blocks(cursor, *listed);
        ASSERT_TRUE(by_cursor) << count << " blocks";
        EXPECT_EQ(*by_cursor, *got) << count << " blocks";
        EXPECT_EQ(cursor.remaining(), trailer.size()) << count << " blocks";
    }
}

TEST(CompactBuilders, DropEverythingAWalletCannotUse) {
    const Transaction base = sample_transfer(2, 16, 736);
    // Only fields that the compact form leaves out are changed: version, ring members, pseudo
    // outputs, range proof and signatures. The key images stay as they are, because they are kept
    // and would make the two results differ.
    Transaction other = base;
    other.version = 9;
    other.inputs[0].ring = {1, 2, 3};
    other.inputs[1].pseudo_out = filled32(0x99);
    other.range_proof = {1, 2, 3};
    other.signatures.pop_back();
    EXPECT_EQ(compact_tx_from_transaction(base), compact_tx_from_transaction(other));

    // The two coinbases are built from different arguments and still have to give equal compact
    // forms, so whatever the argument changes must be left out.
    Transaction coinbase_a = sample_coinbase(5);
    Transaction coinbase_b = sample_coinbase(6);
    coinbase_b.version = 2;
    EXPECT_EQ(compact_tx_from_transaction(coinbase_a), compact_tx_from_transaction(coinbase_b));
    EXPECT_EQ(compact_tx_from_transaction(coinbase_a).coinbase, 285192790u);
    EXPECT_EQ(compact_tx_from_transaction(base).coinbase, std::nullopt);

    // What is kept still tells transactions apart.
    Transaction fee = base;
    fee.fee += 1;
    EXPECT_NE(compact_tx_from_transaction(base), compact_tx_from_transaction(fee));
}

// Builds a linked chain in which block h holds one coinbase and h % 3 transfers. Four blocks
// therefore hold 1, 2, 3 and 1 transactions.
std::vector<Block> sample_blocks(std::size_t count) {
    std::vector<Block> blocks;
    for (std::size_t h = 0; h < count; ++h) {
        Block block;
        block.header = sample_header();
        block.header.height = h;
        block.header.timestamp = 1765000000 + 60 * h;
        // The first block gets an all-zero predecessor. For later ones blocks.back() is still the
        // previous block, because the current one is pushed only at the end of the loop.
        block.header.prev = h == 0 ? Bytes32{} : block_id(blocks.back().header);
        block.txs.push_back(sample_coinbase(h));
        for (std::size_t i = 0; i < h % 3; ++i) block.txs.push_back(sample_transfer(i + 1, 4, 0));
        blocks.push_back(std::move(block));
    }
    return blocks;
}

TEST(CompactBuilders, CompactBlockTakesHeaderFieldsAndTxsInOrder) {
    const auto blocks = sample_blocks(4);
    const auto compact = compact_blocks_from_blocks(blocks);
    ASSERT_EQ(compact.size(), blocks.size());
    for (std::size_t h = 0; h < blocks.size(); ++h) {
        const auto& header = blocks[h].header;
        EXPECT_EQ(compact[h].hash, block_id(header)) << "block " << h;
        EXPECT_EQ(compact[h].prev, header.prev) << "block " << h;
        EXPECT_EQ(compact[h].height, header.height) << "block " << h;
        EXPECT_EQ(compact[h].timestamp, header.timestamp) << "block " << h;
        EXPECT_EQ(compact[h].txs, compact_txs(blocks[h].txs)) << "block " << h;
        // Guards the indexing in the loop below. The loop then checks each entry against the
        // single-transaction builder, which the whole-list comparison above does not involve
        // directly.
        ASSERT_EQ(compact[h].txs.size(), blocks[h].txs.size()) << "block " << h;
        for (std::size_t i = 0; i < blocks[h].txs.size(); ++i) {
            EXPECT_EQ(compact[h].txs[i], compact_tx_from_transaction(blocks[h].txs[i]))
                << "block " << h << ", tx " << i;
        }
    }
}

TEST(CompactBuilders, RangeIsTheSliceOfTheWholeList) {
    const auto blocks = sample_blocks(5);
    const auto all = compact_blocks_from_blocks(blocks);
    struct Case {
        std::uint64_t first, end;
    };
    // Ranges are half open: {1, 4} gives blocks 1, 2 and 3. Equal bounds give an empty list, and
    // {5, 5} shows that a start equal to the chain length is accepted.
    for (auto [first, end] : std::initializer_list<Case>{{0, 5}, {1, 4}, {4, 5}, {2, 2}, {5, 5}}) {
        const std::vector<CompactBlock> want(all.begin() + first, all.begin() + end);
        EXPECT_EQ(compact_blocks_of_range(blocks, first, end), want) << first << ".." << end;
    }
}

TEST(CompactBuilders, KeyImagesTransactionAfterTransaction) {
    const std::vector<Transaction> txs = {sample_transfer(2, 4, 0), sample_coinbase(1),
                                          sample_transfer(3, 4, 0)};
    std::vector<Transaction> shifted = txs;
    // Changes the first byte of each image in the last transfer. `want` is collected from the
    // changed copy, so the result has to come from the inputs as they now stand.
    for (auto& input : shifted[2].inputs) input.key_image[0] ^= 0xff;
    std::vector<Bytes32> want;
    for (const auto& tx : shifted) {
        for (const auto& input : tx.inputs) want.push_back(input.key_image);
    }
    // Two images from the first transfer, none from the coinbase and three from the last. The
    // coinbase in the middle must not interrupt or shift the order.
    ASSERT_EQ(want.size(), 5u);
    EXPECT_EQ(key_images_of_transactions(shifted), want);
    EXPECT_TRUE(key_images_of_transactions({}).empty());
}

}  // namespace
}  // namespace vorlen
