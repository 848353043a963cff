/*
 * Compares Montgomery-form scalar arithmetic with Scalar by converting operands in, doing the
 * operation there, and bringing the result back to canonical bytes.
 */
#include "crypto/scalar_mont.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "crypto/group.hpp"

namespace vorlen {
namespace {

namespace sm = scalar_mont;

// Goes through encode(), so the words that enter Montgomery form are below the group order.
sm::Mont to_mont_form(const Scalar& x) { return sm::from_words(sm::words_of_bytes(x.encode())); }

std::array<std::uint8_t, 32> canonical_bytes(const sm::Mont& x) {
    return sm::bytes_of_words(sm::to_words(x));
}

// Every operation gives what libdecaf's scalars give, on the edges of the range and at random.
TEST(ScalarMont, OperationsMatchTheGroupsScalars) {
    // A fixed seed, so a failure repeats with the same values.
    std::mt19937_64 rng(0x5ca1);
    // Five edge values and 60 random ones give 65 · 65 = 4225 ordered pairs, including each value
    // with itself.
    std::vector<Scalar> values{Scalar::zero(), Scalar::one(), -Scalar::one(),
                               Scalar::from_u64(~std::uint64_t{0}), -Scalar::from_u64(2)};
    for (int i = 0; i < 60; ++i) {
        std::array<std::uint8_t, 64> wide{};
        for (auto& b : wide) b = static_cast<std::uint8_t>(rng());
        values.push_back(Scalar::from_wide(wide));
    }
    for (const Scalar& a : values) {
        const sm::Mont ma = to_mont_form(a);
        // Round trip first: the later comparisons rely on it.
        ASSERT_EQ(canonical_bytes(ma), a.encode());
        EXPECT_EQ(canonical_bytes(sm::neg(ma)), (-a).encode());
        for (const Scalar& b : values) {
            const sm::Mont mb = to_mont_form(b);
            ASSERT_EQ(canonical_bytes(sm::mul(ma, mb)), (a * b).encode());
            ASSERT_EQ(canonical_bytes(sm::add(ma, mb)), (a + b).encode());
            ASSERT_EQ(canonical_bytes(sm::sub(ma, mb)), (a - b).encode());
        }
    }
    EXPECT_EQ(canonical_bytes(sm::from_u64(12345)), Scalar::from_u64(12345).encode());
}

}  // namespace
}  // namespace vorlen
