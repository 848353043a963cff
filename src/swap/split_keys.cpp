/*
 * Proves and checks knowledge of one spend half with a Schnorr proof, and joins two sides' halves
 * into one shared address. prove_spend_half and verify_spend_half derive the same challenge from
 * the transcript, X and R, so a proof is tied to its transcript. combine_key_halves adds the spend
 * points and the view scalars; shared_spend_keys adds the secret spend halves once the other one
 * is revealed, and compares the sums with the combined address.
 */
#include "swap/split_keys.hpp"

#include <algorithm>

#include "crypto/hash.hpp"

namespace vorlen::swap {

namespace {

constexpr std::string_view kChallengeTag = "Vorlen swap spend half";

// The transcript's length goes first, as 8 little-endian bytes, so its end cannot be confused with
// the points after it: 300 bytes give 2c 01 and six zeros.
Scalar challenge(ByteSpan transcript, const Point& spend_point, const Point& r) {
    std::array<std::uint8_t, 8> length{};
    std::uint64_t n = transcript.size();
    for (auto& b : length) {
        b = static_cast<std::uint8_t>(n & 0xff);
        n >>= 8;
    }
    const auto x_bytes = spend_point.encode();
    const auto r_bytes = r.encode();
    return hash_to_scalar(kChallengeTag, {length, transcript, x_bytes, r_bytes});
}

}  // namespace

std::array<std::uint8_t, kProofBytes> SpendHalfProof::encode() const {
    std::array<std::uint8_t, kProofBytes> out{};
    const auto r_bytes = r.encode();
    const auto s_bytes = s.encode();
    std::copy(r_bytes.begin(), r_bytes.end(), out.begin());
    std::copy(s_bytes.begin(), s_bytes.end(), out.begin() + kPointBytes);
    return out;
}

SpendHalfProof prove_spend_half(const Scalar& spend_half, ByteSpan transcript) {
    // A fresh k for each proof: two responses made with the same k and different challenges would
    // give away spend_half.
    const Scalar k = Scalar::random();
    const Point r = mul_base(k);
    const Point x = mul_base(spend_half);
    const Scalar c = challenge(transcript, x, r);
    return SpendHalfProof{r, k + c * spend_half};
}

Result<void> verify_spend_half(const SpendHalfProof& proof, const Point& spend_point,
                               ByteSpan transcript) {
    if (spend_point.is_identity()) return fail("the spend half is the identity point");
    const Scalar c = challenge(transcript, spend_point, proof.r);
    // s·G − c·X must be R; every input is public, so the variable-time product is fine.
    const std::array<Scalar, 2> scalars{proof.s, -c};
    const std::array<Point, 2> points{Point::base(), spend_point};
    if (!(multiscalar_mul_vartime(scalars, points) == proof.r)) {
        return fail("no proof that the spend half is known");
    }
    return {};
}

Result<SharedKeys> combine_key_halves(const Point& spend_a, const Scalar& view_a,
                                      const Point& spend_b, const Scalar& view_b) {
    if (spend_a.is_identity() || spend_b.is_identity()) {
        return fail("a spend half is the identity point");
    }
    // With equal halves P is 2·X, so either owner could compute the whole spend key alone.
    if (spend_a == spend_b) return fail("both spend halves are the same key");
    SharedKeys shared{view_a + view_b, spend_a + spend_b};
    if (shared.spend.is_identity()) return fail("the spend halves cancel out");
    if (shared.view == Scalar::zero()) return fail("the view halves cancel out");
    return shared;
}

Result<FullKeys> shared_spend_keys(const KeyHalves& own, const TheirKeys& their,
                                   const Scalar& revealed) {
    // Checked before adding, since a wrong scalar would give the key of another address.
    if (!(mul_base(revealed) == their.spend)) {
        return fail("this is not the other side's half of the spend key");
    }
    FullKeys full{own.spend + revealed, own.view + their.view};
    auto shared = combine_key_halves(mul_base(own.spend), own.view, their.spend, their.view);
    if (!shared) return std::unexpected(std::move(shared.error()));
    if (!(mul_base(full.spend) == shared->spend) ||
        !(mul_base(full.view) == mul_base(shared->view))) {
        return fail("the keys do not match the shared address");
    }
    return full;
}

}  // namespace vorlen::swap
