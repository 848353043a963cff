/*
 * Checks stealth outputs from both ends: a sender derives a one-time key, mask, encrypted amount
 * and commitment from r and an address, and the owner finds the output again from the view key and
 * r·G. One test rebuilds the derivation by hand with libsodium and OpenSSL, so the byte layout is
 * pinned independently. Others cover opening commitments, coinbase outputs and key images. The
 * last two run a batch matcher over many keys, for each instantiated lane parameter, and compare
 * it with plain group arithmetic.
 */
#include "crypto/stealth.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/generators.hpp"
#include "crypto/lane_param.hpp"
#include "util/bytes.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

// The scalars must stay declared before the points: members are initialised in declaration order,
// and each public key is computed from its secret.
struct Wallet {
    Scalar spend = Scalar::random();
    Scalar view = Scalar::random();
    Point spend_public = mul_base(spend);
    Point view_public = mul_base(view);
};

// Comparing hex strings makes GoogleTest print readable values when a check fails.
std::string hex_of(const Point& p) { return hex_encode(p.encode()); }
std::string hex_of(const Scalar& s) { return hex_encode(s.encode()); }

// Layout: the tag's length as eight little-endian bytes, the tag, then the parts with no lengths
// of their own. For "vrl_mask" and a 32-byte k that is 08 and seven zero bytes, 8 tag bytes and 32
// bytes of k, 48 in all. Parts of varying size would be ambiguous here; the callers pass fixed
// sizes.
Bytes tagged_stream(std::string_view tag, std::initializer_list<ByteSpan> parts) {
    Bytes stream;
    for (int i = 0; i < 8; ++i) stream.push_back(static_cast<std::uint8_t>(tag.size() >> (8 * i)));
    stream.insert(stream.end(), tag.begin(), tag.end());
    for (ByteSpan part : parts) stream.insert(stream.end(), part.begin(), part.end());
    return stream;
}

// The derivation written out byte by byte with libsodium and OpenSSL, apart from the library.
TEST(Stealth, DerivationMatchesTheHashLayoutWrittenOutByHand) {
    Wallet to;
    Scalar r = Scalar::random();
    // The last index has four different bytes, so a wrong byte order shows; it must be hashed as
    // 04 03 02 01.
    for (std::uint32_t index : {0u, 1u, 0x01020304u}) {
        auto out = derive_output(r, to.spend_public, to.view_public, 5, index);

        // The sender's side of the shared point, r times the view key. The owner reaches the same
        // point as view times r·G.
        auto shared = mul(r, to.view_public).encode();
        const std::array<std::uint8_t, 4> index_le = {
            static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(index >> 16), static_cast<std::uint8_t>(index >> 24)};
        auto stream = tagged_stream("vrl_derive", {shared, index_le});
        // A full 64-byte hash is reduced modulo the group order, which leaves the result
        // practically uniform.
        std::array<std::uint8_t, 64> wide{};
        crypto_hash_sha512(wide.data(), stream.data(), stream.size());
        std::array<std::uint8_t, 32> k{};
        crypto_core_ristretto255_scalar_reduce(k.data(), wide.data());
        EXPECT_EQ(hex_of(out.k), hex_encode(k)) << "index " << index;

        // From here on the input is k and no longer the shared point, so whoever knows k can
        // derive the mask and the amount pad.
        stream = tagged_stream("vrl_mask", {k});
        crypto_hash_sha512(wide.data(), stream.data(), stream.size());
        std::array<std::uint8_t, 32> mask{};
        crypto_core_ristretto255_scalar_reduce(mask.data(), wide.data());
        EXPECT_EQ(hex_of(out.mask), hex_encode(mask)) << "index " << index;

        stream = tagged_stream("vrl_amount", {k});
        std::array<std::uint8_t, 32> digest{};
        unsigned int len = 0;
        EVP_Digest(stream.data(), stream.size(), digest.data(), &len, EVP_sha3_256(), nullptr);
        EncAmount expected_enc{};
        // The amount is 5, which fits in the lowest byte. The first byte is therefore digest[0] ^
        // 5 and the other seven are the digest bytes unchanged.
        for (std::size_t i = 0; i < 8; ++i) expected_enc[i] = digest[i] ^ (i == 0 ? 5 : 0);
        EXPECT_EQ(hex_encode(out.enc_amount), hex_encode(expected_enc)) << "index " << index;

        EXPECT_EQ(hex_of(out.key), hex_of(mul_base(out.k) + to.spend_public)) << "index " << index;
    }
}

