/*
 * Pins down the byte format of transactions and blocks, then checks that decoding undoes encoding
 * and that short or malformed input ends in an error. Sizes and field order are spelled out
 * independently of the encoder, because a mistake shared by encoder and decoder would still
 * survive a round trip. Sample builders supply the values, and a ByteCursor carries the read
 * position through each decoder, so the bytes remaining show whether a record was consumed
 * exactly. The decoding tests compare exact error text and, for huge declared counts, also bound
 * the memory allocated.
 */
#include "ledger/tx.hpp"

#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/alloc_counter.hpp"
#include "support/tx_samples.hpp"

namespace vorlen {
namespace {

using test_support::concat;
using test_support::filled32;
using test_support::random_transaction;
using test_support::sample_coinbase;
using test_support::sample_header;
using test_support::sample_input;
using test_support::sample_output;
using test_support::sample_signature;
using test_support::sample_transfer;
using test_support::u64le;

Bytes block_bytes(const Block& block) {
    Bytes out;
    encode_block(block, out);
    return out;
}

// Each list costs an 8-byte count even when empty. The empty transaction is therefore version 1 +
// coinbase tag 1 + input count 8 + output count 8 + tx_public 32 + fee 8 + proof length 8 +
// signature count 8 = 74 bytes.
TEST(TxEncoding, RecordSizes) {
    Transaction empty;
    Transaction one_output = empty;
    one_output.outputs.push_back(sample_output(1));
    Transaction one_input = empty;
    one_input.inputs.push_back(sample_input(16, 1));
    Transaction one_signature = empty;
    one_signature.signatures.push_back(sample_signature(16, 1));
    const Transaction coinbase = sample_coinbase(7);

    struct Case {
        const char* name;
        std::uint64_t got;
        std::uint64_t want;
    };
    // Subtracting the empty weight of 74 leaves the added element alone. An input with 16 indices
    // is 8 + 16*8 + 32 + 32 = 200, and a signature with 16 responses is 32 + 8 + 16*32 + 32 = 584.
    // The coinbase transaction is 74 + 16 + 72 = 162, and its block adds the 89-byte header and an
    // 8-byte count, giving 259. A k=1 transfer is 74 + 200 + 584 + 736 + 2*72 = 1738, and each
    // further input with its signature adds 784.
    for (const auto& [name, got, want] : std::initializer_list<Case>{
             {"TxOutput", transaction_weight(one_output) - transaction_weight(empty), 72},
             {"BlockHeader", block_header_bytes(sample_header()).size(), 89},
             {"TxInput with 16 indices", transaction_weight(one_input) - 74, 200},
             {"RingSignature with 16 responses", transaction_weight(one_signature) - 74, 584},
             {"transaction with no coinbase and all lists empty", transaction_weight(empty), 74},
             {"one-output coinbase transaction", transaction_weight(coinbase), 162},
             {"block holding only the coinbase", block_size(Block{sample_header(), {coinbase}}),
              259},
             {"block with no transactions", block_size(Block{sample_header(), {}}), 97},
             {"transfer k=1", transaction_weight(sample_transfer(1, 16, 736)), 1738},
             {"transfer k=2", transaction_weight(sample_transfer(2, 16, 736)), 2522},
             {"transfer k=16", transaction_weight(sample_transfer(16, 16, 736)), 13498},
         }) {
        EXPECT_EQ(got, want) << name;
    }
}

TEST(TxEncoding, TransactionLayoutIsFieldsInOrder) {
    Transaction tx;
    tx.version = 1;
    // The two coinbase numbers differ, as do the fill bytes of the 32-byte fields, so swapping two
    // neighbouring fields of equal width changes the bytes and fails the comparison.
    tx.coinbase = Coinbase{0x1122, 0x3344};
    tx.inputs.push_back(TxInput{{5, 9}, filled32(0xa1), filled32(0xa2)});
    tx.outputs.push_back(TxOutput{filled32(0xb1), filled32(0xb2), {1, 2, 3, 4, 5, 6, 7, 8}});
    tx.tx_public = filled32(0xc1);
    // Eight different bytes make the fee sensitive to byte order as well as to position.
    tx.fee = 0x0102030405060708;
    tx.range_proof = {0xd1, 0xd2, 0xd3};
    tx.signatures.push_back(RingSignature{filled32(0xe1), {filled32(0xe2)}, filled32(0xe3)});

    // The first byte is the version, the second the tag that says a coinbase follows. Without a
    // coinbase the tag is 0 and the two numbers after it are left out.
    const Bytes version_and_tag = {1, 1};
    const Bytes enc_amount = {1, 2, 3, 4, 5, 6, 7, 8};
    // Variable-length lists are preceded by a u64 count, while fixed arrays such as enc_amount and
    // the 32-byte keys are written bare. The ring {5, 9} thus becomes 2, 5, 9, and the three-byte
    // proof becomes 3 followed by its bytes.
    const Bytes expected = concat({
        version_and_tag, u64le(0x1122), u64le(0x3344),
        u64le(1), u64le(2), u64le(5), u64le(9), filled32(0xa1), filled32(0xa2),
        u64le(1), filled32(0xb1), filled32(0xb2), enc_amount,
        filled32(0xc1), u64le(0x0102030405060708),
        u64le(3), tx.range_proof,
        u64le(1), filled32(0xe1), u64le(1), filled32(0xe2), filled32(0xe3),
    });
    EXPECT_EQ(transaction_to_bytes(tx), expected);

    // The prunable record is exactly the transaction's last two fields.
    const Bytes prunable = prunable_to_bytes(Prunable{tx.range_proof, tx.signatures});
    // Must stop the test on failure: with a longer prunable record, the iterator arithmetic below
    // would step before the start of expected.
    ASSERT_LE(prunable.size(), expected.size());
    EXPECT_TRUE(std::equal(prunable.begin(), prunable.end(), expected.end() - prunable.size()));
}

TEST(TxEncoding, HeaderLayoutAndNonceBytes) {
    const BlockHeader header = sample_header();
    const Bytes version = {1};
    const Bytes expected = concat({version, u64le(header.height), header.prev,
                                   u64le(header.timestamp), header.tx_root, u64le(header.nonce)});
    const auto bytes = block_header_bytes(header);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);

