/*
 * Checks the transcript hashing at two levels: the Strobe128 sponge operations, and the labelled
 * Transcript interface. Fixed expected outputs pin the exact byte encoding, so a change that is
 * merely self-consistent still fails. The other cases test properties instead: misuse throws,
 * scalars agree with libsodium, and different inputs give different challenges.
 */
#include "crypto/transcript.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "util/hex.hpp"

namespace vorlen {
namespace {

TEST(Strobe128, ConformanceVector) {
    Strobe128 s(as_bytes("Conformance Test Protocol"));
    s.meta_ad(as_bytes("ms"), false);
    // Passing true continues the operation begun with "ms", so the two calls count as one piece of
    // metadata, "msg". With false here the output would differ.
    s.meta_ad(as_bytes("g"), true);
    // 1024 bytes is more than the sponge state holds, so absorbing them has to run the permutation
    // along the way.
    std::vector<std::uint8_t> data(1024, 0x63);
    s.ad(data, false);
    s.meta_ad(as_bytes("prf"), false);
    std::array<std::uint8_t, 32> out{};
    s.prf(out, false);
    EXPECT_EQ(hex_encode(out), "b48e645ca17c667fd5206ba57a6a228d72d8e1903814d3f17f622996d7cfefb0");
}

TEST(Strobe128, RefusesContinuingAnOperationOfAnotherKind) {
    Strobe128 s(as_bytes("p"));
    s.meta_ad(as_bytes("x"), false);
    EXPECT_THROW(s.ad(as_bytes("y"), true), std::logic_error);
}

TEST(Transcript, MerlinSimpleVector) {
    Transcript t("test protocol");
    t.append_message("some label", as_bytes("some data"));
    std::array<std::uint8_t, 32> out{};
    t.challenge_bytes("challenge", out);
    EXPECT_EQ(hex_encode(out), "d5a21972d0d5fe320c0d263fac7fffb8145aa640af6e9bca177c03c7efcf0615");
}

// The scalar is the wide reduction of the 64 challenge bytes the same transcript state would give,
// and canonical whatever those bytes are.
TEST(Transcript, ChallengeScalarIsTheCanonicalWideReductionOfChallengeBytes) {
    Transcript t("challenge scalars");
    for (std::uint64_t round = 0; round < 200; ++round) {
        t.append_u64("round", round);
        // Copied after the append and before any challenge, so both draws start from one state.
        // The original carries on into the next round, so later rounds also depend on the earlier
        // draws.
        Transcript copy = t;
        std::array<std::uint8_t, 64> wide{};
        copy.challenge_bytes("c", wide);
        std::array<std::uint8_t, 32> reduced{};
        crypto_core_ristretto255_scalar_reduce(reduced.data(), wide.data());

        Scalar c = t.challenge_scalar("c");
        auto bytes = c.encode();
        EXPECT_EQ(hex_encode(bytes), hex_encode(reduced)) << "round " << round;
        EXPECT_TRUE(Scalar::from_canonical(bytes).has_value()) << "round " << round;
    }
}

// Labels, lengths and the order of items all reach the challenge.
TEST(Transcript, ChallengesDependOnEveryAppendedItem) {
    // Each call starts a fresh transcript with the same protocol and challenge labels, so only
    // what fill appends can change the result.
    auto challenge = [](auto&& fill) {
        Transcript t("p");
        fill(t);
        std::array<std::uint8_t, 32> out{};
        t.challenge_bytes("c", out);
        return hex_encode(out);
    };
    struct Case {
        std::string name;
        std::string value;
    };
    // "a" with "xy" and "ax" with "y" both join to "axy", so only the framing of labels and
    // lengths can tell them apart.
    const std::vector<Case> cases = {
        {"label a, message xy",
         challenge([](Transcript& t) { t.append_message("a", as_bytes("xy")); })},
        {"label b, message xy",
         challenge([](Transcript& t) { t.append_message("b", as_bytes("xy")); })},
        {"label a, message xz",
         challenge([](Transcript& t) { t.append_message("a", as_bytes("xz")); })},
        {"label ax, message y",
         challenge([](Transcript& t) { t.append_message("ax", as_bytes("y")); })},
        {"u64 1", challenge([](Transcript& t) { t.append_u64("a", 1); })},
        {"u64 2", challenge([](Transcript& t) { t.append_u64("a", 2); })},
        {"x then y", challenge([](Transcript& t) {
             t.append_message("a", as_bytes("x"));
             t.append_message("a", as_bytes("y"));
         })},
        {"y then x", challenge([](Transcript& t) {
             t.append_message("a", as_bytes("y"));
             t.append_message("a", as_bytes("x"));
         })},
        {"nothing", challenge([](Transcript&) {})},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Starting at i + 1 compares each pair once: 9 cases give 36 comparisons.
        for (std::size_t j = i + 1; j < cases.size(); ++j) {
            EXPECT_NE(cases[i].value, cases[j].value) << cases[i].name << " / " << cases[j].name;
        }
    }
}

}  // namespace
}  // namespace vorlen
