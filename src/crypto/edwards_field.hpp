// Field arithmetic modulo 2^255 − 19 for the edwards files: the inline products and sums that
// the point steps are made of, and the powers, inversions and byte forms they share. Internal to
// src/crypto; callers use edwards.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/edwards.hpp"

namespace vorlen::edwards {

using u128 = unsigned __int128;
constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

constexpr Fe kZero{{0, 0, 0, 0, 0}};
constexpr Fe kOne{{1, 0, 0, 0, 0}};
constexpr Fe kD{{0x34dca135978a3ull, 0x1a8283b156ebdull, 0x5e7a26001c029ull, 0x739c663a03cbbull,
                 0x52036cee2b6ffull}};
constexpr Fe kD2{{0x69b9426b2f159ull, 0x35050762add7aull, 0x3cf44c0038052ull, 0x6738cc7407977ull,
                  0x2406d9dc56dffull}};
constexpr Fe kSqrtM1{{0x61b274a0ea0b0ull, 0xd5a5fc8f189dull, 0x7ef5e9cbd0c60ull, 0x78595a6804c9eull,
                      0x2b8324804fc1dull}};
constexpr Fe kSqrtAdMinusOne{{0x7f6a0497b2e1bull, 0x1836f0a97afd2ull, 0x7d747f6be7638ull,
                              0x456079e7e6498ull, 0x376931bf2b834ull}};
constexpr Fe kInvSqrtAMinusD{{0xfdaa805d40eaull, 0x2eb482e57d339ull, 0x7610274bc58ull,
                              0x6510b613dc8ffull, 0x786c8905cfaffull}};
constexpr Fe kOneMinusDSq{{0x409c1945fc176ull, 0x719abc6a1fc4full, 0x1c37f90b20684ull,
                           0x6bccca55eedfull, 0x29072a8b2b3eull}};
constexpr Fe kDMinusOneSq{{0x55aaa44ed4d20ull, 0x59603c3332635ull, 0x26d3baf4a7928ull,
                           0x120a66e6997a9ull, 0x5968b37af66c2ull}};

// Limb bounds: products and squares take limbs below 2^54 and give limbs below 2^52; sums of two
// reduced values stay below 2^53, and differences add 4p first, so they stay below 2^54.

inline Fe fe_add(const Fe& a, const Fe& b) {
    return Fe{
        {a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a − b for b below 2^53 in every limb.
inline Fe fe_sub(const Fe& a, const Fe& b) {
    constexpr std::uint64_t kFourP0 = 0x1FFFFFFFFFFFB4ull, kFourP = 0x1FFFFFFFFFFFFCull;
    return Fe{{a.v[0] + kFourP0 - b.v[0], a.v[1] + kFourP - b.v[1], a.v[2] + kFourP - b.v[2],
               a.v[3] + kFourP - b.v[3], a.v[4] + kFourP - b.v[4]}};
}

inline Fe fe_neg(const Fe& a) { return fe_sub(kZero, a); }

// Products and squares are forced inline: left to itself the compiler calls them, and the chains
// of doublings then run about a tenth slower. The point steps are left to the compiler, since
// forcing them too makes the long products of the range proofs slower.
[[gnu::always_inline]] inline Fe carry_wide(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
    Fe r;
    t1 += static_cast<std::uint64_t>(t0 >> 51);
    r.v[0] = static_cast<std::uint64_t>(t0) & kMask;
    t2 += static_cast<std::uint64_t>(t1 >> 51);
    r.v[1] = static_cast<std::uint64_t>(t1) & kMask;
    t3 += static_cast<std::uint64_t>(t2 >> 51);
    r.v[2] = static_cast<std::uint64_t>(t2) & kMask;
    t4 += static_cast<std::uint64_t>(t3 >> 51);
    r.v[3] = static_cast<std::uint64_t>(t3) & kMask;
    const u128 top = t4 >> 51;
    r.v[4] = static_cast<std::uint64_t>(t4) & kMask;
    const u128 low = u128{r.v[0]} + top * 19;
    r.v[0] = static_cast<std::uint64_t>(low) & kMask;
    r.v[1] += static_cast<std::uint64_t>(low >> 51);
    return r;
}

[[gnu::always_inline]] inline Fe fe_mul(const Fe& a, const Fe& b) {
    const std::uint64_t b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
    const auto m = [](std::uint64_t x, std::uint64_t y) { return u128{x} * y; };
    const u128 t0 =
        m(a.v[0], b.v[0]) + m(a.v[1], b4) + m(a.v[2], b3) + m(a.v[3], b2) + m(a.v[4], b1);
    const u128 t1 =
        m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b4) + m(a.v[3], b3) + m(a.v[4], b2);
    const u128 t2 =
        m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b4) + m(a.v[4], b3);
    const u128 t3 = m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) +
                    m(a.v[4], b4);
    const u128 t4 = m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) +
                    m(a.v[4], b.v[0]);
    return carry_wide(t0, t1, t2, t3, t4);
}

