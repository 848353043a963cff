/*
 * Tests ristretto255 points and scalars in three ways: against the standard vectors, against
 * libsodium and libdecaf on pseudorandom input, and against slower sums built from the library's
 * own single products. The pseudorandom input comes from generators with fixed seeds, so a failing
 * case returns on the next run, and edge values such as zero, ℓ − 1 and the identity are mixed in
 * on a fixed pattern. Points are mostly compared by their 32-byte encoding, which is unique to a
 * group element. The multiscalar tests take mul as their reference, so a fault in mul shows up
 * there too.
 */
#include "crypto/group.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/lane_param.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// Throws instead of returning an optional, so a slip in a test table, such as a missing digit,
// stops the test and cannot pass for a decoding result. The length check must come before the
// copy, which would otherwise run past the end of out when the text holds more than N bytes.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view text) {
    auto bytes = hex_decode(text);
    if (!bytes || bytes->size() != N) throw std::logic_error("bad test hex");
    std::array<std::uint8_t, N> out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// Splits at any whitespace, so the line breaks around and between the rows of the raw string
// tables vanish and no empty word comes out.
std::vector<std::string> words(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Keeps the low byte of one 64-bit draw per output byte. The standard fixes the output of
// mt19937_64 for a given seed, so the bytes are the same on every platform; adding or removing a
// draw shifts the input of the later cases in that test.
template <std::size_t N>
std::array<std::uint8_t, N> random_bytes(std::mt19937_64& rng) {
    std::array<std::uint8_t, N> out;
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Reduces 512 random bits modulo an order near 2^252, which leaves the result canonical and very
// close to uniform.
Scalar random_scalar(std::mt19937_64& rng) { return Scalar::from_wide(random_bytes<64>(rng)); }
Point random_point(std::mt19937_64& rng) {
    return Point::from_uniform_bytes(random_bytes<64>(rng));
}

// ℓ − 1, the largest canonical scalar.
Scalar order_minus_one() { return -Scalar::one(); }

// The reference for the multiscalar tests: one product and one addition per term. It relies on a
// default Point being the identity, which is also the sum of no terms. The loop runs over the
// scalars, so points must be at least as long.
Point loop_sum(const std::vector<Scalar>& scalars, const std::vector<Point>& points) {
    Point acc;
    for (std::size_t i = 0; i < scalars.size(); ++i) acc += mul(scalars[i], points[i]);
    return acc;
}

// Encodings of k·G for k = 0 … 15 (RFC 9496, A.1).
constexpr std::string_view kMultiplesOfBase = R"(
0000000000000000000000000000000000000000000000000000000000000000
e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76
6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919
94741f5d5d52755ece4f23f044ee27d5d1ea1e2bd196b462166b16152a9d0259
da80862773358b466ffadfe0b3293ab3d9fd53c5ea6c955358f568322daf6a57
e882b131016b52c1d3337080187cf768423efccbb517bb495ab812c4160ff44e
f64746d3c92b13050ed8d80236a7f0007c3b3f962f5ba793d19a601ebb1df403
44f53520926ec81fbd5a387845beb7df85a96a24ece18738bdcfa6a7822a176d
903293d8f2287ebe10e2374dc1a53e0bc887e592699f02d077d5263cdd55601c
02622ace8f7303a31cafc63f8fc48fdc16e1c8c8d234b2f0d6685282a9076031
20706fd788b2720a1ed2a5dad4952b01f413bcf0e7564de8cdc816689e2db95f
bce83f8ba5dd2fa572864c24ba1810f9522bc6004afe95877ac73241cafdab42
e4549ee16b9aa03099ca208c67adafcafa4c3f3e4e5303de6026e3ca8ff84460
aa52e000df2e16f55fb1032fc33bc42742dad6bd5a8fc0be0167436c5948501f
46376b80f409b29dc2b5f6f0c52591990896e5716f41477cd30085ab7f10301e
e0c418f7c8d9c4cdd7395b93ea124f3ad99021bb681dfc3302a9d99a2e53e64e
)";

// Encodings that must not decode (RFC 9496, A.2): non-canonical field elements, negative values,
// non-square x², negative xy, s = −1 and others.
constexpr std::string_view kBadEncodings = R"(
00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff
ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f
f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f
edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f
0100000000000000000000000000000000000000000000000000000000000000
01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f
ed57ffd8c914fb201471d1c3d245ce3c746fcbe63a3679d51b6a516ebebe0e20
c34c4e1826e5d403b78e246e88aa051c36ccf0aafebffe137d148a2bf9104562
c940e5a4404157cfb1628b108db051a8d439e1a421394ec4ebccb9ec92a8ac78
47cfc5497c53dc8e61c91d17fd626ffb1c49e2bca94eed052281b510b1117a24
f1c6165d33367351b0da8f6e4511010c68174a03b6581212c71c0e1d026c3c72
87260f7a2f12495118360f02c26a470f450dadf34a413d21042b43b9d93e1309
26948d35ca62e643e26a83177332e6b6afeb9d08e4268b650f1f5bbd8d81d371
4eac077a713c57b4f4397629a4145982c661f48044dd3f96427d40b147d9742f
de6a7b00deadc788eb6b6c8d20c0ae96c2f2019078fa604fee5b87d6e989ad7b
bcab477be20861e01e4a0e295284146a510150d9817763caf1a6f4b422d67042
2a292df7e32cababbd9de088d1d1abec9fc0440f637ed2fba145094dc14bea08
f4a9e534fc0d216c44b218fa0c42d99635a0127ee2e53c712f70609649fdff22
8268436f8c4126196cf64b3c7ddbda90746a378625f9813dd9b8457077256731
2810e5cbc2cc4d4eece54f61c6f69758e289aa7ab440b3cbeaa21995c2f4232b
3eb858e78f5a7254d8c9731174a94f76755fd3941c0ac93735c07ba14579630e
a45fdc55c76448c049a1ab33f17023edfb2be3581e9c7aade8a6125215e04220
d483fe813c6ba647ebbfd3ec41adca1c6130c2beeee9d9bf065c8d151c5f396e
8a2e1d30050198c65a54483123960ccc38aef6848e1ec8f5f780e8523769ba32
32888462f8b486c68ad7dd9610be5192bbeaf3b443951ac1a8118419d9fa097b
227142501b9d4355ccba290404bde41575b037693cef1f438c47f8fbf35d1165
5c37cc491da847cfeb9281d407efc41e15144c876e0170b499a96a22ed31e01e
445425117cb8c90edcbc7c1cc0e74f747f2c1efa5630a967c64f287792a48a4b
ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f
)";

