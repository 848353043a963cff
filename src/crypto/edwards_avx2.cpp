#include "crypto/edwards_avx2.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <sodium.h>

#include <vector>

#include "crypto/scalar_digits.hpp"

namespace vorlen::edwards::avx2 {
namespace {

using scalar_digits::for_each_naf_digit;

constexpr std::uint64_t kMask26 = (std::uint64_t{1} << 26) - 1;
constexpr std::uint64_t kMask25 = (std::uint64_t{1} << 25) - 1;

// A point prepared for additions, in lanes: (Y−X, Y+X, 2Z, 2d·T), or for subtractions
// (Y+X, Y−X, 2Z, −2d·T). limb[k] holds limb k of the four lanes.
struct alignas(32) LaneEntry {
    std::uint64_t limb[10][4];
};

// The selector of _mm256_permute4x64_epi64 that puts source lanes a, b, c, d into lanes 0–3.
constexpr int lanes(int a, int b, int c, int d) { return a | (b << 2) | (c << 4) | (d << 6); }

// The _mm256_blend_epi32 mask that takes the 64-bit lanes of `keep` (bit i for lane i).
constexpr int words_of(int keep) {
    int out = 0;
    for (int i = 0; i < 4; ++i) {
        if ((keep >> i) & 1) out |= 3 << (2 * i);
    }
    return out;
}

constexpr unsigned width_of(int k) { return (k % 2 == 0) ? 26 : 25; }

}  // namespace

// Everything below is compiled for AVX2 function by function, so that no shared inline code of
// other files is ever built with it.
#define VORLEN_LANES __attribute__((target("avx2")))

namespace {

// Field elements of the four lanes as ten limbs, limb k of weight 2^⌈25.5·k⌉: 26 bits at even k,
// 25 at odd k. A multiplication gives limbs below 2^26 + 2^18. Every value that reaches a
// multiplication has limbs below 3·2^26 + 2^18 (such a product plus 2p minus another), so that
// 19 times a limb, and 4 times a limb, still fit the 32 bits that the vector product reads; a
// sum or difference that may grow past that is carried at once.
constexpr std::size_t kLimbs = 10;

struct Lanes {
    __m256i l[kLimbs];
};

// 19·x for lanes below 2^32, as one vector product: shifts and sums would take the adders,
// which the products' columns keep busy, while the multipliers have room.
[[gnu::always_inline]] VORLEN_LANES inline __m256i times19_narrow(__m256i x) {
    return _mm256_mul_epu32(x, _mm256_set1_epi64x(19));
}

[[gnu::always_inline]] VORLEN_LANES inline __m256i limb_mask(int k) {
    return _mm256_set1_epi64x(static_cast<long long>(k % 2 == 0 ? kMask26 : kMask25));
}

// One carry step on every limb at once, for limbs below 2^40: the limbs come out below
// 2^26 + 2^20.
[[gnu::always_inline]] VORLEN_LANES inline Lanes carry(const Lanes& a) {
    __m256i c[10];
    for (int k = 0; k < 10; ++k) c[k] = _mm256_srli_epi64(a.l[k], static_cast<int>(width_of(k)));
    Lanes r;
    r.l[0] = _mm256_add_epi64(_mm256_and_si256(a.l[0], limb_mask(0)), times19_narrow(c[9]));
    for (int k = 1; k < 10; ++k) {
        r.l[k] = _mm256_add_epi64(_mm256_and_si256(a.l[k], limb_mask(k)), c[k - 1]);
    }
    return r;
}

[[gnu::always_inline]] VORLEN_LANES inline __m256i times19(__m256i x) {
    return _mm256_add_epi64(_mm256_add_epi64(_mm256_slli_epi64(x, 4), _mm256_slli_epi64(x, 1)), x);
}

// One step of the carry of a product's columns: limb k's carry passed on to the next limb, or
// from limb 9 back to limb 0 times 19 (2^255 = 19).
template <int K>
[[gnu::always_inline]] VORLEN_LANES inline void carry_step(__m256i (&h)[10]) {
    const __m256i c = _mm256_srli_epi64(h[K], static_cast<int>(width_of(K)));
    h[K] = _mm256_and_si256(h[K], limb_mask(K));
    if constexpr (K == 9) {
        h[0] = _mm256_add_epi64(h[0], times19(c));
    } else {
        h[K + 1] = _mm256_add_epi64(h[K + 1], c);
    }
}

// The carry of a product's columns (below 2^63): two chains, from limb 0 and from limb 5,
// interleaved, and a last step of each for what the other chain passed in.
[[gnu::always_inline]] VORLEN_LANES inline Lanes carry_wide(__m256i (&h)[10]) {
    carry_step<0>(h);
    carry_step<5>(h);
    carry_step<1>(h);
    carry_step<6>(h);
    carry_step<2>(h);
    carry_step<7>(h);
    carry_step<3>(h);
    carry_step<8>(h);
    carry_step<4>(h);
    carry_step<9>(h);
    carry_step<5>(h);
    carry_step<0>(h);
    Lanes r;
    for (int k = 0; k < 10; ++k) r.l[k] = h[k];
    return r;
}

// The same product and square as mul and sqr below, left to the compiler, for the chains of
// square roots: it interleaves two chains' products well, where the blocks of assembly, each
// after the other, would wait out every carry.
[[gnu::always_inline]] VORLEN_LANES inline Lanes chain_mul(const Lanes& a, const Lanes& b) {
    __m256i b19[10], a2[10], h[10];
    for (int k = 0; k < 10; ++k) {
        b19[k] = times19_narrow(b.l[k]);
        a2[k] = _mm256_slli_epi64(a.l[k], 1);
        h[k] = _mm256_setzero_si256();
    }
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
#pragma GCC unroll 10
        for (int j = 0; j < 10; ++j) {
            const __m256i x = (i % 2 == 1 && j % 2 == 1) ? a2[i] : a.l[i];
            const __m256i y = (i + j >= 10) ? b19[j] : b.l[j];
            h[(i + j) % 10] = _mm256_add_epi64(h[(i + j) % 10], _mm256_mul_epu32(x, y));
        }
    }
    return carry_wide(h);
}

[[gnu::always_inline]] VORLEN_LANES inline Lanes chain_sqr(const Lanes& a) {
    __m256i a19[10], a2[10], a4[10], h[10];
    for (int k = 0; k < 10; ++k) {
        a19[k] = times19_narrow(a.l[k]);
        a2[k] = _mm256_slli_epi64(a.l[k], 1);
        a4[k] = _mm256_slli_epi64(a.l[k], 2);
        h[k] = _mm256_setzero_si256();
    }
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
#pragma GCC unroll 10
        for (int j = i; j < 10; ++j) {
            const int times = (i == j ? 1 : 2) * ((i % 2 == 1 && j % 2 == 1) ? 2 : 1);
            const __m256i x = times == 1 ? a.l[i] : times == 2 ? a2[i] : a4[i];
            const __m256i y = (i + j >= 10) ? a19[j] : a.l[j];
            h[(i + j) % 10] = _mm256_add_epi64(h[(i + j) % 10], _mm256_mul_epu32(x, y));
        }
    }
    return carry_wide(h);
}

