#include "crypto/edwards.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "crypto/cpu_lanes.hpp"
#include "crypto/divsteps.hpp"
#include "crypto/edwards_avx2.hpp"
#include "crypto/edwards_ifma.hpp"
#include "crypto/scalar_digits.hpp"

namespace vorlen::edwards {
namespace {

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
std::array<std::uint8_t, 32> fe_bytes(const Fe& a) {
    Fe h = a;
    for (int pass = 0; pass < 2; ++pass) {
        std::uint64_t c = 0;
        for (int i = 0; i < 5; ++i) {
            h.v[i] += c;
            c = h.v[i] >> 51;
            h.v[i] &= kMask;
        }
        h.v[0] += 19 * c;
    }
    // q = 1 exactly when h ≥ p.
    std::uint64_t q = (h.v[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
    h.v[0] += 19 * q;
    std::uint64_t c = 0;
    for (int i = 0; i < 5; ++i) {
        h.v[i] += c;
        c = h.v[i] >> 51;
        h.v[i] &= kMask;
    }
    std::array<std::uint8_t, 32> out{};
    const std::uint64_t w0 = h.v[0] | (h.v[1] << 51);
    const std::uint64_t w1 = (h.v[1] >> 13) | (h.v[2] << 38);
    const std::uint64_t w2 = (h.v[2] >> 26) | (h.v[3] << 25);
    const std::uint64_t w3 = (h.v[3] >> 39) | (h.v[4] << 12);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(w0 >> (8 * i));
        out[8 + i] = static_cast<std::uint8_t>(w1 >> (8 * i));
        out[16 + i] = static_cast<std::uint8_t>(w2 >> (8 * i));
        out[24 + i] = static_cast<std::uint8_t>(w3 >> (8 * i));
    }
    return out;
}

std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
    return w;
}

// The low 255 bits of the bytes; not reduced below p.
Fe fe_from_bytes(std::span<const std::uint8_t, 32> bytes) {
    const std::uint64_t w0 = load64(bytes.data()), w1 = load64(bytes.data() + 8),
                        w2 = load64(bytes.data() + 16), w3 = load64(bytes.data() + 24);
    return Fe{{w0 & kMask, ((w0 >> 51) | (w1 << 13)) & kMask, ((w1 >> 38) | (w2 << 26)) & kMask,
               ((w2 >> 25) | (w3 << 39)) & kMask, (w3 >> 12) & kMask}};
}

bool fe_is_zero(const Fe& a) {
    const auto b = fe_bytes(a);
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}
bool fe_equal(const Fe& a, const Fe& b) { return fe_bytes(a) == fe_bytes(b); }
bool fe_is_negative(const Fe& a) { return (fe_bytes(a)[0] & 1) != 0; }
Fe fe_abs(const Fe& a) { return fe_is_negative(a) ? fe_neg(a) : a; }

// a^((p−5)/8) = a^(2^252 − 3).
Fe fe_pow22523(const Fe& z) {
    Fe t0 = fe_sqr(z);                   // 2
    Fe t1 = fe_mul(z, fe_sqr_n(t0, 2));  // 9
    t0 = fe_mul(t0, t1);                 // 11
    t0 = fe_mul(t1, fe_sqr(t0));         // 2^5 − 1
    t0 = fe_mul(fe_sqr_n(t0, 5), t0);    // 2^10 − 1
    t1 = fe_mul(fe_sqr_n(t0, 10), t0);   // 2^20 − 1
    t1 = fe_mul(fe_sqr_n(t1, 20), t1);   // 2^40 − 1
    t0 = fe_mul(fe_sqr_n(t1, 10), t0);   // 2^50 − 1
    t1 = fe_mul(fe_sqr_n(t0, 50), t0);   // 2^100 − 1
    t1 = fe_mul(fe_sqr_n(t1, 100), t1);  // 2^200 − 1
    t0 = fe_mul(fe_sqr_n(t1, 50), t0);   // 2^250 − 1
    return fe_mul(fe_sqr_n(t0, 2), z);   // 2^252 − 3
}

// Two chains of squarings side by side: each fills the time that the other waits for its
// products.
inline void fe_sqr_n_pair(Fe& a, Fe& b, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        const Fe x = fe_sqr(a), y = fe_sqr(b);
        a = x;
        b = y;
    }
}

// x^(2^n)·y for both chains. The inputs are copies, so that an output may be one of them.
inline void fe_square_times_pair(Fe& a, Fe& b, Fe xa, Fe xb, unsigned n, const Fe ya,
                                 const Fe yb) {
    fe_sqr_n_pair(xa, xb, n);
    a = fe_mul(xa, ya);
    b = fe_mul(xb, yb);
}

// fe_pow22523 of two values at once.
void fe_pow22523_pair(Fe& za, Fe& zb) {
    Fe t0a = za, t0b = zb, t1a, t1b, t2a, t2b;
    fe_sqr_n_pair(t0a, t0b, 1);                                 // 2
    fe_square_times_pair(t1a, t1b, t0a, t0b, 2, za, zb);        // 9
    fe_square_times_pair(t0a, t0b, t0a, t0b, 0, t1a, t1b);      // 11
    fe_square_times_pair(t0a, t0b, t0a, t0b, 1, t1a, t1b);      // 2^5 − 1
    fe_square_times_pair(t0a, t0b, t0a, t0b, 5, t0a, t0b);      // 2^10 − 1
    fe_square_times_pair(t1a, t1b, t0a, t0b, 10, t0a, t0b);     // 2^20 − 1
    fe_square_times_pair(t1a, t1b, t1a, t1b, 20, t1a, t1b);     // 2^40 − 1
    fe_square_times_pair(t0a, t0b, t1a, t1b, 10, t0a, t0b);     // 2^50 − 1
    fe_square_times_pair(t1a, t1b, t0a, t0b, 50, t0a, t0b);     // 2^100 − 1
    fe_square_times_pair(t2a, t2b, t1a, t1b, 100, t1a, t1b);    // 2^200 − 1
    fe_square_times_pair(t0a, t0b, t2a, t2b, 50, t0a, t0b);     // 2^250 − 1
    fe_square_times_pair(za, zb, t0a, t0b, 2, za, zb);          // 2^252 − 3
}

// 1/a, and 0 for 0, in variable time.
Fe fe_invert_vartime(const Fe& a) {
    const auto bytes = fe_bytes(a);
    const auto w = inverse_mod_p_vartime({load64(bytes.data()), load64(bytes.data() + 8),
                                          load64(bytes.data() + 16), load64(bytes.data() + 24)});
    return Fe{{w[0] & kMask, ((w[0] >> 51) | (w[1] << 13)) & kMask,
               ((w[1] >> 38) | (w[2] << 26)) & kMask, ((w[2] >> 25) | (w[3] << 39)) & kMask,
               (w[3] >> 12) & kMask}};
}

struct SqrtRatio {
    bool was_square;
    Fe root;
};

// RFC 9496 SQRT_RATIO_M1 in two halves around its power, so that many powers can run at once:
// the root of u/v is u·v³·(u·v⁷)^((p−5)/8), up to the corrections of the second half.
struct SqrtRatioStart {
    Fe u, v, uv3, w;  // w = u·v⁷, the base of the power
};

SqrtRatioStart sqrt_ratio_start(const Fe& u, const Fe& v) {
    const Fe v3 = fe_mul(fe_sqr(v), v);
    const Fe v7 = fe_mul(fe_sqr(v3), v);
    return SqrtRatioStart{u, v, fe_mul(u, v3), fe_mul(u, v7)};
}

// The nonnegative square root of u/v, or of i·u/v when u/v is no square, from w^((p−5)/8).
SqrtRatio sqrt_ratio_finish(const SqrtRatioStart& start, const Fe& power) {
    Fe r = fe_mul(start.uv3, power);
    const Fe check = fe_mul(start.v, fe_sqr(r));
    const Fe neg_u = fe_neg(start.u);
    const bool correct_sign = fe_equal(check, start.u);
    const bool flipped = fe_equal(check, neg_u);
    const bool flipped_i = fe_equal(check, fe_mul(neg_u, kSqrtM1));
    if (flipped || flipped_i) r = fe_mul(r, kSqrtM1);
    return SqrtRatio{correct_sign || flipped, fe_abs(r)};
}

// w^((p−5)/8) for every w in place, two chains side by side.
void pow22523_scalar(std::span<Fe> values) {
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) fe_pow22523_pair(values[i], values[i + 1]);
    if (values.size() % 2 == 1) values.back() = fe_pow22523(values.back());
}