// 64 uniform bytes (on two lines) and the encoding of their image under the one-way map
// (RFC 9496, A.3).
constexpr std::string_view kOneWayMap = R"(
5d1be09e3d0c82fc538112490e35701979d99e06ca3e2b5b54bffe8b4dc772c1
4d98b696a1bbfb5ca32c436cc61c16563790306c79eaca7705668b47dffe5bb6
3066f82a1a747d45120d1740f14358531a8f04bbffe6a819f86dfe50f44a0a46
f116b34b8f17ceb56e8732a60d913dd10cce47a6d53bee9204be8b44f6678b27
0102a56902e2488c46120e9276cfe54638286b9e4b3cdb470b542d46c2068d38
f26e5b6f7d362d2d2a94c5d0e7602cb4773c95a2e5c31a64f133189fa76ed61b
8422e1bbdaab52938b81fd602effb6f89110e1e57208ad12d9ad767e2e25510c
27140775f9337088b982d83d7fcf0b2fa1edffe51952cbe7365e95c86eaf325c
006ccd2a9e6867e6a2c5cea83d3302cc9de128dd2a9a57dd8ee7b9d7ffe02826
ac22415129b61427bf464e17baee8db65940c233b98afce8d17c57beeb7876c2
150d15af1cb1fb824bbd14955f2b57d08d388aab431a391cfc33d5bafb5dbbaf
f8f0c87cf237953c5890aec3998169005dae3eca1fbb04548c635953c817f92a
165d697a1ef3d5cf3c38565beefcf88c0f282b8e7dbd28544c483432f1cec767
5debea8ebb4e5fe7d6f6e5db15f15587ac4d4d4a1de7191e0c1ca6664abcc413
ae81e7dedf20a497e10c304a765c1767a42d6e06029758d2d7e8ef7cc4c41179
a836e6c9a9ca9f1e8d486273ad56a78c70cf18f0ce10abb1c7172ddd605d7fd2
979854f47ae1ccf204a33102095b4200e5befc0465accc263175485f0e17ea5c
e2705652ff9f5e44d3e841bf1c251cf7dddb77d140870d1ab2ed64f1a9ce8628
2cdc11eaeb95daf01189417cdddbf95952993aa9cb9c640eb5058d09702c7462
2c9965a697a3b345ec24ee56335b556e677b30e6f90ac77d781064f866a3c982
80bd07262511cdde4863f8a7434cef696750681cb9510eea557088f76d9e5065
)";

TEST(Group, MultiplesOfTheBaseMatchTheStandardVectors) {
    auto expected = words(kMultiplesOfBase);
    ASSERT_EQ(expected.size(), 16u);
    // At the top of pass k this holds k·G, reached by additions alone: the identity at k = 0, G at
    // k = 1. A row is thus checked against the fixed-base product, the general product, the
    // running sum and the decoded bytes. The addition has to stay at the end of the pass, or the
    // sum would be one multiple ahead of its row.
    Point sum;
    for (std::uint64_t k = 0; k < expected.size(); ++k) {
        auto want = from_hex<32>(expected[k]);
        EXPECT_EQ(hex_encode(mul_base(Scalar::from_u64(k)).encode()), expected[k]) << "k=" << k;
        EXPECT_EQ(hex_encode(mul(Scalar::from_u64(k), Point::base()).encode()), expected[k])
            << "k=" << k;
        EXPECT_EQ(hex_encode(sum.encode()), expected[k]) << "k=" << k;
        auto decoded = Point::decode(want);
        ASSERT_TRUE(decoded) << "k=" << k;
        EXPECT_EQ(*decoded, sum) << "k=" << k;
        EXPECT_EQ(decoded->encode(), want) << "k=" << k;
        sum += Point::base();
    }
}

