/*
 * Proves that committed amounts fit in 64 bits with one aggregated Bulletproofs range proof, and
 * checks such proofs alone or in batches. prove commits to the bits, draws its challenges from the
 * transcript and hands the resulting vectors to prove_inner_product. proof_equation replays the
 * same transcript in the same order and turns a proof into scalars and points whose sum must be
 * the identity. Equations are added up in an EquationSum, where the generators are shared, and
 * settled by one multiscalar multiplication. A RangeBatch is constructed, then built for every
 * piece, then finished.
 */
#include "crypto/range_proof.hpp"

#include <sodium.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "crypto/edwards.hpp"
#include "crypto/generators.hpp"
#include "crypto/random_source.hpp"
#include "crypto/scalar_mont.hpp"
#include "crypto/stealth.hpp"
#include "crypto/transcript.hpp"
#include "util/worker_pool.hpp"

namespace vorlen {
namespace {

constexpr std::size_t kBits = 64;
constexpr std::size_t kItem = 32;
// A, S, T1, T2, t_x, t_x_blinding, e_blinding.
constexpr std::size_t kHeadItems = 7;
constexpr std::size_t kMinProofBytes = kHeadItems * kItem;
// Rounds of the inner-product argument a proof may claim; more could not fit any generator set.
constexpr std::size_t kMaxRounds = 32;

enum class Kind {
    VerificationError,
    FormatError,
    WrongNumBlindingFactors,
    InvalidBitsize,
    InvalidAggregation,
    InvalidGeneratorsLength,
    InvalidInputLength,
    ProvingError,
};

std::string kind_text(Kind kind) {
    switch (kind) {
        case Kind::VerificationError:
            return "VerificationError";
        case Kind::FormatError:
            return "FormatError";
        case Kind::WrongNumBlindingFactors:
            return "WrongNumBlindingFactors";
        case Kind::InvalidBitsize:
            return "InvalidBitsize";
        case Kind::InvalidAggregation:
            return "InvalidAggregation";
        case Kind::InvalidGeneratorsLength:
            return "InvalidGeneratorsLength";
        case Kind::InvalidInputLength:
            return "InvalidInputLength";
        case Kind::ProvingError:
            return "ProvingError";
    }
    return "UnknownError";
}

std::unexpected<Error> proving_failed(std::string kind) {
    return std::unexpected<Error>(Error(std::move(kind)).wrap("range proof failed"));
}
std::unexpected<Error> proving_failed(Kind kind) { return proving_failed(kind_text(kind)); }

std::unexpected<Error> malformed() {
    return std::unexpected<Error>(
        Error(kind_text(Kind::FormatError)).wrap("malformed range proof"));
}

std::unexpected<Error> does_not_verify(Kind kind) {
    return std::unexpected<Error>(Error(kind_text(kind)).wrap("range proof does not verify"));
}

// A power of two shares no bit with its predecessor: 8 & 7 is 0, while 12 & 11 is 8. Zero is ruled
// out apart, since 0 & (0 − 1) is 0 too.
bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Runs over the length of a, so b must be at least as long; empty spans give zero.
Scalar inner_product(std::span<const Scalar> a, std::span<const Scalar> b) {
    Scalar sum;
    for (std::size_t i = 0; i < a.size(); ++i) sum = sum + a[i] * b[i];
    return sum;
}

// base^0, base^1, …, base^(count−1).
std::vector<Scalar> powers(const Scalar& base, std::size_t count) {
    std::vector<Scalar> out;
    out.reserve(count);
    Scalar p = Scalar::one();
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(p);
        p = p * base;
    }
    return out;
}

void append_point(Transcript& t, std::string_view label, const CommitmentBytes& bytes) {
    t.append_message(label, bytes);
}

void append_scalar(Transcript& t, std::string_view label, const Scalar& s) {
    const auto bytes = s.encode();
    t.append_message(label, bytes);
}

// Prover and verifier both begin with this. A changed label, order or number on one side changes
// all later challenges and makes good proofs fail.
void append_protocol_start(Transcript& t, std::size_t values) {
    t.append_message("dom-sep", as_bytes("rangeproof v1"));
    t.append_u64("n", kBits);
    t.append_u64("m", values);
}

void append_ipp_start(Transcript& t, std::size_t length) {
    t.append_message("dom-sep", as_bytes("ipp v1"));
    t.append_u64("n", length);
}

// ---- Proving ----

// The blinding scalars of A_j and S_j, drawn for each value.
struct PartySecrets {
    // The initialisers draw from the operating system, so the vector of m of these in prove holds
    // a fresh pair for each value.
    Scalar alpha = Scalar::random();
    Scalar rho = Scalar::random();
};

// The first rounds of the inner-product argument work on the original generators, with their
// folding kept as per-block coefficients; the generator vectors are then folded once, each new
// point one multiscalar multiplication of 2^kDeferredRounds terms with a shared doubling chain.
// This halves the prover's time against folding the points round by round.
constexpr std::size_t kDeferredRounds = 3;

// Inner-product argument on a and b with generators g0 and y_inv_pow[k]·h0[k]. Appends the L and R
// of every round to `out`, then the final a and b.
void prove_inner_product(Transcript& t, const Point& q, std::vector<Scalar> a,
                         std::vector<Scalar> b, std::span<const Point> g0,
                         std::span<const Point> h0, std::span<const Scalar> y_inv_pow, Bytes& out) {
    // The five inputs share one length, which must be a power of two because each round halves it.
    // For 64 entries there are six rounds, and 6·64 + 64 = 448 bytes go to out.
    append_ipp_start(t, a.size());
    // While deferred, generator i of the current G is Σ_t g_coef[t]·g0[t·n + i], and that of the
    // current H' is Σ_t h_coef[t]·y^−(t·n+i)·h0[t·n + i].
    std::vector<Scalar> g_coef = {Scalar::one()}, h_coef = {Scalar::one()};
    // Empty until the deferred rounds end; for 64 entries they then hold 8 points each.
    std::vector<Point> g, h;
    std::size_t n = a.size();
    std::size_t round = 0;
    std::vector<Scalar> scalars;
    std::vector<Point> points;
    while (n > 1) {
        const std::size_t half = n / 2;
        const bool deferred = round < kDeferredRounds;
        // The cross terms: a's lower half meets b's upper half for L, and the reverse for R. They
        // are what folding adds to ⟨a, b⟩, weighted u² and u⁻².
        const Scalar c_l =
            inner_product(std::span(a).first(half), std::span(b).subspan(half, half));
        const Scalar c_r =
            inner_product(std::span(a).subspan(half, half), std::span(b).first(half));

        // L = ⟨a_L, G_R⟩ + ⟨b_R, H'_L⟩ + c_L·Q and R = ⟨a_R, G_L⟩ + ⟨b_L, H'_R⟩ + c_R·Q.
        auto side = [&](std::size_t a_from, std::size_t g_from, std::size_t b_from,
                        std::size_t h_from, const Scalar& c) {
            scalars.clear();
            points.clear();
            if (deferred) {
                // Each block of n original generators stands for one copy of the current ones.
                // With 64 entries and round = 1, n is 32, half is 16 and there are two blocks; for
                // L, block 1 starts at g0[48] and h0[32]. y_inv_pow is indexed by the original
                // position, like h0.
                for (std::size_t blk = 0; blk < g_coef.size(); ++blk) {
                    for (std::size_t i = 0; i < half; ++i) {
                        scalars.push_back(a[a_from + i] * g_coef[blk]);
                        points.push_back(g0[blk * n + g_from + i]);
                    }
                    for (std::size_t i = 0; i < half; ++i) {
                        const std::size_t k = blk * n + h_from + i;
                        scalars.push_back(b[b_from + i] * h_coef[blk] * y_inv_pow[k]);
                        points.push_back(h0[k]);
                    }
                }
            } else {
                // No y_inv_pow here: its powers went into h when the generators were folded.
                for (std::size_t i = 0; i < half; ++i) {
                    scalars.push_back(a[a_from + i]);
                    points.push_back(g[g_from + i]);
                    scalars.push_back(b[b_from + i]);
                    points.push_back(h[h_from + i]);
                }
            }
            scalars.push_back(c);
            points.push_back(q);
            // a and b are blinded bits of the amounts: this product must not take a time that
            // depends on them. The generator folding below uses only public challenges.
            return multiscalar_mul(scalars, points).encode();
        };
        const CommitmentBytes l = side(0, half, half, 0, c_l);
        const CommitmentBytes r = side(half, 0, 0, half, c_r);
        // L and R enter the transcript before u is drawn, as in proof_equation; u must depend on
        // both.
        append_point(t, "L", l);
        append_point(t, "R", r);
        out.insert(out.end(), l.begin(), l.end());
        out.insert(out.end(), r.begin(), r.end());

        const Scalar u = t.challenge_scalar("u");
        // A zero challenge would make the proof unverifiable; its chance is about 2^-252.
        const Scalar u_inv = u.invert().value_or(Scalar::zero());
        // Folds in place. Entry i reads only i and half + i, and just the lower half is written,
        // so no input is lost before its use.
        for (std::size_t i = 0; i < half; ++i) {
            a[i] = u * a[i] + u_inv * a[half + i];
            b[i] = u_inv * b[i] + u * b[half + i];
        }
        a.resize(half);
        b.resize(half);

        // G ← u⁻¹·G_L + u·G_R and H' ← u·H'_L + u⁻¹·H'_R. The generators of the last round are
        // never used again.
        if (deferred) {
            std::vector<Scalar> g_next, h_next;
            // Every block splits in two, the lower half first, so the newest challenge changes
            // fastest. With challenges u0 and u1, g_coef becomes u0⁻¹u1⁻¹, u0⁻¹u1, u0u1⁻¹, u0u1.
            for (std::size_t blk = 0; blk < g_coef.size(); ++blk) {
                g_next.push_back(g_coef[blk] * u_inv);
                g_next.push_back(g_coef[blk] * u);
                h_next.push_back(h_coef[blk] * u);
                h_next.push_back(h_coef[blk] * u_inv);
            }
            g_coef = std::move(g_next);
            h_coef = std::move(h_next);
            if (round + 1 == kDeferredRounds && half > 1) {
                const std::size_t blocks = g_coef.size();
                std::vector<Scalar> hs(blocks);
                std::vector<Point> gp(blocks), hp(blocks);
                // For 64 entries half is 8 and there are 8 blocks, so g[0] is folded from g0[0],
                // g0[8] and so on to g0[56]. h takes in the powers of y⁻¹ here, and the later
                // rounds use the folded points alone.
                for (std::size_t i = 0; i < half; ++i) {
                    for (std::size_t blk = 0; blk < blocks; ++blk) {
                        const std::size_t k = blk * half + i;
                        gp[blk] = g0[k];
                        hp[blk] = h0[k];
                        hs[blk] = h_coef[blk] * y_inv_pow[k];
                    }
                    g.push_back(multiscalar_mul_vartime(g_coef, gp));
                    h.push_back(multiscalar_mul_vartime(hs, hp));
                }
            }
        } else if (half > 1) {
            for (std::size_t i = 0; i < half; ++i) {
                const std::array<Scalar, 2> gs = {u_inv, u};
                const std::array<Point, 2> gp = {g[i], g[half + i]};
                g[i] = multiscalar_mul_vartime(gs, gp);
                const std::array<Scalar, 2> hs = {u, u_inv};
                const std::array<Point, 2> hp = {h[i], h[half + i]};
                h[i] = multiscalar_mul_vartime(hs, hp);
            }
            g.resize(half);
            h.resize(half);
        }
        n = half;
        ++round;
    }
    const auto a_bytes = a[0].encode();
    const auto b_bytes = b[0].encode();
    out.insert(out.end(), a_bytes.begin(), a_bytes.end());
    out.insert(out.end(), b_bytes.begin(), b_bytes.end());
}

// Relies on prove_range for its preconditions: as many masks as amounts, and a power-of-two count
// within the generator set. Challenges follow the data they must bind: y and z after V, A and S, x
// after T_1 and T_2, w after the three scalars. Drawing one earlier would break the match with
// proof_equation.
Result<RangeProof> prove(std::string_view label, std::span<const std::uint64_t> amounts,
                         std::span<const Scalar> masks) {
    const std::size_t m = amounts.size();
    const std::size_t big_n = kBits * m;
    const BulletproofGens& gens = bulletproof_gens();
    const Point& value_base = value_generator_h();
    const auto gv = gens.g(m);
    const auto hv = gens.h(m);

    Transcript t(label);
    append_protocol_start(t, m);

    RangeProof result;
    result.commitments.reserve(m);
    std::vector<PartySecrets> parties(m);
    std::vector<Scalar> a_l(big_n), a_r(big_n), s_l(big_n), s_r(big_n);
    Point big_a, big_s;
    for (std::size_t j = 0; j < m; ++j) {
        result.commitments.push_back(amount_commitment(amounts[j], masks[j]).encode());
        Point a_j = mul_base(parties[j].alpha);
        std::vector<Scalar> s_scalars;
        std::vector<Point> s_points;
        s_scalars.reserve(2 * kBits);
        s_points.reserve(2 * kBits);
        for (std::size_t i = 0; i < kBits; ++i) {
            const std::size_t k = kBits * j + i;
            const auto bit = static_cast<std::uint8_t>((amounts[j] >> i) & 1);
            // Amount 5 has bits 0 and 2 set: there a_l is 1 and a_r is 0, elsewhere a_l is 0 and
            // a_r is −1. So a_l·a_r is 0 and a_l − a_r is 1 at each position, which holds for bits
            // alone.
            a_l[k] = Scalar::from_u64(bit);
            a_r[k] = a_l[k] - Scalar::one();
            // Adds a_l·G_k + a_r·H_k without a multiplication: G_k for a 1, −H_k for a 0. The bit
            // is secret, hence the constant-time choice.
            a_j += conditional_select(-hv[k], gv[k], bit);
            s_l[k] = Scalar::random();
            s_r[k] = Scalar::random();
            s_scalars.push_back(s_l[k]);
            s_points.push_back(gv[k]);
            s_scalars.push_back(s_r[k]);
            s_points.push_back(hv[k]);
        }
        big_a += a_j;
        big_s += mul_base(parties[j].rho) + multiscalar_mul(s_scalars, s_points);
    }

    for (const auto& c : result.commitments) append_point(t, "V", c);
    const CommitmentBytes a_bytes = big_a.encode();
    const CommitmentBytes s_bytes = big_s.encode();
    append_point(t, "A", a_bytes);
    append_point(t, "S", s_bytes);
    const Scalar y = t.challenge_scalar("y");
    const Scalar z = t.challenge_scalar("z");

    const std::vector<Scalar> y_pow = powers(y, big_n);
    const std::vector<Scalar> z_pow = powers(z, m + 2);  // z^(2+j) is z_pow[2 + j]
    std::vector<Scalar> two_pow;
    for (std::size_t i = 0; i < kBits; ++i) two_pow.push_back(Scalar::from_u64(1ull << i));

    std::vector<Scalar> l0(big_n), l1(big_n), r0(big_n), r1(big_n);
    Scalar t0, t1, t2;
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < kBits; ++i) {
            const std::size_t k = kBits * j + i;
            // l(X) = l0 + l1·X and r(X) = r0 + r1·X, so s_l and s_r hide the bits once X is a
            // challenge. For true bits, ⟨l0, r0⟩ summed over all values is Σ z^(2+j)·amount_j plus
            // the delta that proof_equation computes from y and z.
            l0[k] = a_l[k] - z;
            l1[k] = s_l[k];
            r0[k] = y_pow[k] * (a_r[k] + z) + z_pow[2 + j] * two_pow[i];
            r1[k] = y_pow[k] * s_r[k];
        }
        const auto range = [&](const std::vector<Scalar>& v) {
            return std::span(v).subspan(kBits * j, kBits);
        };
        const Scalar t0_j = inner_product(range(l0), range(r0));
        const Scalar t2_j = inner_product(range(l1), range(r1));
        Scalar cross;
        // t1 is ⟨l0, r1⟩ + ⟨l1, r0⟩, found with one product instead of two: with 2, 3 for l and 5,
        // 7 for r, 5·12 − 10 − 21 = 29 = 2·7 + 3·5.
        for (std::size_t k = kBits * j; k < kBits * (j + 1); ++k) {
            cross = cross + (l0[k] + l1[k]) * (r0[k] + r1[k]);
        }
        t0 = t0 + t0_j;
        t1 = t1 + (cross - t0_j - t2_j);
        t2 = t2 + t2_j;
    }
    // Σ_j (t1_j·H + τ1_j·G) is the same point as (Σ t1_j)·H + (Σ τ1_j)·G, at a fraction of the
    // work.
    Scalar tau1, tau2;
    for (std::size_t j = 0; j < m; ++j) {
        tau1 = tau1 + Scalar::random();
        tau2 = tau2 + Scalar::random();
    }
    const CommitmentBytes t1_bytes = (mul(t1, value_base) + mul_base(tau1)).encode();
    const CommitmentBytes t2_bytes = (mul(t2, value_base) + mul_base(tau2)).encode();
    append_point(t, "T_1", t1_bytes);
    append_point(t, "T_2", t2_bytes);
    const Scalar x = t.challenge_scalar("x");
    // At x = 0 the terms with s_l, s_r, rho and tau vanish, and the values sent would lose that
    // blinding.
    if (x == Scalar::zero()) return proving_failed("ProvingError(MaliciousDealer)");

    const Scalar x2 = x * x;
    const Scalar t_x = t0 + t1 * x + t2 * x2;
    Scalar t_x_blinding = tau1 * x + tau2 * x2;
    Scalar e_blinding;
    for (std::size_t j = 0; j < m; ++j) {
        // Each mask takes the weight z^(2+j) that its commitment gets in the verifier's equation,
        // as tau1 and tau2 take the x and x² of T_1 and T_2.
        t_x_blinding = t_x_blinding + z_pow[2 + j] * masks[j];
        e_blinding = e_blinding + parties[j].alpha + parties[j].rho * x;
    }
    std::vector<Scalar> l(big_n), r(big_n);
    for (std::size_t k = 0; k < big_n; ++k) {
        l[k] = l0[k] + x * l1[k];
        r[k] = r0[k] + x * r1[k];
    }
    assert(inner_product(l, r) == t_x);

    append_scalar(t, "t_x", t_x);
    append_scalar(t, "t_x_blinding", t_x_blinding);
    append_scalar(t, "e_blinding", e_blinding);
    const Scalar w = t.challenge_scalar("w");
    // w comes after t_x is in the transcript, so q ties the inner product of l and r to the t_x
    // already given.
    const Point q = mul(w, value_base);

    std::size_t rounds = 0;
    while ((std::size_t{1} << rounds) < big_n) ++rounds;
    Bytes& out = result.proof;
    // One value takes 6 rounds: 224 + 64·7 = 672 bytes, the last 64 for the final a and b.
    out.reserve(kMinProofBytes + 2 * kItem * (rounds + 1));
    for (const auto& item : {a_bytes, s_bytes, t1_bytes, t2_bytes}) {
        out.insert(out.end(), item.begin(), item.end());
    }
    for (const Scalar* s : std::initializer_list<const Scalar*>{&t_x, &t_x_blinding, &e_blinding}) {
        const auto bytes = s->encode();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }

    // A zero y would leave zeros here and a proof that proof_equation refuses, as it cannot invert
    // y either.
    const Scalar y_inv = y.invert().value_or(Scalar::zero());
    const std::vector<Scalar> y_inv_pow = powers(y_inv, big_n);
    prove_inner_product(t, q, std::move(l), std::move(r), gv, hv, y_inv_pow, out);
    return result;
}

