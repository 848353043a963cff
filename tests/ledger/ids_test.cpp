/*
 * Pins what each hash of a transaction, a block header and a transaction list covers, and how the
 * id lookups and the byte-array hash behave. A transaction id joins the prefix hash with the hash
 * of the prunable part, and a transaction root hashes the ids in list order. The tests rebuild
 * these inputs by hand and pass them to tagged_hash with the expected tag, so a changed tag, field
 * or order shows up as a mismatch. The root of an empty list is computed with OpenSSL directly,
 * which also fixes the format of tagged_hash itself.
 */
#include "ledger/ids.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/tx_samples.hpp"

namespace vorlen {
namespace {

using test_support::filled32;
using test_support::sample_coinbase;
using test_support::sample_header;
using test_support::sample_signature;
using test_support::sample_transfer;

bool ends_with_zeros(const Bytes& bytes, std::size_t count) {
    // Without this check, `end() - count` would point before the start of a short buffer.
    if (bytes.size() < count) return false;
    return std::all_of(bytes.end() - count, bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(TxIds, EachHashCoversItsOwnFields) {
    const Transaction base = sample_transfer(2, 16, 736);
    struct Case {
        const char* change;
        std::function<void(Transaction&)> apply;
        bool prefix, signature, prunable, id;  // true: the hash changes
    };
    // The signature hash covers the range proof but not the ring signatures, which cannot be part
    // of the message they sign. The fee lies in the prefix, so it moves the prefix and signature
    // hashes and leaves the prunable one alone. The id follows from the prefix and prunable
    // hashes, so each of the three changes reaches it.
    for (const auto& [change, apply, prefix, signature, prunable, id] :
         std::initializer_list<Case>{
             {"replace one ring signature",
              [](Transaction& t) { t.signatures[1] = sample_signature(16, 77); }, false, false,
              true, true},
             {"replace the range proof", [](Transaction& t) { t.range_proof.assign(736, 0x99); },
              false, true, true, true},
             {"change the fee", [](Transaction& t) { t.fee += 1; }, true, true, false, true},
         }) {
        // Starts from a new copy for each case, so changes do not add up.
        Transaction changed = clone_transaction(base);
        apply(changed);
        // Comparing the two truth values checks both directions: a hash that should stay the same
        // fails the test when it moves.
        EXPECT_EQ(tx_prefix_hash(changed) != tx_prefix_hash(base), prefix) << change;
        EXPECT_EQ(tx_signature_hash(changed) != tx_signature_hash(base), signature) << change;
        EXPECT_EQ(tx_prunable_hash(changed) != tx_prunable_hash(base), prunable) << change;
        EXPECT_EQ(transaction_id(changed) != transaction_id(base), id) << change;
    }
}

TEST(TxIds, HashesAreTaggedOverTheEmptiedEncodings) {
    const Transaction tx = sample_transfer(2, 16, 736);

    Transaction prefix_only = clone_transaction(tx);
    prefix_only.range_proof.clear();
    prefix_only.signatures.clear();
    const Bytes prefix_bytes = transaction_to_bytes(prefix_only);
    // Cleared lists are still encoded as two zero counts of 8 bytes each. Leaving them out of the
    // encoding would change the prefix hash.
    EXPECT_TRUE(ends_with_zeros(prefix_bytes, 16));
    EXPECT_EQ(tx_prefix_hash(tx), tagged_hash("vrl_tx_prefix", {prefix_bytes}));

    Transaction unsigned_tx = clone_transaction(tx);
    unsigned_tx.signatures.clear();
    const Bytes signature_bytes = transaction_to_bytes(unsigned_tx);
    EXPECT_TRUE(ends_with_zeros(signature_bytes, 8));
    // Only the signature list is empty here. The ninth byte from the end is not zero, which shows
    // that the range proof is still in the hashed bytes.
    EXPECT_FALSE(ends_with_zeros(signature_bytes, 9));
    EXPECT_EQ(tx_signature_hash(tx), tagged_hash("vrl_tx_sig", {signature_bytes}));

    const Bytes prunable_bytes = prunable_to_bytes(Prunable{tx.range_proof, tx.signatures});
    EXPECT_EQ(tx_prunable_hash(tx), tagged_hash("vrl_tx_prunable", {prunable_bytes}));

    // The id needs only the hash of the prunable part, so it can still be computed when that hash
    // is known and the range proof and signatures are not at hand.
    EXPECT_EQ(transaction_id(tx),
              tagged_hash("vrl_tx", {tx_prefix_hash(tx), tx_prunable_hash(tx)}));
}

// A coinbase has neither range proof nor signatures, so emptying them changes nothing and both
// hashes run over the full encoding. The tag alone keeps them apart.
TEST(TxIds, PrefixAndSignatureHashesDifferOverTheSameBytes) {
    const Transaction coinbase = sample_coinbase(5);
    const Bytes bytes = transaction_to_bytes(coinbase);
    EXPECT_EQ(tx_prefix_hash(coinbase), tagged_hash("vrl_tx_prefix", {bytes}));
    EXPECT_EQ(tx_signature_hash(coinbase), tagged_hash("vrl_tx_sig", {bytes}));
    EXPECT_NE(tx_prefix_hash(coinbase), tx_signature_hash(coinbase));
}

TEST(TxIds, TransactionRootHashesTheIdsInOrder) {
    std::array<std::uint8_t, 32> empty_root;
    unsigned int length = 0;
    // The 8-byte little-endian length of the tag, 11, followed by its 11 characters, 19 bytes in
    // all. The length has to be passed explicitly, because a view built from the pointer alone
    // would end at the first zero byte.
    const std::string_view stream("\x0b\0\0\0\0\0\0\0vrl_tx_root", 19);
    ASSERT_EQ(EVP_Digest(stream.data(), stream.size(), empty_root.data(), &length,
                         EVP_sha3_256(), nullptr),
              1);
    EXPECT_EQ(transaction_root({}), empty_root);

    const std::vector<Transaction> one = {sample_coinbase(1)};
    const Hash32 id = transaction_id(one[0]);
    EXPECT_EQ(transaction_root(one), tagged_hash("vrl_tx_root", {id}));
    // A list with a single transaction is hashed as well; its id is not used as the root.
    EXPECT_NE(transaction_root(one), id);

    const std::vector<Transaction> two = {sample_coinbase(1), sample_transfer(1, 16, 736)};
    const std::vector<Hash32> ids = collect_txids(two);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], transaction_id(two[0]));
    EXPECT_EQ(ids[1], transaction_id(two[1]));
    Bytes concatenated(ids[0].begin(), ids[0].end());
    concatenated.insert(concatenated.end(), ids[1].begin(), ids[1].end());
    EXPECT_EQ(tx_root_input(two), concatenated);
    EXPECT_EQ(transaction_root(two), tagged_hash("vrl_tx_root", {ids[0], ids[1]}));

    // The byte already in the buffer must survive, since append_txids adds behind it: 1 + 2 * 32 =
    // 65.
    Bytes appended = {0xff};
    append_txids(two, appended);
    EXPECT_EQ(appended.size(), 65u);
    EXPECT_TRUE(std::equal(concatenated.begin(), concatenated.end(), appended.begin() + 1));
}

TEST(TxIds, BlockIdIsTheTaggedHeader) {
    BlockHeader header = sample_header();
    const auto bytes = block_header_bytes(header);
    EXPECT_EQ(block_id(header), tagged_hash("vrl_block", {bytes}));
    // `bytes` was taken before this change, so the comparison below sets the new id against the
    // hash of the old header.
    header.nonce += 1;
    EXPECT_NE(block_id(header), tagged_hash("vrl_block", {bytes}));
}

TEST(TxIds, CollectTxidsKeepsTheOrder) {
    const std::vector<Transaction> txs = {sample_transfer(1, 16, 0), sample_coinbase(2),
                                          sample_transfer(2, 3, 1)};
    const auto ids = collect_txids(txs);
    ASSERT_EQ(ids.size(), 3u);
    for (std::size_t i = 0; i < txs.size(); ++i) {
        EXPECT_EQ(ids[i], transaction_id(txs[i])) << "position " << i;
    }
}

TEST(TxIds, PendingKeyImagesFollowInputOrder) {
    const Transaction coinbase = sample_coinbase(3);
    const Transaction transfer = sample_transfer(3, 16, 736);
    const auto pending = pending_ids_and_key_images(std::vector<Transaction>{coinbase, transfer});
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].id, transaction_id(coinbase));
    // A transaction without key images keeps its entry with an empty list, so positions in the
    // result match those in the input.
    EXPECT_TRUE(pending[0].key_images.empty());
    EXPECT_EQ(pending[1].id, transaction_id(transfer));
    EXPECT_EQ(pending[1].key_images,
              (std::vector<Bytes32>{transfer.inputs[0].key_image, transfer.inputs[1].key_image,
                                    transfer.inputs[2].key_image}));
}