TEST(Group, DecodeRefusesTheStandardBadEncodings) {
    auto bad = words(kBadEncodings);
    // Without the count, a table that came out empty would let the loop below pass with nothing
    // tested.
    ASSERT_EQ(bad.size(), 29u);
    for (const auto& text : bad) EXPECT_FALSE(Point::decode(from_hex<32>(text))) << text;
}

TEST(Group, OneWayMapMatchesTheStandardVectors) {
    auto rows = words(kOneWayMap);
    ASSERT_EQ(rows.size(), 21u);
    // Three words form one vector: two of 64 hex digits, joined into the 64 input bytes, then the
    // expected encoding. The 21 words give 7 vectors, at i = 0, 3, … 18.
    for (std::size_t i = 0; i < rows.size(); i += 3) {
        auto input = rows[i] + rows[i + 1];
        EXPECT_EQ(hex_encode(Point::from_uniform_bytes(from_hex<64>(input)).encode()), rows[i + 2])
            << input;
    }
}

TEST(GroupCrossCheck, DecodeAgreesWithLibsodiumWhenBit255IsClear) {
    std::mt19937_64 rng(1);
    int valid = 0;
    for (int i = 0; i < 10000; ++i) {
        auto bytes = random_bytes<32>(rng);
        // With the top bit cleared both decoders judge the same 255-bit value; they treat a set
        // bit differently, which the next test covers.
        bytes[31] &= 0x7f;
        bool ours = Point::decode(bytes).has_value();
        bool theirs = crypto_core_ristretto255_is_valid_point(bytes.data()) == 1;
        ASSERT_EQ(ours, theirs) << hex_encode(bytes);
        valid += ours;
    }
    // Agreement would also hold if both sides refused every input, so at least one string must
    // have been accepted.
    EXPECT_GT(valid, 0);
}

// libsodium ignores bit 255 and would accept these; a node that did so would disagree with one
// that does not about which transactions are valid.
TEST(GroupCrossCheck, DecodeRefusesEveryEncodingWithBit255Set) {
    std::mt19937_64 rng(2);
    int sodium_accepted = 0;
    for (int i = 0; i < 10000; ++i) {
        auto bytes = random_bytes<32>(rng);
        bytes[31] |= 0x80;
        ASSERT_FALSE(Point::decode(bytes)) << hex_encode(bytes);
        sodium_accepted += crypto_core_ristretto255_is_valid_point(bytes.data()) == 1;
    }
    // Some of the refused strings must be ones that libsodium takes. Otherwise they might all have
    // been refused for other reasons, and the test would say nothing about bit 255.
    EXPECT_GT(sodium_accepted, 0);

    auto base = Point::base().encode();
    // The last byte goes from 76 to f6 and the other 31 stay, so a known valid point shows the
    // difference without relying on random draws.
    base[31] |= 0x80;
    EXPECT_EQ(hex_encode(base), "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2df6");
    EXPECT_FALSE(Point::decode(base));
    EXPECT_EQ(crypto_core_ristretto255_is_valid_point(base.data()), 1);
}

TEST(GroupCrossCheck, SumsAndOneWayMapAgreeWithLibsodium) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 10000; ++i) {
        // Both blocks are drawn even when q is the identity and wide_q goes unused. The number of
        // draws per case thus stays constant, and case i starts at draw 128·i.
        auto wide_p = random_bytes<64>(rng), wide_q = random_bytes<64>(rng);
        Point p = Point::from_uniform_bytes(wide_p);
        // Every so often an identity operand.
        Point q = i % 89 == 0 ? Point::identity() : Point::from_uniform_bytes(wide_q);
        auto pb = p.encode(), qb = q.encode();
        const std::string which = "case " + std::to_string(i);

        Bytes32 out;
        ASSERT_EQ(crypto_core_ristretto255_from_hash(out.data(), wide_p.data()), 0);
        EXPECT_EQ(pb, out) << which << " from_uniform_bytes";
        ASSERT_EQ(crypto_core_ristretto255_add(out.data(), pb.data(), qb.data()), 0);
        EXPECT_EQ((p + q).encode(), out) << which << " +";
        ASSERT_EQ(crypto_core_ristretto255_sub(out.data(), pb.data(), qb.data()), 0);
        EXPECT_EQ((p - q).encode(), out) << which << " -";
        // The EXPECT lines let one case report each operation that differs; the loop then ends at
        // the first bad case instead of printing up to 10000 of them.
        if (testing::Test::HasFailure()) return;
    }
}

// libsodium answers −1 with 32 zero bytes when a product is the identity; that is our identity.
Bytes32 sodium_product(int rc, const Bytes32& out) {
    // The zero bytes are checked, not substituted: they go back to the caller as they are and are
    // compared with our own encoding. A failure recorded here is also seen by the caller's
    // HasFailure.
    if (rc != 0) {
        EXPECT_EQ(out, Bytes32{});
    }
    return out;
}

