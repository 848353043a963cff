/*
 * Checks the tagged and plain hashes, the hash to a scalar and the hash to a point against results
 * worked out another way. Two fixed digests anchor the plain hashes. For the rest, `tagged_stream`
 * or a literal prefix lays out the expected input bytes, OpenSSL or libsodium hashes and reduces
 * them, and the result must equal that of the function under test. Other tests compare the
 * functions with themselves: split against joined parts, and a resumed stream against a single
 * call. Random inputs come from fixed seeds, so a failure repeats.
 */
#include "crypto/hash.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "util/hex.hpp"

namespace vorlen {
namespace {

// SHA3-256 straight from OpenSSL, as an independent reference.
Hash32 openssl_sha3(ByteSpan bytes) {
    Hash32 digest;
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha3_256(),
                         nullptr),
              1);
    return digest;
}

// The tagged stream assembled by hand: 8-byte little-endian tag length, tag, data.
Bytes tagged_stream(std::string_view tag, std::string_view data) {
    Bytes stream;
    // The shift takes the length from its lowest byte upwards: a 6-byte tag gives 06 and then
    // seven zero bytes.
    for (int i = 0; i < 8; ++i) stream.push_back(static_cast<std::uint8_t>(tag.size() >> (8 * i)));
    stream.insert(stream.end(), tag.begin(), tag.end());
    stream.insert(stream.end(), data.begin(), data.end());
    return stream;
}

// A scalar is canonical when reducing it, widened with zeros, leaves it unchanged.
bool is_canonical(const std::array<std::uint8_t, 32>& scalar) {
    // With the upper 32 bytes zero, the 64-byte number equals the scalar itself, so the reduction
    // changes it only if it is at least the group order. The order itself, for example, would come
    // back as 0 and compare unequal.
    std::array<std::uint8_t, 64> wide{};
    std::copy(scalar.begin(), scalar.end(), wide.begin());
    std::array<std::uint8_t, 32> reduced;
    crypto_core_ristretto255_scalar_reduce(reduced.data(), wide.data());
    return reduced == scalar;
}