    BlockHeader other = header;
    // Inverting every bit guarantees that all eight nonce bytes change, whatever the sample nonce
    // is.
    other.nonce = ~header.nonce;
    const auto changed = block_header_bytes(other);
    for (std::size_t i = 0; i < kBlockHeaderSize; ++i) {
        // The nonce starts at 1 + 8 + 32 + 8 + 32 = 81 and fills the last 8 of the 89 bytes. The
        // check works both ways: bytes 0 to 80 must stay the same and bytes 81 to 88 must all
        // differ.
        EXPECT_EQ(bytes[i] != changed[i], i >= 81) << "byte " << i;
    }
}

// Every corner of the shape: coinbase or none, each proof length, and random list lengths
// (empty ones included) with rings and response lists of 0, 1, 16 and 300 entries.
std::vector<Transaction> random_shapes(std::uint64_t seed) {
    // A fixed seed gives the same engine sequence on each run, so the transaction index in a
    // failure message can be followed up.
    std::mt19937_64 rng(seed);
    // Starts with no inputs, then gains one input and one signature per ring shape, so a single
    // transaction holds all the ring sizes side by side.
    Transaction every_ring = sample_transfer(0, 0, 736);
    for (std::size_t ring : test_support::kRingShapes) {
        every_ring.inputs.push_back(sample_input(ring, 1));
        every_ring.signatures.push_back(sample_signature(ring, 2));
    }
    // The default transaction comes first so that the case with all lists empty is covered for
    // certain and not left to the random draw.
    std::vector<Transaction> txs = {Transaction{}, every_ring};
    for (bool with_coinbase : {false, true}) {
        for (std::size_t proof_len : test_support::kProofShapes) {
            for (int i = 0; i < 3; ++i) {
                txs.push_back(random_transaction(rng, with_coinbase, proof_len));
            }
        }
    }
    return txs;
}

// The weight and size functions must agree with the length of the real encoding. The block keeps
// growing by one transaction per step, so its size is checked at every transaction count from 1
// up, and the empty block is checked separately after the loop.
TEST(TxEncoding, WeightAndBlockSizeMatchEncodingLength) {
    const auto txs = random_shapes(20261215);
    Block block{sample_header(), {}};
    for (std::size_t i = 0; i < txs.size(); ++i) {
        EXPECT_EQ(transaction_weight(txs[i]), transaction_to_bytes(txs[i]).size()) << "tx " << i;
        block.txs.push_back(txs[i]);
        EXPECT_EQ(block_size(block), block_bytes(block).size()) << "block of " << i + 1;
    }
    const Block empty{sample_header(), {}};
    EXPECT_EQ(block_size(empty), block_bytes(empty).size());
}

TEST(TxEncoding, RandomTransactionsAndBlocksDecodeBackToThemselves) {
    const auto txs = random_shapes(7);
    for (std::size_t i = 0; i < txs.size(); ++i) {
        const Bytes bytes = transaction_to_bytes(txs[i]);
        ByteCursor cursor(bytes);
        auto decoded = decode_transaction(cursor);
        // Stops the test before the dereference below, since a failed result holds no transaction.
        ASSERT_TRUE(decoded.has_value()) << "tx " << i << ": " << decoded.error().full_text();
        EXPECT_TRUE(transactions_equal(*decoded, txs[i])) << "tx " << i;
        EXPECT_EQ(cursor.remaining(), 0u) << "tx " << i;
    }
    // Putting all the shapes in one block also checks that each transaction ends exactly where the
    // next begins; a decoder that read one byte too many would upset everything after it.
    const Block block{sample_header(), txs};
    const Bytes encoded = block_bytes(block);
    ByteCursor cursor(encoded);
    auto decoded = decode_block(cursor);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().full_text();
    EXPECT_EQ(*decoded, block);
    EXPECT_EQ(cursor.remaining(), 0u);
}

// Encodes with `write`, decodes with `read`, and expects the value back with every byte consumed.
template <class T, class Write, class Read>
void expect_round_trip(const char* name, const T& value, Write write, Read read) {
    Bytes bytes;
    write(value, bytes);
    ByteCursor cursor(bytes);
    auto decoded = read(cursor);
    // A fatal assertion returns from this helper only, so the calling test still goes on to its
    // remaining records.
    ASSERT_TRUE(decoded.has_value()) << name << ": " << decoded.error().full_text();
    EXPECT_EQ(*decoded, value) << name;
    EXPECT_EQ(cursor.remaining(), 0u) << name;
}

TEST(TxEncoding, EveryRecordDecodesBackToItself) {
    const Transaction transfer = sample_transfer(2, 16, 40);
    const Prunable prunable{transfer.range_proof, transfer.signatures};
    const std::vector<Prunable> prunables = {Prunable{}, prunable};
    const std::vector<Transaction> txs = {sample_coinbase(3), transfer};

    // The input is cut out of a whole encoded transaction. It starts at byte 10, after version 1,
    // absent coinbase tag 1 and input count 8, and runs for 200 bytes. That length holds only for
    // a ring of 16, so changing the ring size of the transfer above means changing it too.
    expect_round_trip(
        "TxInput", transfer.inputs[0],
        [](const TxInput& input, Bytes& out) {
            Transaction tx;
            tx.inputs = {input};
            Bytes all = transaction_to_bytes(tx);
            out.assign(all.begin() + 10, all.begin() + 10 + 200);
        },
        decode_tx_input);
    expect_round_trip(
        "TxOutput", transfer.outputs[1],
        [](const TxOutput& output, Bytes& out) {
            append_bytes(out, output.key);
            append_bytes(out, output.commitment);
            append_bytes(out, output.enc_amount);
        },
        decode_tx_output);
    // The encoder takes a list, so a span over the single signature is passed and the leading
    // 8-byte count is then erased, leaving the bare record that the decoder expects.
    expect_round_trip(
        "RingSignature", transfer.signatures[1],
        [](const RingSignature& signature, Bytes& out) {
            encode_ring_signatures(std::span(&signature, 1), out);
            out.erase(out.begin(), out.begin() + 8);
        },
        decode_ring_signature);
    expect_round_trip(
        "Prunable", prunable,
        [](const Prunable& p, Bytes& out) { out = prunable_to_bytes(p); }, decode_prunable);
    // Bytes 1 to 17 are kept: the tag and the two u64 values, 17 bytes in all, without the version
    // in front. The explicit optional type makes the helper compare optionals.
    expect_round_trip(
        "present Coinbase", std::optional<Coinbase>(Coinbase{5, 6}),
        [](const std::optional<Coinbase>& c, Bytes& out) {
            Transaction tx;
            tx.coinbase = c;
            Bytes all = transaction_to_bytes(tx);
            out.assign(all.begin() + 1, all.begin() + 18);
        },
        decode_optional_coinbase);
    // Absence is a successful decode: the result has a value, and that value is an empty optional.
    // The lone tag byte 0 must be consumed as well.
    expect_round_trip(
        "absent Coinbase", std::optional<Coinbase>(),
        [](const std::optional<Coinbase>&, Bytes& out) { out = {0}; }, decode_optional_coinbase);
    expect_round_trip(
        "BlockHeader", sample_header(), encode_block_header, decode_block_header);
    expect_round_trip(
        "Transaction", transfer, encode_transaction, decode_transaction);
    expect_round_trip(
        "Block", Block{sample_header(), txs}, encode_block, decode_block);
    // The list decoder takes the count as an argument and doesn't read it itself, so this reader
    // takes the u64 off the cursor first and passes on any error from that step.
    expect_round_trip(
        "prunable list", prunables,
        [](const std::vector<Prunable>& list, Bytes& out) { out = prunable_list_to_bytes(list); },
        [](ByteCursor& c) -> Result<std::vector<Prunable>> {
            auto count = c.read_u64();
            if (!count) return std::unexpected(count.error());
            return decode_prunable_list(c, *count);
        });
    expect_round_trip(
        "transaction list", txs,
        [](const std::vector<Transaction>& list, Bytes& out) {
            append_u64(out, list.size());
            for (const auto& tx : list) encode_transaction(tx, out);
        },
        [](ByteCursor& c) -> Result<std::vector<Transaction>> {
            auto count = c.read_u64();
            if (!count) return std::unexpected(count.error());
            return decode_transactions(c, *count);
        });
}

TEST(TxEncoding, StoredBlockIsBlockThenSizeOffsetAndLength) {
    // 259 is the true size of a block holding only a one-output coinbase. The offset and length
    // are arbitrary but distinct, and the length takes four bytes where the other two take eight,
    // making a 20-byte trailer.
    const StoredBlock stored{Block{sample_header(), {sample_coinbase(1)}}, 259, 0x1234, 0x5678};
    Bytes trailer = concat({u64le(259), u64le(0x1234)});
    append_u32(trailer, 0x5678);
    EXPECT_EQ(stored_block_to_bytes(stored), concat({block_bytes(stored.block), trailer}));
}

// A transaction decoder must stop at its own end and leave the cursor there, because block and
// list decoding read further records from the same cursor. Leftover bytes are thus no error at
// this level.
TEST(TxEncoding, TrailingBytesAreLeftUnread) {
    const Transaction tx = sample_transfer(1, 16, 736);
    Bytes bytes = transaction_to_bytes(tx);
    bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 6, 7});
    ByteCursor cursor(bytes);
    auto decoded = decode_transaction(cursor);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().full_text();
    EXPECT_TRUE(transactions_equal(*decoded, tx));
    EXPECT_EQ(cursor.remaining(), 7u);
}