// w^((p−5)/8) for every w in place: in vector lanes, eight at a time, where the processor has
// them. One AVX2 chain of four lanes waits out each product's latency, so a last one or two
// values go to the scalar pair, which is quicker for them.
void pow22523_all(std::span<Fe> values) {
    switch (cpu_lanes::active()) {
        case cpu_lanes::Lane::ifma:
            ifma::pow22523_many(values);
            return;
        case cpu_lanes::Lane::avx2: {
            const std::size_t rest = values.size() % 8 <= 2 ? values.size() % 8 : 0;
            avx2::pow22523_many(values.first(values.size() - rest));
            pow22523_scalar(values.last(rest));
            return;
        }
        case cpu_lanes::Lane::portable:
            break;
    }
    pow22523_scalar(values);
}

// A sum or double before its last multiplications: x = e·f, y = g·h, z = f·g, t = e·h.
struct Completed {
    Fe e, f, g, h;
};

inline ExtPoint to_ext(const Completed& c) {
    return ExtPoint{fe_mul(c.e, c.f), fe_mul(c.g, c.h), fe_mul(c.f, c.g), fe_mul(c.e, c.h)};
}

// Without t, for a point whose next use is a doubling.
inline void to_projective(const Completed& c, ExtPoint& out) {
    out.x = fe_mul(c.e, c.f);
    out.y = fe_mul(c.g, c.h);
    out.z = fe_mul(c.f, c.g);
}

inline Completed dbl_completed(const ExtPoint& p) {
    const Fe xx = fe_sqr(p.x);
    const Fe yy = fe_sqr(p.y);
    const Fe zz = fe_sqr(p.z);
    const Fe zz2 = fe_add(zz, zz);
    const Fe sum = fe_sqr(fe_add(p.x, p.y));
    const Fe xx_yy = fe_add(xx, yy);
    const Fe g = fe_sub(yy, xx);
    return Completed{fe_sub(sum, xx_yy), fe_sub(g, zz2), g, fe_neg(xx_yy)};
}

