// The encodings of edwards.hpp: RFC 9496 decoding, encoding and one-way map, each in two halves
// around its square root so that many run at once, and the encodings from libdecaf's curve.
#include "crypto/edwards.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "crypto/edwards_field.hpp"

namespace vorlen::edwards {
namespace {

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

void encode_many_ct(std::span<const ExtPoint> in, std::span<std::array<std::uint8_t, 32>> out) {
    if (out.size() != in.size()) {
        throw std::invalid_argument("encode_many_ct: spans of different lengths");
    }
    std::vector<EncodeStart> starts(in.size());
    std::vector<Fe> powers(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        starts[i] = encode_start(in[i]);
        powers[i] = starts[i].root.w;
    }
    // The chains of the powers are fixed sequences of products in the lanes and the scalar pair.
    pow22523_all(powers);
    for (std::size_t i = 0; i < in.size(); ++i) {
        out[i] = encode_finish_ct(in[i], starts[i], powers[i]);
    }
    sodium_memzero(starts.data(), starts.size() * sizeof starts[0]);
    sodium_memzero(powers.data(), powers.size() * sizeof powers[0]);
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

namespace {
// e, f, g and h of 2P = (e·h : f·g : f·h : e·g): e = 2XY, f = Z² + dT², g = Y² + X², h = Z² − dT².
// The same steps whatever P is, for the constant-time encoding too.
struct DoubledParts {
    Fe e, f, g, h;
};
DoubledParts doubled_parts(const ExtPoint& p) {
    const Fe zz = fe_sqr(p.z), dtt = fe_mul(fe_sqr(p.t), kD);
    return {fe_mul(fe_add(p.x, p.x), p.y), fe_add(zz, dtt), fe_add(fe_sqr(p.y), fe_sqr(p.x)),
            fe_sub(zz, dtt)};
}
}  // namespace

void encode_doubled_many(std::span<const ExtPoint> in,
                         std::span<std::array<std::uint8_t, 32>> out) {
    if (out.size() != in.size()) {
        throw std::invalid_argument("encode_doubled_many: spans of different lengths");
    }
    // 2P = (e·h : f·g : f·h : e·g) for e = 2XY, f = Z² + dT², g = Y² + X², h = Z² − dT². The
    // encoding's square root is then e²f²gh·√(−1 − d), so an inverse of e·f·g·h serves instead.
    // f and h are never zero on this curve, and g only for points of order 8; e is zero exactly
    // when 2P is the identity or the point of order 2, whose encoding is zero.
    struct Parts : DoubledParts {
        Fe efgh;
    };
    std::vector<Parts> parts(in.size());
    std::vector<Fe> prefix(in.size());
    Fe acc = kOne;
    for (std::size_t i = 0; i < in.size(); ++i) {
        Parts& q = parts[i];
        static_cast<DoubledParts&>(q) = doubled_parts(in[i]);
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

void encode_doubled_many_ct(std::span<const ExtPoint> in,
                            std::span<std::array<std::uint8_t, 32>> out) {
    if (out.size() != in.size()) {
        throw std::invalid_argument("encode_doubled_many_ct: spans of different lengths");
    }
    // encode_doubled_many with masks for its branches, and the inverse as a power.
    struct Parts : DoubledParts {
        Fe efgh;
        std::uint64_t zero;  // all ones when e is zero
    };
    std::vector<Parts> parts(in.size());
    std::vector<Fe> prefix(in.size());
    Fe acc = kOne;
    for (std::size_t i = 0; i < in.size(); ++i) {
        Parts& q = parts[i];
        static_cast<DoubledParts&>(q) = doubled_parts(in[i]);
        q.zero = ct_zero_mask(fe_bytes(q.e));
        q.efgh = fe_select(fe_mul(fe_mul(q.e, q.f), fe_mul(q.g, q.h)), kOne, q.zero);
        prefix[i] = acc;
        acc = fe_mul(acc, q.efgh);
    }
    // 1/acc = acc^(p − 2) = (acc^((p − 5)/8))^8 · acc³.
    Fe inv = fe_mul(fe_sqr_n(fe_pow22523(acc), 3), fe_mul(fe_sqr(acc), acc));
    for (std::size_t i = in.size(); i-- > 0;) {
        const Parts& q = parts[i];
        const Fe inv_efgh = fe_mul(inv, prefix[i]);
        inv = fe_mul(inv, q.efgh);
        const Fe eg = fe_mul(q.e, q.g);
        const Fe z_inv = fe_mul(eg, inv_efgh);
        const std::uint64_t rotate = fe_negative_mask(fe_mul(eg, z_inv));
        const Fe eh = fe_mul(q.e, q.h), fg = fe_mul(q.f, q.g);
        const Fe x = fe_select(eh, fe_mul(fg, kSqrtM1), rotate);
        Fe y = fe_select(fg, fe_mul(eh, kSqrtM1), rotate);
        const Fe den_inv = fe_select(fe_mul(fe_mul(fe_mul(q.g, q.h), inv_efgh), kInvSqrtAMinusD),
                                     fe_mul(fe_mul(q.e, q.f), inv_efgh), rotate);
        y = fe_select(y, fe_neg(y), fe_negative_mask(fe_mul(x, z_inv)));
        const auto bytes = fe_bytes(fe_abs_ct(fe_mul(den_inv, fe_sub(fe_mul(q.f, q.h), y))));
        const auto keep = static_cast<std::uint8_t>(~q.zero);
        for (std::size_t k = 0; k < 32; ++k) out[i][k] = bytes[k] & keep;
    }
    sodium_memzero(parts.data(), parts.size() * sizeof parts[0]);
    sodium_memzero(prefix.data(), prefix.size() * sizeof prefix[0]);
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

}  // namespace vorlen::edwards