// ---- Verifying ----

struct ParsedProof {
    // These spans, and those in l and r, view the bytes given to parse, which must outlive the
    // struct.
    std::span<const std::uint8_t, kItem> a, s, t1, t2;
    Scalar t_x, t_x_blinding, e_blinding;
    std::vector<std::span<const std::uint8_t, kItem>> l, r;
    Scalar final_a, final_b;
};

std::span<const std::uint8_t, kItem> item(ByteSpan bytes, std::size_t index) {
    return bytes.subspan(index * kItem).first<kItem>();
}

Result<ParsedProof> parse(ByteSpan bytes) {
    // The length check comes first because the items below are read by position. It covers the
    // seven head items, 224 bytes; the final a and b are counted further down.
    if (bytes.size() % kItem != 0 || bytes.size() < kMinProofBytes) return malformed();
    const std::size_t items = bytes.size() / kItem;
    auto t_x = Scalar::from_canonical(item(bytes, 4));
    auto t_x_blinding = Scalar::from_canonical(item(bytes, 5));
    auto e_blinding = Scalar::from_canonical(item(bytes, 6));
    if (!t_x || !t_x_blinding || !e_blinding) return malformed();
    const std::size_t rest = items - kHeadItems;
    // What follows the head is an L and R for each round and two final scalars. 672 bytes are 21
    // items: 14 remain after the head, less 2 leaves 12, so 6 rounds.
    if (rest < 2 || (rest - 2) % 2 != 0) return malformed();
    const std::size_t rounds = (rest - 2) / 2;
    // The bound also keeps 1 << rounds in proof_equation from overflowing.
    if (rounds >= kMaxRounds) return malformed();
    auto final_a = Scalar::from_canonical(item(bytes, items - 2));
    auto final_b = Scalar::from_canonical(item(bytes, items - 1));
    if (!final_a || !final_b) return malformed();

    ParsedProof p{item(bytes, 0),
                  item(bytes, 1),
                  item(bytes, 2),
                  item(bytes, 3),
                  std::move(*t_x),
                  std::move(*t_x_blinding),
                  std::move(*e_blinding),
                  {},
                  {},
                  std::move(*final_a),
                  std::move(*final_b)};
    for (std::size_t j = 0; j < rounds; ++j) {
        p.l.push_back(item(bytes, kHeadItems + 2 * j));
        p.r.push_back(item(bytes, kHeadItems + 2 * j + 1));
    }
    return p;
}