[[gnu::always_inline]] inline Fe fe_sqr(const Fe& a) {
    const auto m = [](std::uint64_t x, std::uint64_t y) { return u128{x} * y; };
    const std::uint64_t d0 = 2 * a.v[0], d1 = 2 * a.v[1], d3 = 2 * a.v[3];
    const std::uint64_t a3_19 = 19 * a.v[3], a4_19 = 19 * a.v[4];
    const u128 t0 = m(a.v[0], a.v[0]) + m(d1, a4_19) + m(2 * a.v[2], a3_19);
    const u128 t1 = m(d0, a.v[1]) + m(2 * a.v[2], a4_19) + m(a.v[3], a3_19);
    const u128 t2 = m(d0, a.v[2]) + m(a.v[1], a.v[1]) + m(d3, a4_19);
    const u128 t3 = m(d0, a.v[3]) + m(d1, a.v[2]) + m(a.v[4], a4_19);
    const u128 t4 = m(d0, a.v[4]) + m(d1, a.v[3]) + m(a.v[2], a.v[2]);
    return carry_wide(t0, t1, t2, t3, t4);
}

inline Fe fe_sqr_n(Fe a, unsigned n) {
    for (unsigned i = 0; i < n; ++i) a = fe_sqr(a);
    return a;
}

// The canonical value below p, in bytes.
std::array<std::uint8_t, 32> fe_bytes(const Fe& a);

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
    return w;
}

// The low 255 bits of the bytes; not reduced below p.
inline Fe fe_from_bytes(std::span<const std::uint8_t, 32> bytes) {
    const std::uint64_t w0 = load64(bytes.data()), w1 = load64(bytes.data() + 8),
                        w2 = load64(bytes.data() + 16), w3 = load64(bytes.data() + 24);
    return Fe{{w0 & kMask, ((w0 >> 51) | (w1 << 13)) & kMask, ((w1 >> 38) | (w2 << 26)) & kMask,
               ((w2 >> 25) | (w3 << 39)) & kMask, (w3 >> 12) & kMask}};
}

inline bool fe_is_zero(const Fe& a) {
    const auto b = fe_bytes(a);
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}
inline bool fe_equal(const Fe& a, const Fe& b) { return fe_bytes(a) == fe_bytes(b); }
inline bool fe_is_negative(const Fe& a) { return (fe_bytes(a)[0] & 1) != 0; }
inline Fe fe_abs(const Fe& a) { return fe_is_negative(a) ? fe_neg(a) : a; }

// a^((p−5)/8) = a^(2^252 − 3).
Fe fe_pow22523(const Fe& z);
// fe_pow22523 of two values at once.
void fe_pow22523_pair(Fe& za, Fe& zb);
// 1/a, and 0 for 0, in variable time.
Fe fe_invert_vartime(const Fe& a);

// w^((p−5)/8) for every w in place: in vector lanes, eight at a time, where the processor has
// them. One AVX2 chain of four lanes waits out each product's latency, so a last one or two
// values go to the scalar pair, which is quicker for them.
void pow22523_all(std::span<Fe> values);

}  // namespace vorlen::edwards
