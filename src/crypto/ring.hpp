// Linkable ring signatures over Ristretto255. One signature shows that the signer knows the
// one-time secret of one ring member and that this member's commitment minus the input's pseudo
// commitment commits to zero, without saying which member it is. Both statements are merged with
// two coefficients that hash the whole ring and both images, so neither can be dropped.
#pragma once

#include <cstddef>
#include <span>

#include "crypto/group.hpp"
#include "crypto/hash.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen {

// A signature as transactions carry it; the key image travels in the input.
struct RingSignature {
    Bytes32 c0{};
    std::vector<Bytes32> s;
    Bytes32 d{};
    bool operator==(const RingSignature&) const = default;
};

// What both sides derive from the ring: the step prefix (ring bytes, then the message) that every
// challenge hashes, and the two aggregation coefficients, which do not depend on the message.
struct RingAggregation {
    Bytes step_prefix;
    Scalar mu_p;
    Scalar mu_c;
};

RingAggregation ring_aggregation(std::span<const Point> keys, std::span<const Point> commitments,
                                 const Point& pseudo_commitment, const Point& key_image,
                                 const Point& commitment_key_image, const Hash32& message);

struct SignedRing {
    RingSignature signature;
    Point key_image;  // I, which travels in the input rather than in the signature
};

// Signs `message` as ring member `position`, whose key is x·G and whose commitment minus
// `pseudo_commitment` is z·G. Everything that touches x, z or the nonces runs in constant time.
Result<SignedRing> ring_sign(const Hash32& message, std::span<const Point> keys,
                             std::span<const Point> commitments, const Point& pseudo_commitment,
                             std::size_t position, const Scalar& x, const Scalar& z);

// Checks a signature on public data only, in variable time. `key_image` is decoded by the caller.
Result<void> ring_verify(const RingSignature& signature, const Hash32& message,
                         std::span<const Point> keys, std::span<const Point> commitments,
                         const Point& pseudo_commitment, const Point& key_image);

}  // namespace vorlen
