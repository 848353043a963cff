/*
 * Checks the key arithmetic of a swap: the proof that a side knows its half of the spend key, the
 * joining of two sides' halves into shared keys, and the reading of a half from hex. A spend half
 * appears in two forms, as a secret scalar and as that scalar times the base point, and several
 * checks come down to the two forms agreeing. The tests share no state and draw fresh random keys
 * where they need them. Error texts are compared word for word, so rewording one in the tested
 * code fails a test here.
 */
#include "swap/split_keys.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "crypto/group.hpp"
#include "swap/deal.hpp"
#include "util/bytes.hpp"
#include "util/hex.hpp"

namespace vorlen::swap {
namespace {

// Folds success and failure into one string, so a single comparison covers both the outcome and
// the exact message, and gtest prints the message when they differ.
std::string error_text(const Result<void>& result) {
    return result ? "ok" : result.error().full_text();
}

// The timeouts lie 3600 seconds apart. The values are fixed, so transcripts built from two calls
// are identical.
Deal sample_deal() { return Deal{"regtest", 150000000, Asset::Gram, 2500000000, 1800000000, 1800003600}; }

TEST(SpendHalfProof, FailsOnEveryOtherTranscript) {
    const Scalar x = Scalar::random();
    const Point spend = mul_base(x);
    const std::string id = "00112233445566778899aabbccddeeff";
    const Deal deal = sample_deal();
    const SpendHalfProof proof = prove_spend_half(x, swap_transcript(id, Role::Seller, deal));
    EXPECT_EQ(error_text(verify_spend_half(proof, spend, swap_transcript(id, Role::Seller, deal))),
              "ok");

    // Each changed deal differs by the smallest possible step, 150000000 to 150000001 or
    // 1800003600 to 1800003601, so a transcript that dropped or rounded the field would be caught.
    Deal more_vrl = deal;
    more_vrl.vrl += 1;
    Deal later = deal;
    later.timeout2 += 1;
    struct Case {
        std::string_view name;
        Bytes transcript;
    };
    // The other id differs from the real one in its last hex digit alone. Each row changes one
    // input, so a wrongly accepted proof points at the field that is not bound.
    for (const auto& c : std::initializer_list<Case>{
             {"another id", swap_transcript("00112233445566778899aabbccddeef0", Role::Seller, deal)},
             {"the buyer role", swap_transcript(id, Role::Buyer, deal)},
             {"vrl + 1", swap_transcript(id, Role::Seller, more_vrl)},
             {"timeout2 + 1", swap_transcript(id, Role::Seller, later)},
         }) {
        EXPECT_EQ(error_text(verify_spend_half(proof, spend, c.transcript)),
                  "no proof that the spend half is known")
            << c.name;
    }
    // The transcript is the right one here, so the refusal comes from the point alone. The
    // identity belongs to the scalar zero, which everybody knows, and it has an error of its own.
    EXPECT_EQ(error_text(verify_spend_half(proof, Point::identity(),
                                           swap_transcript(id, Role::Seller, deal))),
              "the spend half is the identity point");
}

// The challenge rebuilt here from the raw bytes, so that a change of the hashed layout (which
// would break every proof between two versions of the program) shows.
TEST(SpendHalfProof, ChallengeIsTheTaggedSha512OfLengthTranscriptPointAndNonce) {
    // The tag is hashed too, behind its length: 22 characters, so the hash starts with the bytes
    // 16 00 00 00 00 00 00 00 in hex.
    constexpr std::string_view kTag = "Vorlen swap spend half";
    // Writes the low byte first whatever the machine's byte order: 300 is 0x12c and gives 2c 01
    // followed by six zero bytes.
    const auto le64 = [](std::uint64_t n) {
        std::array<std::uint8_t, 8> out{};
        for (auto& b : out) {
            b = static_cast<std::uint8_t>(n);
            n >>= 8;
        }
        return out;
    };
    for (int round = 0; round < 100; ++round) {
        const Scalar x = Scalar::random();
        // randombytes_uniform(300) gives 0 to 299, so the length runs from 1 to 300 and the
        // transcript is never empty.
        Bytes transcript(1 + randombytes_uniform(300));
        randombytes_buf(transcript.data(), transcript.size());
        const SpendHalfProof proof = prove_spend_half(x, transcript);
        const auto x_bytes = mul_base(x).encode();
        const auto r_bytes = proof.r.encode();

        crypto_hash_sha512_state state;
        crypto_hash_sha512_init(&state);
        const auto tag_length = le64(kTag.size());
        const auto transcript_length = le64(transcript.size());
        // Each length goes in before its data, so bytes cannot move between the tag and the
        // transcript without changing the digest.
        crypto_hash_sha512_update(&state, tag_length.data(), tag_length.size());
        crypto_hash_sha512_update(&state, as_bytes(kTag).data(), kTag.size());
        crypto_hash_sha512_update(&state, transcript_length.data(), transcript_length.size());
        crypto_hash_sha512_update(&state, transcript.data(), transcript.size());
        crypto_hash_sha512_update(&state, x_bytes.data(), x_bytes.size());
        crypto_hash_sha512_update(&state, r_bytes.data(), r_bytes.size());
        std::array<std::uint8_t, 64> digest{};
        crypto_hash_sha512_final(&state, digest.data());
        const Scalar c = Scalar::from_wide(digest);

        // With s = r + c*x, multiplying by the base point gives s*B = R + c*X. This holds only if
        // the prover used the same c as the one rebuilt above; the next check ties the verifier to
        // it as well.
        ASSERT_TRUE(mul_base(proof.s) == proof.r + mul(c, mul_base(x))) << round;
        ASSERT_TRUE(verify_spend_half(proof, mul_base(x), transcript)) << round;
    }
}

TEST(CombineKeyHalves, RefusesHalvesThatDegenerate) {
    const Scalar xa = Scalar::random();
    const Scalar va = Scalar::random();
    const Point pa = mul_base(xa);
    struct Case {
        std::string_view name;
        Point spend_a;
        Scalar view_a;
        Point spend_b;
        Scalar view_b;
        std::string_view error;
    };
    // In the rows for opposite keys the sum collapses: pa + (-pa) is the identity and va + (-va)
    // is zero. The view row uses a fresh second spend point, so the spend checks pass and the view
    // check is reached.
    for (const auto& c : std::initializer_list<Case>{
             {"the same spend point", pa, va, pa, Scalar::random(), "both spend halves are the same key"},
             {"opposite spend points", pa, va, -pa, Scalar::random(), "the spend halves cancel out"},
             {"opposite view halves", pa, va, mul_base(Scalar::random()), -va, "the view halves cancel out"},
             {"identity first", Point::identity(), va, pa, Scalar::random(), "a spend half is the identity point"},
             {"identity second", pa, va, Point::identity(), Scalar::random(), "a spend half is the identity point"},
         }) {
        auto shared = combine_key_halves(c.spend_a, c.view_a, c.spend_b, c.view_b);
        ASSERT_FALSE(shared) << c.name;
        EXPECT_EQ(shared.error().full_text(), c.error) << c.name;
    }
}

// Each side may pass its own halves first, so both must still reach the same address. The sums are
// checked too, as two equal but wrong results would pass the first comparisons.
TEST(CombineKeyHalves, OrderOfTheSidesDoesNotMatter) {
    const Point pa = mul_base(Scalar::random());
    const Point pb = mul_base(Scalar::random());
    const Scalar va = Scalar::random();
    const Scalar vb = Scalar::random();
    auto ab = combine_key_halves(pa, va, pb, vb);
    auto ba = combine_key_halves(pb, vb, pa, va);
    ASSERT_TRUE(ab && ba);
    EXPECT_TRUE(ab->spend == ba->spend);
    EXPECT_TRUE(ab->view == ba->view);
    EXPECT_TRUE(ab->spend == pa + pb);
    EXPECT_TRUE(ab->view == va + vb);
}

TEST(SharedSpendKeys, NeedTheOtherSidesTrueHalf) {
    const KeyHalves own{Scalar::random(), Scalar::random()};
    const Scalar their_x = Scalar::random();
    const TheirKeys their{mul_base(their_x), Scalar::random()};

    // One more than the true half is still a valid scalar, but its point is their.spend plus the
    // base point, so only a comparison with their.spend can reveal it.
    auto wrong = shared_spend_keys(own, their, their_x + Scalar::one());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().full_text(), "this is not the other side's half of the spend key");