// Lane-wise a·b and a², by the blocks of edwards_avx2_asm.inc: a product of limbs i and j counts
// at column i + j, twice when both are odd (their weights then sum to one more than the
// column's), and columns past the tenth come back times 19. The largest column, the first, stays
// below 267·(3·2^26 + 2^18)² < 2^64, and the carry leaves limbs below 2^26 + 2^18. Assembly keeps
// the columns in registers, where the compiler's allocation spilled them, and lets the two
// products of a pair run one after the other, each one's carry beside the next one's products.
#include "crypto/edwards_avx2_asm.inc"

alignas(32) constexpr std::uint64_t kNineteen[4] = {19, 19, 19, 19};
alignas(32) constexpr std::uint64_t kLow26[4] = {kMask26, kMask26, kMask26, kMask26};
alignas(32) constexpr std::uint64_t kLow25[4] = {kMask25, kMask25, kMask25, kMask25};

[[gnu::always_inline]] VORLEN_LANES inline Lanes mul(const Lanes& a, const Lanes& b) {
    Lanes out;
    alignas(32) std::uint64_t scratch[10][4];
    // Volatile, so that the blocks of a pair keep the order they are written in.
    asm volatile(VORLEN_AVX2_MUL_ASM
                 : "=m"(out), "=m"(scratch)
                 : [a] "r"(&a), [b] "r"(&b), [s] "r"(scratch), [o] "r"(&out), "m"(a),
                   "m"(b), [c19] "m"(kNineteen), [m26] "m"(kLow26), [m25] "m"(kLow25)
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                   "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    return out;
}

// Lane-wise a², with each pair of limbs multiplied once.
[[gnu::always_inline]] VORLEN_LANES inline Lanes sqr(const Lanes& a) {
    Lanes out;
    alignas(32) std::uint64_t scratch[10][4];
    asm volatile(VORLEN_AVX2_SQR_ASM
                 : "=m"(out), "=m"(scratch)
                 : [a] "r"(&a), [s] "r"(scratch), [o] "r"(&out),
                   "m"(a), [c19] "m"(kNineteen), [m26] "m"(kLow26), [m25] "m"(kLow25)
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                   "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    return out;
}

// 2p and 4p, limb by limb: added before a subtraction so that no limb goes below zero.
[[gnu::always_inline]] VORLEN_LANES inline __m256i p_times(int k, std::uint64_t times) {
    const std::uint64_t limb = k == 0 ? kMask26 - 18 : (k % 2 == 0 ? kMask26 : kMask25);
    return _mm256_set1_epi64x(static_cast<long long>(times * limb));
}

template <int Selector>
[[gnu::always_inline]] VORLEN_LANES inline Lanes permute(const Lanes& a) {
    Lanes r;
    for (int k = 0; k < 10; ++k) r.l[k] = _mm256_permute4x64_epi64(a.l[k], Selector);
    return r;
}

template <int Selector, int Keep>
[[gnu::always_inline]] VORLEN_LANES inline Lanes permute_keep(const Lanes& a) {
    constexpr int kWords = words_of(Keep);
    Lanes r;
    for (int k = 0; k < 10; ++k) {
        r.l[k] = _mm256_blend_epi32(_mm256_setzero_si256(), _mm256_permute4x64_epi64(a.l[k], Selector),
                                    kWords);
    }
    return r;
}

// The lanes in `Flip` negated (as 2p − x), for limbs below those of 2p.
template <int Flip>
[[gnu::always_inline]] VORLEN_LANES inline Lanes negate_lanes(const Lanes& a) {
    constexpr int kWords = words_of(Flip);
    Lanes r;
    for (int k = 0; k < 10; ++k) {
        r.l[k] = _mm256_blend_epi32(a.l[k], _mm256_sub_epi64(p_times(k, 2), a.l[k]), kWords);
    }
    return r;
}

[[gnu::always_inline]] VORLEN_LANES inline Lanes add(const Lanes& a, const Lanes& b) {
    Lanes r;
    for (int k = 0; k < 10; ++k) r.l[k] = _mm256_add_epi64(a.l[k], b.l[k]);
    return r;
}

// The four 64-bit lanes with the two of each 128-bit half swapped: (b, a, d, c) from (a, b, c, d).
// Moves within a half cost a fraction of the moves across halves of _mm256_permute4x64_epi64.
[[gnu::always_inline]] VORLEN_LANES inline __m256i swap_pairs(__m256i x) {
    return _mm256_shuffle_epi32(x, 0x4e);
}

// The last step of a doubling or an addition: from e, f, g, h, at the lanes E, F, G and H of
// `c`, to (e·f, g·h, f·g, e·h).
template <int E, int F, int G, int H>
[[gnu::always_inline]] VORLEN_LANES inline Lanes finish(const Lanes& c) {
    return mul(permute<lanes(E, G, F, E)>(c), permute<lanes(F, H, G, H)>(c));
}

// A doubling of P in lanes (X, Y, Z, T) in three parts around its square and its product:
// (X, Y, Z, X+Y), to be squared lane by lane into (X², Y², Z², (X+Y)²). X + Y is within the bound of a multiplication's input without a carry.
[[gnu::always_inline]] VORLEN_LANES inline Lanes dbl_input(const Lanes& p) {
    constexpr int kLast = words_of(0x8);
    Lanes r;
    for (int k = 0; k < 10; ++k) {
        const __m256i sums = _mm256_add_epi64(p.l[k], swap_pairs(p.l[k]));
        r.l[k] = _mm256_blend_epi32(p.l[k], _mm256_permute4x64_epi64(sums, lanes(0, 0, 0, 0)), kLast);
    }
    return r;
}

// From the squares S to (g, h, f, e) = (S2 − S1, −S1 − S2, S2 − S1 − 2·S3, S4 − S1 − S2),
// carried: g and h are made in the low half, copied to the high half, and f and e made there.
[[gnu::always_inline]] VORLEN_LANES inline Lanes dbl_middle(const Lanes& s) {
    constexpr int kSecond = words_of(0x2), kLow = words_of(0x3), kLast = words_of(0x8);
    Lanes c;
    for (int k = 0; k < 10; ++k) {
        const __m256i x = s.l[k], swapped = swap_pairs(x);
        // Lane 0: S2 + 2p − S1; lane 1: 4p − S1 − S2.
        const __m256i g = _mm256_sub_epi64(_mm256_add_epi64(swapped, p_times(k, 2)), x);
        const __m256i h = _mm256_sub_epi64(p_times(k, 4), _mm256_add_epi64(x, swapped));
        const __m256i low = _mm256_blend_epi32(g, h, kSecond);
        const __m256i both = _mm256_permute2x128_si256(low, low, 0x00);
        // Lane 2: g + 4p − 2·S3; lane 3: h + S4.
        const __m256i f = _mm256_sub_epi64(_mm256_add_epi64(both, p_times(k, 4)),
                                           _mm256_slli_epi64(x, 1));
        const __m256i e = _mm256_add_epi64(both, x);
        c.l[k] = _mm256_blend_epi32(_mm256_blend_epi32(f, e, kLast), both, kLow);
    }
    return carry(c);
}

// 2P for P in lanes (X, Y, Z, T).
[[gnu::always_inline]] VORLEN_LANES inline Lanes dbl(const Lanes& p) {
    return finish<3, 2, 0, 1>(dbl_middle(sqr(dbl_input(p))));
}

// P + Q for P in lanes (X, Y, Z, T) and Q prepared as a LaneEntry of the right sign, in parts
// around its first product as the doubling is: (Y−X, Y+X, Z, T) to be multiplied by Q, and below
// (e, h, g, f): sums of two products, or of a product and 2p minus another, need no carry before
// they are multiplied.
[[gnu::always_inline]] VORLEN_LANES inline Lanes add_input(const Lanes& p) {
    constexpr int kFirst = words_of(0x1), kSecond = words_of(0x2);
    Lanes r;
    for (int k = 0; k < 10; ++k) {
        const __m256i x = p.l[k], swapped = swap_pairs(x);
        const __m256i minus = _mm256_sub_epi64(_mm256_add_epi64(swapped, p_times(k, 2)), x);
        const __m256i plus = _mm256_add_epi64(x, swapped);
        r.l[k] = _mm256_blend_epi32(_mm256_blend_epi32(x, minus, kFirst), plus, kSecond);
    }
    return r;
}

// From m = (A, B, D, C) to (e, h, g, f) = (B − A, B + A, D + C, D − C).
[[gnu::always_inline]] VORLEN_LANES inline Lanes add_middle(const Lanes& m) {
    constexpr int kInner = words_of(0x6);
    Lanes r;
    for (int k = 0; k < 10; ++k) {
        const __m256i x = m.l[k], swapped = swap_pairs(x);
        const __m256i minus = _mm256_sub_epi64(_mm256_add_epi64(swapped, p_times(k, 2)), x);
        r.l[k] = _mm256_blend_epi32(minus, _mm256_add_epi64(x, swapped), kInner);
    }
    return r;
}

[[gnu::always_inline]] VORLEN_LANES inline Lanes add_entry(const Lanes& p, const Lanes& q) {
    return finish<0, 3, 2, 1>(add_middle(mul(add_input(p), q)));
}

// One doubling in a function of its own, for dbl_both.
[[gnu::noinline]] VORLEN_LANES void dbl_alone(const Lanes& p, Lanes& r) {
    const Lanes d = dbl(p);
    for (std::size_t k = 0; k < kLimbs; ++k) r.l[k] = d.l[k];
}

// Two doublings, one after the other: with both in one function, taking turns, their values
// outgrew the registers, and in the products' loops that cost a ring check about a sixth of its
// time.
[[gnu::always_inline]] VORLEN_LANES inline void dbl_both(const Lanes& a, const Lanes& b, Lanes& ra,
                                                         Lanes& rb) {
    dbl_alone(a, ra);
    dbl_alone(b, rb);
}

[[gnu::noinline]] VORLEN_LANES void add_alone(const Lanes& p, const Lanes& q, Lanes& r) {
    const Lanes s = add_entry(p, q);
    for (std::size_t k = 0; k < kLimbs; ++k) r.l[k] = s.l[k];
}

// Two additions, one after the other, as dbl_both does its doublings.
[[gnu::always_inline]] VORLEN_LANES inline void add_both(const Lanes& a, const Lanes& qa,
                                                         const Lanes& b, const Lanes& qb, Lanes& ra,
                                                         Lanes& rb) {
    add_alone(a, qa, ra);
    add_alone(b, qb, rb);
}

// Four field elements of 51-bit limbs below 2^54, split into ten limbs and carried.
[[gnu::always_inline]] VORLEN_LANES inline Lanes four_fe(const Fe& a, const Fe& b, const Fe& c,
                                                            const Fe& d) {
    const __m256i low = _mm256_set1_epi64x(static_cast<long long>(kMask26));
    Lanes r;
    for (int k = 0; k < 5; ++k) {
        const __m256i x =
            _mm256_set_epi64x(static_cast<long long>(d.v[k]), static_cast<long long>(c.v[k]),
                              static_cast<long long>(b.v[k]), static_cast<long long>(a.v[k]));
        r.l[2 * k] = _mm256_and_si256(x, low);
        r.l[2 * k + 1] = _mm256_srli_epi64(x, 26);
    }
    return carry(r);
}

[[gnu::always_inline]] VORLEN_LANES inline Lanes load(const LaneEntry& e) {
    Lanes r;
    for (int k = 0; k < 10; ++k) r.l[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(e.limb[k]));
    return r;
}

[[gnu::always_inline]] VORLEN_LANES inline void store(const Lanes& a, LaneEntry& e) {
    for (int k = 0; k < 10; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(e.limb[k]), a.l[k]);
}

[[gnu::always_inline]] VORLEN_LANES inline Lanes prepared(const Fe& y_minus_x, const Fe& y_plus_x,
                                                          const Fe& z2, const Fe& t2d,
                                                          bool subtract) {
    Lanes r = subtract ? four_fe(y_plus_x, y_minus_x, z2, t2d)
                       : four_fe(y_minus_x, y_plus_x, z2, t2d);
    if (subtract) r = carry(negate_lanes<0x8>(r));
    return r;
}

// Back to 51-bit limbs: limb i is limb 2i plus limb 2i+1 times 2^26, below 2^52.
[[gnu::always_inline]] VORLEN_LANES inline ExtPoint to_point(const Lanes& a) {
    alignas(32) std::uint64_t out[5][4];
    for (int k = 0; k < 5; ++k) {
        const __m256i joined = _mm256_add_epi64(a.l[2 * k], _mm256_slli_epi64(a.l[2 * k + 1], 26));
        _mm256_store_si256(reinterpret_cast<__m256i*>(out[k]), joined);
    }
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

namespace {

// m·P for m = 1 … 8, prepared for additions, as a row of the comb table is for G.
VORLEN_LANES void small_multiples(const ExtPoint& point, LaneEntry (&row)[kCombColumns]) {
    LaneEntry unused;
    const Lanes one = from_point(point);
    store_entries(one, row[0], unused);
    Lanes multiple = dbl(one);
    store_entries(multiple, row[1], unused);
    for (std::size_t m = 2; m < kCombColumns; ++m) {
        const Lanes next = add_entry(multiple, load(row[0]));
        assign(multiple, next);
        store_entries(multiple, row[m], unused);
    }
}

// Both chains take their entry for the same digit, each from its own point's row.
[[gnu::noinline]] VORLEN_LANES void select_add_rows(Lanes& a, const LaneEntry* row_a, Lanes& b,
                                                    const LaneEntry* row_b, std::int32_t digit) {
    const Lanes qa = select(row_a, digit), qb = select(row_b, digit);
    Lanes ra, rb;
    add_both(a, qa, b, qb, ra, rb);
    assign(a, ra);
    assign(b, rb);
}

}  // namespace

VORLEN_LANES std::array<ExtPoint, 2> mul_pair_ct(std::span<const std::uint8_t, 32> scalar,
                                                 const ExtPoint& p, const ExtPoint& q) {
    LaneEntry row_p[kCombColumns], row_q[kCombColumns];
    small_multiples(p, row_p);
    small_multiples(q, row_q);
    std::int8_t digits[64];
    scalar_digits::signed_radix16(scalar, digits);
    Lanes acc_p = from_point(edwards::identity()), acc_q = acc_p;
    for (std::size_t i = 64; i-- > 0;) {
        if (i != 63) {
            for (int d = 0; d < 4; ++d) dbl_pair(acc_p, acc_q);
        }
        select_add_rows(acc_p, row_p, acc_q, row_q, digits[i]);
    }
    sodium_memzero(digits, sizeof digits);
    const std::array<ExtPoint, 2> out{to_point(acc_p), to_point(acc_q)};
    sodium_memzero(&acc_p, sizeof acc_p);
    sodium_memzero(&acc_q, sizeof acc_q);
    return out;
}

// ---- Four products side by side: each lane holds its own point, and each value below holds one
// coordinate of all four. The steps then need no moves between lanes, and the products within a
// step are independent of each other, so they overlap where the single point's steps wait for
// each other.

namespace {

struct FourPoints {
    Lanes x, y, z, t;
};

// Four points prepared for additions: (Y−X, Y+X, 2Z, 2d·T).
struct FourCached {
    Lanes y_minus_x, y_plus_x, z2, t2d;
};

// a − b as a + 2p − b, for b below 2p in every limb (a product's result, or one carried).
[[gnu::always_inline]] VORLEN_LANES inline Lanes sub2p(const Lanes& a, const Lanes& b) {
    Lanes r;
    for (int k = 0; k < 10; ++k)
        r.l[k] = _mm256_sub_epi64(_mm256_add_epi64(a.l[k], p_times(k, 2)), b.l[k]);
    return r;
}

// a − b as a + 4p − b, for b a sum of two products' results.
[[gnu::always_inline]] VORLEN_LANES inline Lanes sub4p(const Lanes& a, const Lanes& b) {
    Lanes r;
    for (int k = 0; k < 10; ++k)
        r.l[k] = _mm256_sub_epi64(_mm256_add_epi64(a.l[k], p_times(k, 4)), b.l[k]);
    return r;
}

[[gnu::always_inline]] VORLEN_LANES inline Lanes broadcast_fe(const Fe& a) {
    return four_fe(a, a, a, a);
}

// 2P of each lane, from (X, Y, Z) and with T only when `with_t`: the next step of a chain of
// doublings needs none. The bounds: the sums of two results stay below 2^28, a result plus 2p
// minus another below 3·2^26 + 2^18, and what could pass that is carried.
[[gnu::noinline]] VORLEN_LANES void dbl_four(FourPoints& p, bool with_t) {
    const Lanes xx = sqr(p.x), yy = sqr(p.y), zz = sqr(p.z), sum = sqr(add(p.x, p.y));
    const Lanes yy_plus_xx = add(yy, xx);
    const Lanes yy_minus_xx = sub2p(yy, xx);
    const Lanes e = carry(sub4p(sum, yy_plus_xx));
    const Lanes f = carry(sub4p(add(zz, zz), yy_minus_xx));
    const Lanes x = mul(e, f), y = mul(yy_plus_xx, yy_minus_xx), z = mul(yy_minus_xx, f);
    if (with_t) {
        const Lanes t = mul(e, yy_plus_xx);
        assign(p.t, t);
    }
    assign(p.x, x);
    assign(p.y, y);
    assign(p.z, z);
}

// P + Q of each lane, with T only when `with_t`.
[[gnu::noinline]] VORLEN_LANES void add_four(FourPoints& p, const FourCached& q, bool with_t) {
    const Lanes a = mul(sub2p(p.y, p.x), q.y_minus_x), b = mul(add(p.y, p.x), q.y_plus_x);
    const Lanes c = mul(p.t, q.t2d), d = mul(p.z, q.z2);
    const Lanes e = sub2p(b, a), h = add(b, a), f = sub2p(d, c), g = add(d, c);
    const Lanes x = mul(e, f), y = mul(g, h), z = mul(f, g);
    if (with_t) {
        const Lanes t = mul(e, h);
        assign(p.t, t);
    }
    assign(p.x, x);
    assign(p.y, y);
    assign(p.z, z);
}

// P + Q for Q of Z = 1 in every lane, (y−x, y+x, 2d·x·y): one product fewer.
[[gnu::noinline]] VORLEN_LANES void add_four_affine(FourPoints& p, const FourCached& q) {
    const Lanes a = mul(sub2p(p.y, p.x), q.y_minus_x), b = mul(add(p.y, p.x), q.y_plus_x);
    const Lanes c = mul(p.t, q.t2d), d = add(p.z, p.z);
    const Lanes e = sub2p(b, a), h = add(b, a), f = carry(sub2p(d, c)), g = carry(add(d, c));
    const Lanes x = mul(e, f), y = mul(g, h), z = mul(f, g), t = mul(e, h);
    assign(p.x, x);
    assign(p.y, y);
    assign(p.z, z);
    assign(p.t, t);
}

VORLEN_LANES void to_cached_four(const FourPoints& p, FourCached& out) {
    // 2d, as to_cached gives it for T = 1.
    static const Fe kTwoD = to_cached(ExtPoint{{}, {}, {}, {{1, 0, 0, 0, 0}}}).t2d;
    const Lanes two_d = broadcast_fe(kTwoD);
    const Lanes t2d = mul(p.t, two_d);
    assign(out.y_minus_x, sub2p(p.y, p.x));
    assign(out.y_plus_x, add(p.y, p.x));
    assign(out.z2, add(p.z, p.z));
    assign(out.t2d, t2d);
}

VORLEN_LANES void four_points_in(std::span<const ExtPoint, 4> in, FourPoints& out) {
    out.x = four_fe(in[0].x, in[1].x, in[2].x, in[3].x);
    out.y = four_fe(in[0].y, in[1].y, in[2].y, in[3].y);
    out.z = four_fe(in[0].z, in[1].z, in[2].z, in[3].z);
    out.t = four_fe(in[0].t, in[1].t, in[2].t, in[3].t);
}

VORLEN_LANES void identity_four(FourPoints& out) {
    static constexpr Fe kZero{{0, 0, 0, 0, 0}}, kOne{{1, 0, 0, 0, 0}};
    out.x = broadcast_fe(kZero);
    out.y = broadcast_fe(kOne);
    out.z = broadcast_fe(kOne);
    out.t = broadcast_fe(kZero);
}

// One coordinate of four points back in 51-bit limbs, below 2^52.
VORLEN_LANES void coordinate_out(const Lanes& a, std::array<ExtPoint, 4>& out,
                                 Fe ExtPoint::*field) {
    alignas(32) std::uint64_t limbs[5][4];
    for (int k = 0; k < 5; ++k) {
        const __m256i joined = _mm256_add_epi64(a.l[2 * k], _mm256_slli_epi64(a.l[2 * k + 1], 26));
        _mm256_store_si256(reinterpret_cast<__m256i*>(limbs[k]), joined);
    }
    for (std::size_t lane = 0; lane < 4; ++lane) {
        for (int k = 0; k < 5; ++k) (out[lane].*field).v[k] = limbs[k][lane];
    }
    sodium_memzero(limbs, sizeof limbs);
}

VORLEN_LANES std::array<ExtPoint, 4> four_points_out(const FourPoints& p) {
    std::array<ExtPoint, 4> out;
    coordinate_out(p.x, out, &ExtPoint::x);
    coordinate_out(p.y, out, &ExtPoint::y);
    coordinate_out(p.z, out, &ExtPoint::z);
    coordinate_out(p.t, out, &ExtPoint::t);
    return out;
}

// The entry for one digit in [−8, 8] of every lane's row, the same digit in all four: all eight
// entries are read and chosen by mask, and −Q is (Y+X, Y−X, 2Z, −2d·T).
[[gnu::noinline]] VORLEN_LANES void select_four(const FourCached (&row)[kCombColumns],
                                                std::int32_t digit, FourCached& out) {
    const std::uint32_t bits = static_cast<std::uint32_t>(digit);
    const std::uint32_t negative = bits >> 31;
    const std::uint32_t magnitude = (bits ^ (0u - negative)) + negative;
    const __m256i want = _mm256_set1_epi64x(static_cast<long long>(magnitude));
    Lanes* const coordinates[4] = {&out.y_minus_x, &out.y_plus_x, &out.z2, &out.t2d};
    // The identity: (1, 1, 2, 0).
    for (int c = 0; c < 4; ++c) {
        for (std::size_t k = 0; k < kLimbs; ++k) coordinates[c]->l[k] = _mm256_setzero_si256();
    }
    out.y_minus_x.l[0] = _mm256_set1_epi64x(1);
    out.y_plus_x.l[0] = _mm256_set1_epi64x(1);
    out.z2.l[0] = _mm256_set1_epi64x(2);
    for (std::size_t m = 0; m < kCombColumns; ++m) {
        const __m256i hit =
            _mm256_cmpeq_epi64(want, _mm256_set1_epi64x(static_cast<long long>(m + 1)));
        const Lanes* const entry[4] = {&row[m].y_minus_x, &row[m].y_plus_x, &row[m].z2,
                                       &row[m].t2d};
        for (int c = 0; c < 4; ++c) {
            for (std::size_t k = 0; k < kLimbs; ++k) {
                coordinates[c]->l[k] =
                    _mm256_blendv_epi8(coordinates[c]->l[k], entry[c]->l[k], hit);
            }
        }
    }
    const __m256i flip = _mm256_set1_epi64x(-static_cast<long long>(negative));
    for (std::size_t k = 0; k < kLimbs; ++k) {
        const __m256i ymx = out.y_minus_x.l[k], ypx = out.y_plus_x.l[k];
        out.y_minus_x.l[k] = _mm256_blendv_epi8(ymx, ypx, flip);
        out.y_plus_x.l[k] = _mm256_blendv_epi8(ypx, ymx, flip);
        const __m256i negated = _mm256_sub_epi64(p_times(static_cast<int>(k), 2), out.t2d.l[k]);
        out.t2d.l[k] = _mm256_blendv_epi8(out.t2d.l[k], negated, flip);
    }
}

// The affine comb of G for four digits, one per lane: entry (m+1)·256^j·G of row j as
// (y−x, y+x, 2d·x·y), each coordinate's limbs to be spread over the four lanes.
struct CombPoint {
    std::uint64_t y_minus_x[kLimbs], y_plus_x[kLimbs], t2d[kLimbs];
};

VORLEN_LANES std::vector<CombPoint> build_affine_comb() {
    std::vector<ExtPoint> points(kCombRows * kCombColumns);
    ExtPoint row_base = edwards::base_point();
    for (std::size_t j = 0; j < kCombRows; ++j) {
        ExtPoint multiple = row_base;
        for (std::size_t m = 0; m < kCombColumns; ++m) {
            if (m > 0) multiple = edwards::add(multiple, row_base);
            points[j * kCombColumns + m] = multiple;
        }
        for (int d = 0; d < 8; ++d) row_base = edwards::dbl(row_base);
    }
    std::vector<CombPoint> out(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Fe z_inv = field_invert(points[i].z);
        const ExtPoint affine{
            field_mul(points[i].x, z_inv),
            field_mul(points[i].y, z_inv),
            {{1, 0, 0, 0, 0}},
            field_mul(field_mul(points[i].x, points[i].y), field_mul(z_inv, z_inv))};
        const CachedPoint c = to_cached(affine);
        const Lanes lanes_form = four_fe(c.y_minus_x, c.y_plus_x, c.t2d, c.t2d);
        alignas(32) std::uint64_t limbs[kLimbs][4];
        for (std::size_t k = 0; k < kLimbs; ++k) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(limbs[k]), lanes_form.l[k]);
            out[i].y_minus_x[k] = limbs[k][0];
            out[i].y_plus_x[k] = limbs[k][1];
            out[i].t2d[k] = limbs[k][2];
        }
    }
    return out;
}

const CombPoint* affine_comb() {
    static const std::vector<CombPoint> table = build_affine_comb();
    return table.data();
}

// The entries of one comb row for four digits in [−8, 8], one per lane, read in full and chosen
// by mask.
[[gnu::noinline]] VORLEN_LANES void select_comb_four(const CombPoint* row,
                                                     const std::int32_t (&digits)[4],
                                                     FourCached& out) {
    alignas(32) std::int64_t magnitude[4], negative[4];
    for (int lane = 0; lane < 4; ++lane) {
        const std::uint32_t bits = static_cast<std::uint32_t>(digits[lane]);
        const std::uint32_t sign = bits >> 31;
        magnitude[lane] = static_cast<std::int64_t>((bits ^ (0u - sign)) + sign);
        negative[lane] = -static_cast<std::int64_t>(sign);
    }
    const __m256i want = _mm256_load_si256(reinterpret_cast<const __m256i*>(magnitude));
    const __m256i flip = _mm256_load_si256(reinterpret_cast<const __m256i*>(negative));
    for (std::size_t k = 0; k < kLimbs; ++k) {
        out.y_minus_x.l[k] = _mm256_setzero_si256();
        out.y_plus_x.l[k] = _mm256_setzero_si256();
        out.t2d.l[k] = _mm256_setzero_si256();
    }
    out.y_minus_x.l[0] = _mm256_set1_epi64x(1);
    out.y_plus_x.l[0] = _mm256_set1_epi64x(1);
    for (std::size_t m = 0; m < kCombColumns; ++m) {
        const __m256i hit =
            _mm256_cmpeq_epi64(want, _mm256_set1_epi64x(static_cast<long long>(m + 1)));
        const CombPoint& entry = row[m];
        for (std::size_t k = 0; k < kLimbs; ++k) {
            out.y_minus_x.l[k] = _mm256_blendv_epi8(
                out.y_minus_x.l[k], _mm256_set1_epi64x(static_cast<long long>(entry.y_minus_x[k])),
                hit);
            out.y_plus_x.l[k] = _mm256_blendv_epi8(
                out.y_plus_x.l[k], _mm256_set1_epi64x(static_cast<long long>(entry.y_plus_x[k])),
                hit);
            out.t2d.l[k] = _mm256_blendv_epi8(
                out.t2d.l[k], _mm256_set1_epi64x(static_cast<long long>(entry.t2d[k])), hit);
        }
    }
    for (std::size_t k = 0; k < kLimbs; ++k) {
        const __m256i ymx = out.y_minus_x.l[k], ypx = out.y_plus_x.l[k];
        out.y_minus_x.l[k] = _mm256_blendv_epi8(ymx, ypx, flip);
        out.y_plus_x.l[k] = _mm256_blendv_epi8(ypx, ymx, flip);
        const __m256i negated = _mm256_sub_epi64(p_times(static_cast<int>(k), 2), out.t2d.l[k]);
        out.t2d.l[k] = _mm256_blendv_epi8(out.t2d.l[k], negated, flip);
    }
}

}  // namespace

VORLEN_LANES std::array<ExtPoint, 4> mul_four_ct(std::span<const std::uint8_t, 32> scalar,
                                                 std::span<const ExtPoint, 4> points) {
    // m·P of every lane for m = 1 … 8.
    FourCached row[kCombColumns];
    FourPoints one, multiple;
    four_points_in(points, one);
    to_cached_four(one, row[0]);
    multiple = one;
    dbl_four(multiple, true);
    to_cached_four(multiple, row[1]);
    for (std::size_t m = 2; m < kCombColumns; ++m) {
        add_four(multiple, row[0], true);
        to_cached_four(multiple, row[m]);
    }
    std::int8_t digits[64];
    scalar_digits::signed_radix16(scalar, digits);
    FourPoints acc;
    identity_four(acc);
    FourCached entry;
    for (std::size_t i = 64; i-- > 0;) {
        if (i != 63) {
            for (int d = 0; d < 4; ++d) dbl_four(acc, d == 3);
        }
        select_four(row, digits[i], entry);
        add_four(acc, entry, i == 0);
    }
    const std::array<ExtPoint, 4> out = four_points_out(acc);
    sodium_memzero(digits, sizeof digits);
    sodium_memzero(&acc, sizeof acc);
    sodium_memzero(&entry, sizeof entry);
    return out;
}

VORLEN_LANES std::array<ExtPoint, 4> mul_base_four(
    std::span<const std::array<std::uint8_t, 32>, 4> scalars) {
    const CombPoint* table = affine_comb();
    std::int8_t digits[4][64];
    for (int lane = 0; lane < 4; ++lane) scalar_digits::signed_radix16(scalars[lane], digits[lane]);
    FourPoints acc;
    identity_four(acc);
    FourCached entry;
    std::int32_t column[4];
    // The odd digits' entries, four doublings, then the even digits' entries.
    for (std::size_t pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            for (int d = 0; d < 4; ++d) dbl_four(acc, d == 3);
        }
        for (std::size_t i = 1 - pass; i < 64; i += 2) {
            for (int lane = 0; lane < 4; ++lane) column[lane] = digits[lane][i];
            select_comb_four(table + (i / 2) * kCombColumns, column, entry);
            add_four_affine(acc, entry);
        }
    }
    const std::array<ExtPoint, 4> out = four_points_out(acc);
    sodium_memzero(digits, sizeof digits);
    sodium_memzero(column, sizeof column);
    sodium_memzero(&acc, sizeof acc);
    sodium_memzero(&entry, sizeof entry);
    return out;
}

