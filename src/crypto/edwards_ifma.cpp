#include "crypto/edwards_ifma.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <sodium.h>

#include <vector>

#include "crypto/cpu_lanes.hpp"
#include "crypto/scalar_digits.hpp"

namespace vorlen::edwards::ifma {
namespace {

using scalar_digits::for_each_naf_digit;

constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

// A point prepared for additions, in lanes: (Y−X, Y+X, 2Z, 2d·T), or for subtractions
// (Y+X, Y−X, 2Z, −2d·T). limb[k] holds limb k of the four lanes.
struct alignas(32) LaneEntry {
    std::uint64_t limb[5][4];
};

// The selector of _mm256_permute4x64_epi64 that puts source lanes a, b, c, d into lanes 0–3.
constexpr int lanes(int a, int b, int c, int d) { return a | (b << 2) | (c << 4) | (d << 6); }

}  // namespace

bool available() { return cpu_lanes::offered(cpu_lanes::Lane::ifma); }

// Everything below is compiled for the vector instructions function by function, so that no
// shared inline code of other files is ever built with them.
#define VORLEN_LANES __attribute__((target("avx2,avx512f,avx512vl,avx512ifma")))

namespace {

// Field elements of the four lanes as five 51-bit limbs. Every value that reaches a
// multiplication has limbs below 2^51 + 2^16, so below the 2^52 that the multiply-add reads; a
// multiplication gives limbs below 2^51 + 2^13, and sums and differences are carried at once.
constexpr std::size_t kLimbs = 5;

struct Lanes {
    __m256i l[kLimbs];
};

[[gnu::always_inline]] VORLEN_LANES inline __m256i times19(__m256i x) {
    return _mm256_add_epi64(_mm256_add_epi64(_mm256_slli_epi64(x, 4), _mm256_slli_epi64(x, 1)),
                            x);
}

// One carry step on every limb at once, for limbs below 2^60: the limbs come out below
// 2^51 + 2^14.
[[gnu::always_inline]] VORLEN_LANES inline Lanes carry(const Lanes& a) {
    const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kMask));
    __m256i c[5];
    for (int k = 0; k < 5; ++k) c[k] = _mm256_srli_epi64(a.l[k], 51);
    Lanes r;
    r.l[0] = _mm256_add_epi64(_mm256_and_si256(a.l[0], mask), times19(c[4]));
    for (int k = 1; k < 5; ++k) r.l[k] = _mm256_add_epi64(_mm256_and_si256(a.l[k], mask), c[k - 1]);
    return r;
}

// Lane-wise a·b. Products of limbs below 2^52 are split at bit 52: the low halves count at the
// column of the product, the high halves twice at the next one (2^52 = 2·2^51), and columns past
// the fifth come back times 19 (2^255 = 19). Columns stay below 2^55, folded ones below 2^60.
[[gnu::always_inline]] VORLEN_LANES inline Lanes mul(const Lanes& a, const Lanes& b) {
    __m256i lo[9], hi[9];
    for (int k = 0; k < 9; ++k) {
        lo[k] = _mm256_setzero_si256();
        hi[k] = _mm256_setzero_si256();
    }
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            lo[i + j] = _mm256_madd52lo_epu64(lo[i + j], a.l[i], b.l[j]);
            hi[i + j] = _mm256_madd52hi_epu64(hi[i + j], a.l[i], b.l[j]);
        }
    }
    __m256i z[10];
    z[0] = lo[0];
    for (int k = 1; k < 9; ++k) z[k] = _mm256_add_epi64(lo[k], _mm256_slli_epi64(hi[k - 1], 1));
    z[9] = _mm256_slli_epi64(hi[8], 1);
    Lanes w;
    for (int k = 0; k < 5; ++k) w.l[k] = _mm256_add_epi64(z[k], times19(z[k + 5]));
    return carry(w);
}

