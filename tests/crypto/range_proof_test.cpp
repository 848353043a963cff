/*
 * Tests range proofs from proving through single verification to batch verification. Valid proofs
 * of 1 to 16 values must pass, and copies with altered bytes or commitments must fail with the
 * exact error text. One test rebuilds the challenges from the proof bytes and checks the
 * protocol's equations itself, without the verifier. Most tests share one 2-output proof, from
 * which `altered_proofs` derives the bad ones; the batch tests place these among valid proofs and
 * compare the outcome with that of `verify_range`. Amounts and batch weights are seeded, but masks
 * are random, so proof bytes differ between runs.
 */
#include "crypto/range_proof.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "crypto/generators.hpp"
#include "crypto/random_source.hpp"
#include "crypto/stealth.hpp"
#include "crypto/transcript.hpp"
#include "util/worker_pool.hpp"

namespace vorlen {
namespace {

// Serves both as the largest amount and, in the replay test, as the sum 2^0 + ... + 2^63.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<Scalar> random_masks(std::size_t count) {
    std::vector<Scalar> masks;
    for (std::size_t i = 0; i < count; ++i) masks.push_back(Scalar::random());
    return masks;
}

std::vector<std::uint64_t> random_amounts(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> amounts;
    for (std::size_t i = 0; i < count; ++i) amounts.push_back(rng());
    return amounts;
}

// Turns a result into text, so that one comparison covers success and failure and a mismatch
// prints the error that came instead.
std::string error_text(const Result<void>& result) {
    return result ? std::string("success") : result.error().full_text();
}

// The two texts keep two kinds of failure apart: bytes that have the right form but prove nothing,
// and bytes that cannot be read as a proof.
const std::string kDoesNotVerify = "range proof does not verify: VerificationError";
const std::string kMalformed = "malformed range proof: FormatError";

// One 2-output proof, made once and shared by the tests that alter it.
struct TwoOutputProof {
    std::vector<std::uint64_t> amounts = {1'000'000, 25'000'000'000};
    std::vector<Scalar> masks = random_masks(2);
    // Members are initialised in the order of their declaration, so this one has to stay below the
    // amounts and masks it is made from.
    RangeProof made = prove_range(amounts, masks).value();
};

const TwoOutputProof& two_output_proof() {
    // Built on the first call and constant from then on. Tests that alter the proof work on
    // copies, so their order does not matter.
    static const TwoOutputProof proof;
    return proof;
}

// Item offsets of the 2-output byte form: A, S, T1, T2, three scalars, then L_j and R_j.
constexpr std::size_t kA = 0, kS = 32, kT1 = 64, kT2 = 96;
constexpr std::size_t kTx = 128, kTxBlinding = 160, kEBlinding = 192;
// Each round takes 64 bytes, L before R. Two 64-bit values give 128 = 2^7 bits and so 7 rounds:
// the last pair is at 608 and 640 and ends at 672, where `a` begins.
constexpr std::size_t l_at(std::size_t j) { return 224 + 64 * j; }
constexpr std::size_t r_at(std::size_t j) { return 256 + 64 * j; }
constexpr std::size_t kFinalA = 672, kFinalB = 704;

TEST(RangeProof, ProvesAndVerifiesEveryAggregationSize) {
    struct Case {
        std::string name;
        std::vector<std::uint64_t> amounts;
        std::size_t bytes;
    };
    // A proof has nine fixed items of 32 bytes and one 64-byte pair for each halving of 64·m. For
    // m=1 that is 288 + 6·64 = 672, for m=16 it is 288 + 10·64 = 928; doubling m adds 64 bytes.
    for (const auto& c : std::vector<Case>{
             {"m=1 amount 0", {0}, 672},
             {"m=2 amounts 0 and 2^64-1", {0, kMax}, 736},
             {"m=2 random", random_amounts(2, 2), 736},
             {"m=4 random", random_amounts(4, 4), 800},
             {"m=8 random", random_amounts(8, 8), 864},
             {"m=16 random", random_amounts(16, 16), 928},
         }) {
        const auto masks = random_masks(c.amounts.size());
        auto made = prove_range(c.amounts, masks);
        ASSERT_TRUE(made) << c.name << ": " << made.error().full_text();
        EXPECT_EQ(made->proof.size(), c.bytes) << c.name;
        EXPECT_EQ(range_proof_size(c.amounts.size()), c.bytes) << c.name;
        ASSERT_EQ(made->commitments.size(), c.amounts.size()) << c.name;
        for (std::size_t j = 0; j < c.amounts.size(); ++j) {
            // Ties the prover's commitments to the given amounts and masks in order; a proof that
            // verifies against its own commitments would not show that by itself.
            EXPECT_EQ(made->commitments[j], amount_commitment(c.amounts[j], masks[j]).encode())
                << c.name << " commitment " << j;
        }
        EXPECT_EQ(error_text(verify_range(made->proof, made->commitments)), "success") << c.name;
    }
}

TEST(RangeProof, AmountZeroWithMaskZeroIsTheIdentityAndVerifies) {
    const std::vector<std::uint64_t> amounts = {0};
    const std::vector<Scalar> masks = {Scalar::zero()};
    auto made = prove_range(amounts, masks);
    ASSERT_TRUE(made) << made.error().full_text();
    // With both factors zero the commitment is the group's identity, whose ristretto255 encoding
    // is 32 zero bytes. The verifier must accept that encoding as a commitment.
    EXPECT_EQ(made->commitments.at(0), CommitmentBytes{});
    EXPECT_EQ(error_text(verify_range(made->proof, made->commitments)), "success");
}

TEST(RangeProof, ProverRefusesBadCounts) {
    struct Case {
        std::string name;
        std::size_t amounts, masks;
        std::string error;
    };
    // The counts 3 and 0 are not powers of two. 32 is one, but there are generators for only 16
    // values, so it fails with a different error.
    for (const auto& c : std::vector<Case>{
             {"2 amounts, 1 mask", 2, 1, "range proof failed: WrongNumBlindingFactors"},
             {"3 amounts", 3, 3, "range proof failed: InvalidAggregation"},
             {"0 amounts", 0, 0, "range proof failed: InvalidAggregation"},
             {"32 amounts", 32, 32, "range proof failed: InvalidGeneratorsLength"},
         }) {
        const std::vector<std::uint64_t> amounts(c.amounts, 5);
        const auto masks = random_masks(c.masks);
        auto made = prove_range(amounts, masks);
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error().full_text(), c.error) << c.name;
    }
}

// Replays the transcript from the proof bytes and checks both statements one at a time, with the
// generators folded explicitly, so a step that prover and verifier both got wrong still shows.
TEST(RangeProof, ProofSatisfiesTheProtocolStatementsSeparately) {
    const auto& p = two_output_proof();
    const Bytes& bytes = p.made.proof;
    // `big_n` is 64 bits for each of the `m` values, and each round halves it, so 7 rounds bring
    // 128 down to 1.
    const std::size_t m = 2, big_n = 128, rounds = 7;
    const auto item = [&](std::size_t at) { return std::span(bytes).subspan(at).first<32>(); };
    const auto point = [&](std::size_t at) { return Point::decode(item(at)).value(); };
    const auto scalar = [&](std::size_t at) { return Scalar::from_canonical(item(at)).value(); };
    const Point& h = value_generator_h();
    const Point g = Point::base();

    // Every challenge depends on all that was appended before it, so labels, order and the 32-byte
    // items must match the prover's exactly. One step out of place changes that challenge and all
    // later ones, and both equations below fail.
    Transcript t("Vorlen range proof v1");
    t.append_message("dom-sep", as_bytes("rangeproof v1"));
    t.append_u64("n", 64);
    t.append_u64("m", m);
    for (const auto& c : p.made.commitments) t.append_message("V", c);
    t.append_message("A", item(kA));
    t.append_message("S", item(kS));
    // The declarators are evaluated from left to right, so y is drawn before z; exchanging them
    // would give different scalars.
    const Scalar y = t.challenge_scalar("y"), z = t.challenge_scalar("z");
    t.append_message("T_1", item(kT1));
    t.append_message("T_2", item(kT2));
    const Scalar x = t.challenge_scalar("x");
    t.append_message("t_x", item(kTx));
    t.append_message("t_x_blinding", item(kTxBlinding));
    t.append_message("e_blinding", item(kEBlinding));
    const Scalar w = t.challenge_scalar("w");
    // The inner-product part starts with its own separator and its own n, now the full 128 instead
    // of the 64 bits of one value.
    t.append_message("dom-sep", as_bytes("ipp v1"));
    t.append_u64("n", big_n);
    std::vector<Scalar> u;
    for (std::size_t j = 0; j < rounds; ++j) {
        // L and R of a round go in before its `u` is drawn, which binds each challenge to its own
        // pair.
        t.append_message("L", item(l_at(j)));
        t.append_message("R", item(r_at(j)));
        u.push_back(t.challenge_scalar("u"));
    }
    const Scalar t_x = scalar(kTx), t_x_blinding = scalar(kTxBlinding);
    const Scalar e_blinding = scalar(kEBlinding);

    std::vector<Scalar> y_pow(big_n), two_pow(64);
    y_pow[0] = Scalar::one();
    for (std::size_t k = 1; k < big_n; ++k) y_pow[k] = y_pow[k - 1] * y;
    // The powers of two cover one value only and start again for the next, whereas the powers of y
    // run on through all 128 positions.
    for (std::size_t i = 0; i < 64; ++i) two_pow[i] = Scalar::from_u64(std::uint64_t{1} << i);
    const Scalar z2 = z * z, z3 = z2 * z;
    Scalar sum_y;
    for (const auto& yk : y_pow) sum_y = sum_y + yk;
    // The last factor is the sum of the 64 powers of two, 2^64 − 1. It is counted once for each
    // value, with z³ for the first and z⁴ for the second.
    const Scalar delta = (z - z2) * sum_y - (z3 + z3 * z) * Scalar::from_u64(kMax);

    // t_x·H + t_x_blinding·G = z²·V_0 + z³·V_1 + δ·H + x·T1 + x²·T2.
    Point lhs = mul(t_x, h) + mul(t_x_blinding, g);
    // Each commitment has its own power of z, so exchanging two different commitments breaks the
    // equation even though their sum stays the same.
    Point rhs = mul(z2, Point::decode(p.made.commitments[0]).value()) +
                mul(z3, Point::decode(p.made.commitments[1]).value()) + mul(delta, h) +
                mul(x, point(kT1)) + mul(x * x, point(kT2));
    EXPECT_TRUE(lhs == rhs) << "polynomial commitment";

    // P = A + x·S − e_blinding·G + Σ −z·G_k + Σ (z·y^k + z^(2+j)·2^i)·H'_k, with H'_k = y^−k·H_k.
    const auto gv = bulletproof_gens().g(m), hv = bulletproof_gens().h(m);
    const Scalar y_inv = y.invert().value();
    // These are copies because the folding below overwrites them; the shared generators stay as
    // they are.
    std::vector<Point> gs(gv.begin(), gv.end()), hs;
    Scalar y_inv_k = Scalar::one();
    for (std::size_t k = 0; k < big_n; ++k) {
        // The factor starts at 1, so H_0 is unchanged, H_1 is multiplied by y^−1, H_2 by y^−2 and
        // so on.
        hs.push_back(mul(y_inv_k, hv[k]));
        y_inv_k = y_inv_k * y_inv;
    }
    Point big_p = point(kA) + mul(x, point(kS)) - mul(e_blinding, g);
    for (std::size_t k = 0; k < big_n; ++k) {
        // Positions 0 to 63 are the bits of the first value and 64 to 127 those of the second.
        // Position 70, for example, is bit 6 of the second value and gets z³·2^6.
        const Scalar z_j = k < 64 ? z2 : z3;
        big_p += mul(-z, gs[k]) + mul(z * y_pow[k] + z_j * two_pow[k % 64], hs[k]);
    }
    const Point q = mul(w, h);
    // Adds the claimed inner product on a generator scaled by `w`. The final check puts a·b on the
    // same point, so it holds only if the folded vectors really give t_x.
    big_p += mul(t_x, q);
    for (std::size_t j = 0; j < rounds; ++j) {
        const Scalar u_inv = u[j].invert().value();
        // Folding the generators changes what P has to equal by two cross terms. L times u² and R
        // times u^−2 supply them, so the relation holds again at half the length.
        big_p += mul(u[j] * u[j], point(l_at(j))) + mul(u_inv * u_inv, point(r_at(j)));
        const std::size_t half = gs.size() / 2;
        for (std::size_t i = 0; i < half; ++i) {
            // The two vectors fold with opposite factors, so that u and its inverse cancel in the
            // products that must survive. Writing in place works because step i reads only the
            // slots i and half + i, and no later step reads slot i again.
            gs[i] = mul(u_inv, gs[i]) + mul(u[j], gs[half + i]);
            hs[i] = mul(u[j], hs[i]) + mul(u_inv, hs[half + i]);
        }
        gs.resize(half);
        hs.resize(half);
    }
    const Scalar a = scalar(kFinalA), b = scalar(kFinalB);
    // After seven rounds a single generator of each kind is left, so the statement can be checked
    // directly with the last two scalars of the proof.
    EXPECT_TRUE(big_p == mul(a, gs[0]) + mul(b, hs[0]) + mul(a * b, q)) << "inner product";
}

Bytes with_item(Bytes proof, std::size_t at, const CommitmentBytes& value) {
    // `proof` is the function's own copy, so the caller's bytes stay unchanged. All 32 bytes from
    // `at` on must lie inside it.
    std::copy(value.begin(), value.end(), proof.begin() + static_cast<std::ptrdiff_t>(at));
    return proof;
}

CommitmentBytes filled(std::uint8_t byte) {
    CommitmentBytes out;
    out.fill(byte);
    return out;
}

struct Altered {
    std::string name;
    Bytes proof;
    std::vector<CommitmentBytes> commitments;
};

std::vector<Altered> altered_proofs() {
    const auto& p = two_output_proof();
    const Bytes& proof = p.made.proof;
    const auto& v = p.made.commitments;
    // Adding H raises the committed amount by one, to 1,000,001, under the same mask. The result
    // is a proper point, so only the proof equations can refuse it.
    const CommitmentBytes v0_plus_h = (Point::decode(v[0]).value() + value_generator_h()).encode();
    // The pool test picks entries 1 and 2 by index, as one that decodes and one that does not, so
    // new cases belong after them.
    std::vector<Altered> cases = {
        {"commitments swapped", proof, {v[1], v[0]}},
        {"V0 + H", proof, {v0_plus_h, v[1]}},
        {"V0 not a point", proof, {filled(0xff), v[1]}},
        {"A zero", with_item(proof, kA, {}), v},
        {"S zero", with_item(proof, kS, {}), v},
        {"T1 zero", with_item(proof, kT1, {}), v},
        {"L_3 zero", with_item(proof, l_at(3), {}), v},
        {"R_6 zero", with_item(proof, r_at(6), {}), v},
    };
    // These four and the seven pairs below make 18 points, each of which gets one flipped bit;
    // with the eight cases above the list has 26 entries.
    std::vector<std::pair<std::string, std::size_t>> points = {
        {"A", kA}, {"S", kS}, {"T1", kT1}, {"T2", kT2}};
    for (std::size_t j = 0; j < 7; ++j) {
        points.emplace_back("L_" + std::to_string(j), l_at(j));
        points.emplace_back("R_" + std::to_string(j), r_at(j));
    }
    // Varying the flipped bit gives both encodings that decode and encodings that do not.
    for (std::size_t n = 0; n < points.size(); ++n) {
        Bytes flipped = proof;
        // Both the byte and the bit move with n. For n=9, which is R_2, the flip hits byte 10 of
        // the item with mask 0x02. The largest n is 17 and reaches byte 18, so the flip stays
        // within the 32-byte item.
        flipped[points[n].second + 1 + n] ^= static_cast<std::uint8_t>(1u << (n % 8));
        cases.push_back({"bit flipped in " + points[n].first, flipped, v});
    }
    return cases;
}

TEST(RangeProof, AlteredProofsOrCommitmentsDoNotVerify) {
    for (const auto& c : altered_proofs()) {
        // A point that does not decode must give the same error as one that decodes to a wrong
        // value.
        EXPECT_EQ(error_text(verify_range(c.proof, c.commitments)), kDoesNotVerify) << c.name;
    }
}

TEST(RangeProof, MismatchedCountsAndLabelsDoNotVerify) {
    const auto& p = two_output_proof();
    const std::vector<std::uint64_t> one_amount = {7};
    auto single = prove_range(one_amount, random_masks(1)).value();
    ASSERT_EQ(single.proof.size(), 672u);
    // A well-formed commitment to another amount, so that the two-commitment case fails because
    // the count does not fit the proof, not because of unreadable bytes.
    const CommitmentBytes other = amount_commitment(8, Scalar::random()).encode();
    struct Case {
        std::string name;
        Result<void> got;
        std::string error;
    };
    const std::vector<CommitmentBytes> none;
    const std::vector<CommitmentBytes> two = {single.commitments[0], other};
    // One more than the 16 values there are generators for. This has its own error, unlike the
    // other counts here.
    const std::vector<CommitmentBytes> seventeen(17, p.made.commitments[0]);
    for (const auto& c : std::vector<Case>{
             {"672-byte proof, two commitments", verify_range(single.proof, two), kDoesNotVerify},
             {"672-byte proof, no commitments", verify_range(single.proof, none), kDoesNotVerify},
             {"17 commitments", verify_range(p.made.proof, seventeen),
              "range proof does not verify: InvalidGeneratorsLength"},
             {"other transcript label",
              detail::verify_range_with_label("Vorlen range proof v2", p.made.proof,
                                              p.made.commitments),
              kDoesNotVerify},
         }) {
        EXPECT_EQ(error_text(c.got), c.error) << c.name;
    }
}

TEST(RangeProof, MalformedBytesAreFormatErrors) {
    const auto& p = two_output_proof();
    const Bytes& proof = p.made.proof;
    const auto prefix = [&](std::size_t n) { return Bytes(proof.begin(), proof.begin() + n); };
    // ℓ and 2^255 − 1, little-endian.
    const CommitmentBytes order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // The largest number that fits in 255 bits, while ℓ is the smallest that is not a reduced
    // scalar; together they test both ends of the refused range.
    CommitmentBytes top = filled(0xff);
    top[31] = 0x7f;
    // After the seven fixed items a proof holds pairs of L and R and then `a` and `b`. 704 bytes
    // leave 13 items for the pairs, an odd number; 256 and 224 bytes do not even have room for `a`
    // and `b`.
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"735 bytes", prefix(735)},
        {"first 704 bytes", prefix(704)},
        {"256 bytes", prefix(256)},
        {"224 bytes", prefix(224)},
        {"0 bytes", {}},
    };
    for (auto [name, at] :
         std::vector<std::pair<std::string, std::size_t>>{{"t_x", kTx},
                                                          {"t_x_blinding", kTxBlinding},
                                                          {"e_blinding", kEBlinding},
                                                          {"a", kFinalA},
                                                          {"b", kFinalB}}) {
        // ℓ stands for the same residue as 0. Reducing it silently would give one scalar several
        // encodings, so it has to be refused as malformed before any equation is tried.
        cases.emplace_back(name + " = l", with_item(proof, at, order));
        cases.emplace_back(name + " = 2^255-1", with_item(proof, at, top));
    }
    for (const auto& [name, bytes] : cases) {
        EXPECT_EQ(error_text(verify_range(bytes, p.made.commitments)), kMalformed) << name;
    }
}

