/*
 * Derives the secrets of a transaction output from a Diffie-Hellman point, and from them its
 * one-time key, mask, encrypted amount and commitment. The sending side multiplies r by the view
 * key and the receiving side the view secret by the transaction key; when both products agree, so
 * does the scalar k that everything else follows from. The receiver first tests whether an output
 * key fits its spend key, then uses k to open the amount and to form the one-time secret.
 * OutputKeyMatcher runs that first test over many outputs with k already derived, choosing its
 * method by the active CPU lane.
 */
#include "crypto/stealth.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "crypto/cpu_lanes.hpp"
#include "crypto/edwards_avx2.hpp"
#include "crypto/edwards_ifma.hpp"
#include "crypto/generators.hpp"
#include "crypto/hash.hpp"

namespace vorlen {
namespace {

// Shifts fix the byte order whatever the host's, so the hash input is the same everywhere:
// 0x01020304 gives 04 03 02 01.
std::array<std::uint8_t, 4> u32le(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

EncAmount u64le(std::uint64_t value) {
    EncAmount bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// Reads the first eight bytes only, so the span must hold at least that many; amount_pad passes a
// whole digest. Each byte is widened before the shift, since shifting a promoted int by 32 or more
// is undefined.
std::uint64_t read_u64le(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

}  // namespace

Scalar output_scalar(const Point& shared, std::uint32_t index) {
    // Whoever learns the shared point can link the output to its owner.
    auto shared_bytes = shared.encode();
    Scalar k = output_scalar(std::span<const std::uint8_t, kPointBytes>(shared_bytes), index);
    sodium_memzero(shared_bytes.data(), shared_bytes.size());
    return k;
}

Scalar output_scalar(std::span<const std::uint8_t, kPointBytes> shared_encoding,
                     std::uint32_t index) {
    // The index separates outputs that have the same shared point; without it they would all get
    // the same k.
    const auto index_bytes = u32le(index);
    return hash_to_scalar("vrl_derive", {ByteSpan(shared_encoding), ByteSpan(index_bytes)});
}

// The mask has its own hash tag, so it is unrelated to the amount pad although both come from k.
// The encoded k is wiped because it yields both.
Scalar output_mask(const Scalar& k) {
    auto k_bytes = k.encode();
    Scalar mask = hash_to_scalar("vrl_mask", {ByteSpan(k_bytes)});
    sodium_memzero(k_bytes.data(), k_bytes.size());
    return mask;
}

std::uint64_t amount_pad(const Scalar& k) {
    auto k_bytes = k.encode();
    auto digest = tagged_hash("vrl_amount", {ByteSpan(k_bytes)});
    const std::uint64_t pad = read_u64le(digest);
    sodium_memzero(k_bytes.data(), k_bytes.size());
    sodium_memzero(digest.data(), digest.size());
    return pad;
}

// XOR with a pad that depends on k alone: amount 5 with pad 3 is stored as 6, and 6 XOR 3 gives 5
// back. Two amounts under one k would reveal their XOR.
EncAmount encrypt_amount(std::uint64_t amount, const Scalar& k) {
    return u64le(amount ^ amount_pad(k));
}

// Any k gives some number here, with no sign of a wrong one; open_output finds that out by
// checking the commitment.
std::uint64_t decrypt_amount(const EncAmount& enc_amount, const Scalar& k) {
    return read_u64le(enc_amount) ^ amount_pad(k);
}

Point amount_commitment(std::uint64_t amount, const Scalar& mask) {
    // Both the amount and the mask are secret, so both products are the constant-time ones.
    return mul(Scalar::from_u64(amount), value_generator_h()) + mul_base(mask);
}

DerivedOutput derive_output(const Scalar& r, const Point& spend_public, const Point& view_public,
                            std::uint64_t amount, std::uint32_t index) {
    Scalar k = output_scalar(mul(r, view_public), index);
    // The key is k·G plus the spend key, so its secret is k plus the spend secret, as
    // one_time_secret computes. Knowing k alone recognises the output but does not spend it.
    Point key = mul_base(k) + spend_public;
    Scalar mask = output_mask(k);
    EncAmount enc_amount = encrypt_amount(amount, k);
    Point commitment = amount_commitment(amount, mask);
    return DerivedOutput{std::move(k), key, std::move(mask), enc_amount, commitment};
}

// The amount is stored in clear and the mask is one, so whoever knows the amount can recompute the
// commitment without k. The index is always 0, so a second such output with the same r and view
// key would repeat k.
DerivedOutput derive_coinbase_output(const Scalar& r, const Point& spend_public,
                                     const Point& view_public, std::uint64_t amount) {
    Scalar k = output_scalar(mul(r, view_public), 0);
    Point key = mul_base(k) + spend_public;
    Scalar mask = Scalar::one();
    Point commitment = amount_commitment(amount, mask);
    return DerivedOutput{std::move(k), key, std::move(mask), u64le(amount), commitment};
}

std::optional<Scalar> derive_and_check_output_key(const Scalar& view_secret,
                                                  const Point& spend_public, const Point& tx_public,
                                                  std::uint32_t index, const Point& output_key) {
    Scalar k = output_scalar(mul(view_secret, tx_public), index);
    if (mul_base(k) + spend_public == output_key) return k;
    return std::nullopt;
}

// Recomputes the commitment from the decrypted amount and derived mask. A wrong k or an altered
// encrypted amount fails the comparison and gives nullopt.
std::optional<OutputOpening> open_output(const Scalar& k, const EncAmount& enc_amount,
                                         const Point& commitment) {
    OutputOpening opening{decrypt_amount(enc_amount, k), output_mask(k)};
    if (amount_commitment(opening.amount, opening.mask) == commitment) return opening;
    return std::nullopt;
}

std::optional<OutputOpening> open_coinbase_output(std::uint64_t amount, const Point& commitment) {
    OutputOpening opening{amount, Scalar::one()};
    if (amount_commitment(opening.amount, opening.mask) == commitment) return opening;
    return std::nullopt;
}

Scalar one_time_secret(const Scalar& k, const Scalar& spend_secret) { return k + spend_secret; }

// The base point is hashed from the key's own encoding, so one output has one image however often
// it is signed for. ring_sign builds its image the same way, and the two must stay in step.
Point key_image(const Scalar& one_time_secret, const Point& output_key) {
    const auto key_bytes = output_key.encode();
    return mul(one_time_secret, hash_to_point(key_bytes));
}

namespace {

// 1/2 modulo ℓ.
const Scalar& one_half() {
    // Inverted once, on first use. The result is dereferenced unchecked because 2 is not zero
    // modulo the prime ℓ, so an inverse exists.
    static const Scalar half = *Scalar::from_u64(2).invert();
    return half;
}

}  // namespace

// Prepares the spend key S for match_decoded and S/2 for match_doubled. Encoding and decoding
// carries a Point over to edwards25519 coordinates.
OutputKeyMatcher::OutputKeyMatcher(const Point& spend_public)
    : spend_public_(spend_public) {
    const auto decoded = edwards::decode(spend_public.encode());
    if (!decoded) throw std::logic_error("an encoded group element does not decode");
    spend_cached_ = edwards::to_cached(*decoded);
    const auto half = edwards::decode(mul(one_half(), spend_public).encode());
    if (!half) throw std::logic_error("an encoded group element does not decode");
    half_spend_cached_ = edwards::to_cached(*half);
}

std::vector<bool> OutputKeyMatcher::match(
    std::span<const Scalar> k, std::span<const std::array<std::uint8_t, kPointBytes>> keys) const {
    const std::size_t n = k.size();
    if (keys.size() != n) {
        throw std::invalid_argument("OutputKeyMatcher::match: spans of different lengths");
    }
    std::vector<bool> matches(n);
    const cpu_lanes::Lane lane = cpu_lanes::active();
    if (lane == cpu_lanes::Lane::portable) {
        for (std::size_t i = 0; i < n; ++i) {
            // Bytes that do not decode count as no match, not as an error.
            const auto key = Point::decode(keys[i]);
            matches[i] = key && mul_base(k[i]) + spend_public_ == *key;
        }
        return matches;
    }
    // The AVX2 lanes, which the IFMA lane has too: comparing the keys' bytes with doubled
    // encodings costs less than decoding every key and comparing points (match_decoded).
    return match_doubled(k, keys);
}

// Computes (k/2)·G + S/2 and encodes its double, which is k·G + S: for k = 6, 3·G + S/2 doubles to
// 6·G + S. Lengths are checked by match, so a new caller must check them too.
std::vector<bool> OutputKeyMatcher::match_doubled(
    std::span<const Scalar> k, std::span<const std::array<std::uint8_t, kPointBytes>> keys) const {
    const std::size_t n = k.size();
    std::vector<edwards::ExtPoint> halves(n);
    for (std::size_t i = 0; i < n; i += 4) {
        // A last group of fewer than four repeats its last scalar; those sums are not kept.
        std::array<std::array<std::uint8_t, kScalarBytes>, 4> four;
        for (std::size_t lane = 0; lane < 4; ++lane) {
            // With n = 6 the second group takes scalars 4, 5, 5, 5. For n = 0 the loop never runs,
            // so n - 1 cannot wrap.
            four[lane] = (k[std::min(i + lane, n - 1)] * one_half()).encode();
        }
        std::array<edwards::ExtPoint, 4> products = edwards::avx2::mul_base_four(four);
        sodium_memzero(four.data(), sizeof four);
        for (std::size_t m = i; m < std::min(i + 4, n); ++m) {
            halves[m] = edwards::add(products[m - i], half_spend_cached_);
        }
        sodium_memzero(products.data(), sizeof products);
    }
    std::vector<std::array<std::uint8_t, kPointBytes>> encoded(n);
    edwards::encode_doubled_many_ct(halves, encoded);
    std::vector<bool> matches(n);
    for (std::size_t m = 0; m < n; ++m) {
        // Collects the differences of all bytes with no early exit, so timing does not show where
        // a mismatch lies. Below, 0 minus 1 wraps to all ones and leaves bit 8 set, while 1 to 255
        // become 0 to 254 and leave it clear.
        std::uint8_t differ = 0;
        for (std::size_t b = 0; b < kPointBytes; ++b) {
            differ |= static_cast<std::uint8_t>(encoded[m][b] ^ keys[m][b]);
        }
        // (x − 1) >> 8 has its low bit set exactly when the byte x is zero.
        matches[m] = (((static_cast<unsigned>(differ) - 1u) >> 8) & 1u) != 0;
    }
    sodium_memzero(halves.data(), halves.size() * sizeof halves[0]);
    sodium_memzero(encoded.data(), encoded.size() * sizeof encoded[0]);
    return matches;
}

// Takes keys already decoded, an empty one never matching, and tests k·G against key − S, which
// spares encoding the sums.
std::vector<bool> OutputKeyMatcher::match_decoded(
    std::span<const Scalar> k, std::span<const std::optional<edwards::ExtPoint>> keys) const {
    const std::size_t n = k.size();
    if (keys.size() != n) {
        throw std::invalid_argument("OutputKeyMatcher::match_decoded: spans of different lengths");
    }
    const cpu_lanes::Lane lane = cpu_lanes::active();
    if (lane == cpu_lanes::Lane::portable) {
        throw std::logic_error("OutputKeyMatcher::match_decoded needs vector lanes");
    }
    std::vector<bool> matches(n);
    if (lane == cpu_lanes::Lane::avx2) {
        for (std::size_t i = 0; i < n; i += 4) {
            // A last group of fewer than four repeats its last scalar; those answers are not kept.
            std::array<std::array<std::uint8_t, kScalarBytes>, 4> four;
            for (std::size_t lane_index = 0; lane_index < 4; ++lane_index) {
                four[lane_index] = k[std::min(i + lane_index, n - 1)].encode();
            }
            std::array<edwards::ExtPoint, 4> products = edwards::avx2::mul_base_four(four);
            sodium_memzero(four.data(), sizeof four);
            for (std::size_t m = i; m < std::min(i + 4, n); ++m) {
                const auto& key = keys[m];
                // Several edwards25519 points stand for one Ristretto element, so equality needs
                // this test and not a comparison of coordinates.
                matches[m] = key && edwards::ristretto_equal_ct(products[m - i],
                                                                edwards::sub(*key, spend_cached_));
            }
            sodium_memzero(products.data(), sizeof products);
        }
        return matches;
    }
    for (std::size_t i = 0; i < n; i += 2) {
        // An odd last scalar is paired with itself: with n = 5, i and j are both 4 and the loop
        // below stores one answer.
        const std::size_t j = i + 1 < n ? i + 1 : i;
        std::array<std::uint8_t, kScalarBytes> a = k[i].encode(), b = k[j].encode();
        const auto products = lane == cpu_lanes::Lane::ifma ? edwards::ifma::mul_base_pair(a, b)
                                                            : edwards::avx2::mul_base_pair(a, b);
        sodium_memzero(a.data(), a.size());
        sodium_memzero(b.data(), b.size());
        for (std::size_t m = i; m <= j; ++m) {
            const auto& key = keys[m];
            matches[m] = key && edwards::ristretto_equal_ct(products[m - i],
                                                            edwards::sub(*key, spend_cached_));
        }
    }
    return matches;
}

}  // namespace vorlen