TEST(TxIds, KnownIdsAreLookedUpBySet) {
    const Transaction tx = sample_transfer(1, 16, 736);
    const Transaction other = sample_coinbase(9);
    struct Case {
        const char* name;
        IdSet ids;
        bool known;
    };
    // Both lookups compute the id of the transaction and must agree in each case. The last set is
    // not empty but lacks that id, so it shows that the contents decide.
    for (const auto& [name, ids, known] : std::initializer_list<Case>{
             {"empty set", {}, false},
             {"set with the id", {transaction_id(other), transaction_id(tx)}, true},
             {"set with other ids", {transaction_id(other), filled32(1)}, false},
         }) {
        EXPECT_EQ(pool_tx_id_known(ids, tx), known) << name;
        EXPECT_EQ(loaded_tx_id_known(ids, tx), known) << name;
    }
}

// Output keys and key images are chosen by the writer of a transfer: keys that agree in all
// bytes but one must still spread over the buckets.
TEST(ByteArrayHash, KeysDifferingInOneByteSpreadOverTheBuckets) {
    // The first byte, one further in and the last one. A hash that reads only the start of the key
    // would pass the first round and fail at byte 31.
    for (const std::size_t varied : {std::size_t{0}, std::size_t{8}, std::size_t{31}}) {
        std::unordered_set<Bytes32, ByteArrayHash> keys;
        // Reserves the buckets before inserting. 256 keys fill at most a quarter of them, so no
        // rehash is due, and the assertion after the loop confirms that the count stayed the same.
        keys.rehash(1024);
        const std::size_t bucket_count = keys.bucket_count();
        // The values cover the fill byte 0x5a too, which yields the plain key once; all 256 keys
        // remain distinct.
        for (unsigned value = 0; value < 256; ++value) {
            Bytes32 key = filled32(0x5a);
            key[varied] = static_cast<std::uint8_t>(value);
            keys.insert(key);
        }
        ASSERT_EQ(keys.bucket_count(), bucket_count) << "byte " << varied;
        std::set<std::size_t> buckets;
        std::size_t largest = 0;
        for (const Bytes32& key : keys) {
            buckets.insert(keys.bucket(key));
            largest = std::max(largest, keys.bucket_size(keys.bucket(key)));
        }
        // 256 keys over at least 1024 buckets fill about 226 of them; a hash that ignores the
        // varied byte fills one.
        EXPECT_GE(buckets.size(), 180u) << "byte " << varied;
        // On average a bucket holds at most a quarter of a key, so more than 8 in one would point
        // to clustering even when enough buckets are in use.
        EXPECT_LE(largest, 8u) << "byte " << varied;
    }
}

}  // namespace
}  // namespace vorlen