// The verifier's random weight must never decide the outcome.
TEST(RangeProof, OutcomeNeverDependsOnTheVerifiersRandomWeight) {
    const auto& p = two_output_proof();
    // Each run passes the same arguments, so an outcome that changes could come only from the
    // weight.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(error_text(verify_range(p.made.proof, p.made.commitments)), "success")
            << "run " << i;
    }
    for (const auto& c : altered_proofs()) {
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(error_text(verify_range(c.proof, c.commitments)), kDoesNotVerify)
                << c.name << " run " << i;
        }
    }
}

}  // namespace
}  // namespace vorlen

namespace vorlen {
namespace {

// Batch weights from a fixed seed, so that a failure can be replayed.
class SeededRandom final : public RandomSource {
  public:
    explicit SeededRandom(std::uint64_t seed) : rng_(seed) {}
    // Takes one generator step for each byte and keeps its low 8 bits. Calls continue from where
    // the last one stopped, so a replay needs the same calls in the same order.
    void fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    }

  private:
    std::mt19937_64 rng_;
};

TEST(RangeProofBatch, EachAlteredProofAmongValidOnesFailsWithItsOwnError) {
    const auto& p = two_output_proof();
    std::vector<Altered> cases = altered_proofs();
    // The one malformed entry: its error differs from that of the other cases, which shows that
    // the batch passes on the bad proof's own error and not a fixed one.
    cases.push_back({"735 bytes", Bytes(p.made.proof.begin(), p.made.proof.end() - 1),
                     p.made.commitments});
    SeededRandom random(0xba7c4);
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Altered& c = cases[n];
        // The altered proof at a different place each time, among 63 valid ones.
        const std::size_t at = n % 8;
        std::vector<RangeProofRef> refs(64, RangeProofRef{p.made.proof, p.made.commitments});
        refs[at] = RangeProofRef{c.proof, c.commitments};
        // Lies outside the 64 valid positions, so an index that was never written cannot pass for
        // a correct answer.
        std::size_t failed = 999;
        const Result<void> got = verify_range_batch(refs, random, &failed);
        // Verifying the proof alone sets the expected error, so batch and single verification
        // cannot drift apart.
        EXPECT_EQ(error_text(got), error_text(verify_range(c.proof, c.commitments))) << c.name;
        EXPECT_EQ(failed, at) << c.name;
        // Asks the combined check directly as well, because the error above could also come from
        // checking the proofs one by one.
        EXPECT_FALSE(detail::range_batch_holds(refs, random)) << c.name;
    }
}

