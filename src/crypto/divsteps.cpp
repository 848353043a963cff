#include "crypto/divsteps.hpp"

#include <cstdint>

namespace vorlen {
namespace {

using i128 = __int128;

// Values as five signed limbs of 62 bits.
struct Signed62 {
    std::int64_t v[5];
};

// The matrix of 62 divsteps, scaled by 2^62: [f, g] ← [u v; q r]·[f, g] / 2^62.
struct Matrix {
    std::int64_t u, v, q, r;
};

constexpr Signed62 kModulus{{-19, 0, 0, 0, 128}};
constexpr std::uint64_t kModulusInv62 = 0x39435e50d79435e5ull;  // p⁻¹ mod 2^62
constexpr std::uint64_t kM62 = UINT64_MAX >> 2;

// 62 divsteps on the low bits of f and g, skipping runs of zeros at once; returns the new eta.
std::int64_t divsteps_62(std::int64_t eta, std::uint64_t f0, std::uint64_t g0, Matrix& t) {
    std::uint64_t u = 1, v = 0, q = 0, r = 1, f = f0, g = g0;
    int i = 62;
    for (;;) {
        // A sentinel bit counts zeros only up to i.
        const int zeros = __builtin_ctzll(g | (UINT64_MAX << i));
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        i -= zeros;
        if (i == 0) break;
        std::uint64_t w;
        int limit;
        if (eta < 0) {
            eta = -eta;
            std::uint64_t tmp = f;
            f = g;
            g = 0 - tmp;
            tmp = u;
            u = q;
            q = 0 - tmp;
            tmp = v;
            v = r;
            r = 0 - tmp;
            // Up to 6 bits of g cancelled, never more than i nor eta + 1.
            limit = static_cast<int>(eta) + 1 > i ? i : static_cast<int>(eta) + 1;
            const std::uint64_t m = (UINT64_MAX >> (64 - limit)) & 63u;
            w = (f * g * (f * f - 2)) & m;
        } else {
            limit = static_cast<int>(eta) + 1 > i ? i : static_cast<int>(eta) + 1;
            const std::uint64_t m = (UINT64_MAX >> (64 - limit)) & 15u;
            w = f + (((f + 1) & 4) << 1);
            w = ((0 - w) * g) & m;
        }
        g += f * w;
        q += u * w;
        r += v * w;
    }
    t = Matrix{static_cast<std::int64_t>(u), static_cast<std::int64_t>(v),
               static_cast<std::int64_t>(q), static_cast<std::int64_t>(r)};
    return eta;
}

// [d, e] ← ([u v; q r]·[d, e] + p·[md, me]) / 2^62, with md and me chosen so that the division
// is exact; d and e stay in (−2p, p).
void update_de(Signed62& d, Signed62& e, const Matrix& t) {
    const std::int64_t u = t.u, v = t.v, q = t.q, r = t.r;
    const std::int64_t sd = d.v[4] >> 63, se = e.v[4] >> 63;
    std::int64_t md = (u & sd) + (v & se);
    std::int64_t me = (q & sd) + (r & se);
    i128 cd = i128{u} * d.v[0] + i128{v} * e.v[0];
    i128 ce = i128{q} * d.v[0] + i128{r} * e.v[0];
    md -= static_cast<std::int64_t>(
        (kModulusInv62 * static_cast<std::uint64_t>(cd) + static_cast<std::uint64_t>(md)) & kM62);
    me -= static_cast<std::int64_t>(
        (kModulusInv62 * static_cast<std::uint64_t>(ce) + static_cast<std::uint64_t>(me)) & kM62);
    cd += i128{kModulus.v[0]} * md;
    ce += i128{kModulus.v[0]} * me;
    cd >>= 62;
    ce >>= 62;
    // Limbs 1 to 3 of p are zero.
    for (int k = 1; k < 4; ++k) {
        cd += i128{u} * d.v[k] + i128{v} * e.v[k];
        ce += i128{q} * d.v[k] + i128{r} * e.v[k];
        d.v[k - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(cd) & kM62);
        e.v[k - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(ce) & kM62);
        cd >>= 62;
        ce >>= 62;
    }
    cd += i128{u} * d.v[4] + i128{v} * e.v[4] + i128{kModulus.v[4]} * md;
    ce += i128{q} * d.v[4] + i128{r} * e.v[4] + i128{kModulus.v[4]} * me;
    d.v[3] = static_cast<std::int64_t>(static_cast<std::uint64_t>(cd) & kM62);
    e.v[3] = static_cast<std::int64_t>(static_cast<std::uint64_t>(ce) & kM62);
    cd >>= 62;
    ce >>= 62;
    d.v[4] = static_cast<std::int64_t>(cd);
    e.v[4] = static_cast<std::int64_t>(ce);
}

// [f, g] ← [u v; q r]·[f, g] / 2^62 on their first `len` limbs.
void update_fg(int len, Signed62& f, Signed62& g, const Matrix& t) {
    const std::int64_t u = t.u, v = t.v, q = t.q, r = t.r;
    i128 cf = i128{u} * f.v[0] + i128{v} * g.v[0];
    i128 cg = i128{q} * f.v[0] + i128{r} * g.v[0];
    cf >>= 62;
    cg >>= 62;
    for (int k = 1; k < len; ++k) {
        cf += i128{u} * f.v[k] + i128{v} * g.v[k];
        cg += i128{q} * f.v[k] + i128{r} * g.v[k];
        f.v[k - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(cf) & kM62);
        g.v[k - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(cg) & kM62);
        cf >>= 62;
        cg >>= 62;
    }
    f.v[len - 1] = static_cast<std::int64_t>(cf);
    g.v[len - 1] = static_cast<std::int64_t>(cg);
}

// r from (−2p, p) into [0, p), negated first when `sign` is negative.
void normalize(Signed62& r, std::int64_t sign) {
    const auto add_modulus_if_negative = [&r] {
        const std::int64_t negative = r.v[4] >> 63;
        for (int k = 0; k < 5; ++k) r.v[k] += kModulus.v[k] & negative;
    };
    const auto carry = [&r] {
        for (int k = 0; k < 4; ++k) {
            r.v[k + 1] += r.v[k] >> 62;
            r.v[k] &= static_cast<std::int64_t>(kM62);
        }
    };
    add_modulus_if_negative();
    const std::int64_t negate = sign >> 63;
    for (int k = 0; k < 5; ++k) r.v[k] = (r.v[k] ^ negate) - negate;
    carry();
    add_modulus_if_negative();
    carry();
}

}  // namespace

std::array<std::uint64_t, 4> inverse_mod_p_vartime(const std::array<std::uint64_t, 4>& x) {
    const std::uint64_t w0 = x[0], w1 = x[1], w2 = x[2], w3 = x[3];
    if ((w0 | w1 | w2 | w3) == 0) return {};
    const auto limb = [](std::uint64_t bits) { return static_cast<std::int64_t>(bits & kM62); };
    Signed62 d{{0, 0, 0, 0, 0}}, e{{1, 0, 0, 0, 0}}, f = kModulus;
    Signed62 g{{limb(w0), limb((w0 >> 62) | (w1 << 2)), limb((w1 >> 60) | (w2 << 4)),
                limb((w2 >> 58) | (w3 << 6)), static_cast<std::int64_t>(w3 >> 56)}};
    int len = 5;
    std::int64_t eta = -1;
    for (;;) {
        Matrix t;
        eta = divsteps_62(eta, static_cast<std::uint64_t>(f.v[0]),
                          static_cast<std::uint64_t>(g.v[0]), t);
        update_de(d, e, t);
        update_fg(len, f, g, t);
        if (g.v[0] == 0) {
            std::int64_t rest = 0;
            for (int k = 1; k < len; ++k) rest |= g.v[k];
            if (rest == 0) break;
        }
        // Drop the top limb once it is 0 or −1 in both f and g, its sign going to the one below.
        const std::int64_t fn = f.v[len - 1], gn = g.v[len - 1];
        std::int64_t cond = (static_cast<std::int64_t>(len) - 2) >> 63;
        cond |= fn ^ (fn >> 63);
        cond |= gn ^ (gn >> 63);
        if (cond == 0) {
            f.v[len - 2] = static_cast<std::int64_t>(static_cast<std::uint64_t>(f.v[len - 2]) |
                                                     (static_cast<std::uint64_t>(fn) << 62));
            g.v[len - 2] = static_cast<std::int64_t>(static_cast<std::uint64_t>(g.v[len - 2]) |
                                                     (static_cast<std::uint64_t>(gn) << 62));
            --len;
        }
    }
    // f is now ±1, the sign that d takes.
    normalize(d, f.v[len - 1]);
    const auto word = [&d](int k) { return static_cast<std::uint64_t>(d.v[k]); };
    return {word(0) | (word(1) << 62), (word(1) >> 2) | (word(2) << 60),
            (word(2) >> 4) | (word(3) << 58), (word(3) >> 6) | (word(4) << 56)};
}

}  // namespace vorlen