namespace {

[[gnu::always_inline]] VORLEN_LANES inline Lanes from_lane_limbs(const std::array<LaneLimbs, 4>& v) {
    Lanes r;
    for (int k = 0; k < 10; ++k) {
        r.l[k] = _mm256_set_epi64x(static_cast<long long>(v[3][k]), static_cast<long long>(v[2][k]),
                                   static_cast<long long>(v[1][k]), static_cast<long long>(v[0][k]));
    }
    return r;
}

}  // namespace

VORLEN_LANES std::array<LaneLimbs, 4> mul_lanes(const std::array<LaneLimbs, 4>& a,
                                                const std::array<LaneLimbs, 4>& b, bool square,
                                                bool chain_form) {
    const Lanes x = from_lane_limbs(a), y = from_lane_limbs(b);
    const Lanes product =
        chain_form ? (square ? chain_sqr(x) : chain_mul(x, y)) : (square ? sqr(x) : mul(x, y));
    alignas(32) std::uint64_t out[10][4];
    for (int k = 0; k < 10; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(out[k]), product.l[k]);
    std::array<LaneLimbs, 4> result{};
    for (std::size_t lane = 0; lane < 4; ++lane) {
        for (std::size_t k = 0; k < 10; ++k) result[lane][k] = out[k][lane];
    }
    return result;
}

#undef VORLEN_LANES

}  // namespace vorlen::edwards::avx2