// On a pool the batch is built and multiplied in parts; a bad proof in any part fails the whole,
// and the search that follows clears no bad proof while narrowing the rest down.
TEST(RangeProofBatch, PartsOnAPoolFailWhereverTheBadProofIs) {
    const auto& p = two_output_proof();
    std::vector<RangeProof> mixed;
    // These seven proofs go to positions 11, 18, 25, 32, 39, 46 and 53, none of which is a place
    // used for a bad proof below.
    for (std::size_t m : {1, 2, 4, 16, 2, 1, 2}) {
        mixed.push_back(prove_range(random_amounts(m, 90 + m), random_masks(m)).value());
    }
    const std::vector<Altered> altered = altered_proofs();
    const Altered& wrong = altered[1];        // decodes, and does not verify
    const Altered& not_a_point = altered[2];  // fails before any multiplication
    const Bytes short_proof(p.made.proof.begin(), p.made.proof.end() - 32);
    // Holds only views, so the altered proofs and the shortened one must outlive the list of
    // cases.
    struct Bad {
        std::size_t at;
        ByteSpan proof;
        std::span<const CommitmentBytes> commitments;
    };
    const std::vector<std::pair<std::string, std::vector<Bad>>> cases{
        {"none", {}},
        {"wrong first", {{0, wrong.proof, wrong.commitments}}},
        {"wrong in the middle", {{37, wrong.proof, wrong.commitments}}},
        {"wrong last", {{63, wrong.proof, wrong.commitments}}},
        {"not a point at 5", {{5, not_a_point.proof, not_a_point.commitments}}},
        {"short at 62", {{62, short_proof, p.made.commitments}}},
        {"wrong at 9 and 50",
         {{9, wrong.proof, wrong.commitments}, {50, wrong.proof, wrong.commitments}}},
    };
    SeededRandom random(0x9a27);
    // The expectations are the same for each pool size, since the number of threads may change how
    // the work is split but not its result.
    for (const std::size_t threads : {1, 2, 8}) {
        WorkerPool pool(threads);
        for (const auto& [name, bad] : cases) {
            const std::string where = name + ", " + std::to_string(threads) + " threads";
            // Mostly 2-value proofs as in blocks, with every other size among them.
            std::vector<RangeProofRef> refs(64, RangeProofRef{p.made.proof, p.made.commitments});
            for (std::size_t i = 0; i < mixed.size(); ++i) {
                refs[11 + 7 * i] = RangeProofRef{mixed[i].proof, mixed[i].commitments};
            }
            // Bad proofs are written last, so that no valid proof can replace one of them.
            for (const Bad& b : bad) refs[b.at] = RangeProofRef{b.proof, b.commitments};

            EXPECT_EQ(detail::range_batch_holds(refs, random, pool), bad.empty()) << where;
            // Gives one flag for each proof. A set flag means cleared; an unset one means only
            // that the proof still needs a check of its own, so valid proofs may be left unset
            // too.
            const std::vector<char> passes = detail::range_batch_passes(refs, random, pool);
            ASSERT_EQ(passes.size(), refs.size()) << where;
            std::size_t uncleared = 0;
            for (std::size_t i = 0; i < refs.size(); ++i) {
                const bool is_bad =
                    std::any_of(bad.begin(), bad.end(), [i](const Bad& b) { return b.at == i; });
                if (is_bad) {
                    // This is the strict half of the rule: clearing a bad proof would accept it,
                    // whereas leaving a valid one uncleared costs only more work.
                    EXPECT_FALSE(passes[i]) << where << ", proof " << i;
                } else if (!passes[i]) {
                    ++uncleared;
                }
            }
            // Bounds that extra work: of 64 proofs, at most 15 valid ones may stay uncleared. With
            // no bad proof in the batch there must be none.
            EXPECT_LT(uncleared, refs.size() / 4) << where;
            if (bad.empty()) {
                EXPECT_EQ(uncleared, 0u) << where;
            }
        }
    }
    WorkerPool pool(8);
    // An empty batch holds and yields no flags, even when there are more threads than proofs.
    EXPECT_TRUE(detail::range_batch_holds({}, random, pool));
    EXPECT_TRUE(detail::range_batch_passes({}, random, pool).empty());
}