// Ownership needs the right view key, spend key and index together. The cases that fail get one of
// them wrong, apart from the other wallet, which has both keys wrong.
TEST(Stealth, OwnerRecognisesOwnOutputsOnlyAtTheirIndex) {
    Wallet owner, other;
    Scalar r = Scalar::random();
    Point tx_public = mul_base(r);
    std::vector<DerivedOutput> outs;
    for (std::uint32_t i = 0; i < 2; ++i) {
        outs.push_back(derive_output(r, owner.spend_public, owner.view_public, 1000 + i, i));
    }
    struct Case {
        std::string name;
        // Points into the wallets declared above, which outlive the table.
        const Scalar* view;
        const Point* spend_public;
        std::uint32_t index;
        std::size_t output;
        bool owned;
    };
    const std::vector<Case> cases = {
        {"owner, output 0 at index 0", &owner.view, &owner.spend_public, 0, 0, true},
        {"owner, output 1 at index 1", &owner.view, &owner.spend_public, 1, 1, true},
        {"owner, output 0 at index 1", &owner.view, &owner.spend_public, 1, 0, false},
        {"owner, output 1 at index 0", &owner.view, &owner.spend_public, 0, 1, false},
        {"other wallet, output 0", &other.view, &other.spend_public, 0, 0, false},
        {"other view key, owner's spend key", &other.view, &owner.spend_public, 0, 0, false},
        {"owner's view key, other spend key", &owner.view, &other.spend_public, 0, 0, false},
    };
    for (const auto& c : cases) {
        const DerivedOutput& out = outs[c.output];
        auto k = derive_and_check_output_key(*c.view, *c.spend_public, tx_public, c.index, out.key);
        ASSERT_EQ(k.has_value(), c.owned) << c.name;
        // An output that is not owned yields no k, so there is nothing further to compare.
        if (!k) continue;
        EXPECT_EQ(hex_of(*k), hex_of(out.k)) << c.name;
        // The spending secret must open the output key: (k + spend)·G equals k·G plus the public
        // spend key.
        EXPECT_TRUE(mul_base(one_time_secret(*k, owner.spend)) == out.key) << c.name;
    }
}

// r, address and amount are the same for both outputs, so the index alone has to separate them.
// With equal pads, equal amounts would encrypt to equal bytes.
TEST(Stealth, TwoOutputsToOneAddressGetDifferentKeysMasksAndPads) {
    Wallet to;
    Scalar r = Scalar::random();
    auto first = derive_output(r, to.spend_public, to.view_public, 7, 0);
    auto second = derive_output(r, to.spend_public, to.view_public, 7, 1);
    EXPECT_NE(hex_of(first.key), hex_of(second.key));
    EXPECT_NE(hex_of(first.mask), hex_of(second.mask));
    EXPECT_NE(amount_pad(first.k), amount_pad(second.k));
    EXPECT_NE(hex_encode(first.enc_amount), hex_encode(second.enc_amount));
    EXPECT_NE(hex_of(first.commitment), hex_of(second.commitment));
}

TEST(Stealth, AmountsDecryptAndCommitmentsOpen) {
    Wallet to;
    Scalar r = Scalar::random();
    Point tx_public = mul_base(r);
    const Point& h = value_generator_h();
    // Both ends of the 64-bit range, with a small and a middle value between them.
    for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{285192790},
                            std::numeric_limits<std::uint64_t>::max()}) {
        auto out = derive_output(r, to.spend_public, to.view_public, v, 1);
        auto k = derive_and_check_output_key(to.view, to.spend_public, tx_public, 1, out.key);
        ASSERT_TRUE(k) << "amount " << v;
        EXPECT_EQ(decrypt_amount(out.enc_amount, *k), v) << "amount " << v;
        // The commitment written out as v·H + mask·G.
        Point expected = mul(Scalar::from_u64(v), h) + mul_base(out.mask);
        EXPECT_EQ(hex_of(out.commitment), hex_of(expected)) << "amount " << v;

        auto opening = open_output(*k, out.enc_amount, out.commitment);
        ASSERT_TRUE(opening) << "amount " << v;
        EXPECT_EQ(opening->amount, v) << "amount " << v;
        EXPECT_EQ(hex_of(opening->mask), hex_of(out.mask)) << "amount " << v;

        // A commitment to anything else does not open.
        EXPECT_FALSE(open_output(*k, out.enc_amount, out.commitment + h)) << "amount " << v;
        auto tampered = out.enc_amount;
        // Flips the top bit of the last little-endian byte, which moves the decrypted amount by
        // 2^63. The mask comes from k and stays right, so the refusal is due to the amount alone.
        tampered[7] ^= 0x80;
        EXPECT_FALSE(open_output(*k, tampered, out.commitment)) << "amount " << v;
    }
}