bool all_zero(std::span<const std::uint8_t, kItem> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Inverts every scalar with one inversion; nothing when any of them is zero.
std::optional<std::vector<Scalar>> batch_invert(std::span<const Scalar> values) {
    // prefix[i] is the product of the values before i; walking back, the running inverse times
    // prefix[i] leaves 1/values[i]. For 2, 3, 5: prefixes 1, 2, 6 and an inverse of 1/30 give 6/30
    // = 1/5, then 2/6 = 1/3, then 1/2. One zero makes the whole product zero, and invert refuses
    // it.
    std::vector<Scalar> prefix(values.size());
    Scalar acc = Scalar::one();
    for (std::size_t i = 0; i < values.size(); ++i) {
        prefix[i] = acc;
        acc = acc * values[i];
    }
    auto inv = acc.invert();
    if (!inv) return std::nullopt;
    std::vector<Scalar> out(values.size());
    for (std::size_t i = values.size(); i-- > 0;) {
        out[i] = *inv * prefix[i];
        *inv = *inv * values[i];
    }
    return out;
}

scalar_mont::Mont mont(const Scalar& x) {
    return scalar_mont::from_words(scalar_mont::words_of_bytes(x.encode()));
}

Scalar scalar_of(const scalar_mont::Mont& x) {
    // from_canonical gives nothing for a value not below the group order, so the dereference needs
    // to_words to return a reduced one.
    return *Scalar::from_canonical(scalar_mont::bytes_of_words(scalar_mont::to_words(x)));
}

// The check equation of one proof: the sum is the identity exactly when the proof verifies. The
// points met only in this proof (A, S, T1, T2, the L and R of every round, the commitments) come
// with their scalars; the fixed points G, H, G_k and H_k only with theirs.
struct ProofEquation {
    // scalars[i], points[i] and point_bytes[i] belong together, in the order A, S, T1, T2, then L
    // and R round by round, then the commitments. point_bytes views the caller's proof and
    // commitments.
    std::vector<Scalar> scalars;
    std::vector<edwards::ExtPoint> points;
    std::vector<std::span<const std::uint8_t, kItem>> point_bytes;  // the points as received
    Scalar g, h;
    std::vector<scalar_mont::Mont> gv, hv;  // one per generator, 64·m each
};

// Checks cheap things first: layout, value count, identity points and round count fail before a
// point is decoded. Success says only that the equation could be formed; the caller must still
// test that its sum is the identity.
Result<ProofEquation> proof_equation(std::string_view label, ByteSpan proof,
                                     std::span<const CommitmentBytes> commitments) {
    auto parsed = parse(proof);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const ParsedProof& p = *parsed;
    const std::size_t m = commitments.size();
    if (m > kRangeProofMaxValues) return does_not_verify(Kind::InvalidGeneratorsLength);
    const auto fails = [] { return does_not_verify(Kind::VerificationError); };

    Transcript t(label);
    append_protocol_start(t, m);
    for (const auto& c : commitments) t.append_message("V", c);
    // 32 zero bytes encode the identity and would decode, so they are refused by their bytes, here
    // and for T1, T2 and each L and R.
    if (all_zero(p.a) || all_zero(p.s)) return fails();
    t.append_message("A", p.a);
    t.append_message("S", p.s);
    const Scalar y = t.challenge_scalar("y");
    const Scalar z = t.challenge_scalar("z");
    if (all_zero(p.t1) || all_zero(p.t2)) return fails();
    t.append_message("T_1", p.t1);
    t.append_message("T_2", p.t2);
    const Scalar x = t.challenge_scalar("x");
    append_scalar(t, "t_x", p.t_x);
    append_scalar(t, "t_x_blinding", p.t_x_blinding);
    append_scalar(t, "e_blinding", p.e_blinding);
    const Scalar w = t.challenge_scalar("w");

    const std::size_t big_n = kBits * m;
    const std::size_t rounds = p.l.size();
    // One value needs 6 rounds, since 2^6 = 64. No round count fits 3 values (192) or none (0), so
    // such lists fail here too.
    if ((std::size_t{1} << rounds) != big_n) return fails();
    append_ipp_start(t, big_n);
    std::vector<Scalar> u(rounds);
    for (std::size_t j = 0; j < rounds; ++j) {
        if (all_zero(p.l[j]) || all_zero(p.r[j])) return fails();
        t.append_message("L", p.l[j]);
        t.append_message("R", p.r[j]);
        u[j] = t.challenge_scalar("u");
    }

    // Decode every point before the scalar work, so that bytes that are no point fail cheaply;
    // their square roots run side by side.
    ProofEquation terms;
    terms.scalars.reserve(2 * rounds + m + 4);
    terms.point_bytes.reserve(2 * rounds + m + 4);
    for (const auto& bytes : {p.a, p.s, p.t1, p.t2}) terms.point_bytes.push_back(bytes);
    for (std::size_t j = 0; j < rounds; ++j) {
        terms.point_bytes.push_back(p.l[j]);
        terms.point_bytes.push_back(p.r[j]);
    }
    for (const auto& c : commitments) terms.point_bytes.push_back(c);
    {
        std::vector<std::array<std::uint8_t, kItem>> given(terms.point_bytes.size());
        for (std::size_t i = 0; i < given.size(); ++i) {
            std::copy(terms.point_bytes[i].begin(), terms.point_bytes[i].end(), given[i].begin());
        }
        std::vector<std::optional<edwards::ExtPoint>> decoded(given.size());
        edwards::decode_many(given, decoded);
        terms.points.reserve(decoded.size());
        for (const auto& point : decoded) {
            if (!point) return fails();
            terms.points.push_back(*point);
        }
    }

    auto u_inv = batch_invert(u);
    auto y_inv = y.invert();
    if (!u_inv || !y_inv) return fails();

    // s_0 = Π u_j⁻¹; setting bit (lg−1−j) of k multiplies by u_j². The vectors of 64·m scalars
    // are made in Montgomery form.
    namespace sm = scalar_mont;
    std::vector<Scalar> u_sq(rounds), u_inv_sq(rounds);
    std::vector<sm::Mont> u_sq_mont(rounds);
    Scalar s0 = Scalar::one();
    for (std::size_t j = 0; j < rounds; ++j) {
        u_sq[j] = u[j] * u[j];
        u_sq_mont[j] = mont(u_sq[j]);
        u_inv_sq[j] = (*u_inv)[j] * (*u_inv)[j];
        s0 = s0 * (*u_inv)[j];
    }
    std::vector<sm::Mont> s(big_n);
    s[0] = mont(s0);
    // Clearing the highest set bit leads to an entry already made, so each costs one
    // multiplication. With 6 rounds, s[5] is s[1]·u_sq[3], and s[1] is s[0]·u_sq[5].
    for (std::size_t k = 1; k < big_n; ++k) {
        std::size_t top = 0;
        while ((std::size_t{2} << top) <= k) ++top;
        s[k] = sm::mul(s[k - (std::size_t{1} << top)], u_sq_mont[rounds - 1 - top]);
    }

    // c joins two equations in one sum, the one for t_x and the one for the vectors. Were it
    // predictable, an error in one could be made to cancel an error in the other.
    const Scalar c = Scalar::random();
    const Scalar x2 = x * x;
    std::vector<sm::Mont> y_inv_pow(big_n);
    y_inv_pow[0] = sm::from_u64(1);
    const sm::Mont y_inv_mont = mont(*y_inv);
    for (std::size_t k = 1; k < big_n; ++k) y_inv_pow[k] = sm::mul(y_inv_pow[k - 1], y_inv_mont);
    // m + 3 entries because delta reads z_pow[3] even for a single value, where the commitments
    // need no more than z_pow[2].
    const std::vector<Scalar> z_pow = powers(z, m + 3);
    // Σ_{k<n} y^k = Π_{i<lg n} (1 + y^(2^i)), since n is a power of two.
    Scalar sum_y = Scalar::one(), y_square = y;
    // With y = 2 and four entries: (1 + 2)·(1 + 4) = 15 = 1 + 2 + 4 + 8. The loop takes 6 steps
    // for 64 entries.
    for (std::size_t span = 1; span < big_n; span *= 2) {
        sum_y = sum_y * (Scalar::one() + y_square);
        y_square = y_square * y_square;
    }
    Scalar sum_z;
    for (std::size_t j = 0; j < m; ++j) sum_z = sum_z + z_pow[j];
    const Scalar z2 = z * z;
    // The public part of t0. The largest 64-bit number, 2^64 − 1, is the sum of the powers 2^0 to
    // 2^63, and z_pow[3]·sum_z is the sum of z^(3+j) over the values.
    const Scalar delta =
        (z - z2) * sum_y -
        z_pow[3] * Scalar::from_u64(std::numeric_limits<std::uint64_t>::max()) * sum_z;

    // Scalars in the order of the points decoded above, then G, H and the generator vectors.
    terms.scalars.push_back(Scalar::one());
    terms.scalars.push_back(x);
    terms.scalars.push_back(c * x);
    terms.scalars.push_back(c * x2);
    for (std::size_t j = 0; j < rounds; ++j) {
        // Folding multiplies a round's L by u² and its R by u⁻², see the cross terms in
        // prove_inner_product.
        terms.scalars.push_back(u_sq[j]);
        terms.scalars.push_back(u_inv_sq[j]);
    }
    for (std::size_t j = 0; j < m; ++j) terms.scalars.push_back(c * z_pow[2 + j]);

    terms.g = -p.e_blinding - c * p.t_x_blinding;
    // w weighs t_x against the final a·b as q did in the prover; c weighs t_x against the delta
    // that the commitments, T1 and T2 have to complete.
    terms.h = w * (p.t_x - p.final_a * p.final_b) + c * (delta - p.t_x);
    terms.gv.reserve(big_n);
    terms.hv.reserve(big_n);
    const sm::Mont z_mont = mont(z), minus_z = sm::neg(z_mont);
    const sm::Mont final_a = mont(p.final_a), final_b = mont(p.final_b);
    for (std::size_t k = 0; k < big_n; ++k) {
        terms.gv.push_back(sm::sub(minus_z, sm::mul(final_a, s[k])));
    }
    sm::Mont z_two;  // z^(2+j)·2^i for generator k = 64j + i, by doubling
    for (std::size_t k = 0; k < big_n; ++k) {
        // Starts anew at each value: k = 64 gives z³, k = 65 gives 2z³, k = 66 gives 4z³.
        z_two = k % kBits == 0 ? mont(z_pow[2 + k / kBits]) : sm::add(z_two, z_two);
        // s[big_n − 1 − k] is the inverse of s[k], because flipping all bits of k turns each u_j⁻¹
        // into u_j and back. That spares a second table.
        terms.hv.push_back(sm::add(
            z_mont, sm::mul(y_inv_pow[k], sm::sub(z_two, sm::mul(final_b, s[big_n - 1 - k])))));
    }
    return terms;
}

edwards::ScalarWords words(const Scalar& s) { return edwards::scalar_words(s.encode()); }
edwards::ScalarWords words(const scalar_mont::Mont& s) { return scalar_mont::to_words(s); }

// Σ weight·equation over some equations, kept apart as the variable terms and the summed scalars
// of the fixed points: the generators cost the same for one proof as for many, and sums of
// several of these add up to the sum of all their equations.
struct EquationSum {
    std::vector<edwards::ScalarWords> scalars;
    std::vector<edwards::ExtPoint> points;
    Scalar g, h;
    std::vector<scalar_mont::Mont> gv, hv;  // as long as the longest equation's
};

// Adds weight·eq to `sum`; a null weight stands for 1.
void add_equation(EquationSum& sum, const ProofEquation& eq, const Scalar* weight) {
    // Entry k must mean the same generator in every equation. One for a single value fills 64
    // entries, and joining one for two values grows the sum to 128; the new entries must start as
    // zero.
    if (sum.gv.size() < eq.gv.size()) {
        sum.gv.resize(eq.gv.size());
        sum.hv.resize(eq.hv.size());
    }
    const auto weighted = [weight](const Scalar& x) { return weight ? x * *weight : x; };
    for (const Scalar& scalar : eq.scalars) sum.scalars.push_back(words(weighted(scalar)));
    sum.g = sum.g + weighted(eq.g);
    sum.h = sum.h + weighted(eq.h);
    if (weight == nullptr) {
        for (std::size_t k = 0; k < eq.gv.size(); ++k) {
            sum.gv[k] = scalar_mont::add(sum.gv[k], eq.gv[k]);
            sum.hv[k] = scalar_mont::add(sum.hv[k], eq.hv[k]);
        }
    } else {
        const scalar_mont::Mont w = mont(*weight);
        for (std::size_t k = 0; k < eq.gv.size(); ++k) {
            sum.gv[k] = scalar_mont::add(sum.gv[k], scalar_mont::mul(eq.gv[k], w));
            sum.hv[k] = scalar_mont::add(sum.hv[k], scalar_mont::mul(eq.hv[k], w));
        }
    }
    sum.points.insert(sum.points.end(), eq.points.begin(), eq.points.end());
}

// The fixed points' part of a sum, as table terms.
std::vector<edwards::FixedTerm> fixed_terms(const EquationSum& sum) {
    // Two terms per generator index plus G and H, however many proofs were added: 130 for sums of
    // single-value proofs.
    const BulletproofGens& gens = bulletproof_gens();
    const std::size_t longest = sum.gv.size();
    std::vector<edwards::FixedTerm> fixed;
    fixed.reserve(2 + 2 * longest);
    fixed.push_back({words(sum.g), edwards::base_table().data(), edwards::kBaseTableWidth});
    fixed.push_back({words(sum.h), value_generator_table_edwards().data(), kValueTableWidth});
    for (std::size_t k = 0; k < longest; ++k) {
        const BulletproofGens::Tables tables = gens.tables(k);
        fixed.push_back({words(sum.gv[k]), tables.g, tables.width});
        fixed.push_back({words(sum.hv[k]), tables.h, tables.width});
    }
    return fixed;
}

// The point a sum stands for, in one multiscalar multiplication.
edwards::ExtPoint sum_point(EquationSum sum) {
    const auto fixed = fixed_terms(sum);
    return edwards::multiscalar(fixed, sum.scalars, sum.points);
}

// Proofs per piece of a batch: the equations of a piece are built on one thread, and a batch
// that fails is searched piece by piece.
constexpr std::size_t kProofsPerPiece = 4;

// Whether the sum of every piece's equations is the identity. Its multiscalar multiplication is
// spread over `workers` in tasks of its buckets' windows and of slices of its fixed points.
bool pieces_hold(std::span<const EquationSum> pieces, WorkerPool& workers) {
    EquationSum total;
    std::size_t variable = 0;
    std::size_t longest = 0;
    for (const EquationSum& piece : pieces) {
        variable += piece.scalars.size();
        longest = std::max(longest, piece.gv.size());
    }
    total.scalars.reserve(variable);
    total.points.reserve(variable);
    total.gv.resize(longest);
    total.hv.resize(longest);
    for (const EquationSum& piece : pieces) {
        total.scalars.insert(total.scalars.end(), piece.scalars.begin(), piece.scalars.end());
        total.points.insert(total.points.end(), piece.points.begin(), piece.points.end());
        total.g = total.g + piece.g;
        total.h = total.h + piece.h;
        for (std::size_t k = 0; k < piece.gv.size(); ++k) {
            total.gv[k] = scalar_mont::add(total.gv[k], piece.gv[k]);
            total.hv[k] = scalar_mont::add(total.hv[k], piece.hv[k]);
        }
    }
    const auto fixed = fixed_terms(total);
    return edwards::is_ristretto_identity(
        edwards::multiscalar(fixed, total.scalars, total.points, workers));
}

// A batch weight of 128 random bits: a forged proof survives a batch only if it guesses it.
Scalar batch_weight(RandomSource& random) {
    std::array<std::uint8_t, kUniformBytes> wide{};
    // Just 16 of the 64 bytes are drawn and the rest stay zero, so the value is below 2^128 and
    // the reduction leaves it as it is. Zero is drawn again, as it would drop its proof from the
    // sum.
    do {
        random.fill(std::span(wide).first(16));
    } while (std::all_of(wide.begin(), wide.begin() + 16, [](std::uint8_t b) { return b == 0; }));
    return Scalar::from_wide(wide);
}

}  // namespace

