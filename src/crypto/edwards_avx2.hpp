// The vector lanes of edwards_ifma.hpp for processors with AVX2 but no AVX-512: a point's four
// coordinates in the four 64-bit lanes of a 256-bit vector, each field element as ten limbs of
// alternately 26 and 25 bits (radix 2^25.5), multiplied with the 32×32-bit vector product. The
// products four at a time hold instead one point in each lane.
//
// The same rule as in edwards.hpp: public data only, except mul_base_pair, mul_pair_ct,
// mul_four_ct and mul_base_four, which are constant time in their scalars. Callers go through the
// dispatching functions of edwards.hpp, stealth.hpp and group.hpp; each function here is only to
// be called when cpu_lanes::offered(Lane::avx2) is true.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/edwards.hpp"

namespace vorlen::edwards::avx2 {

// The pair of products, each exactly as multiscalar gives it.
std::array<ExtPoint, 2> multiscalar_pair(const Product& first, const Product& second);

// a·G and b·G for two secret scalars (below 2^253, little-endian) in constant time: every entry
// of the table is read for every digit, and nothing branches on or is indexed by the scalars.
std::array<ExtPoint, 2> mul_base_pair(std::span<const std::uint8_t, 32> a,
                                      std::span<const std::uint8_t, 32> b);

// v·P and v·Q for one secret scalar v (below 2^253, little-endian) and two public points, in
// constant time in v: a fixed chain of doublings, and each digit's multiple read from all eight
// of its row and chosen by mask.
std::array<ExtPoint, 2> mul_pair_ct(std::span<const std::uint8_t, 32> scalar, const ExtPoint& p,
                                    const ExtPoint& q);

// The same for four public points at once, each in a lane of its own, in constant time in v: the
// scan's products, four transactions at a time.
std::array<ExtPoint, 4> mul_four_ct(std::span<const std::uint8_t, 32> scalar,
                                    std::span<const ExtPoint, 4> points);

// k·G for four secret scalars (below 2^253, little-endian) at once, in constant time, each in a
// lane of its own, from an affine form of mul_base_pair's table.
std::array<ExtPoint, 4> mul_base_four(std::span<const std::array<std::uint8_t, 32>, 4> scalars);

// w^((p−5)/8) for every w in place, eight at a time.
void pow22523_many(std::span<Fe> values);

// Field elements in the lanes' own form: ten limbs, limb k of weight 2^⌈25.5·k⌉.
using LaneLimbs = std::array<std::uint64_t, 10>;
// Lane-wise products for the tests of the limb bounds: out[i] = a[i]·b[i] for limbs below
// 3·2^26 + 2^18, with limbs below 2^26 + 2^18. When `square` is set, the squaring code computes
// a[i]² and b is not read; `chain_form` picks the form of the chains of square roots over that
// of the point steps.
std::array<LaneLimbs, 4> mul_lanes(const std::array<LaneLimbs, 4>& a,
                                   const std::array<LaneLimbs, 4>& b, bool square, bool chain_form);

}  // namespace vorlen::edwards::avx2