TEST(RangeProofBatch, ValidProofsOfMixedSizesPass) {
    std::vector<RangeProof> made;
    for (std::size_t m : {1, 2, 4, 16, 2, 1}) {
        // The seed depends only on the size, so proofs of equal size have the same amounts and
        // differ through their random masks.
        made.push_back(prove_range(random_amounts(m, 40 + m), random_masks(m)).value());
    }
    std::vector<RangeProofRef> refs;
    for (const auto& proof : made) refs.push_back(RangeProofRef{proof.proof, proof.commitments});
    SeededRandom random(7);
    EXPECT_EQ(error_text(verify_range_batch(refs, random)), "success");
    EXPECT_TRUE(detail::range_batch_holds(refs, random));
    // A batch without proofs counts as success, not as an error.
    EXPECT_EQ(error_text(verify_range_batch({}, random)), "success");

    // The same proofs with two commitments of different proofs swapped: both now fail, and the
    // first of them is named.
    std::vector<CommitmentBytes> first = made[1].commitments, second = made[4].commitments;
    // Entries 1 and 4 commit to the same two amounts, so only the masks make the exchanged
    // commitments differ. Each one is still a valid point, and the failure has to come from the
    // equations.
    std::swap(first[0], second[0]);
    refs[1].commitments = first;
    refs[4].commitments = second;
    std::size_t failed = 999;
    EXPECT_EQ(error_text(verify_range_batch(refs, random, &failed)), kDoesNotVerify);
    // Entry 4 is wrong too, but the lowest failing index is the one reported.
    EXPECT_EQ(failed, 1u);
}