TEST(GroupCrossCheck, ProductsAgreeWithLibsodium) {
    std::mt19937_64 rng(4);
    for (int i = 0; i < 10000; ++i) {
        // Every so often a zero scalar or the identity, to reach libsodium's −1 answer.
        Scalar k = i % 97 == 0 ? Scalar::zero() : random_scalar(rng);
        // The periods 97 and 89 are coprime, so the two special operands rarely meet: at i = 0 and
        // at i = 97 · 89 = 8633. In the other special cases a zero scalar meets a random point, or
        // the identity meets a random scalar.
        Point p = i % 89 == 0 ? Point::identity() : random_point(rng);
        auto pb = p.encode(), kb = k.encode();
        const std::string which = "case " + std::to_string(i);

        Bytes32 out;
        int rc = crypto_scalarmult_ristretto255(out.data(), kb.data(), pb.data());
        EXPECT_EQ(mul(k, p).encode(), sodium_product(rc, out)) << which << " mul";
        // The point is fixed here and is not the identity, and ℓ is prime, so the −1 answer can
        // come from k = 0 alone.
        rc = crypto_scalarmult_ristretto255_base(out.data(), kb.data());
        EXPECT_EQ(mul_base(k).encode(), sodium_product(rc, out)) << which << " mul_base";
        if (testing::Test::HasFailure()) return;
    }
}

// The product on encodings gives what decode, mul and encode give, and refuses what decode refuses.
TEST(Group, ProductOfAnEncodingMatchesDecodeMulEncode) {
    std::mt19937_64 rng(12);
    std::vector<Bytes32> encodings;
    for (int i = 0; i < 200; ++i) encodings.push_back(random_point(rng).encode());
    encodings.push_back(Point::identity().encode());
    encodings.push_back(Point::base().encode());
    for (const auto& text : words(kBadEncodings)) encodings.push_back(from_hex<32>(text));
    for (int i = 0; i < 200; ++i) {
        auto bytes = random_bytes<32>(rng);
        // Half of them valid points with bit 255 set, which libsodium alone would take.
        if (i % 2 == 0) bytes = random_point(rng).encode();
        bytes[31] |= 0x80;
        encodings.push_back(bytes);
    }
    for (int i = 0; i < 200; ++i) encodings.push_back(random_bytes<32>(rng));
    const std::vector<Scalar> scalars{Scalar::zero(), Scalar::one(), -Scalar::one(),
                                      random_scalar(rng), random_scalar(rng)};
    int valid = 0, invalid = 0;
    for (std::size_t e = 0; e < encodings.size(); ++e) {
        for (std::size_t k = 0; k < scalars.size(); ++k) {
            const auto decoded = Point::decode(encodings[e]);
            Bytes32 out;
            // A pattern that no encoding can equal, since 0xaa in the last byte sets bit 255. A
            // success that left the buffer unwritten would therefore show as a mismatch, and after
            // a refusal the same pattern shows that the buffer was left alone.
            out.fill(0xaa);
            const bool ok = mul_encoded(scalars[k], encodings[e], out);
            ASSERT_EQ(ok, decoded.has_value()) << hex_encode(encodings[e]) << " k=" << k;
            if (ok) {
                EXPECT_EQ(out, mul(scalars[k], *decoded).encode())
                    << hex_encode(encodings[e]) << " k=" << k;
                ++valid;
            } else {
                Bytes32 untouched;
                untouched.fill(0xaa);
                EXPECT_EQ(out, untouched) << hex_encode(encodings[e]);
                ++invalid;
            }
        }
    }
    // At least 202 encodings are valid (200 random points, the identity and the base), which gives
    // 202 · 5 scalars = 1010 products. At least 229 are not (29 from the table, 200 with bit 255
    // set), which gives 1145. Both bounds hold whatever the last 200 random strings turn out to
    // be.
    EXPECT_GT(valid, 1000);
    EXPECT_GT(invalid, 1000);
}

using GroupLanes = test_support::LaneTest;