inline Completed add_completed(const ExtPoint& p, const CachedPoint& q, bool subtract) {
    const Fe a = fe_mul(fe_sub(p.y, p.x), subtract ? q.y_plus_x : q.y_minus_x);
    const Fe b = fe_mul(fe_add(p.y, p.x), subtract ? q.y_minus_x : q.y_plus_x);
    const Fe c = fe_mul(p.t, q.t2d);
    const Fe d = fe_mul(p.z, q.z2);
    return subtract ? Completed{fe_sub(b, a), fe_add(d, c), fe_sub(d, c), fe_add(b, a)}
                    : Completed{fe_sub(b, a), fe_sub(d, c), fe_add(d, c), fe_add(b, a)};
}

inline Completed add_completed(const ExtPoint& p, const AffineCached& q, bool subtract) {
    const Fe a = fe_mul(fe_sub(p.y, p.x), subtract ? q.y_plus_x : q.y_minus_x);
    const Fe b = fe_mul(fe_add(p.y, p.x), subtract ? q.y_minus_x : q.y_plus_x);
    const Fe c = fe_mul(p.t, q.t2d);
    const Fe d = fe_add(p.z, p.z);
    return subtract ? Completed{fe_sub(b, a), fe_add(d, c), fe_sub(d, c), fe_add(b, a)}
                    : Completed{fe_sub(b, a), fe_sub(d, c), fe_add(d, c), fe_add(b, a)};
}

// x with the sign of RFC 9496's IS_NEGATIVE flipped when `flip`.
Fe cond_neg(const Fe& x, bool flip) { return flip ? fe_neg(x) : x; }

// The one-way map of RFC 9496 for 32 bytes, in two halves around its square root.
struct MapStart {
    Fe t, r, v;
    SqrtRatioStart root;
};

MapStart map_start(std::span<const std::uint8_t, 32> bytes) {
    const Fe t = fe_from_bytes(bytes);
    const Fe r = fe_mul(kSqrtM1, fe_sqr(t));
    const Fe u = fe_mul(fe_add(r, kOne), kOneMinusDSq);
    const Fe v = fe_mul(fe_sub(fe_neg(kOne), fe_mul(r, kD)), fe_add(r, kD));
    return MapStart{t, r, v, sqrt_ratio_start(u, v)};
}

ExtPoint map_finish(const MapStart& start, const Fe& power) {
    const Fe& t = start.t;
    const Fe& r = start.r;
    const Fe& v = start.v;
    SqrtRatio sr = sqrt_ratio_finish(start.root, power);
    Fe s = sr.root;
    Fe c = fe_neg(kOne);
    if (!sr.was_square) {
        s = fe_neg(fe_abs(fe_mul(s, t)));
        c = r;
    }
    const Fe n = fe_sub(fe_mul(fe_mul(c, fe_sub(r, kOne)), kDMinusOneSq), v);
    const Fe ss = fe_sqr(s);
    const Fe w0 = fe_mul(fe_add(s, s), v);
    const Fe w1 = fe_mul(n, kSqrtAdMinusOne);
    const Fe w2 = fe_sub(kOne, ss);
    const Fe w3 = fe_add(kOne, ss);
    return ExtPoint{fe_mul(w0, w3), fe_mul(w2, w1), fe_mul(w1, w3), fe_mul(w0, w2)};
}

ExtPoint elligator_map(std::span<const std::uint8_t, 32> bytes) {
    const MapStart start = map_start(bytes);
    return map_finish(start, fe_pow22523(start.root.w));
}

// RFC 9496 decoding in two halves around its square root; `valid` is false for bytes that are
// refused before any arithmetic.
struct DecodeStart {
    bool valid = false;
    Fe s, u1, u2, v;
    SqrtRatioStart root;
};

DecodeStart decode_start(std::span<const std::uint8_t, 32> bytes) {
    DecodeStart out;
    const Fe s = fe_from_bytes(bytes);
    // Canonical (below p, top bit clear) and nonnegative.
    std::array<std::uint8_t, 32> given;
    std::memcpy(given.data(), bytes.data(), given.size());
    if (fe_bytes(s) != given) return out;
    if ((bytes[0] & 1) != 0) return out;
    const Fe ss = fe_sqr(s);
    out.s = s;
    out.u1 = fe_sub(kOne, ss);
    out.u2 = fe_add(kOne, ss);
    const Fe u2_sqr = fe_sqr(out.u2);
    out.v = fe_sub(fe_neg(fe_mul(kD, fe_sqr(out.u1))), u2_sqr);
    out.root = sqrt_ratio_start(kOne, fe_mul(out.v, u2_sqr));
    out.valid = true;
    return out;
}

std::optional<ExtPoint> decode_finish(const DecodeStart& start, const Fe& power) {
    if (!start.valid) return std::nullopt;
    const SqrtRatio sr = sqrt_ratio_finish(start.root, power);
    const Fe den_x = fe_mul(sr.root, start.u2);
    const Fe den_y = fe_mul(fe_mul(sr.root, den_x), start.v);
    const Fe x = fe_abs(fe_mul(fe_add(start.s, start.s), den_x));
    const Fe y = fe_mul(start.u1, den_y);
    const Fe t = fe_mul(x, y);
    if (!sr.was_square || fe_is_negative(t) || fe_is_zero(y)) return std::nullopt;
    return ExtPoint{x, y, kOne, t};
}

}  // namespace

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
    return fe_equal(fe_mul(a.x, b.y), fe_mul(a.y, b.x)) ||
           fe_equal(fe_mul(a.y, b.y), fe_mul(a.x, b.x));
}