// 2p and 4p, limb by limb: added before a subtraction so that no limb goes below zero.
[[gnu::always_inline]] VORLEN_LANES inline __m256i two_p(int k) {
    return _mm256_set1_epi64x(static_cast<long long>(k == 0 ? 2 * (kMask - 18) : 2 * kMask));
}
[[gnu::always_inline]] VORLEN_LANES inline __m256i four_p(int k) {
    return _mm256_set1_epi64x(static_cast<long long>(k == 0 ? 4 * (kMask - 18) : 4 * kMask));
}

template <int Selector>
[[gnu::always_inline]] VORLEN_LANES inline Lanes permute(const Lanes& a) {
    Lanes r;
    for (int k = 0; k < 5; ++k) r.l[k] = _mm256_permute4x64_epi64(a.l[k], Selector);
    return r;
}

template <int Selector, __mmask8 Keep>
[[gnu::always_inline]] VORLEN_LANES inline Lanes permute_keep(const Lanes& a) {
    Lanes r;
    for (int k = 0; k < 5; ++k) {
        r.l[k] = _mm256_maskz_mov_epi64(Keep, _mm256_permute4x64_epi64(a.l[k], Selector));
    }
    return r;
}

// The lanes in `flip` negated (as 2p − x), for limbs below 2^52 − 38.
template <__mmask8 Flip>
[[gnu::always_inline]] VORLEN_LANES inline Lanes negate_lanes(const Lanes& a) {
    Lanes r;
    for (int k = 0; k < 5; ++k) {
        r.l[k] = _mm256_mask_blend_epi64(Flip, a.l[k], _mm256_sub_epi64(two_p(k), a.l[k]));
    }
    return r;
}

[[gnu::always_inline]] VORLEN_LANES inline Lanes add(const Lanes& a, const Lanes& b) {
    Lanes r;
    for (int k = 0; k < 5; ++k) r.l[k] = _mm256_add_epi64(a.l[k], b.l[k]);
    return r;
}

// The last step of a doubling or an addition: from (e, g, f, h) to (e·f, g·h, f·g, e·h).
[[gnu::always_inline]] VORLEN_LANES inline Lanes finish(const Lanes& efgh) {
    return mul(permute<lanes(0, 1, 2, 0)>(efgh), permute<lanes(2, 3, 1, 3)>(efgh));
}

// 2P for P in lanes (X, Y, Z, T).
[[gnu::always_inline]] VORLEN_LANES inline Lanes dbl(const Lanes& p) {
    // (X, Y, Z, X+Y), squared lane by lane: (X², Y², Z², (X+Y)²).
    const Lanes v = carry(add(permute<lanes(0, 1, 2, 0)>(p), permute_keep<lanes(0, 0, 0, 1), 0x8>(p)));
    const Lanes s = mul(v, v);
    // (e, g, f, h) = (S4, S2, S2, 0) − (S1+S2, S1, S1+2·S3, S1+S2).
    const Lanes t1 = permute_keep<lanes(3, 1, 1, 0), 0x7>(s);
    Lanes q = permute_keep<lanes(1, 0, 2, 1), 0xD>(s);
    for (int k = 0; k < 5; ++k) {
        q.l[k] = _mm256_add_epi64(q.l[k], _mm256_maskz_mov_epi64(0x4, q.l[k]));
    }
    const Lanes t2 = add(permute<lanes(0, 0, 0, 0)>(s), q);
    Lanes efgh;
    for (int k = 0; k < 5; ++k) {
        efgh.l[k] = _mm256_sub_epi64(_mm256_add_epi64(t1.l[k], four_p(k)), t2.l[k]);
    }
    return finish(carry(efgh));
}

// P + Q for P in lanes (X, Y, Z, T) and Q prepared as a LaneEntry of the right sign.
[[gnu::always_inline]] VORLEN_LANES inline Lanes add_entry(const Lanes& p, const Lanes& q) {
    // (Y−X, Y+X, Z, T)
    const Lanes yyzt = permute<lanes(1, 1, 2, 3)>(p);
    const Lanes xx00 = negate_lanes<0x1>(permute_keep<lanes(0, 0, 0, 0), 0x3>(p));
    const Lanes m = mul(carry(add(yyzt, xx00)), q);
    // m = (A, B, D, C); (e, g, f, h) = (B − A, D + C, D − C, B + A).
    const Lanes plus = permute<lanes(1, 2, 2, 1)>(m);
    const Lanes minus = negate_lanes<0x5>(permute<lanes(0, 3, 3, 0)>(m));
    return finish(carry(add(plus, minus)));
}