// Both products of a pair give what two single products give, on every pair of a table of
// encodings that mixes points, the identity and bytes that are no point, with the edge scalars.
TEST_P(GroupLanes, ProductsOfTwoEncodingsMatchTwoSingleProducts) {
    std::mt19937_64 rng(0x9a17);
    // Positions matter for the stride of the j loop below: entries 0 to 8 are valid, 9 to 37 come
    // from the table of bad encodings, 38 has bit 255 set and 39 is random.
    std::vector<Bytes32> encodings{Point::identity().encode(), Point::base().encode(),
                                   (-Point::base()).encode()};
    for (int i = 0; i < 6; ++i) encodings.push_back(random_point(rng).encode());
    for (const auto& text : words(kBadEncodings)) encodings.push_back(from_hex<32>(text));
    auto high_bit = random_point(rng).encode();
    high_bit[31] |= 0x80;
    encodings.push_back(high_bit);
    encodings.push_back(random_bytes<32>(rng));
    // Little-endian 2^255 − 20, one below the field prime 2^255 − 19: the low byte is 256 − 20 =
    // 0xec and byte 31 is 0x7f. The value is above ℓ, so it has to go through from_wide, which
    // reduces it; the upper 32 bytes stay zero.
    Bytes64 p_minus_one{};
    std::fill(p_minus_one.begin(), p_minus_one.begin() + 32, 0xff);
    p_minus_one[0] = 0xec;
    p_minus_one[31] = 0x7f;
    const std::vector<Scalar> scalars{Scalar::zero(), Scalar::one(), -Scalar::one(),
                                      Scalar::from_wide(p_minus_one), random_scalar(rng)};
    // The reference for one half of a pair. An empty optional means that the bytes do not decode;
    // value_or below then puts the fill pattern in its place, so one comparison covers both
    // outcomes.
    const auto single = [](const Scalar& k, const Bytes32& e) -> std::optional<Bytes32> {
        const auto decoded = Point::decode(e);
        if (!decoded) return std::nullopt;
        return mul(k, *decoded).encode();
    };
    int both_valid = 0;
    for (const Scalar& k : scalars) {
        for (std::size_t i = 0; i < encodings.size(); ++i) {
            // The stride of 3 keeps the run at 5 · 40 · 14 = 2800 pairs, while j still lands on
            // valid entries (0, 3 and 6) as well as refused ones. The i loop walks the whole
            // table, so each entry is met as the first operand.
            for (std::size_t j = 0; j < encodings.size(); j += 3) {
                Bytes32 a, b;
                // The two outputs get different patterns, so a result written to the wrong buffer
                // shows up even when one operand is refused.
                a.fill(0xaa);
                b.fill(0xbb);
                const auto valid = mul_encoded_pair(k, encodings[i], encodings[j], a, b);
                const auto want_a = single(k, encodings[i]), want_b = single(k, encodings[j]);
                // The flags are independent: a refused operand must not cost the other one its
                // product.
                ASSERT_EQ(valid[0], want_a.has_value()) << i << "/" << j;
                ASSERT_EQ(valid[1], want_b.has_value()) << i << "/" << j;
                Bytes32 untouched_a, untouched_b;
                untouched_a.fill(0xaa);
                untouched_b.fill(0xbb);
                EXPECT_EQ(a, want_a.value_or(untouched_a)) << hex_encode(encodings[i]);
                EXPECT_EQ(b, want_b.value_or(untouched_b)) << hex_encode(encodings[j]);
                if (valid[0] && valid[1]) ++both_valid;
            }
        }
    }
    // 9 valid first entries · 3 valid second entries · 5 scalars = 135 pairs, so the bound holds
    // even if the random entry 39 does not decode.
    EXPECT_GT(both_valid, 100);
}

// A TEST_P body runs once per parameter of an instantiation, so the pair test above depends on
// this line to run at all.
VORLEN_INSTANTIATE_LANES(GroupLanes);

TEST(GroupCrossCheck, ScalarOperationsAgreeWithLibsodium) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 10000; ++i) {
        auto wide = random_bytes<64>(rng);
        Scalar a = Scalar::from_wide(wide);
        // b is zero in 100 cases (i = 0, 101, … 9999), to reach the one scalar without an inverse:
        // libsodium then returns −1 and invert() must give an empty optional.
        Scalar b = i % 101 == 0 ? Scalar::zero() : random_scalar(rng);
        auto ab = a.encode(), bb = b.encode();
        const std::string which = "case " + std::to_string(i);

        Bytes32 out;
        // Comes first because ab feeds libsodium in the steps that follow. If the reduction
        // differs, later mismatches in the same case may just follow from it.
        crypto_core_ristretto255_scalar_reduce(out.data(), wide.data());
        EXPECT_EQ(ab, out) << which << " from_wide";
        crypto_core_ristretto255_scalar_add(out.data(), ab.data(), bb.data());
        EXPECT_EQ((a + b).encode(), out) << which << " +";
        crypto_core_ristretto255_scalar_sub(out.data(), ab.data(), bb.data());
        EXPECT_EQ((a - b).encode(), out) << which << " -";
        crypto_core_ristretto255_scalar_mul(out.data(), ab.data(), bb.data());
        EXPECT_EQ((a * b).encode(), out) << which << " *";
        crypto_core_ristretto255_scalar_negate(out.data(), bb.data());
        EXPECT_EQ((-b).encode(), out) << which << " neg";
        int rc = crypto_core_ristretto255_scalar_invert(out.data(), bb.data());
        auto inverse = b.invert();
        EXPECT_EQ(inverse.has_value(), rc == 0) << which << " invert";
        if (inverse) {
            EXPECT_EQ(inverse->encode(), out) << which << " invert";
        }
        if (testing::Test::HasFailure()) return;
    }
}