bool ristretto_equal_ct(const ExtPoint& a, const ExtPoint& b) {
    const auto x1y2 = fe_bytes(fe_mul(a.x, b.y)), y1x2 = fe_bytes(fe_mul(a.y, b.x));
    const auto y1y2 = fe_bytes(fe_mul(a.y, b.y)), x1x2 = fe_bytes(fe_mul(a.x, b.x));
    std::uint8_t first = 0, second = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        first |= static_cast<std::uint8_t>(x1y2[i] ^ y1x2[i]);
        second |= static_cast<std::uint8_t>(y1y2[i] ^ x1x2[i]);
    }
    // (x − 1) >> 8 has its low bit set exactly when the byte x is zero.
    const unsigned equal_first = (static_cast<unsigned>(first) - 1u) >> 8;
    const unsigned equal_second = (static_cast<unsigned>(second) - 1u) >> 8;
    return ((equal_first | equal_second) & 1u) != 0;
}

bool is_ristretto_identity(const ExtPoint& p) { return fe_is_zero(p.x) || fe_is_zero(p.y); }

std::optional<ExtPoint> decode(std::span<const std::uint8_t, 32> bytes) {
    const DecodeStart start = decode_start(bytes);
    if (!start.valid) return std::nullopt;
    return decode_finish(start, fe_pow22523(start.root.w));
}

void decode_many(std::span<const std::array<std::uint8_t, 32>> in,
                 std::span<std::optional<ExtPoint>> out) {
    std::vector<DecodeStart> starts(in.size());
    std::vector<Fe> powers(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        starts[i] = decode_start(in[i]);
        powers[i] = starts[i].valid ? starts[i].root.w : kOne;
    }
    pow22523_all(powers);
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = decode_finish(starts[i], powers[i]);
}

namespace {

// RFC 9496 encoding in two halves around its square root.
struct EncodeStart {
    Fe u1, u2;
    SqrtRatioStart root;
};

EncodeStart encode_start(const ExtPoint& p) {
    const Fe u1 = fe_mul(fe_add(p.z, p.y), fe_sub(p.z, p.y));
    const Fe u2 = fe_mul(p.x, p.y);
    return EncodeStart{u1, u2, sqrt_ratio_start(kOne, fe_mul(u1, fe_sqr(u2)))};
}

std::array<std::uint8_t, 32> encode_finish(const ExtPoint& p, const EncodeStart& start,
                                           const Fe& power) {
    const Fe& u1 = start.u1;
    const Fe& u2 = start.u2;
    const SqrtRatio sr = sqrt_ratio_finish(start.root, power);
    const Fe den1 = fe_mul(sr.root, u1);
    const Fe den2 = fe_mul(sr.root, u2);
    const Fe z_inv = fe_mul(fe_mul(den1, den2), p.t);
    const bool rotate = fe_is_negative(fe_mul(p.t, z_inv));
    Fe x = p.x, y = p.y, den_inv = den2;
    if (rotate) {
        x = fe_mul(p.y, kSqrtM1);
        y = fe_mul(p.x, kSqrtM1);
        den_inv = fe_mul(den1, kInvSqrtAMinusD);
    }
    y = cond_neg(y, fe_is_negative(fe_mul(x, z_inv)));
    return fe_bytes(fe_abs(fe_mul(den_inv, fe_sub(p.z, y))));
}

}  // namespace

std::array<std::uint8_t, 32> encode(const ExtPoint& p) {
    const EncodeStart start = encode_start(p);
    return encode_finish(p, start, fe_pow22523(start.root.w));
}

void encode_many(std::span<const ExtPoint> in, std::span<std::array<std::uint8_t, 32>> out) {
    if (out.size() != in.size()) throw std::invalid_argument("encode_many: spans of different lengths");
    std::vector<EncodeStart> starts(in.size());
    std::vector<Fe> powers(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        starts[i] = encode_start(in[i]);
        powers[i] = starts[i].root.w;
    }
    pow22523_all(powers);
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = encode_finish(in[i], starts[i], powers[i]);
}

namespace {

// Constant-time forms for values that come from secrets: masks of all ones or all zeros in place
// of booleans, and selections by mask in place of branches.
std::uint64_t ct_zero_mask(const std::array<std::uint8_t, 32>& bytes) {
    std::uint64_t any = 0;
    for (const std::uint8_t b : bytes) any |= b;
    // any − 1 borrows into the top bit exactly when every byte was zero.
    return 0 - ((any - 1) >> 63);
}

std::uint64_t fe_equal_mask(const Fe& a, const Fe& b) {
    const auto x = fe_bytes(a), y = fe_bytes(b);
    std::array<std::uint8_t, 32> diff{};
    for (std::size_t i = 0; i < 32; ++i) diff[i] = static_cast<std::uint8_t>(x[i] ^ y[i]);
    return ct_zero_mask(diff);
}

std::uint64_t fe_negative_mask(const Fe& a) { return 0 - std::uint64_t{fe_bytes(a)[0] & 1u}; }

// b where the mask is set, a elsewhere.
Fe fe_select(const Fe& a, const Fe& b, std::uint64_t mask) {
    Fe r;
    for (int i = 0; i < 5; ++i) r.v[i] = (a.v[i] & ~mask) | (b.v[i] & mask);
    return r;
}

Fe fe_abs_ct(const Fe& a) { return fe_select(a, fe_neg(a), fe_negative_mask(a)); }

// encode_finish without a branch on the point or on its square root.
std::array<std::uint8_t, 32> encode_finish_ct(const ExtPoint& p, const EncodeStart& start,
                                              const Fe& power) {
    const SqrtRatioStart& root = start.root;
    Fe r = fe_mul(root.uv3, power);
    const Fe check = fe_mul(root.v, fe_sqr(r));
    const Fe neg_u = fe_neg(root.u);
    const std::uint64_t flipped =
        fe_equal_mask(check, neg_u) | fe_equal_mask(check, fe_mul(neg_u, kSqrtM1));
    r = fe_abs_ct(fe_select(r, fe_mul(r, kSqrtM1), flipped));
    const Fe den1 = fe_mul(r, start.u1);
    const Fe den2 = fe_mul(r, start.u2);
    const Fe z_inv = fe_mul(fe_mul(den1, den2), p.t);
    const std::uint64_t rotate = fe_negative_mask(fe_mul(p.t, z_inv));
    const Fe x = fe_select(p.x, fe_mul(p.y, kSqrtM1), rotate);
    Fe y = fe_select(p.y, fe_mul(p.x, kSqrtM1), rotate);
    const Fe den_inv = fe_select(den2, fe_mul(den1, kInvSqrtAMinusD), rotate);
    y = fe_select(y, fe_neg(y), fe_negative_mask(fe_mul(x, z_inv)));
    return fe_bytes(fe_abs_ct(fe_mul(den_inv, fe_sub(p.z, y))));
}

}  // namespace