// Two doublings and two additions; the compiler interleaves the IFMA products well by itself.
[[gnu::always_inline]] VORLEN_LANES inline void dbl_both(const Lanes& a, const Lanes& b, Lanes& ra,
                                                         Lanes& rb) {
    ra = dbl(a);
    rb = dbl(b);
}

[[gnu::always_inline]] VORLEN_LANES inline void add_both(const Lanes& a, const Lanes& qa,
                                                         const Lanes& b, const Lanes& qb, Lanes& ra,
                                                         Lanes& rb) {
    ra = add_entry(a, qa);
    rb = add_entry(b, qb);
}

[[gnu::always_inline]] VORLEN_LANES inline Lanes from_limbs(const Fe& a, const Fe& b, const Fe& c,
                                               const Fe& d) {
    Lanes r;
    for (int k = 0; k < 5; ++k) {
        r.l[k] = _mm256_set_epi64x(static_cast<long long>(d.v[k]), static_cast<long long>(c.v[k]),
                                   static_cast<long long>(b.v[k]), static_cast<long long>(a.v[k]));
    }
    return r;
}

[[gnu::always_inline]] VORLEN_LANES inline Lanes load(const LaneEntry& e) {
    Lanes r;
    for (int k = 0; k < 5; ++k) r.l[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(e.limb[k]));
    return r;
}

[[gnu::always_inline]] VORLEN_LANES inline void store(const Lanes& a, LaneEntry& e) {
    for (int k = 0; k < 5; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(e.limb[k]), a.l[k]);
}

// Scalar-form limbs may run up to 2^54; two carries bring them under the bound of the lanes,
// and a negation keeps them there.
[[gnu::always_inline]] VORLEN_LANES inline Lanes prepared(const Fe& y_minus_x, const Fe& y_plus_x, const Fe& z2,
                                             const Fe& t2d, bool subtract) {
    Lanes r = subtract ? carry(from_limbs(y_plus_x, y_minus_x, z2, t2d))
                       : carry(from_limbs(y_minus_x, y_plus_x, z2, t2d));
    if (subtract) r = carry(negate_lanes<0x8>(r));
    return r;
}

[[gnu::always_inline]] VORLEN_LANES inline Lanes four_fe(const Fe& a, const Fe& b, const Fe& c,
                                                         const Fe& d) {
    return carry(from_limbs(a, b, c, d));
}

[[gnu::always_inline]] VORLEN_LANES inline Lanes sqr(const Lanes& a) { return mul(a, a); }
[[gnu::always_inline]] VORLEN_LANES inline Lanes chain_mul(const Lanes& a, const Lanes& b) {
    return mul(a, b);
}
[[gnu::always_inline]] VORLEN_LANES inline Lanes chain_sqr(const Lanes& a) { return mul(a, a); }

[[gnu::always_inline]] VORLEN_LANES inline ExtPoint to_point(const Lanes& a) {
    alignas(32) std::uint64_t out[5][4];
    for (int k = 0; k < 5; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(out[k]), a.l[k]);
    ExtPoint p;
    for (int k = 0; k < 5; ++k) {
        p.x.v[k] = out[k][0];
        p.y.v[k] = out[k][1];
        p.z.v[k] = out[k][2];
        p.t.v[k] = out[k][3];
    }
    return p;
}

}  // namespace

#include "crypto/edwards_lanes.inc"

VORLEN_LANES std::array<Fe, 4> mul_lanes(const std::array<Fe, 4>& a, const std::array<Fe, 4>& b) {
    const Lanes product = mul(from_limbs(a[0], a[1], a[2], a[3]), from_limbs(b[0], b[1], b[2], b[3]));
    const ExtPoint p = to_point(product);
    return {p.x, p.y, p.z, p.t};
}

#undef VORLEN_LANES

}  // namespace vorlen::edwards::ifma