// With amount zero the H term vanishes, and XOR with zero leaves the pad as it is.
TEST(Stealth, AmountZeroCommitsToTheMaskAloneAndEncryptsToThePad) {
    Wallet to;
    auto out = derive_output(Scalar::random(), to.spend_public, to.view_public, 0, 0);
    EXPECT_EQ(hex_of(out.commitment), hex_of(mul_base(out.mask)));
    const std::uint64_t pad = amount_pad(out.k);
    EncAmount pad_bytes{};
    // amount_pad gives an integer, so it is written out lowest byte first to match the encrypted
    // amount.
    for (std::size_t i = 0; i < 8; ++i) pad_bytes[i] = static_cast<std::uint8_t>(pad >> (8 * i));
    EXPECT_EQ(hex_encode(out.enc_amount), hex_encode(pad_bytes));
}

TEST(Stealth, CoinbaseOutputUsesMaskOneAndTheAmountInClear) {
    Wallet miner;
    const Point& h = value_generator_h();
    for (std::uint64_t v :
         {std::uint64_t{0}, std::uint64_t{285192790}, std::numeric_limits<std::uint64_t>::max()}) {
        Scalar r = Scalar::random();
        auto out = derive_coinbase_output(r, miner.spend_public, miner.view_public, v);
        // Mask one contributes exactly the base point.
        EXPECT_EQ(hex_of(out.commitment), hex_of(mul(Scalar::from_u64(v), h) + Point::base()))
            << "amount " << v;
        EncAmount clear{};
        for (std::size_t i = 0; i < 8; ++i) clear[i] = static_cast<std::uint8_t>(v >> (8 * i));
        EXPECT_EQ(hex_encode(out.enc_amount), hex_encode(clear)) << "amount " << v;
        EXPECT_EQ(hex_of(out.mask), hex_of(Scalar::one())) << "amount " << v;

        // derive_coinbase_output takes no index; the owner finds its output at index 0.
        auto k =
            derive_and_check_output_key(miner.view, miner.spend_public, mul_base(r), 0, out.key);
        ASSERT_TRUE(k) << "amount " << v;
        EXPECT_EQ(hex_of(*k), hex_of(out.k)) << "amount " << v;
        // No k is passed, because the mask is known to be one and the amount is public.
        auto opening = open_coinbase_output(v, out.commitment);
        ASSERT_TRUE(opening) << "amount " << v;
        EXPECT_EQ(hex_of(opening->mask), hex_of(Scalar::one())) << "amount " << v;
        // For the largest amount v + 1 wraps to 0, which is still a different amount and must be
        // refused.
        EXPECT_FALSE(open_coinbase_output(v + 1, out.commitment)) << "amount " << v;
    }
}

// Both computations use the owner's spend secret; what differs is whether k comes from the
// sender's derivation or from the owner's scan.
TEST(Stealth, KeyImageIsTheSameFromSenderAndOwnerSideAndDiffersPerOutput) {
    Wallet owner;
    Scalar r = Scalar::random();
    Point tx_public = mul_base(r);
    std::vector<std::string> images;
    for (std::uint32_t i = 0; i < 2; ++i) {
        auto out = derive_output(r, owner.spend_public, owner.view_public, 10, i);
        auto k = derive_and_check_output_key(owner.view, owner.spend_public, tx_public, i, out.key);
        ASSERT_TRUE(k) << "output " << i;
        Point from_sender = key_image(one_time_secret(out.k, owner.spend), out.key);
        Point from_owner = key_image(one_time_secret(*k, owner.spend), out.key);
        EXPECT_EQ(hex_of(from_sender), hex_of(from_owner)) << "output " << i;
        EXPECT_FALSE(from_owner.is_identity()) << "output " << i;
        images.push_back(hex_of(from_owner));
    }
    EXPECT_NE(images[0], images[1]);
}

using StealthLanes = test_support::LaneTest;