std::array<std::array<std::uint8_t, 32>, 2> encode_pair_ct(const ExtPoint& a, const ExtPoint& b) {
    const EncodeStart start_a = encode_start(a), start_b = encode_start(b);
    Fe power_a = start_a.root.w, power_b = start_b.root.w;
    fe_pow22523_pair(power_a, power_b);
    return {encode_finish_ct(a, start_a, power_a), encode_finish_ct(b, start_b, power_b)};
}

namespace {

// The curve −x² + y² = 1 + 121665·x²y², 4-isogenous to edwards25519, on which libdecaf keeps its
// Ristretto255 elements, and the constants of its encoding: 1 + 121665; −√−121666 (libdecaf's
// Ristretto factor); and √−1 times that, which is ±√121666.
constexpr Fe kIsoOnePlusD{{121666, 0, 0, 0, 0}};
constexpr Fe kIsoFactor{{0x702557fa2bf03ull, 0x514b7d1a82cc6ull, 0x7f89efd8b43a7ull,
                         0x1aef49ec23700ull, 0x79376fa30500ull}};
constexpr Fe kIsoFactorI{{0x6db8831bbddecull, 0x38d7b56c9c165ull, 0x16b221394bdcull,
                          0x7540f7816214aull, 0xa0d85b4032b1ull}};

// Limbs of any size carried below 2^52.
Fe fe_carry(const Fe& a) { return carry_wide(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]); }

// The encoding from the isogenous curve in two halves around its square root: the root is that of
// 1/(−(1 + d)·num·den²) for num = (Z + Y)(Z − Y) and den = X·Y.
struct IsogenousStart {
    ExtPoint p;
    Fe num, den;
    SqrtRatioStart root;
};

IsogenousStart isogenous_start(const ExtPoint& given) {
    IsogenousStart out;
    out.p = ExtPoint{fe_carry(given.x), fe_carry(given.y), fe_carry(given.z), fe_carry(given.t)};
    const ExtPoint& p = out.p;
    out.num = fe_mul(fe_add(p.z, p.y), fe_sub(p.z, p.y));
    out.den = fe_mul(p.x, p.y);
    const Fe w = fe_neg(fe_mul(fe_mul(fe_sqr(out.den), out.num), kIsoOnePlusD));
    out.root = sqrt_ratio_start(kOne, w);
    return out;
}

// The encoding s, and the point of edwards25519 that decoding s gives: (x, (1 − s²)/(1 + s²))
// with x = |√121666·T·num′| for num′ the factor that the encoding's rotation chose. The one
// square root serves both.
void isogenous_finish(const IsogenousStart& start, const Fe& power,
                      std::array<std::uint8_t, 32>& encoded, ExtPoint& out) {
    const SqrtRatio sr = sqrt_ratio_finish(start.root, power);
    // Zero (the identity, and the torsion Ristretto ignores) has the root 0; anything else that
    // is no square is no element of the group.
    if (!sr.was_square && !fe_is_zero(start.root.v)) {
        throw std::logic_error("a group element has no encoding");
    }
    const ExtPoint& p = start.p;
    Fe den = fe_mul(fe_mul(start.den, sr.root), kIsoFactor);
    Fe num = fe_mul(start.num, sr.root);
    const bool rotate = fe_is_negative(
        fe_mul(fe_mul(fe_mul(den, num), kSqrtM1), fe_mul(fe_sqr(p.t), kIsoOnePlusD)));
    if (rotate) std::swap(den, num);
    const Fe factor = rotate ? fe_mul(kSqrtM1, p.x) : p.y;
    const Fe t_factor = fe_mul(p.t, kIsoFactorI);
    const bool negative_x = fe_is_negative(fe_mul(num, t_factor));
    const Fe sum = fe_add(fe_mul(cond_neg(num, negative_x != rotate), p.z), kOne);
    const Fe s = fe_abs(fe_mul(fe_mul(sum, factor), fe_mul(den, kIsoFactorI)));
    encoded = fe_bytes(s);
    const Fe x = fe_abs(fe_mul(t_factor, num));
    const Fe ss = fe_sqr(s);
    const Fe u1 = fe_carry(fe_sub(kOne, ss)), u2 = fe_carry(fe_add(kOne, ss));
    out = ExtPoint{fe_mul(x, u2), u1, u2, fe_mul(x, u1)};
}

}  // namespace