// Proofs of 16 values use the generators of every party, each through its fixed-base table: a
// tampered proof at any place of the batch is refused with its own error and its place.
TEST(RangeProofBatch, SixteenValueProofsUseTablesAndTheTamperedOneIsNamed) {
    std::vector<RangeProof> made;
    for (std::size_t i = 0; i < 4; ++i) {
        made.push_back(prove_range(random_amounts(16, 160 + i), random_masks(16)).value());
    }
    SeededRandom random(0x16b);
    std::vector<RangeProofRef> refs;
    for (const auto& proof : made) refs.push_back(RangeProofRef{proof.proof, proof.commitments});
    EXPECT_EQ(error_text(verify_range_batch(refs, random)), "success");
    // Expects one table build for each party beyond the first `kTableParties`, however many proofs
    // of 16 values have used those tables.
    EXPECT_EQ(detail::later_party_table_builds(),
              BulletproofGens::kParties - BulletproofGens::kTableParties);
    for (std::size_t at = 0; at < made.size(); ++at) {
        for (const bool in_commitment : {false, true}) {
            Bytes proof = made[at].proof;
            std::vector<CommitmentBytes> commitments = made[at].commitments;
            if (in_commitment) {
                // Replaces the last of the 16 commitments with one from the next proof, wrapping
                // from 3 to 0. It is a valid point that belongs to another amount and mask, and it
                // concerns the last party's generators.
                commitments[15] = made[(at + 1) % made.size()].commitments[15];
            } else {
                proof[kT1 + 5] ^= 0x10;
            }
            // Copies the valid list for each case, so exactly one entry is bad and the alterations
            // do not add up.
            std::vector<RangeProofRef> batch = refs;
            batch[at] = RangeProofRef{proof, commitments};
            std::size_t failed = 999;
            const Result<void> got = verify_range_batch(batch, random, &failed);
            EXPECT_FALSE(got) << at;
            EXPECT_EQ(error_text(got), error_text(verify_range(proof, commitments))) << at;
            EXPECT_EQ(failed, at) << (in_commitment ? "commitment" : "proof");
        }
    }
    // The same count after all the failing batches shows that the tables were kept and not built
    // again.
    EXPECT_EQ(detail::later_party_table_builds(),
              BulletproofGens::kParties - BulletproofGens::kTableParties);
}

}  // namespace
}  // namespace vorlen