TEST(Group, IdentityCasesGiveTheIdentityWithoutError) {
    std::mt19937_64 rng(5);
    Point p = random_point(rng);
    Scalar k = random_scalar(rng);
    struct Case {
        const char* name;
        Point got;
    };
    // ℓ has no Scalar of its own, since it reduces to zero and would repeat the first row. Split
    // as (ℓ − 1)·P + P, it makes the point arithmetic itself arrive at the identity.
    for (const auto& [name, got] : std::initializer_list<Case>{
             {"0·P", mul(Scalar::zero(), p)},
             {"k·identity", mul(k, Point::identity())},
             {"mul_base(0)", mul_base(Scalar::zero())},
             {"P − P", p - p},
             {"−identity", -Point::identity()},
             {"P + (−P)", p + -p},
             {"ℓ·P as (ℓ − 1)·P + P", mul(order_minus_one(), p) + p},
         }) {
        EXPECT_TRUE(got.is_identity()) << name;
        // Checked apart from is_identity because several internal forms can stand for the same
        // ristretto255 element, and whichever one the arithmetic ends on must encode to 32 zero
        // bytes.
        EXPECT_EQ(got.encode(), Bytes32{}) << name;
    }
    EXPECT_EQ(Point::identity() + p, p);
    EXPECT_FALSE(p.is_identity());
    auto zero = Point::decode(Bytes32{});
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->is_identity());
    EXPECT_EQ(zero->encode(), Bytes32{});
}

TEST(Group, LargestU64ScalarMatchesBitWeightedDoublings) {
    std::mt19937_64 rng(6);
    Point p = random_point(rng);
    // Before pass number bit, power is 2^bit·P and sum is (2^bit − 1)·P; after two passes, for
    // instance, sum is P + 2P = 3P. After 64 passes it is (2^64 − 1)·P, reached without mul. The
    // line power += power also needs the operator to work when both sides are the same object.
    Point sum, power = p;
    for (int bit = 0; bit < 64; ++bit) {
        sum += power;
        power += power;
    }
    EXPECT_EQ(mul(Scalar::from_u64(UINT64_MAX), p), sum);
    EXPECT_EQ(mul_base(Scalar::from_u64(UINT64_MAX)),
              mul(Scalar::from_u64(UINT64_MAX), Point::base()));
}

TEST(Group, CanonicalScalarsAreThoseBelowTheOrder) {
    struct Case {
        const char* name;
        std::string_view hex;
        bool canonical;
    };
    // The hex is little-endian, so the last byte carries the top bits: 0x10 there stands for
    // 2^252, since 31 · 8 + 4 = 252. ℓ lies a little above that, which makes 2^252 − 1 canonical.
    // ℓ and ℓ + 1 must be refused, not reduced, or one scalar would have several accepted
    // encodings.
    for (const auto& [name, hex, canonical] : std::initializer_list<Case>{
             {"0", "0000000000000000000000000000000000000000000000000000000000000000", true},
             {"ℓ − 1", "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", true},
             {"ℓ", "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", false},
             {"ℓ + 1", "eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010", false},
             {"2^252 − 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff0f",
              true},
             {"2^255 − 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
              false},
             {"2^256 − 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
              false},
         }) {
        auto bytes = from_hex<32>(hex);
        EXPECT_EQ(is_canonical_scalar(bytes), canonical) << name;
        auto scalar = Scalar::from_canonical(bytes);
        EXPECT_EQ(scalar.has_value(), canonical) << name;
        if (scalar) {
            EXPECT_EQ(scalar->encode(), bytes) << name;
        }
    }
    // Ties the negation of one to the literal bytes of ℓ − 1, the edge value that other tests take
    // from order_minus_one().
    EXPECT_EQ(Scalar::from_canonical(
                  from_hex<32>("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010")),
              order_minus_one());
}

// The hand-written comparison must agree with the library's own success flag, also next to ℓ.
TEST(Group, CanonicalCheckAgreesWithLibdecaf) {
    std::mt19937_64 rng(7);
    const auto order =
        from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    for (int i = 0; i < 10000; ++i) {
        auto bytes = random_bytes<32>(rng);
        switch (i % 4) {
            case 0:
                break;  // mostly far above ℓ
            case 1:
                // Leaves values below 2^253, about half of which fall under ℓ.
                bytes[31] &= 0x1f;
                break;
            case 2:  // ℓ with one byte changed
                bytes = order;
                // The new byte can tip the result either way: in byte 0, ec gives ℓ − 1 and ee
                // gives ℓ + 1. If the draw repeats the old value, ℓ itself is tested.
                bytes[rng() % 32] = static_cast<std::uint8_t>(rng());
                break;
            case 3:
                // Together with the fill below, this makes bytes 16 to 31 equal to those of ℓ, so
                // the low 16 bytes decide. Byte 15 of ℓ is 0x14: a draw of 0x05 there lies below
                // the order, 0x80 above it. The fill stops one byte short of the end to keep the
                // 0x10.
                bytes[31] = 0x10;
                std::fill(bytes.begin() + 16, bytes.end() - 1, 0);
                break;
        }
        decaf_255_scalar_t s;
        bool decaf_ok = decaf_255_scalar_decode(s, bytes.data()) == DECAF_SUCCESS;
        ASSERT_EQ(is_canonical_scalar(bytes), decaf_ok) << hex_encode(bytes);
    }
}

