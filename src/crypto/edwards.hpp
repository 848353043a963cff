// Variable-time arithmetic on edwards25519, the curve behind Ristretto255, for public data only:
// the checks of range proofs and ring signatures. Nothing here is constant time, and no secret may
// ever reach it, except the functions whose names end in _ct; everything else secret stays with
// libdecaf and libsodium through group.hpp.
//
// Field elements are five 51-bit limbs; points are extended twisted Edwards coordinates. The
// Ristretto255 decoding, encoding and one-way map follow RFC 9496, so results equal libdecaf's
// byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorlen {
class WorkerPool;
}

namespace vorlen::edwards {

struct Fe {
    std::uint64_t v[5];
};

// (X : Y : Z : T) with x = X/Z, y = Y/Z, x·y = T/Z.
struct ExtPoint {
    Fe x, y, z, t;
};

// A point prepared as the second operand of additions: (Y+X, Y−X, 2Z, 2d·T).
struct CachedPoint {
    Fe y_plus_x, y_minus_x, z2, t2d;
};

// The same with Z = 1, for the tables of fixed points: (y+x, y−x, 2d·x·y). Two whole cache
// lines each, so that one entry never costs a third.
struct alignas(64) AffineCached {
    Fe y_plus_x, y_minus_x, t2d;
};

ExtPoint identity();
ExtPoint add(const ExtPoint& p, const CachedPoint& q);
ExtPoint sub(const ExtPoint& p, const CachedPoint& q);
ExtPoint add(const ExtPoint& p, const ExtPoint& q);
ExtPoint sub(const ExtPoint& p, const ExtPoint& q);
ExtPoint dbl(const ExtPoint& p);
ExtPoint neg(const ExtPoint& p);
CachedPoint to_cached(const ExtPoint& p);
// Group equality in Ristretto255 (points that differ by torsion of order 4 are equal).
bool ristretto_equal(const ExtPoint& a, const ExtPoint& b);
bool is_ristretto_identity(const ExtPoint& p);
// The same in constant time, for points that come from secrets.
bool ristretto_equal_ct(const ExtPoint& a, const ExtPoint& b);

// RFC 9496: nothing for a non-canonical or invalid encoding; the 32 zero bytes are the identity.
std::optional<ExtPoint> decode(std::span<const std::uint8_t, 32> bytes);
std::array<std::uint8_t, 32> encode(const ExtPoint& p);
// RFC 9496 one-way map of 64 uniform bytes.
ExtPoint from_uniform_bytes(std::span<const std::uint8_t, 64> bytes);

// Many decodings or maps at once, each exactly as the single form gives it; the spans must have
// equal lengths. Their square roots, most of the cost, run side by side in vector lanes on
// processors with AVX-512 IFMA or AVX2.
void decode_many(std::span<const std::array<std::uint8_t, 32>> in,
                 std::span<std::optional<ExtPoint>> out);
void from_uniform_bytes_many(std::span<const std::array<std::uint8_t, 64>> in,
                             std::span<ExtPoint> out);
// Many encodings at once, each exactly as encode gives it; the spans must have equal lengths.
void encode_many(std::span<const ExtPoint> in, std::span<std::array<std::uint8_t, 32>> out);
// The encodings of two points that come from secrets, each exactly as encode gives it, in
// constant time: no branch on and no index by the points.
std::array<std::array<std::uint8_t, 32>, 2> encode_pair_ct(const ExtPoint& a, const ExtPoint& b);

// The same for many points that come from secrets, their square roots side by side in the vector
// lanes where the processor has them; spans of equal lengths.
void encode_many_ct(std::span<const ExtPoint> in, std::span<std::array<std::uint8_t, 32>> out);

// The encodings of 2·P for each P, each exactly as encode(dbl(P)) gives it, with one inversion for
// all of them in place of a square root each. Spans of equal lengths.
void encode_doubled_many(std::span<const ExtPoint> in, std::span<std::array<std::uint8_t, 32>> out);
// The same for points that come from secrets, in constant time: masks in place of its branches,
// and the one inversion as a power.
void encode_doubled_many_ct(std::span<const ExtPoint> in,
                            std::span<std::array<std::uint8_t, 32>> out);

// libdecaf keeps each element as a point (X : Y : Z : T) of −x² + y² = 1 + 121665·x²y², a curve
// 4-isogenous to edwards25519. From such points: each one's encoding, as libdecaf gives it, and
// the point that decoding the encoding gives, with one square root for both, side by side in
// vector lanes. Spans of equal lengths.
void from_isogenous_many(std::span<const ExtPoint> in,
                         std::span<std::array<std::uint8_t, 32>> encoded, std::span<ExtPoint> out);

// The Ristretto255 generator G, and its odd multiples of width kBaseTableWidth, built once.
ExtPoint base_point();
inline constexpr unsigned kBaseTableWidth = 10;
std::span<const AffineCached> base_table();

// Affine odd multiples P, 3P, …, (2^(width−1) − 1)P of a fixed point.
std::vector<AffineCached> odd_multiples_affine(const ExtPoint& p, unsigned width);

// A scalar below 2^256 as four little-endian 64-bit words.
using ScalarWords = std::array<std::uint64_t, 4>;
ScalarWords scalar_words(std::span<const std::uint8_t, 32> bytes);

// x/2 modulo ℓ of a reduced scalar, reduced. With every scalar halved a product gives a point
// whose double is the product, for encode_doubled_many.
ScalarWords half_scalar(const ScalarWords& x);

// One fixed point in a multiscalar product: its table, of width `width`.
struct FixedTerm {
    ScalarWords scalar;
    const AffineCached* table;
    unsigned width;
};

// From this many variable points on, buckets beat one shared chain of doublings.
inline constexpr std::size_t kPippengerFrom = 190;

// Σ fixed[i].scalar·(its point) + Σ scalars[j]·points[j], by Straus's method with width-w NAFs for
// few variable points and by Pippenger's buckets for many. Scalars must be reduced (below 2^253).
ExtPoint multiscalar(std::span<const FixedTerm> fixed, std::span<const ScalarWords> scalars,
                     std::span<const ExtPoint> points);

// The same product with its work spread over the threads of `workers`: each of Pippenger's
// windows and each slice of a few dozen fixed points is a task of its own, and the calling thread
// joins them. The same group element as multiscalar gives.
ExtPoint multiscalar(std::span<const FixedTerm> fixed, std::span<const ScalarWords> scalars,
                     std::span<const ExtPoint> points, WorkerPool& workers);

// One product of multiscalar_pair.
struct Product {
    std::span<const FixedTerm> fixed;
    std::span<const ScalarWords> scalars;
    std::span<const ExtPoint> points;
};

// Both products at once, each exactly as multiscalar gives it, for up to a few dozen variable
// points each. On processors with AVX-512 IFMA or AVX2 the two run in vector registers, step by
// step (with IFMA side by side); with the second product empty the first runs there alone.
// multiscalar itself runs through it there, its terms split into two products of equal work.
std::array<ExtPoint, 2> multiscalar_pair(const Product& first, const Product& second);

// The canonical encoding of a field element, for tests that compare field elements.
std::array<std::uint8_t, 32> field_bytes(const Fe& a);
Fe field_mul(const Fe& a, const Fe& b);
// 1/a, and 0 for 0, in variable time.
Fe field_invert(const Fe& a);

}  // namespace vorlen::edwards