TEST(Hash, PublishedVectors) {
    EXPECT_EQ(hex_encode(sha3_256({as_bytes("abc")})),
              "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
    EXPECT_EQ(hex_encode(sha512({as_bytes("abc")})),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    // The empty message tells SHA3-256 from Keccak-256 (c5d2...a470).
    EXPECT_EQ(hex_encode(sha3_256({})),
              "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
}

TEST(Hash, TaggedHashIsLengthTagThenParts) {
    struct Case {
        std::string_view tag, d1, d2;
    };
    for (const auto& [tag, d1, d2] : std::initializer_list<Case>{
             {"vrl_tx", "first", "second"},
             {"", "", ""},
             {"vrl_tx_root", "", "x"},
         }) {
        // The two parts are joined with nothing between them, because only the tag carries a
        // length; the boundary between parts must leave no trace in the digest.
        const Bytes stream = tagged_stream(tag, std::string(d1) + std::string(d2));
        EXPECT_EQ(tagged_hash(tag, {as_bytes(d1), as_bytes(d2)}), openssl_sha3(stream)) << tag;
    }
    EXPECT_EQ(tagged_hash("vrl_tx_root"), openssl_sha3(tagged_stream("vrl_tx_root", "")));
    // Pins the helper's own layout to literal bytes, so that a mistake shared by the helper and
    // the hash cannot cancel out.
    EXPECT_EQ(hex_encode(tagged_stream("vrl_tx", "")), "0600000000000000" "76726c5f7478");
}

TEST(Hash, PartsSplitAnywhereGiveTheSameDigest) {
    const auto ab = as_bytes("ab");
    const auto c = as_bytes("c");
    const auto abc = as_bytes("abc");
    EXPECT_EQ(tagged_hash("t", {ab, c}), tagged_hash("t", {abc}));
    EXPECT_EQ(hash_to_scalar("t", {ab, c}), hash_to_scalar("t", {abc}));
    EXPECT_EQ(sha3_256({ab, c}), sha3_256({abc}));
    EXPECT_EQ(sha512({ab, c}), sha512({abc}));
    // The default span in the middle has no bytes and a null pointer; it must add nothing to the
    // digest and not end the list early.
    const std::vector<ByteSpan> parts = {ab, ByteSpan(), c};
    EXPECT_EQ(tagged_hash("t", parts), tagged_hash("t", {abc}));
}

TEST(Hash, TagLengthKeepsPrefixTagsApart) {
    // Without the length both sides would hash the bytes of "vrl_tx_root". With it, the first
    // stream begins with 6 and the second with 11.
    EXPECT_NE(tagged_hash("vrl_tx", {as_bytes("_root")}), tagged_hash("vrl_tx_root"));
    EXPECT_NE(hash_to_scalar("vrl_tx", {as_bytes("_root")}), hash_to_scalar("vrl_tx_root"));
}

// libsodium's wide reduction and one-way map are a second, independent path to the bytes that the
// group layer's `from_wide` and `from_uniform_bytes` give.
TEST(Hash, HashToScalarIsTheWideReductionOfTheTaggedStream) {
    for (std::string_view data : {"", "abc", "vorlen"}) {
        const Bytes stream = tagged_stream("vrl_derive", data);
        std::array<std::uint8_t, 64> wide;
        crypto_hash_sha512(wide.data(), stream.data(), stream.size());
        std::array<std::uint8_t, 32> want;
        crypto_core_ristretto255_scalar_reduce(want.data(), wide.data());
        EXPECT_EQ(hash_to_scalar("vrl_derive", {as_bytes(data)}).encode(), want) << data;
    }
}

// A shared beginning hashed once, then finished many times, gives what the whole stream gives,
// whatever the lengths on either side of the split (around the 128-byte blocks included).
TEST(Hash, ScalarStreamsMatchHashToScalar) {
    std::mt19937_64 rng(1001);
    // The longest use is 300 shared bytes plus 150 of its own, so every subspan below stays within
    // these 600.
    Bytes data(600);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
    const ByteSpan all(data);
    // The tag length and the 14-byte tag take 22 bytes, so 105 shared bytes end at 127, one short
    // of a SHA-512 block, and 106 end exactly on the block boundary at 128.
    for (std::size_t common : {0, 1, 105, 106, 127, 128, 300}) {
        const ScalarStreams streams("vrl_ring_round", {all.first(common)});
        for (std::size_t own : {0, 1, 22, 64, 150}) {
            const ByteSpan rest = all.subspan(common, own);
            const auto want = hash_to_scalar("vrl_ring_round", {all.first(common), rest});
            // Twice, to see that finishing leaves the shared state as it was.
            EXPECT_EQ(streams.finish({rest}), want) << common << "+" << own;
            // Splits the rest as well: an `own` of 22 becomes 11 and 11, while 1 becomes an empty
            // part and one byte.
            EXPECT_EQ(streams.finish({rest.first(own / 2), rest.subspan(own / 2)}), want)
                << common << "+" << own;
        }
    }
}

TEST(Hash, HashToScalarIsAlwaysCanonical) {
    std::mt19937_64 rng(1000);
    for (int i = 0; i < 1000; ++i) {
        std::array<std::uint8_t, 16> input;
        for (auto& byte : input) byte = static_cast<std::uint8_t>(rng());
        const auto scalar = hash_to_scalar("vrl_mask", {input}).encode();
        ASSERT_TRUE(is_canonical(scalar)) << "input " << hex_encode(input);
    }
}

// Unlike the tagged hashes, this prefix goes in without a length before it. The empty input checks
// that the prefix alone still maps to a valid point.
TEST(Hash, HashToPointMapsThePrefixedDigest) {
    std::mt19937_64 rng(14);
    Bytes random(77);
    for (auto& byte : random) byte = static_cast<std::uint8_t>(rng());
    for (const Bytes& input : {Bytes{}, random}) {
        Bytes stream(as_bytes("Vorlen hash2pt").begin(), as_bytes("Vorlen hash2pt").end());
        stream.insert(stream.end(), input.begin(), input.end());
        std::array<std::uint8_t, 64> wide;
        crypto_hash_sha512(wide.data(), stream.data(), stream.size());
        std::array<std::uint8_t, 32> want;
        crypto_core_ristretto255_from_hash(want.data(), wide.data());
        const auto point = hash_to_point(input).encode();
        EXPECT_EQ(point, want) << "input of " << input.size() << " bytes";
        EXPECT_EQ(crypto_core_ristretto255_is_valid_point(point.data()), 1);
    }
}

}  // namespace
}  // namespace vorlen