TEST(TxEncoding, CloneIsEqualAndIndependent) {
    const Transaction tx = sample_transfer(2, 16, 10);
    Transaction copy = clone_transaction(tx);
    EXPECT_TRUE(transactions_equal(copy, tx));
    // Edits reach into nested vectors, where a clone sharing storage would show up. The original
    // is then compared with a freshly built sample, which relies on the sample builder giving
    // equal values for equal arguments.
    copy.signatures[0].s[0][0] ^= 1;
    copy.inputs[1].ring.push_back(1);
    EXPECT_EQ(tx, sample_transfer(2, 16, 10));
}

TEST(TxEncoding, EqualityNoticesEveryField) {
    // Ring size 3 and proof length 5 keep the indices used below in range: ring[2], s[2] and
    // range_proof[4] are the last elements, so a comparison that stops one short is caught.
    Transaction base = sample_transfer(2, 3, 5);
    // A coinbase must be present for the height and amount cases, which reach through the
    // optional.
    base.coinbase = Coinbase{1, 2};
    struct Case {
        const char* field;
        std::function<void(Transaction&)> change;
    };
    for (const auto& [field, change] : std::initializer_list<Case>{
             {"version", [](Transaction& t) { t.version = 2; }},
             {"coinbase absent", [](Transaction& t) { t.coinbase.reset(); }},
             {"coinbase height", [](Transaction& t) { t.coinbase->height = 9; }},
             {"coinbase amount", [](Transaction& t) { t.coinbase->amount = 9; }},
             {"input count", [](Transaction& t) { t.inputs.pop_back(); }},
             {"ring index", [](Transaction& t) { t.inputs[1].ring[2] += 1; }},
             {"ring length", [](Transaction& t) { t.inputs[0].ring.pop_back(); }},
             {"key_image", [](Transaction& t) { t.inputs[1].key_image[31] ^= 1; }},
             {"pseudo_out", [](Transaction& t) { t.inputs[0].pseudo_out[0] ^= 1; }},
             {"output count", [](Transaction& t) { t.outputs.pop_back(); }},
             {"output key", [](Transaction& t) { t.outputs[1].key[5] ^= 1; }},
             {"commitment", [](Transaction& t) { t.outputs[0].commitment[5] ^= 1; }},
             {"enc_amount", [](Transaction& t) { t.outputs[1].enc_amount[7] ^= 1; }},
             {"tx_public", [](Transaction& t) { t.tx_public[0] ^= 1; }},
             {"fee", [](Transaction& t) { t.fee += 1; }},
             {"range_proof byte", [](Transaction& t) { t.range_proof[4] ^= 1; }},
             {"range_proof length", [](Transaction& t) { t.range_proof.push_back(0); }},
             {"signature count", [](Transaction& t) { t.signatures.pop_back(); }},
             {"c0", [](Transaction& t) { t.signatures[0].c0[1] ^= 1; }},
             {"response", [](Transaction& t) { t.signatures[1].s[2][3] ^= 1; }},
             {"response count", [](Transaction& t) { t.signatures[0].s.pop_back(); }},
             {"d", [](Transaction& t) { t.signatures[1].d[9] ^= 1; }},
         }) {
        // Each case changes a new clone, so exactly one difference is tested at a time.
        Transaction changed = clone_transaction(base);
        change(changed);
        // Both argument orders are tried because a list comparison that walks only the left side
        // would miss extra elements on the right.
        EXPECT_FALSE(transactions_equal(base, changed)) << field;
        EXPECT_FALSE(transactions_equal(changed, base)) << field;
    }
    // Guards against an equality that reports a difference for everything, which would pass all
    // the cases above.
    EXPECT_TRUE(transactions_equal(base, clone_transaction(base)));
}

