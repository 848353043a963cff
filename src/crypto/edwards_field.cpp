/*
 * Turns field elements modulo 2^255 − 19 into canonical bytes and computes the two costly powers
 * of them that point encoding and decoding need, z^((p−5)/8) and the inverse. Elements are held in
 * five 51-bit limbs whose value may exceed p, so equality, sign and zero tests go through the
 * canonical bytes first. The batch entry picks vector lanes or the scalar pair for the processor
 * at run time and overwrites its values in place.
 */
#include "crypto/edwards_field.hpp"

#include "crypto/cpu_lanes.hpp"
#include "crypto/divsteps.hpp"
#include "crypto/edwards_avx2.hpp"
#include "crypto/edwards_ifma.hpp"

namespace vorlen::edwards {

// Takes limbs that are not fully carried, such as the results of sums and differences. A carry out
// of the top limb has weight 2^255, which is 19 modulo p, so it returns to limb 0 times 19. The
// first pass can leave limb 0 above 51 bits; the second settles it, and the value is then below
// 2^255.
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
    // Subtracts p by adding 19 and letting the last carry, worth 2^255, fall away: h = p + 2 gives
    // 2^255 + 2, which leaves 2. The final c must therefore not be folded back.
    h.v[0] += 19 * q;
    std::uint64_t c = 0;
    for (int i = 0; i < 5; ++i) {
        h.v[i] += c;
        c = h.v[i] >> 51;
        h.v[i] &= kMask;
    }
    std::array<std::uint8_t, 32> out{};
    // Limb i starts at bit 51·i, so limb 1 gives its low 13 bits to w0 and its other 38 to w1.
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

// Squaring n times shifts the exponent left by n bits and a product adds exponents: 2·11 + 9 = 31
// = 2^5 − 1, and at the end 4·(2^250 − 1) + 1 = 2^252 − 3.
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

namespace {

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

}  // namespace

void fe_pow22523_pair(Fe& za, Fe& zb) {
    // The chains run on copies, because za and zb must keep the original values until the last
    // step multiplies by them.
    Fe t0a = za, t0b = zb, t1a, t1b, t2a, t2b;
    fe_sqr_n_pair(t0a, t0b, 1);                                 // 2
    fe_square_times_pair(t1a, t1b, t0a, t0b, 2, za, zb);        // 9
    // With n = 0 this is a plain product, 2 + 9 = 11.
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

Fe fe_invert_vartime(const Fe& a) {
    const auto bytes = fe_bytes(a);
    const auto w = inverse_mod_p_vartime({load64(bytes.data()), load64(bytes.data() + 8),
                                          load64(bytes.data() + 16), load64(bytes.data() + 24)});
    return Fe{{w[0] & kMask, ((w[0] >> 51) | (w[1] << 13)) & kMask,
               ((w[1] >> 38) | (w[2] << 26)) & kMask, ((w[2] >> 25) | (w[3] << 39)) & kMask,
               (w[3] >> 12) & kMask}};
}

namespace {

// w^((p−5)/8) for every w in place, two chains side by side.
void pow22523_scalar(std::span<Fe> values) {
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) fe_pow22523_pair(values[i], values[i + 1]);
    if (values.size() % 2 == 1) values.back() = fe_pow22523(values.back());
}

}  // namespace

void pow22523_all(std::span<Fe> values) {
    switch (cpu_lanes::active()) {
        case cpu_lanes::Lane::ifma:
            ifma::pow22523_many(values);
            return;
        case cpu_lanes::Lane::avx2: {
            // Ten values go as eight to the lanes and two to the scalar pair; eleven all go to the
            // lanes.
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

std::array<std::uint8_t, 32> field_bytes(const Fe& a) { return fe_bytes(a); }
Fe field_mul(const Fe& a, const Fe& b) { return fe_mul(a, b); }
// The running time depends on the value, so secrets need a fixed power instead.
Fe field_invert(const Fe& a) { return fe_invert_vartime(a); }

}  // namespace vorlen::edwards