void from_isogenous_many(std::span<const ExtPoint> in,
                         std::span<std::array<std::uint8_t, 32>> encoded, std::span<ExtPoint> out) {
    if (encoded.size() != in.size() || out.size() != in.size()) {
        throw std::invalid_argument("from_isogenous_many: spans of different lengths");
    }
    std::vector<IsogenousStart> starts(in.size());
    std::vector<Fe> powers(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        starts[i] = isogenous_start(in[i]);
        powers[i] = starts[i].root.w;
    }
    pow22523_all(powers);
    for (std::size_t i = 0; i < in.size(); ++i)
        isogenous_finish(starts[i], powers[i], encoded[i], out[i]);
}

void encode_doubled_many(std::span<const ExtPoint> in,
                         std::span<std::array<std::uint8_t, 32>> out) {
    if (out.size() != in.size()) {
        throw std::invalid_argument("encode_doubled_many: spans of different lengths");
    }
    // 2P = (e·h : f·g : f·h : e·g) for e = 2XY, f = Z² + dT², g = Y² + X², h = Z² − dT². The
    // encoding's square root is then e²f²gh·√(−1 − d), so an inverse of e·f·g·h serves instead.
    // f and h are never zero on this curve, and g only for points of order 8; e is zero exactly
    // when 2P is the identity or the point of order 2, whose encoding is zero.
    struct Parts {
        Fe e, f, g, h, efgh;
    };
    std::vector<Parts> parts(in.size());
    std::vector<Fe> prefix(in.size());
    Fe acc = kOne;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const ExtPoint& p = in[i];
        const Fe zz = fe_sqr(p.z), dtt = fe_mul(fe_sqr(p.t), kD);
        Parts& q = parts[i];
        q.e = fe_mul(fe_add(p.x, p.x), p.y);
        q.f = fe_add(zz, dtt);
        q.g = fe_add(fe_sqr(p.y), fe_sqr(p.x));
        q.h = fe_sub(zz, dtt);
        q.efgh = fe_is_zero(q.e) ? kOne : fe_mul(fe_mul(q.e, q.f), fe_mul(q.g, q.h));
        prefix[i] = acc;
        acc = fe_mul(acc, q.efgh);
    }
    Fe inv = fe_invert_vartime(acc);
    for (std::size_t i = in.size(); i-- > 0;) {
        const Parts& q = parts[i];
        const Fe inv_efgh = fe_mul(inv, prefix[i]);
        inv = fe_mul(inv, q.efgh);
        if (fe_is_zero(q.e)) {
            out[i] = {};
            continue;
        }
        // RFC 9496's encoding of (e·h, f·g, f·h, e·g), with 1/Z = e·g/(e·f·g·h).
        const Fe eg = fe_mul(q.e, q.g);
        const Fe z_inv = fe_mul(eg, inv_efgh);
        const bool rotate = fe_is_negative(fe_mul(eg, z_inv));
        Fe x, y, den_inv;
        if (rotate) {
            x = fe_mul(fe_mul(q.f, q.g), kSqrtM1);
            y = fe_mul(fe_mul(q.e, q.h), kSqrtM1);
            den_inv = fe_mul(fe_mul(q.e, q.f), inv_efgh);
        } else {
            x = fe_mul(q.e, q.h);
            y = fe_mul(q.f, q.g);
            den_inv = fe_mul(fe_mul(fe_mul(q.g, q.h), inv_efgh), kInvSqrtAMinusD);
        }
        y = cond_neg(y, fe_is_negative(fe_mul(x, z_inv)));
        out[i] = fe_bytes(fe_abs(fe_mul(den_inv, fe_sub(fe_mul(q.f, q.h), y))));
    }
}

ScalarWords half_scalar(const ScalarWords& x) {
    // ℓ, added to an odd scalar first; the sum stays below 2^254.
    static constexpr ScalarWords kOrder{0x5812631a5cf5d3edull, 0x14def9dea2f79cd6ull, 0,
                                        0x1000000000000000ull};
    ScalarWords sum = x;
    if ((x[0] & 1) != 0) {
        unsigned char carry = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const u128 total = u128{x[k]} + kOrder[k] + carry;
            sum[k] = static_cast<std::uint64_t>(total);
            carry = static_cast<unsigned char>(total >> 64);
        }
    }
    ScalarWords out;
    for (std::size_t k = 0; k < 3; ++k) out[k] = (sum[k] >> 1) | (sum[k + 1] << 63);
    out[3] = sum[3] >> 1;
    return out;
}

ExtPoint from_uniform_bytes(std::span<const std::uint8_t, 64> bytes) {
    const ExtPoint a = elligator_map(bytes.first<32>());
    const ExtPoint b = elligator_map(bytes.subspan<32, 32>());
    return add(a, b);
}

void from_uniform_bytes_many(std::span<const std::array<std::uint8_t, 64>> in,
                             std::span<ExtPoint> out) {
    std::vector<MapStart> starts(2 * in.size());
    std::vector<Fe> powers(2 * in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::span<const std::uint8_t, 64> bytes(in[i]);
        starts[2 * i] = map_start(bytes.first<32>());
        starts[2 * i + 1] = map_start(bytes.subspan<32, 32>());
        powers[2 * i] = starts[2 * i].root.w;
        powers[2 * i + 1] = starts[2 * i + 1].root.w;
    }
    pow22523_all(powers);
    for (std::size_t i = 0; i < in.size(); ++i) {
        out[i] = add(map_finish(starts[2 * i], powers[2 * i]),
                     map_finish(starts[2 * i + 1], powers[2 * i + 1]));
    }
}