TEST(TxDecoding, ShortOrMalformedInputFails) {
    const auto header = block_header_bytes(sample_header());
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<Error(ByteCursor&)> read;
        std::string error;
    };
    // Calling error() is valid only on a failed result, so these two readers suit only inputs that
    // are bound to fail. Where success has to be reported too, outcome is used instead.
    const auto header_error = [](ByteCursor& c) { return decode_block_header(c).error(); };
    const auto tx_error = [](ByteCursor& c) { return decode_transaction(c).error(); };
    const std::string eof = "io error: unexpected end of file";
    // Each input ends at a chosen point. The coinbase cut short has its tag and first number but
    // not its second, and the transaction without fee stops right after the 32 bytes of tx_public.
    // In the tag cases the first byte is the version and the second is the rejected tag, which the
    // message repeats in decimal.
    const std::vector<Case> cases = {
        {"88 bytes of a header", Bytes(header.begin(), header.end() - 1), header_error, eof},
        {"empty transaction", {}, tx_error, eof},
        {"coinbase tag 2", {1, 2}, tx_error, "tag for enum is not valid, found 2"},
        {"coinbase tag 255", {1, 255}, tx_error, "tag for enum is not valid, found 255"},
        {"coinbase cut short", concat({Bytes{1, 1}, u64le(5)}), tx_error, eof},
        {"transaction without fee", concat({Bytes{1, 0}, u64le(0), u64le(0), filled32(1)}),
         tx_error, eof},
    };
    for (const auto& [name, bytes, read, error] : cases) {
        ByteCursor cursor(bytes);
        EXPECT_EQ(read(cursor).full_text(), error) << name;
    }
}