namespace detail {

// The equation spelled out on Points: the proof's own terms, G, H, then the G_k and the H_k. For
// one value that is 17 + 2 + 128 = 147 terms.
Result<RangeCheckTerms> range_check_terms(std::string_view label, ByteSpan proof,
                                          std::span<const CommitmentBytes> commitments) {
    auto eq = proof_equation(label, proof, commitments);
    if (!eq) return std::unexpected(std::move(eq.error()));
    const std::size_t m = eq->gv.size() / kBits;
    const auto gv = bulletproof_gens().g(m);
    const auto hv = bulletproof_gens().h(m);
    RangeCheckTerms terms{std::move(eq->scalars), {}};
    for (const auto& bytes : eq->point_bytes) {
        auto point = Point::decode(bytes);
        // proof_equation has already decoded these same bytes, so a failure here means the two
        // decoders disagree.
        if (!point) throw std::logic_error("a proof point decodes on one curve form only");
        terms.points.push_back(*point);
    }
    terms.scalars.push_back(eq->g);
    terms.points.push_back(Point::base());
    terms.scalars.push_back(eq->h);
    terms.points.push_back(value_generator_h());
    for (std::size_t k = 0; k < gv.size(); ++k) {
        terms.scalars.push_back(scalar_of(eq->gv[k]));
        terms.points.push_back(gv[k]);
    }
    for (std::size_t k = 0; k < hv.size(); ++k) {
        terms.scalars.push_back(scalar_of(eq->hv[k]));
        terms.points.push_back(hv[k]);
    }
    return terms;
}

Result<void> verify_range_with_label(std::string_view label, ByteSpan proof,
                                     std::span<const CommitmentBytes> commitments) {
    auto eq = proof_equation(label, proof, commitments);
    if (!eq) return std::unexpected(std::move(eq.error()));
    EquationSum sum;
    add_equation(sum, *eq, nullptr);
    if (!edwards::is_ristretto_identity(sum_point(std::move(sum)))) {
        return does_not_verify(Kind::VerificationError);
    }
    return {};
}

struct RangeBatch::State {
    // Viewed, not copied: the references must stay alive until the last build has run.
    std::span<const RangeProofRef> proofs;
    std::vector<Scalar> weights;
    std::size_t piece_count = 0;
    std::vector<EquationSum> pieces;
    // char and not bool: vector<bool> packs its bits, and builds of different pieces on different
    // threads could then write to the same word.
    std::vector<char> formed;  // every proof of the piece gave its equation
};

// Draws the weights here, one per proof in order, so build needs no access to the random source.
// Pieces are rounded up: 9 proofs make (9 + 3) / 4 = 3.
RangeBatch::RangeBatch(std::span<const RangeProofRef> proofs, RandomSource& random)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.proofs = proofs;
    s.weights.reserve(proofs.size());
    for (std::size_t i = 0; i < proofs.size(); ++i) s.weights.push_back(batch_weight(random));
    s.piece_count = (proofs.size() + kProofsPerPiece - 1) / kProofsPerPiece;
    s.pieces.resize(s.piece_count);
    s.formed.assign(s.piece_count, 0);
}