TEST(Group, InvertAndRandomScalars) {
    EXPECT_FALSE(Scalar::zero().invert());
    std::mt19937_64 rng(8);
    for (const Scalar& x :
         {Scalar::one(), order_minus_one(), Scalar::from_u64(2), random_scalar(rng)}) {
        auto inverse = x.invert();
        ASSERT_TRUE(inverse) << hex_encode(x.encode());
        // Multiplying back checks the inverse without a second implementation of inversion. ℓ − 1
        // stands for −1 and is its own inverse.
        EXPECT_EQ(x * *inverse, Scalar::one()) << hex_encode(x.encode());
    }
    Scalar a = Scalar::random(), b = Scalar::random();
    EXPECT_TRUE(is_canonical_scalar(a.encode()));
    EXPECT_TRUE(is_canonical_scalar(b.encode()));
    // Two draws from about 2^252 values coincide with negligible chance, so equal encodings would
    // point to a source that repeats itself.
    EXPECT_NE(a.encode(), b.encode());
}

// Runs the variable-time and the constant-time function on the same terms and holds both against
// one loop_sum. The lists must be of equal length, as both functions refuse a mismatch. The name
// goes into the message because many term lists pass through here.
void expect_both_multiscalars_match_the_loop(const std::vector<Scalar>& scalars,
                                             const std::vector<Point>& points,
                                             const std::string& name) {
    Point want = loop_sum(scalars, points);
    EXPECT_EQ(multiscalar_mul_vartime(scalars, points).encode(), want.encode())
        << name << " vartime";
    EXPECT_EQ(multiscalar_mul(scalars, points).encode(), want.encode()) << name << " constant time";
}

TEST(Multiscalar, RandomTermsMatchTheLoopOfMul) {
    std::mt19937_64 rng(9);
    // Size 0 asks for the identity, which loop_sum returns without making a pass.
    for (std::size_t n : {0, 1, 2, 3, 16, 64, 159, 160, 256, 1024}) {
        std::vector<Scalar> scalars;
        std::vector<Point> points;
        for (std::size_t i = 0; i < n; ++i) {
            scalars.push_back(random_scalar(rng));
            points.push_back(random_point(rng));
        }
        expect_both_multiscalars_match_the_loop(scalars, points, "n=" + std::to_string(n));
    }
}

// Unusual terms, at sizes served by the few-term and by the many-term method.
TEST(Multiscalar, SpecialTermsMatchTheLoopOfMul) {
    std::mt19937_64 rng(10);
    // The optional has a value to read because 2^252 − 1 lies below ℓ; dereferencing an empty one
    // would be undefined behaviour.
    const Scalar all_ones_252 = *Scalar::from_canonical(
        from_hex<32>("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff0f"));
    // Bytes 0x20 put a digit of exactly half the window range in many windows, forcing carries.
    Bytes32 halves;
    halves.fill(0x20);
    // With 0x20 in byte 31 the number would exceed 2^253 and so ℓ, and from_canonical would refuse
    // it.
    halves[31] = 0x00;
    const Scalar carries = *Scalar::from_canonical(halves);
    struct Case {
        const char* name;
        std::function<Scalar(std::size_t)> scalar;
        std::function<Point(std::size_t)> point;
    };
    const Point repeated = random_point(rng);
    // A case supplies the scalar and the point for index i. Many lambdas hold rng and the
    // constants above by reference, so the vector must not outlive this body, and running a case
    // advances the generator for those after it. With a point and its negation under the scalar 7,
    // the terms cancel to the identity at n = 300, while n = 1 and n = 5 leave one 7·P. Among the
    // small scalars, n = 1 is a lone zero term.
    std::vector<Case> cases = {
        {"zero scalars", [](std::size_t) { return Scalar::zero(); },
         [&](std::size_t) { return random_point(rng); }},
        {"some zero scalars",
         [&](std::size_t i) { return i % 3 == 0 ? Scalar::zero() : random_scalar(rng); },
         [&](std::size_t) { return random_point(rng); }},
        {"identity points", [&](std::size_t) { return random_scalar(rng); },
         [](std::size_t) { return Point::identity(); }},
        {"some identity points", [&](std::size_t) { return random_scalar(rng); },
         [&](std::size_t i) { return i % 2 == 0 ? Point::identity() : random_point(rng); }},
        {"one point repeated", [&](std::size_t) { return random_scalar(rng); },
         [&](std::size_t) { return repeated; }},
        {"point and its negation", [](std::size_t) { return Scalar::from_u64(7); },
         [&](std::size_t i) { return i % 2 == 0 ? repeated : -repeated; }},
        {"scalars ℓ − 1", [](std::size_t) { return order_minus_one(); },
         [&](std::size_t) { return random_point(rng); }},
        {"scalars 2^252 − 1 and carry patterns",
         [&](std::size_t i) { return i % 2 == 0 ? all_ones_252 : carries; },
         [&](std::size_t) { return random_point(rng); }},
        {"small scalars", [](std::size_t i) { return Scalar::from_u64(i % 70); },
         [&](std::size_t) { return random_point(rng); }},
    };
    for (const auto& c : cases) {
        for (std::size_t n : {1, 5, 300}) {
            std::vector<Scalar> scalars;
            std::vector<Point> points;
            for (std::size_t i = 0; i < n; ++i) {
                // Scalar first, then point: both may draw from the same rng, so swapping the two
                // lines would change the data under test.
                scalars.push_back(c.scalar(i));
                points.push_back(c.point(i));
            }
            expect_both_multiscalars_match_the_loop(
                scalars, points, std::string(c.name) + " n=" + std::to_string(n));
        }
    }
}

