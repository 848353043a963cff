// The split keys of a swap's shared VRL address: each side holds one half of the spend key and one
// half of the view key. The spend halves travel only as points, each with a proof that its owner
// knows the secret behind it; the view halves travel as they are.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/group.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen::swap {

inline constexpr std::size_t kProofBytes = 64;

// One side's own secrets.
struct KeyHalves {
    Scalar spend;
    Scalar view;
};

// The other side's halves after their proof was checked.
struct TheirKeys {
    Point spend;
    Scalar view;
};

// The shared address: spend point P = X_seller + X_buyer, view secret v = v_seller + v_buyer.
struct SharedKeys {
    Scalar view;
    Point spend;
};

// The secrets of the shared address, known once the other side's spend half is revealed.
struct FullKeys {
    Scalar spend;
    Scalar view;
};

// Knowledge of the spend half x behind X = x·G, bound to one transcript.
struct SpendHalfProof {
    Point r;
    Scalar s;

    // R's compressed encoding, then s little-endian.
    std::array<std::uint8_t, kProofBytes> encode() const;
};

SpendHalfProof prove_spend_half(const Scalar& spend_half, ByteSpan transcript);
Result<void> verify_spend_half(const SpendHalfProof& proof, const Point& spend_point,
                               ByteSpan transcript);

// The result does not depend on which side is a and which is b.
Result<SharedKeys> combine_key_halves(const Point& spend_a, const Scalar& view_a,
                                      const Point& spend_b, const Scalar& view_b);

// The full keys from the own halves and the other side's revealed spend half.
Result<FullKeys> shared_spend_keys(const KeyHalves& own, const TheirKeys& their,
                                   const Scalar& revealed);

}  // namespace vorlen::swap