RangeBatch::~RangeBatch() = default;

std::size_t RangeBatch::pieces() const { return state_->piece_count; }

// Writes pieces[index] and formed[index] alone, so different indices may run at once. Call it once
// per index: a second run would add the same equations again. A proof that gives no equation ends
// the piece with formed left at 0.
void RangeBatch::build(std::size_t index) {
    State& s = *state_;
    const IndexRange range = piece_of(s.proofs.size(), s.piece_count, index);
    EquationSum& piece = s.pieces[index];
    for (std::size_t i = range.begin; i < range.end; ++i) {
        auto eq = proof_equation(kRangeProofLabel, s.proofs[i].proof, s.proofs[i].commitments);
        if (!eq) return;
        add_equation(piece, *eq, &s.weights[i]);
    }
    s.formed[index] = 1;
}

// Needs every build to have returned. Without search the answer is all ones or all zeros. With it,
// a piece that fails leaves 0 for each of its proofs, good ones included, so a 0 after a search
// means that the piece failed, not that this proof did.
std::vector<char> RangeBatch::finish(WorkerPool& workers, bool search) {
    State& s = *state_;
    std::vector<char> passes(s.proofs.size(), 0);
    const bool all_formed =
        std::all_of(s.formed.begin(), s.formed.end(), [](char f) { return f != 0; });
    if (all_formed && pieces_hold(s.pieces, workers)) {
        std::fill(passes.begin(), passes.end(), 1);
        return passes;
    }
    if (!search) return passes;
    // Each piece's share of the batch, under the same weights, stands for its proofs alone.
    workers.run(s.piece_count, [&](std::size_t p) {
        if (!s.formed[p] || !edwards::is_ristretto_identity(sum_point(s.pieces[p]))) return;
        const IndexRange range = piece_of(s.proofs.size(), s.piece_count, p);
        std::fill(passes.begin() + static_cast<std::ptrdiff_t>(range.begin),
                  passes.begin() + static_cast<std::ptrdiff_t>(range.end), 1);
    });
    return passes;
}