    auto full = shared_spend_keys(own, their, their_x);
    ASSERT_TRUE(full) << full.error().full_text();
    // The same keys reached from the public spend points: the full secret must open exactly the
    // address that was computed before the other half was known.
    auto shared = combine_key_halves(mul_base(own.spend), own.view, their.spend, their.view);
    ASSERT_TRUE(shared);
    EXPECT_TRUE(mul_base(full->spend) == shared->spend);
    EXPECT_TRUE(mul_base(full->view) == mul_base(shared->view));
}

TEST(ParseKeyHalf, TakesOnlyCanonical32ByteScalars) {
    // The bytes are little-endian, so the order less one differs in the first byte, ed against ec.
    // It is the largest scalar accepted.
    const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
    const std::string order_minus_one =
        "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
    struct Case {
        std::string name;
        std::string text;
        std::string_view error;  // empty: accepted
    };
    // 62 and 66 digits decode to 31 and 33 bytes and fail on length; 63 digits and the letter z
    // fail earlier, while the hex is decoded.
    for (const auto& c : std::initializer_list<Case>{
             {"62 digits", std::string(62, '1'), "a key half is 32 bytes"},
             {"66 digits", std::string(66, '1'), "a key half is 32 bytes"},
             {"63 digits", std::string(63, '1'), "Odd number of digits"},
             {"not hex", std::string(64, 'z'), "Invalid character 'z' at position 0"},
             {"the group order", order, "a key half is damaged"},
             {"the group order less one", order_minus_one, ""},
             {"upper case", "ECD3F55C1A631258D69CF7A2DEF9DE1400000000000000000000000000000010", ""},
         }) {
        auto half = parse_key_half(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(half) << c.name << ": " << half.error().full_text();
            // Every accepted row spells the same scalar, so an accepted row with another value
            // would need its own expected text. Encoding gives lower case, also for the upper-case
            // input.
            EXPECT_EQ(hex_encode(half->encode()), order_minus_one) << c.name;
        } else {
            ASSERT_FALSE(half) << c.name;
            EXPECT_EQ(half.error().full_text(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace vorlen::swap