std::vector<AffineCached> odd_multiples_affine(const ExtPoint& p, unsigned width) {
    const std::size_t count = std::size_t{1} << (width - 2);
    std::vector<ExtPoint> odd(count);
    odd[0] = p;
    const CachedPoint twice = to_cached(dbl(p));
    for (std::size_t k = 1; k < count; ++k) odd[k] = add(odd[k - 1], twice);
    // One inversion for all of them.
    std::vector<Fe> prefix(count);
    Fe acc = kOne;
    for (std::size_t k = 0; k < count; ++k) {
        prefix[k] = acc;
        acc = fe_mul(acc, odd[k].z);
    }
    Fe inv = fe_invert_vartime(acc);
    std::vector<AffineCached> out(count);
    for (std::size_t k = count; k-- > 0;) {
        const Fe z_inv = fe_mul(inv, prefix[k]);
        inv = fe_mul(inv, odd[k].z);
        const Fe x = fe_mul(odd[k].x, z_inv);
        const Fe y = fe_mul(odd[k].y, z_inv);
        out[k] = AffineCached{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), kD2)};
    }
    return out;
}

ExtPoint base_point() {
    // RFC 9496's encoding of the generator.
    static constexpr std::array<std::uint8_t, 32> kBase = {
        0xe2, 0xf2, 0xae, 0x0a, 0x6a, 0xbc, 0x4e, 0x71, 0xa8, 0x84, 0xa9,
        0x61, 0xc5, 0x00, 0x51, 0x5f, 0x58, 0xe3, 0x0b, 0x6a, 0xa5, 0x82,
        0xdd, 0x8d, 0xb6, 0xa6, 0x59, 0x45, 0xe0, 0x8d, 0x2d, 0x76};
    static const ExtPoint base = *decode(kBase);
    return base;
}

std::span<const AffineCached> base_table() {
    static const std::vector<AffineCached> table =
        odd_multiples_affine(base_point(), kBaseTableWidth);
    return table;
}

ScalarWords scalar_words(std::span<const std::uint8_t, 32> bytes) {
    return ScalarWords{load64(bytes.data()), load64(bytes.data() + 8), load64(bytes.data() + 16),
                       load64(bytes.data() + 24)};
}

namespace {

using scalar_digits::for_each_naf_digit;
using scalar_digits::pippenger_width;
using scalar_digits::signed_digits;
using scalar_digits::window_count;

constexpr unsigned kVariableWidth = 5;
constexpr std::size_t kVariableEntries = std::size_t{1} << (kVariableWidth - 2);

// One term's part of a position: which entry to add, and whether to subtract it.
struct Step {
    const void* entry;
    bool affine;
    bool subtract;
};

ExtPoint straus(std::span<const FixedTerm> fixed, std::span<const ScalarWords> scalars,
                std::span<const ExtPoint> points) {
    const std::size_t nf = fixed.size(), nv = scalars.size();
    std::vector<CachedPoint> tables(nv * kVariableEntries);
    // The nonzero digits of every term, sorted by position, so that the chain never looks at a
    // zero digit and can fetch the table entries of the next position while it adds this one's.
    std::vector<Step> steps;
    steps.reserve((nf + nv) * 40);
    std::vector<std::uint16_t> step_pos;
    step_pos.reserve((nf + nv) * 40);
    std::array<std::uint32_t, 257> start{};
    const auto collect = [&](const ScalarWords& scalar, unsigned width, const void* table,
                             std::size_t entry_size, bool affine) {
        for_each_naf_digit(scalar, width, [&](unsigned pos, std::int32_t d) {
            const auto* entry = static_cast<const char*>(table) +
                                entry_size * static_cast<std::size_t>((d < 0 ? -d : d) / 2);
            steps.push_back(Step{entry, affine, d < 0});
            step_pos.push_back(static_cast<std::uint16_t>(pos));
            ++start[pos + 1];
        });
    };
    for (std::size_t i = 0; i < nf; ++i) {
        collect(fixed[i].scalar, fixed[i].width, fixed[i].table, sizeof(AffineCached), true);
    }
    for (std::size_t i = 0; i < nv; ++i) {
        CachedPoint* t = &tables[i * kVariableEntries];
        t[0] = to_cached(points[i]);
        const CachedPoint twice = to_cached(dbl(points[i]));
        ExtPoint odd = points[i];
        for (std::size_t k = 1; k < kVariableEntries; ++k) {
            odd = add(odd, twice);
            t[k] = to_cached(odd);
        }
        collect(scalars[i], kVariableWidth, t, sizeof(CachedPoint), false);
    }
    for (unsigned pos = 0; pos < 256; ++pos) start[pos + 1] += start[pos];
    std::vector<const Step*> by_pos(steps.size());
    {
        std::array<std::uint32_t, 256> fill{};
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const unsigned pos = step_pos[k];
            by_pos[start[pos] + fill[pos]++] = &steps[k];
        }
    }
    unsigned top = 256;
    while (top > 0 && start[top] == start[top - 1]) --top;
    if (top == 0) return identity();

