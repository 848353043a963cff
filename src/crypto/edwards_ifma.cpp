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
constexpr unsigned kVariableWidth = 5;
constexpr std::size_t kVariableEntries = std::size_t{1} << (kVariableWidth - 2);

// A point prepared for additions, in lanes: (Y−X, Y+X, 2Z, 2d·T), or for subtractions
// (Y+X, Y−X, 2Z, −2d·T). limb[k] holds limb k of the four lanes.
struct alignas(32) LaneEntry {
    std::uint64_t limb[5][4];
};

// One term's part of a position. `lanes` entries are LaneEntry with the sign chosen already;
// the others are AffineCached of a fixed table, turned into lanes when they are used.
struct Step {
    const void* entry;
    bool lanes;
    bool subtract;
};

// The nonzero digits of one product, grouped by position.
struct Schedule {
    std::vector<Step> steps;
    std::array<std::uint32_t, 257> start{};
    unsigned top = 0;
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
struct Lanes {
    __m256i l[5];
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

[[gnu::always_inline]] VORLEN_LANES inline Lanes step_lanes(const Step& step) {
    if (step.lanes) return load(*static_cast<const LaneEntry*>(step.entry));
    const auto& a = *static_cast<const AffineCached*>(step.entry);
    static constexpr Fe kTwo{{2, 0, 0, 0, 0}};
    return prepared(a.y_minus_x, a.y_plus_x, kTwo, a.t2d, step.subtract);
}

[[gnu::always_inline]] VORLEN_LANES inline Lanes from_point(const ExtPoint& p) {
    return carry(from_limbs(p.x, p.y, p.z, p.t));
}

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

// Builds the variable points' tables and every digit of one product.
VORLEN_LANES void schedule(const Product& product, std::vector<LaneEntry>& tables, Schedule& out) {
    const std::size_t nv = product.scalars.size();
    tables.resize(nv * 2 * kVariableEntries);
    std::vector<std::uint16_t> positions;
    std::vector<Step> unordered;
    unordered.reserve((product.fixed.size() + nv) * 40);
    positions.reserve(unordered.capacity());
    const auto collect = [&](const ScalarWords& scalar, unsigned width, auto&& entry_of) {
        for_each_naf_digit(scalar, width, [&](unsigned pos, std::int32_t d) {
            unordered.push_back(entry_of(static_cast<std::size_t>((d < 0 ? -d : d) / 2), d < 0));
            positions.push_back(static_cast<std::uint16_t>(pos));
            ++out.start[pos + 1];
        });
    };
    for (const FixedTerm& term : product.fixed) {
        collect(term.scalar, term.width, [&](std::size_t index, bool subtract) {
            return Step{term.table + index, false, subtract};
        });
    }
    for (std::size_t i = 0; i < nv; ++i) {
        LaneEntry* t = &tables[i * 2 * kVariableEntries];
        const CachedPoint twice = to_cached(edwards::dbl(product.points[i]));
        ExtPoint odd = product.points[i];
        for (std::size_t k = 0; k < kVariableEntries; ++k) {
            if (k > 0) odd = edwards::add(odd, twice);
            const CachedPoint c = to_cached(odd);
            store(prepared(c.y_minus_x, c.y_plus_x, c.z2, c.t2d, false), t[2 * k]);
            store(prepared(c.y_minus_x, c.y_plus_x, c.z2, c.t2d, true), t[2 * k + 1]);
        }
        collect(product.scalars[i], kVariableWidth, [&](std::size_t index, bool subtract) {
            return Step{&t[2 * index + (subtract ? 1 : 0)], true, subtract};
        });
    }
    for (unsigned pos = 0; pos < 256; ++pos) out.start[pos + 1] += out.start[pos];
    out.steps.resize(unordered.size());
    std::array<std::uint32_t, 256> fill{};
    for (std::size_t k = 0; k < unordered.size(); ++k) {
        const unsigned pos = positions[k];
        out.steps[out.start[pos] + fill[pos]++] = unordered[k];
    }
    out.top = 256;
    while (out.top > 0 && out.start[out.top] == out.start[out.top - 1]) --out.top;
}

// The table of the constant-time product with G: row j holds (m+1)·256^j·G for m = 0 … 7, so
// that k = Σ e_i·16^i with digits e_i in [−8, 8] is Σ over odd i of 16·e_i·row(i/2) plus Σ over
// even i of e_i·row(i/2).
constexpr std::size_t kCombRows = 32;
constexpr std::size_t kCombColumns = 8;

VORLEN_LANES std::vector<LaneEntry> build_comb_table() {
    std::vector<LaneEntry> out(kCombRows * kCombColumns);
    ExtPoint row_base = edwards::base_point();
    for (std::size_t j = 0; j < kCombRows; ++j) {
        ExtPoint multiple = row_base;
        for (std::size_t m = 0; m < kCombColumns; ++m) {
            if (m > 0) multiple = edwards::add(multiple, row_base);
            const CachedPoint c = to_cached(multiple);
            store(prepared(c.y_minus_x, c.y_plus_x, c.z2, c.t2d, false), out[j * kCombColumns + m]);
        }
        for (int d = 0; d < 8; ++d) row_base = edwards::dbl(row_base);
    }
    return out;
}

const LaneEntry* comb_table() {
    static const std::vector<LaneEntry> table = build_comb_table();
    return table.data();
}

// The entry of `row` for a digit in [−8, 8] (the identity for 0), reading all eight entries.
[[gnu::always_inline]] VORLEN_LANES inline Lanes select(const LaneEntry* row, std::int32_t digit) {
    const std::uint32_t bits = static_cast<std::uint32_t>(digit);
    const std::uint32_t negative = bits >> 31;
    const std::uint32_t magnitude = (bits ^ (0u - negative)) + negative;
    // The identity prepared for additions: (1, 1, 2, 0).
    Lanes r;
    r.l[0] = _mm256_set_epi64x(0, 2, 1, 1);
    for (int k = 1; k < 5; ++k) r.l[k] = _mm256_setzero_si256();
    const __m256i want = _mm256_set1_epi64x(static_cast<long long>(magnitude));
    for (std::size_t m = 0; m < kCombColumns; ++m) {
        const __m256i hit =
            _mm256_cmpeq_epi64(want, _mm256_set1_epi64x(static_cast<long long>(m + 1)));
        const Lanes entry = load(row[m]);
        for (int k = 0; k < 5; ++k) r.l[k] = _mm256_blendv_epi8(r.l[k], entry.l[k], hit);
    }
    // −Q is (Y+X, Y−X, 2Z, −2d·T).
    const Lanes negated = carry(negate_lanes<0x8>(permute<lanes(1, 0, 2, 3)>(r)));
    const __m256i flip = _mm256_set1_epi64x(-static_cast<long long>(negative));
    for (int k = 0; k < 5; ++k) r.l[k] = _mm256_blendv_epi8(r.l[k], negated.l[k], flip);
    return r;
}

}  // namespace

VORLEN_LANES std::array<ExtPoint, 2> mul_base_pair(std::span<const std::uint8_t, 32> a,
                                                   std::span<const std::uint8_t, 32> b) {
    const LaneEntry* table = comb_table();
    std::int8_t da[64], db[64];
    scalar_digits::signed_radix16(a, da);
    scalar_digits::signed_radix16(b, db);
    Lanes acc_a = from_point(edwards::identity()), acc_b = acc_a;
    for (std::size_t i = 1; i < 64; i += 2) {
        const LaneEntry* row = table + (i / 2) * kCombColumns;
        acc_a = add_entry(acc_a, select(row, da[i]));
        acc_b = add_entry(acc_b, select(row, db[i]));
    }
    for (int d = 0; d < 4; ++d) {
        acc_a = dbl(acc_a);
        acc_b = dbl(acc_b);
    }
    for (std::size_t i = 0; i < 64; i += 2) {
        const LaneEntry* row = table + (i / 2) * kCombColumns;
        acc_a = add_entry(acc_a, select(row, da[i]));
        acc_b = add_entry(acc_b, select(row, db[i]));
    }
    sodium_memzero(da, sizeof da);
    sodium_memzero(db, sizeof db);
    return {to_point(acc_a), to_point(acc_b)};
}

VORLEN_LANES std::array<ExtPoint, 2> multiscalar_pair(const Product& first, const Product& second) {
    std::vector<LaneEntry> tables_a, tables_b;
    Schedule a, b;
    schedule(first, tables_a, a);
    schedule(second, tables_b, b);
    const ExtPoint start = edwards::identity();
    Lanes acc_a = from_point(start), acc_b = acc_a;
    for (unsigned pos = std::max(a.top, b.top); pos-- > 0;) {
        acc_a = dbl(acc_a);
        acc_b = dbl(acc_b);
        std::uint32_t ka = a.start[pos], kb = b.start[pos];
        const std::uint32_t end_a = a.start[pos + 1], end_b = b.start[pos + 1];
        while (ka < end_a || kb < end_b) {
            if (ka < end_a) acc_a = add_entry(acc_a, step_lanes(a.steps[ka++]));
            if (kb < end_b) acc_b = add_entry(acc_b, step_lanes(b.steps[kb++]));
        }
    }
    return {to_point(acc_a), to_point(acc_b)};
}

namespace {

// For both chains, x^(2^n)·y: the squarings of the two interleaved.
// The inputs are copies, so that an output may be one of them.
[[gnu::always_inline]] VORLEN_LANES inline void square_times(Lanes& a, Lanes& b, Lanes xa,
                                                             Lanes xb, unsigned n, Lanes ya,
                                                             Lanes yb) {
    a = xa;
    b = xb;
    for (unsigned i = 0; i < n; ++i) {
        a = mul(a, a);
        b = mul(b, b);
    }
    a = mul(a, ya);
    b = mul(b, yb);
}

// z^(2^252 − 3) on eight lanes, by the same chain as the scalar form.
VORLEN_LANES void pow22523_eight(Lanes& za, Lanes& zb) {
    Lanes t0a = mul(za, za), t0b = mul(zb, zb);  // 2
    Lanes t1a, t1b, t2a, t2b;
    square_times(t1a, t1b, t0a, t0b, 2, za, zb);     // 9
    square_times(t0a, t0b, t0a, t0b, 0, t1a, t1b);   // 11
    square_times(t0a, t0b, t0a, t0b, 1, t1a, t1b);   // 2^5 − 1
    square_times(t0a, t0b, t0a, t0b, 5, t0a, t0b);   // 2^10 − 1
    square_times(t1a, t1b, t0a, t0b, 10, t0a, t0b);  // 2^20 − 1
    square_times(t1a, t1b, t1a, t1b, 20, t1a, t1b);  // 2^40 − 1
    square_times(t0a, t0b, t1a, t1b, 10, t0a, t0b);  // 2^50 − 1
    square_times(t1a, t1b, t0a, t0b, 50, t0a, t0b);  // 2^100 − 1
    square_times(t2a, t2b, t1a, t1b, 100, t1a, t1b);  // 2^200 − 1
    square_times(t0a, t0b, t2a, t2b, 50, t0a, t0b);   // 2^250 − 1
    square_times(za, zb, t0a, t0b, 2, za, zb);        // 2^252 − 3
}

}  // namespace

VORLEN_LANES void pow22523_many(std::span<Fe> values) {
    static constexpr Fe kOne{{1, 0, 0, 0, 0}};
    for (std::size_t i = 0; i < values.size(); i += 8) {
        Fe in[8];
        for (std::size_t k = 0; k < 8; ++k) in[k] = i + k < values.size() ? values[i + k] : kOne;
        Lanes a = carry(from_limbs(in[0], in[1], in[2], in[3]));
        Lanes b = carry(from_limbs(in[4], in[5], in[6], in[7]));
        pow22523_eight(a, b);
        const ExtPoint pa = to_point(a), pb = to_point(b);
        const Fe out[8] = {pa.x, pa.y, pa.z, pa.t, pb.x, pb.y, pb.z, pb.t};
        for (std::size_t k = 0; k < 8 && i + k < values.size(); ++k) values[i + k] = out[k];
    }
}

VORLEN_LANES std::array<Fe, 4> mul_lanes(const std::array<Fe, 4>& a, const std::array<Fe, 4>& b) {
    const Lanes product = mul(from_limbs(a[0], a[1], a[2], a[3]), from_limbs(b[0], b[1], b[2], b[3]));
    const ExtPoint p = to_point(product);
    return {p.x, p.y, p.z, p.t};
}

#undef VORLEN_LANES

}  // namespace vorlen::edwards::ifma