bool range_batch_holds(std::span<const RangeProofRef> proofs, RandomSource& random) {
    WorkerPool alone(1);
    return range_batch_holds(proofs, random, alone);
}

bool range_batch_holds(std::span<const RangeProofRef> proofs, RandomSource& random,
                       WorkerPool& workers) {
    if (proofs.empty()) return true;
    RangeBatch batch(proofs, random);
    workers.run(batch.pieces(), [&](std::size_t p) { batch.build(p); });
    // Without search all entries are equal, so the first speaks for the batch.
    return batch.finish(workers, false).front() != 0;
}

std::vector<char> range_batch_passes(std::span<const RangeProofRef> proofs, RandomSource& random,
                                     WorkerPool& workers) {
    if (proofs.empty()) return {};
    RangeBatch batch(proofs, random);
    workers.run(batch.pieces(), [&](std::size_t p) { batch.build(p); });
    return batch.finish(workers, true);
}

}  // namespace detail

Result<RangeProof> prove_range(std::span<const std::uint64_t> amounts,
                               std::span<const Scalar> masks) {
    if (amounts.size() != masks.size()) return proving_failed(Kind::WrongNumBlindingFactors);
    // No amounts at all, or 3 of them, end here: neither count is a power of two, and the rounds
    // halve 64·m down to 1.
    if (!is_power_of_two(amounts.size())) return proving_failed(Kind::InvalidAggregation);
    if (amounts.size() > kRangeProofMaxValues) {
        return proving_failed(Kind::InvalidGeneratorsLength);
    }
    return prove(kRangeProofLabel, amounts, masks);
}

Result<void> verify_range(ByteSpan proof, std::span<const CommitmentBytes> commitments) {
    return detail::verify_range_with_label(kRangeProofLabel, proof, commitments);
}

Result<void> verify_range_batch(std::span<const RangeProofRef> proofs, RandomSource& random,
                                std::size_t* failed) {
    if (detail::range_batch_holds(proofs, random)) return {};
    // Some proof is bad: find the first one, so that the error is the one it gives alone.
    for (std::size_t i = 0; i < proofs.size(); ++i) {
        auto single = verify_range(proofs[i].proof, proofs[i].commitments);
        if (!single) {
            // Left unwritten on success, so callers must read it after an error alone.
            if (failed != nullptr) *failed = i;
            return single;
        }
    }
    // Reached when each proof verifies alone; their own verdicts then outrank the batch's.
    return {};
}

}  // namespace vorlen