    const auto prefetch = [&](unsigned pos) {
        for (std::uint32_t k = start[pos]; k < start[pos + 1]; ++k) {
            const char* entry = static_cast<const char*>(by_pos[k]->entry);
            __builtin_prefetch(entry);
            __builtin_prefetch(entry + 64);
        }
    };
    ExtPoint acc = identity();
    prefetch(top - 1);
    for (unsigned pos = top; pos-- > 0;) {
        if (pos > 0) prefetch(pos - 1);
        const Completed doubled = dbl_completed(acc);
        const std::uint32_t first = start[pos], last = start[pos + 1];
        if (first == last) {
            to_projective(doubled, acc);
            continue;
        }
        acc = to_ext(doubled);
        for (std::uint32_t k = first; k < last; ++k) {
            const Step& step = *by_pos[k];
            const Completed sum =
                step.affine ? add_completed(acc, *static_cast<const AffineCached*>(step.entry),
                                            step.subtract)
                            : add_completed(acc, *static_cast<const CachedPoint*>(step.entry),
                                            step.subtract);
            if (k + 1 == last) {
                to_projective(sum, acc);
            } else {
                acc = to_ext(sum);
            }
        }
    }
    // The last step left t out: (xz : yz : z² : xy) is the same point with it.
    return ExtPoint{fe_mul(acc.x, acc.z), fe_mul(acc.y, acc.z), fe_sqr(acc.z),
                    fe_mul(acc.x, acc.y)};
}

ExtPoint pippenger(std::span<const ScalarWords> scalars, std::span<const ExtPoint> points) {
    const std::size_t n = scalars.size();
    const unsigned width = pippenger_width(n);
    const unsigned windows = window_count(width);
    const std::size_t bucket_count = std::size_t{1} << (width - 1);
    std::vector<std::int32_t> digits(n * windows);
    std::vector<CachedPoint> cached(n);
    for (std::size_t i = 0; i < n; ++i) {
        signed_digits(scalars[i], width, std::span(digits).subspan(i * windows, windows));
        cached[i] = to_cached(points[i]);
    }
    std::vector<ExtPoint> buckets(bucket_count);
    ExtPoint acc = identity();
    for (unsigned j = windows; j-- > 0;) {
        for (unsigned k = 0; k < width; ++k) acc = dbl(acc);
        std::fill(buckets.begin(), buckets.end(), identity());
        for (std::size_t i = 0; i < n; ++i) {
            const std::int32_t d = digits[i * windows + j];
            if (d == 0) continue;
            const std::size_t b = static_cast<std::size_t>(d < 0 ? -d : d) - 1;
            buckets[b] = d > 0 ? add(buckets[b], cached[i]) : sub(buckets[b], cached[i]);
        }
        // Σ (b+1)·bucket[b] as the sum of the running sums from the top.
        ExtPoint running = identity(), sum = identity();
        for (std::size_t b = bucket_count; b-- > 0;) {
            running = add(running, buckets[b]);
            sum = add(sum, running);
        }
        acc = add(acc, sum);
    }
    return acc;
}

// Straus's method in the vector lanes when the processor has them: the terms split into two
// products of about equal work, which run as the two chains of multiscalar_pair and are added.
ExtPoint straus_fastest(std::span<const FixedTerm> fixed, std::span<const ScalarWords> scalars,
                        std::span<const ExtPoint> points) {
    if (cpu_lanes::active() == cpu_lanes::Lane::portable) return straus(fixed, scalars, points);
    // The additions a term costs: one per nonzero digit, and a variable point's table besides.
    using scalar_digits::kScalarBits;
    const auto fixed_cost = [](const FixedTerm& term) { return kScalarBits / (term.width + 1); };
    std::size_t first_cost =
        scalars.size() * (kScalarBits / (kVariableWidth + 1) + kVariableEntries);
    std::size_t second_cost = 0;
    for (const FixedTerm& term : fixed) second_cost += fixed_cost(term);
    std::size_t split = 0;
    while (split < fixed.size() && first_cost + fixed_cost(fixed[split]) <= second_cost) {
        first_cost += fixed_cost(fixed[split]);
        second_cost -= fixed_cost(fixed[split]);
        ++split;
    }
    const auto [a, b] =
        multiscalar_pair({fixed.first(split), scalars, points}, {fixed.subspan(split), {}, {}});
    return add(a, b);
}

}  // namespace

ExtPoint multiscalar(std::span<const FixedTerm> fixed, std::span<const ScalarWords> scalars,
                     std::span<const ExtPoint> points) {
    if (scalars.size() < kPippengerFrom) return straus_fastest(fixed, scalars, points);
    const ExtPoint variable = pippenger(scalars, points);
    if (fixed.empty()) return variable;
    return add(straus_fastest(fixed, {}, {}), variable);
}

std::array<ExtPoint, 2> multiscalar_pair(const Product& first, const Product& second) {
    if (first.scalars.size() < kPippengerFrom && second.scalars.size() < kPippengerFrom) {
        switch (cpu_lanes::active()) {
            case cpu_lanes::Lane::ifma:
                return ifma::multiscalar_pair(first, second);
            case cpu_lanes::Lane::avx2:
                return avx2::multiscalar_pair(first, second);
            case cpu_lanes::Lane::portable:
                break;
        }
    }
    return {multiscalar(first.fixed, first.scalars, first.points),
            multiscalar(second.fixed, second.scalars, second.points)};
}

std::array<std::uint8_t, 32> field_bytes(const Fe& a) { return fe_bytes(a); }
Fe field_mul(const Fe& a, const Fe& b) { return fe_mul(a, b); }
Fe field_invert(const Fe& a) { return fe_invert_vartime(a); }

}  // namespace vorlen::edwards