TEST(Multiscalar, LengthMismatchIsRefused) {
    std::vector<Scalar> scalars(2);
    std::vector<Point> points(3);
    // Using the common length of 2 would return a sum with a term missing, so a mismatch has to
    // throw in both functions.
    EXPECT_THROW(multiscalar_mul_vartime(scalars, points), std::invalid_argument);
    EXPECT_THROW(multiscalar_mul(scalars, points), std::invalid_argument);
}

// The fixed-point form against the same loop: the leading terms go in with tables, the rest as
// points met once, at sizes served by both of its methods for the rest.
TEST(Multiscalar, FixedTablesMatchTheLoopOfMul) {
    std::mt19937_64 rng(11);
    const Point repeated = random_point(rng);
    for (std::size_t n : {1, 2, 3, 17, 200, 300}) {
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<Scalar> scalars;
            std::vector<Point> points;
            for (std::size_t i = 0; i < n; ++i) {
                // Random terms; then zero scalars and identity points among them; then ℓ − 1
                // with one point and its negation.
                if (kind == 0) {
                    scalars.push_back(random_scalar(rng));
                    points.push_back(random_point(rng));
                } else if (kind == 1) {
                    // The two patterns overlap at i = 9, where a zero scalar meets an identity
                    // point.
                    scalars.push_back(i % 3 == 0 ? Scalar::zero() : random_scalar(rng));
                    points.push_back(i % 4 == 1 ? Point::identity() : random_point(rng));
                } else {
                    // With an even n the terms cancel to the identity; an odd n leaves (ℓ − 1)·P =
                    // −P.
                    scalars.push_back(order_minus_one());
                    points.push_back(i % 2 == 0 ? repeated : -repeated);
                }
            }
            // One reference serves the whole inner loop, since the split into fixed and remaining
            // terms must not change the sum.
            const Point want = loop_sum(scalars, points);
            // At n = 17 the splits are 0 + 17, 1 + 16 and 17 + 0, so either part is empty once; at
            // n = 300 the last split is 40 + 260.
            for (std::size_t fixed_count : {std::size_t{0}, std::size_t{1}, std::min<std::size_t>(n, 40)}) {
                if (fixed_count > n) continue;
                std::vector<FixedBaseTable> tables;
                tables.reserve(fixed_count);
                for (std::size_t i = 0; i < fixed_count; ++i) tables.emplace_back(points[i]);
                // Pointers are taken after the last table is in place, because a vector that grows
                // moves its elements and would leave earlier pointers dangling. The tables must
                // also outlive the call below, which reaches them through these pointers.
                std::vector<const FixedBaseTable*> fixed;
                for (const auto& table : tables) fixed.push_back(&table);
                const std::span<const Scalar> all(scalars);
                const std::span<const Point> all_points(points);
                EXPECT_EQ(multiscalar_mul_vartime(all.first(fixed_count), fixed,
                                                  all.subspan(fixed_count),
                                                  all_points.subspan(fixed_count))
                              .encode(),
                          want.encode())
                    << "n=" << n << " kind " << kind << " with " << fixed_count << " fixed";
            }
        }
    }
    // Fixed terms without any rest: 5·G from the shared base table must equal the ordinary
    // product.
    EXPECT_EQ(mul(Scalar::from_u64(5), Point::base()),
              multiscalar_mul_vartime(std::vector<Scalar>{Scalar::from_u64(5)},
                                      std::vector<const FixedBaseTable*>{&base_table()}, {}, {}));
    std::vector<Scalar> two(2);
    std::vector<Point> three(3);
    const std::vector<const FixedBaseTable*> one_table{&base_table()};
    // Either half has its own length check: 2 scalars against 1 table here, then 2 scalars against
    // 3 points with the fixed half empty.
    EXPECT_THROW(multiscalar_mul_vartime(two, one_table, {}, {}), std::invalid_argument);
    EXPECT_THROW(multiscalar_mul_vartime({}, {}, two, three), std::invalid_argument);
}

TEST(Group, ConditionalSelectPicksBOnlyForOne) {
    const Point a = mul_base(Scalar::from_u64(7));
    const Point b = mul_base(Scalar::from_u64(11));
    for (std::uint8_t choose_b : {0, 1}) {
        // 7·G and 11·G differ, so a selection with its operands swapped would fail in both passes.
        const Point& want = choose_b == 1 ? b : a;
        const Point got = conditional_select(a, b, choose_b);
        // The cast to int makes the message show 0 or 1; a std::uint8_t would be streamed as a
        // character.
        EXPECT_EQ(hex_encode(got.encode()), hex_encode(want.encode())) << "choose_b=" << int{choose_b};
    }
    EXPECT_TRUE(conditional_select(Point::identity(), a, 0).is_identity());
}

}  // namespace
}  // namespace vorlen