TEST_P(StealthLanes, MatcherFindsExactlyTheKeysOfItsSpendKey) {
    const Scalar spend = Scalar::random();
    const Point spend_public = mul_base(spend);
    const OutputKeyMatcher matcher(spend_public);
    const Point other_spend = mul_base(Scalar::random());
    // Odd and even counts, so that the last key of an odd list gets its own product.
    for (std::size_t n : {1u, 2u, 3u, 6u}) {
        std::vector<Scalar> k;
        std::vector<std::array<std::uint8_t, kPointBytes>> keys;
        std::vector<bool> expected;
        for (std::size_t i = 0; i < n; ++i) {
            // Zero and −1 come up only in the list of six. At i = 4 the key is then other_spend
            // itself.
            Scalar ki = i == 4 ? Scalar::zero() : (i == 5 ? -Scalar::one() : Scalar::random());
            switch (i % 3) {
                case 0:  // paid to the matcher's key
                    keys.push_back((mul_base(ki) + spend_public).encode());
                    expected.push_back(true);
                    break;
                case 1:  // the same k with another spend key
                    keys.push_back((mul_base(ki) + other_spend).encode());
                    expected.push_back(false);
                    break;
                default: {  // bytes that are no point: the high bit set
                    auto bytes = (mul_base(ki) + spend_public).encode();
                    // A valid encoding is below 2^255, so this bit is clear in it. The remaining
                    // bits are those of a matching key, so a matcher that ignored the bit would
                    // wrongly accept.
                    bytes[31] |= 0x80;
                    keys.push_back(bytes);
                    expected.push_back(false);
                }
            }
            k.push_back(ki);
        }
        const std::vector<bool> matches = matcher.match(k, keys);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(matches[i], expected[i]) << n << ":" << i;
    }
    // Two scalars for one key: the lists must have equal length, and the mismatch is reported by
    // an exception whatever the entries hold.
    const std::array<Scalar, 2> two_k{};
    const std::array<std::array<std::uint8_t, kPointBytes>, 1> one_key{};
    EXPECT_THROW(matcher.match(two_k, one_key), std::invalid_argument);
}

// Every count of keys that the lanes cut into groups differently, with the encodings a match
// might mistake for another: the identity's (k = −b), that of the identity written as p, which
// is no encoding, and the other root of a key, which is negative. Each answer is the group's.
TEST_P(StealthLanes, MatcherAgreesWithTheGroupOnEdgeKeys) {
    const Scalar spend = Scalar::random();
    const Point spend_public = mul_base(spend);
    const OutputKeyMatcher matcher(spend_public);
    // The field prime 2^255 − 19, little-endian: ed, thirty times ff, then 7f.
    std::array<std::uint8_t, kPointBytes> p_bytes;
    p_bytes.fill(0xff);
    p_bytes[0] = 0xed;
    p_bytes[31] = 0x7f;
    for (std::size_t n : {4u, 5u, 8u, 9u, 17u}) {
        std::vector<Scalar> k;
        std::vector<std::array<std::uint8_t, kPointBytes>> keys;
        for (std::size_t i = 0; i < n; ++i) {
            // Positions 0 and 1 of each five get k = −spend, which makes the key the identity.
            // Position 0 keeps its proper encoding and must match, position 1 is overwritten with
            // p, position 3 is negated, and 2 and 4 stay ordinary matches.
            const Scalar ki = i % 5 < 2 ? -spend : Scalar::random();
            auto key = (mul_base(ki) + spend_public).encode();
            switch (i % 5) {
                case 1:
                    key = p_bytes;
                    break;
                case 3: {
                    // p − s: the same x² with the sign flipped.
                    std::array<std::uint8_t, kPointBytes> other{};
                    int borrow = 0;
                    // Subtracts byte by byte from the low end with a borrow. If the low key byte
                    // is f0, ed − f0 = −3 is stored as fd and 1 is borrowed from the next byte.
                    // The key is below p, so no borrow is left at the end.
                    for (std::size_t b = 0; b < kPointBytes; ++b) {
                        const int d = p_bytes[b] - key[b] - borrow;
                        other[b] = static_cast<std::uint8_t>(d & 0xff);
                        borrow = d < 0 ? 1 : 0;
                    }
                    key = other;
                    break;
                }
                default:
                    break;
            }
            k.push_back(ki);
            keys.push_back(key);
        }
        const std::vector<bool> matches = matcher.match(k, keys);
        for (std::size_t i = 0; i < n; ++i) {
            const auto key = Point::decode(keys[i]);
            // Bytes that do not decode count as no match, and the short circuit keeps the missing
            // point from being read.
            EXPECT_EQ(matches[i], key && mul_base(k[i]) + spend_public == *key) << n << ":" << i;
        }
    }
}

VORLEN_INSTANTIATE_LANES(StealthLanes);

}  // namespace
}  // namespace vorlen