// What a reader gives: its error text, or "decoded".
template <class Read>
std::string outcome(Read read, ByteCursor& cursor) {
    auto result = read(cursor);
    return result ? std::string("decoded") : result.error().full_text();
}

TEST(TxDecoding, HugeDeclaredCountsFailEarlyWithinOneMebibyte) {
    const auto header = block_header_bytes(sample_header());
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<std::string(ByteCursor&)> read;
    };
    const auto tx = [](ByteCursor& c) { return outcome(decode_transaction, c); };
    // The declared counts are far beyond the bytes that follow. With 2^40 inputs, the 16 zero
    // bytes cover an empty ring's count and 8 bytes of the first key image. The 24 bytes after the
    // ring count hold just three indices, and the 40 after the response count hold one response
    // and a quarter of the next.
    const std::vector<Case> cases = {
        {"input count 2^40 then 16 bytes",
         concat({Bytes{1, 0}, u64le(std::uint64_t{1} << 40), Bytes(16, 0)}), tx},
        {"range_proof length 2^62 then 10 bytes",
         concat({u64le(std::uint64_t{1} << 62), Bytes(10, 0)}),
         [](ByteCursor& c) { return outcome(decode_prunable, c); }},
        {"block transaction count 2^40",
         concat({Bytes(header.begin(), header.end()), u64le(std::uint64_t{1} << 40)}),
         [](ByteCursor& c) { return outcome(decode_block, c); }},
        {"ring of 2^40 indices", concat({u64le(std::uint64_t{1} << 40), Bytes(24, 0)}),
         [](ByteCursor& c) { return outcome(decode_tx_input, c); }},
        {"2^40 responses", concat({filled32(1), u64le(std::uint64_t{1} << 40), Bytes(40, 0)}),
         [](ByteCursor& c) { return outcome(decode_ring_signature, c); }},
        {"output count 2^40", concat({Bytes{1, 0}, u64le(0), u64le(std::uint64_t{1} << 40)}), tx},
    };
    for (const auto& [name, bytes, read] : cases) {
        ByteCursor cursor(bytes);
        std::string result;
        std::size_t allocated = 0;
        {
            // Opened after the input and cursor exist, so that only the decoder's work is counted.
            // The total is read before the scope closes.
            test_support::AllocationScope scope;
            result = read(cursor);
            allocated = scope.bytes();
        }
        EXPECT_EQ(result, "io error: unexpected end of file") << name;
        // The reserve itself, and a little for the error's text.
        EXPECT_LE(allocated, kMaxListReserveBytes + 4096) << name;
    }
}

// The cap is on bytes, not elements: the result is the smaller of the declared count and 1048576
// divided by the element size, so 8-byte indices stop at 131072 and 32-byte arrays at 32768. The
// index case uses the largest u64, where multiplying count by size would wrap around.
TEST(TxDecoding, ReserveCapFollowsElementSize) {
    struct Case {
        const char* name;
        std::uint64_t count;
        std::size_t element_size;
        std::size_t want;
    };
    for (const auto& [name, count, element_size, want] : std::initializer_list<Case>{
             {"small byte list", 10, 1, 10},
             {"huge byte list", std::uint64_t{1} << 62, 1, 1048576},
             {"huge index list", ~std::uint64_t{0}, 8, 131072},
             {"huge list of 32-byte arrays", std::uint64_t{1} << 40, 32, 32768},
         }) {
        EXPECT_EQ(list_reserve_count(count, element_size), want) << name;
    }
}

}  // namespace
}  // namespace vorlen
