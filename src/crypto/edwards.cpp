/*
 * Adds, doubles, negates and compares curve points in extended coordinates. An addition puts its
 * second operand into cached form, computes a completed point and converts that back, so a point
 * added repeatedly is worth caching once.
 */
#include "crypto/edwards.hpp"

#include <cstddef>
#include <cstdint>

#include "crypto/edwards_completed.hpp"
#include "crypto/edwards_field.hpp"

namespace vorlen::edwards {

ExtPoint identity() { return ExtPoint{kZero, kOne, kOne, kZero}; }

ExtPoint add(const ExtPoint& p, const CachedPoint& q) { return to_ext(add_completed(p, q, false)); }
ExtPoint sub(const ExtPoint& p, const CachedPoint& q) { return to_ext(add_completed(p, q, true)); }
ExtPoint add(const ExtPoint& p, const ExtPoint& q) { return add(p, to_cached(q)); }
ExtPoint sub(const ExtPoint& p, const ExtPoint& q) { return sub(p, to_cached(q)); }
ExtPoint dbl(const ExtPoint& p) { return to_ext(dbl_completed(p)); }
ExtPoint neg(const ExtPoint& p) { return ExtPoint{fe_neg(p.x), p.y, p.z, fe_neg(p.t)}; }

CachedPoint to_cached(const ExtPoint& p) {
    return CachedPoint{fe_add(p.y, p.x), fe_sub(p.y, p.x), fe_add(p.z, p.z), fe_mul(p.t, kD2)};
}

bool ristretto_equal(const ExtPoint& a, const ExtPoint& b) {
    // Z cancels from both sides, so no inversion is needed. The second test catches torsion that
    // swaps the coordinates: (x, y) and (iy, ix), with i² = −1, fail the first but pass this one.
    return fe_equal(fe_mul(a.x, b.y), fe_mul(a.y, b.x)) ||
           fe_equal(fe_mul(a.y, b.y), fe_mul(a.x, b.x));
}

bool ristretto_equal_ct(const ExtPoint& a, const ExtPoint& b) {
    const auto x1y2 = fe_bytes(fe_mul(a.x, b.y)), y1x2 = fe_bytes(fe_mul(a.y, b.x));
    const auto y1y2 = fe_bytes(fe_mul(a.y, b.y)), x1x2 = fe_bytes(fe_mul(a.x, b.x));
    std::uint8_t first = 0, second = 0;
    // All 32 bytes are read with no early exit, so the time does not show where they differ.
    for (std::size_t i = 0; i < 32; ++i) {
        first |= static_cast<std::uint8_t>(x1y2[i] ^ y1x2[i]);
        second |= static_cast<std::uint8_t>(y1y2[i] ^ x1x2[i]);
    }
    // (x − 1) >> 8 has its low bit set exactly when the byte x is zero.
    const unsigned equal_first = (static_cast<unsigned>(first) - 1u) >> 8;
    const unsigned equal_second = (static_cast<unsigned>(second) - 1u) >> 8;
    return ((equal_first | equal_second) & 1u) != 0;
}

// The points equal to the identity are (0, ±1) and (±i, 0), so one zero coordinate is enough.
bool is_ristretto_identity(const ExtPoint& p) { return fe_is_zero(p.x) || fe_is_zero(p.y); }

}  // namespace vorlen::edwards
