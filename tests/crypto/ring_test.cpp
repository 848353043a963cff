/*
 * Signs small random rings and checks that the signatures verify, that altered inputs are refused
 * with the expected error text, and that malformed rings or wrong secrets are refused at signing.
 * A ring is built together with the secrets that open its member l, signed, and then verified,
 * with the verdict folded into a string that the case tables can compare. The tampering tests sign
 * one good ring and change fresh copies of the ring, signature or key image, so changes do not
 * pile up. A ring has to be complete before it is signed, because the signature covers its keys,
 * commitments, pseudo commitment and message.
 */
#include "crypto/ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "crypto/generators.hpp"
#include "crypto/lane_param.hpp"
#include "crypto/stealth.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

// ℓ, little-endian: the smallest value a canonical scalar may not take.
constexpr Bytes32 kGroupOrder{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
// Serves as a bad value twice over: read as a scalar it is far above the group order, and read as
// a point it is no valid encoding, so one constant can trip either check.
constexpr Bytes32 kAllOnes = [] {
    Bytes32 bytes{};
    for (auto& b : bytes) b = 0xff;
    return bytes;
}();

// The scalar is dropped at once, so the tests hold no secret for the point and it can stand for
// somebody else's key or commitment.
Point random_point() { return mul_base(Scalar::random()); }

// A ring of n random members whose member l the signer owns: key x·G, commitment v·H + m·G, and
// a pseudo commitment to the same amount, so that z = m − pseudo mask.
struct Ring {
    std::vector<Point> keys;
    std::vector<Point> commitments;
    Point pseudo;
    // Index into both keys and commitments; signing refuses a value that is not below the number
    // of keys.
    std::size_t l = 0;
    Scalar x;
    Scalar z;
    Hash32 message{};
};

// Needs l < n, since the slot is indexed without a check. With same_mask the signer's commitment
// and the pseudo commitment are the same point and z is zero.
Ring make_ring(std::size_t n, std::size_t l, bool same_mask = false) {
    Ring ring;
    // Fills position l with strangers' points too; the signer's own key and commitment overwrite
    // them below, which keeps both vectors at exactly n entries.
    for (std::size_t j = 0; j < n; ++j) {
        ring.keys.push_back(random_point());
        ring.commitments.push_back(random_point());
    }
    ring.l = l;
    ring.x = Scalar::random();
    const Scalar mask = Scalar::random();
    const Scalar pseudo_mask = same_mask ? mask : Scalar::random();
    ring.keys[l] = mul_base(ring.x);
    // Both commitments carry the same amount, so the H terms cancel in their difference and leave
    // (mask − pseudo_mask)·G. Different amounts here would leave an H term that no z could open.
    ring.commitments[l] = amount_commitment(123456789, mask);
    ring.pseudo = amount_commitment(123456789, pseudo_mask);
    ring.z = mask - pseudo_mask;
    // A fixed pattern, so rings built separately share one message. The bytes run 1, 8, 15 and so
    // on up to 7 · 31 + 1 = 218, all different and without wrapping.
    for (std::size_t i = 0; i < ring.message.size(); ++i) {
        ring.message[i] = static_cast<std::uint8_t>(7 * i + 1);
    }
    return ring;
}

SignedRing sign(const Ring& ring) {
    auto signed_ring =
        ring_sign(ring.message, ring.keys, ring.commitments, ring.pseudo, ring.l, ring.x, ring.z);
    // GoogleTest evaluates the streamed text only when the check fails, so error() is not read
    // from a successful result.
    EXPECT_TRUE(signed_ring) << signed_ring.error().full_text();
    return *signed_ring;
}

// The key image is a separate argument because it belongs neither to the ring nor to the
// signature, which lets a test alter it alone. Returning "ok" or the error text lets one string
// comparison cover success and the exact reason for refusal.
std::string verify_text(const RingSignature& signature, const Ring& ring, const Point& image) {
    auto verified =
        ring_verify(signature, ring.message, ring.keys, ring.commitments, ring.pseudo, image);
    return verified ? "ok" : verified.error().full_text();
}

// Covers a ring whose single member is the signer, then the first, an inner and the last position
// of 16, where the challenge chain starts or wraps around at different places.
TEST(Ring, SignaturesVerifyAtEveryPosition) {
    struct Case {
        std::size_t n, l;
    };
    for (auto [n, l] : std::initializer_list<Case>{{1, 0}, {16, 0}, {16, 7}, {16, 15}}) {
        SCOPED_TRACE(testing::Message() << "n = " << n << ", l = " << l);
        const Ring ring = make_ring(n, l);
        const SignedRing signed_ring = sign(ring);
        EXPECT_EQ(signed_ring.signature.s.size(), n);
        // The image is the owner's key image of the output, whatever the ring.
        EXPECT_EQ(signed_ring.key_image, key_image(ring.x, ring.keys[l]));
        EXPECT_EQ(verify_text(signed_ring.signature, ring, signed_ring.key_image), "ok");
    }
}

TEST(Ring, OneOutputInTwoRingsHasOneKeyImage) {
    const Ring first = make_ring(16, 3);
    // This ring gets its own 15 other members and a different position for the shared output, so
    // an equal key image cannot come from equal surroundings.
    Ring second = make_ring(16, 9);
    // x has to move together with keys[9], and z together with both commitments[9] and the pseudo
    // commitment. Leaving one behind would make ring_sign refuse the ring, because the secrets
    // would no longer open member 9.
    second.x = first.x;
    second.z = first.z;
    second.keys[9] = first.keys[3];
    second.commitments[9] = first.commitments[3];
    second.pseudo = first.pseudo;

    const SignedRing a = sign(first);
    const SignedRing b = sign(second);
    const SignedRing again = sign(first);
    EXPECT_EQ(a.key_image, b.key_image);
    EXPECT_EQ(a.key_image, again.key_image);
    // The signatures must differ although message, secrets and pseudo commitment are shared, while
    // the key image, which follows from x and the output key, stays the same.
    EXPECT_NE(a.signature, b.signature);
    EXPECT_NE(a.signature, again.signature);  // fresh nonce and responses each time
    EXPECT_EQ(verify_text(b.signature, second, b.key_image), "ok");
    EXPECT_EQ(verify_text(again.signature, first, again.key_image), "ok");
}

// Alters one input at a time, among them each field of the signature, and expects refusal. Points
// are shifted by G so that they stay valid points, and the scalar changes flip bits low enough
// that the value stays canonical except with negligible chance: even byte 30, bit 1 is bit 241,
// well below 2^252. The failure therefore comes from the challenge chain and not from an earlier
// check.
TEST(Ring, AnyChangeBreaksTheSignature) {
    const Ring ring = make_ring(16, 6);
    const SignedRing good = sign(ring);
    const Point g = Point::base();
    const std::string kFails = "ring signature does not verify";

    struct Case {
        std::string name;
        std::function<void(Ring&, RingSignature&, Point&)> change;
        // A set, because flipping a bit of d may or may not leave a decodable point. If it does
        // not, the decoding error comes first; if it does, the chain fails to close.
        std::set<std::string> allowed;
    };
    const std::vector<Case> cases{
        {"message byte 0", [](Ring& r, RingSignature&, Point&) { r.message[0] ^= 1; }, {kFails}},
        {"message byte 31",
         [](Ring& r, RingSignature&, Point&) { r.message[31] ^= 0x80; },
         {kFails}},
        {"key 0", [&](Ring& r, RingSignature&, Point&) { r.keys[0] += g; }, {kFails}},
        {"signer's key", [&](Ring& r, RingSignature&, Point&) { r.keys[6] += g; }, {kFails}},
        {"key 15", [&](Ring& r, RingSignature&, Point&) { r.keys[15] += g; }, {kFails}},
        {"keys 0 and 1 swapped",
         [](Ring& r, RingSignature&, Point&) { std::swap(r.keys[0], r.keys[1]); },
         {kFails}},
        {"commitment 0", [&](Ring& r, RingSignature&, Point&) { r.commitments[0] += g; }, {kFails}},
        {"signer's commitment",
         [&](Ring& r, RingSignature&, Point&) { r.commitments[6] += g; },
         {kFails}},
        {"pseudo commitment", [&](Ring& r, RingSignature&, Point&) { r.pseudo += g; }, {kFails}},
        {"key image", [&](Ring&, RingSignature&, Point& image) { image += g; }, {kFails}},
        {"d byte 5",
         [](Ring&, RingSignature& s, Point&) { s.d[5] ^= 0x10; },
         {kFails, "invalid commitment key image"}},
        {"d another point",
         [&](Ring&, RingSignature& s, Point&) { s.d = (*Point::decode(s.d) + g).encode(); },
         {kFails}},
        {"c0 byte 0", [](Ring&, RingSignature& s, Point&) { s.c0[0] ^= 1; }, {kFails}},
        {"s_0 byte 0", [](Ring&, RingSignature& s, Point&) { s.s[0][0] ^= 1; }, {kFails}},
        {"signer's response", [](Ring&, RingSignature& s, Point&) { s.s[6][3] ^= 4; }, {kFails}},
        {"s_15 byte 30", [](Ring&, RingSignature& s, Point&) { s.s[15][30] ^= 2; }, {kFails}},
    };
    for (const Case& c : cases) {
        // Every case starts again from the good ring, signature and image, so a refusal can be put
        // down to that case's change alone.
        Ring changed = ring;
        RingSignature signature = good.signature;
        Point image = good.key_image;
        c.change(changed, signature, image);
        const std::string text = verify_text(signature, changed, image);
        EXPECT_TRUE(c.allowed.contains(text)) << c.name << ": " << text;
    }
}

// Fixes which error wins when several things are wrong at once: sizes first, then an identity key
// image, then the decoding of d, then canonical scalars. Each error case leaves later faults in
// place where it can, so swapping two checks changes the reported text.
TEST(Ring, ChecksRunInOrderBeforeTheChallengeChain) {
    const Ring ring = make_ring(16, 2);
    const SignedRing good = sign(ring);

    struct Case {
        std::string name;
        std::function<void(Ring&, RingSignature&, Point&)> change;
        std::string expected;
    };
    // Every size case also carries an identity image, a bad d and a bad c0: the size check must
    // come first, before anything is decoded.
    auto everything_bad = [](RingSignature& s, Point& image) {
        // Sizes are left untouched, so the case that calls this on its own passes the size check
        // and must stop at the identity image, ahead of the bad d and c0.
        image = Point::identity();
        s.d = kAllOnes;
        s.c0 = kGroupOrder;
    };
    const std::vector<Case> cases{
        {"15 responses for 16 keys",
         [&](Ring&, RingSignature& s, Point& image) {
             s.s.pop_back();
             everything_bad(s, image);
         },
         "ring size mismatch"},
        {"17 responses",
         [&](Ring&, RingSignature& s, Point& image) {
             s.s.push_back(s.s[0]);
             everything_bad(s, image);
         },
         "ring size mismatch"},
        {"16 keys and 15 commitments",
         [&](Ring& r, RingSignature& s, Point& image) {
             r.commitments.pop_back();
             everything_bad(s, image);
         },
         "ring size mismatch"},
        {"no keys",
         [&](Ring& r, RingSignature& s, Point& image) {
             // Keys, commitments and responses all become empty, so their counts agree at zero.
             // The refusal shows that equal sizes are not enough and an empty ring is rejected as
             // well.
             r.keys.clear();
             r.commitments.clear();
             s.s.clear();
             everything_bad(s, image);
         },
         "ring size mismatch"},
        {"identity key image, bad d",
         [&](Ring&, RingSignature& s, Point& image) { everything_bad(s, image); },
         "key image is the identity"},
        {"d ff..ff, c0 = l",
         [](Ring&, RingSignature& s, Point&) {
             // The key image stays good here, so d is the first fault met; c0 is bad too, which
             // shows that d is decoded before the scalars are checked.
             s.d = kAllOnes;
             s.c0 = kGroupOrder;
         },
         "invalid commitment key image"},
        {"c0 = l", [](Ring&, RingSignature& s, Point&) { s.c0 = kGroupOrder; },
         "non-canonical scalar"},
        {"s_0 = l", [](Ring&, RingSignature& s, Point&) { s.s[0] = kGroupOrder; },
         "non-canonical scalar"},
        {"s_15 = l", [](Ring&, RingSignature& s, Point&) { s.s[15] = kGroupOrder; },
         "non-canonical scalar"},
        {"s_9 = ff..ff", [](Ring&, RingSignature& s, Point&) { s.s[9] = kAllOnes; },
         "non-canonical scalar"},
    };
    for (const Case& c : cases) {
        Ring changed = ring;
        RingSignature signature = good.signature;
        Point image = good.key_image;
        c.change(changed, signature, image);
        EXPECT_EQ(verify_text(signature, changed, image), c.expected) << c.name;
    }
}

// With equal masks z is zero, so the commitment image is the identity, which ristretto255 encodes
// as 32 zero bytes. The verifier must accept that for d, although it refuses an identity key
// image.
TEST(Ring, EqualCommitmentsGiveTheIdentityCommitmentImage) {
    const Ring ring = make_ring(16, 11, /*same_mask=*/true);
    const SignedRing signed_ring = sign(ring);
    EXPECT_EQ(signed_ring.signature.d, Bytes32{});
    EXPECT_EQ(verify_text(signed_ring.signature, ring, signed_ring.key_image), "ok");
}

// Calls ring_sign directly because the sign helper expects success. Shape errors and wrong secrets
// have separate texts, and a ring too malformed to index must be caught before its member l is
// looked up.
TEST(Ring, SigningRefusesMalformedRingsAndWrongSecrets) {
    struct Case {
        std::string name;
        std::function<void(Ring&)> change;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"16 keys and 15 commitments", [](Ring& r) { r.commitments.pop_back(); }, "malformed ring"},
        {"position 16", [](Ring& r) { r.l = 16; }, "malformed ring"},
        {"no keys",
         [](Ring& r) {
             r.keys.clear();
             r.commitments.clear();
             // Even the smallest position is out of range when there are no members.
             r.l = 0;
         },
         "malformed ring"},
        {"wrong x", [](Ring& r) { r.x = r.x + Scalar::one(); },
         "secret does not match the ring member"},
        {"wrong z", [](Ring& r) { r.z = r.z + Scalar::one(); },
         "secret does not match the ring member"},
        {"secret of another position", [](Ring& r) { r.l = 3; },
         "secret does not match the ring member"},
    };
    for (const Case& c : cases) {
        // A new ring per case, with the signer at 4 of 16. Position 16 is then the first index
        // past the end, and position 3 holds a stranger's key that x does not open.
        Ring ring = make_ring(16, 4);
        c.change(ring);
        auto signed_ring = ring_sign(ring.message, ring.keys, ring.commitments, ring.pseudo, ring.l,
                                     ring.x, ring.z);
        // Must stop the test on failure, since the next line reads error(), which a successful
        // result does not hold.
        ASSERT_FALSE(signed_ring) << c.name;
        EXPECT_EQ(signed_ring.error().full_text(), c.expected) << c.name;
    }
}

// a and b differ only in the message and must share both coefficients. c has b's message but
// another d, so its coefficients differing from a's must be due to d.
TEST(Ring, AggregationCoefficientsIgnoreTheMessage) {
    const Ring ring = make_ring(4, 1);
    const Point image = random_point();
    const Point d = random_point();
    Hash32 other = ring.message;
    other[0] ^= 1;
    const RingAggregation a =
        ring_aggregation(ring.keys, ring.commitments, ring.pseudo, image, d, ring.message);
    const RingAggregation b =
        ring_aggregation(ring.keys, ring.commitments, ring.pseudo, image, d, other);
    const RingAggregation c =
        ring_aggregation(ring.keys, ring.commitments, ring.pseudo, image, random_point(), other);
    EXPECT_TRUE(a.mu_p == b.mu_p && a.mu_c == b.mu_c);
    // Both coefficients have to change with d; if just one did, the condition would still be true
    // and the check would fail.
    EXPECT_FALSE(a.mu_p == c.mu_p || a.mu_c == c.mu_c);
    EXPECT_FALSE(a.mu_p == a.mu_c);
    // Four keys and four commitments of 32 bytes make 256, and the pseudo commitment and the
    // message add 64, giving 320. The parts therefore start at 0, 128, 256 and 288. An assertion,
    // because the comparisons below read up to the last of these bytes.
    ASSERT_EQ(a.step_prefix.size(), 64u * 4 + 64);
    EXPECT_NE(a.step_prefix, b.step_prefix);
    // Keys, then commitments, then the pseudo commitment, then the message.
    const auto key0 = ring.keys[0].encode();
    const auto commitment0 = ring.commitments[0].encode();
    const auto pseudo = ring.pseudo.encode();
    EXPECT_TRUE(std::equal(key0.begin(), key0.end(), a.step_prefix.begin()));
    EXPECT_TRUE(std::equal(commitment0.begin(), commitment0.end(), a.step_prefix.begin() + 128));
    EXPECT_TRUE(std::equal(pseudo.begin(), pseudo.end(), a.step_prefix.begin() + 256));
    EXPECT_TRUE(std::equal(ring.message.begin(), ring.message.end(), a.step_prefix.begin() + 288));
}

using RingLanes = test_support::LaneTest;

// Valid signatures on every lane, and each one refused once any position of it, or of the ring,
// changes.
TEST_P(RingLanes, VerifiesAndRefusesEveryTamperedPosition) {
    const Ring ring = make_ring(16, 9);
    const SignedRing good = sign(ring);
    // Stops here if the untouched signature fails, since the refusals below would then prove
    // nothing.
    ASSERT_EQ(verify_text(good.signature, ring, good.key_image), "ok");
    const std::string kFails = "ring signature does not verify";
    const Point g = Point::base();
    // Walks through all 16 positions, the signer's 9 included, so that a slot which is skipped or
    // mixed up with a neighbour shows under its own number.
    for (std::size_t j = 0; j < 16; ++j) {
        SCOPED_TRACE(testing::Message() << "position " << j);
        RingSignature response = good.signature;
        response.s[j][0] ^= 1;
        EXPECT_EQ(verify_text(response, ring, good.key_image), kFails);
        Ring key = ring;
        key.keys[j] += g;
        EXPECT_EQ(verify_text(good.signature, key, good.key_image), kFails);
        Ring commitment = ring;
        // Subtracts G where the key above adds it, so the points are shifted in both directions.
        commitment.commitments[j] -= g;
        EXPECT_EQ(verify_text(good.signature, commitment, good.key_image), kFails);
    }
    RingSignature challenge = good.signature;
    challenge.c0[17] ^= 0x20;
    EXPECT_EQ(verify_text(challenge, ring, good.key_image), kFails);
    RingSignature d = good.signature;
    // Decoding cannot fail, as d comes from a good signature; the shifted point is encoded again
    // so that it passes decoding and is refused by the chain.
    d.d = (*Point::decode(d.d) - g).encode();
    EXPECT_EQ(verify_text(d, ring, good.key_image), kFails);
    EXPECT_EQ(verify_text(good.signature, ring, good.key_image + g), kFails);
    Ring pseudo = ring;
    pseudo.pseudo += g;
    EXPECT_EQ(verify_text(good.signature, pseudo, good.key_image), kFails);
}

// Rings whose other members are the identity, or commit to exactly the pseudo commitment, so that
// points of the identity class meet every step; and responses of the edge scalars.
TEST_P(RingLanes, EdgeMembersAndResponsesVerifyAsTheyShould) {
    Ring ring = make_ring(16, 4);
    // Edits are made before signing and keep clear of the signer's slot 4, so the secrets still
    // match. Position 15 has both an identity key and a commitment equal to the pseudo one,
    // position 1 has just the latter, and 7 and 8 share one key.
    ring.keys[0] = Point::identity();
    ring.keys[15] = Point::identity();
    ring.commitments[1] = ring.pseudo;
    ring.commitments[15] = ring.pseudo;
    ring.keys[7] = ring.keys[8];
    const SignedRing good = sign(ring);
    EXPECT_EQ(verify_text(good.signature, ring, good.key_image), "ok");
    // 64 bytes for from_wide, with the upper half zero. The lower half is 2^255 − 20 in
    // little-endian order: ec, thirty times ff, then 7f.
    std::array<std::uint8_t, kUniformBytes> p_minus_one{};
    std::fill(p_minus_one.begin(), p_minus_one.begin() + 32, 0xff);
    p_minus_one[0] = 0xec;
    p_minus_one[31] = 0x7f;
    // Zero, one, the largest canonical scalar ℓ − 1, and 2^255 − 20 reduced modulo ℓ.
    const std::array<Scalar, 4> edges{Scalar::zero(), Scalar::one(), -Scalar::one(),
                                      Scalar::from_wide(p_minus_one)};
    for (const Scalar& edge : edges) {
        // The first position, the signer's own, and the last, which is also the one with two
        // identity-class points.
        for (std::size_t j : {0u, 4u, 15u}) {
            RingSignature changed = good.signature;
            changed.s[j] = edge.encode();
            // If the edge happens to equal the response already there, nothing was changed and the
            // signature must still verify.
            const bool same = changed.s[j] == good.signature.s[j];
            EXPECT_EQ(verify_text(changed, ring, good.key_image),
                      same ? "ok" : "ring signature does not verify")
                << hex_encode(edge.encode()) << " at " << j;
        }
        RingSignature challenge = good.signature;
        challenge.c0 = edge.encode();
        EXPECT_EQ(verify_text(challenge, ring, good.key_image), "ring signature does not verify");
    }
    // 2^255 − 19 − 1 as bytes is no canonical scalar.
    RingSignature wide = good.signature;
    // These are the unreduced bytes of the last edge. Its reduced form passed the canonical check
    // above and failed in the chain; the raw value exceeds ℓ and is refused earlier.
    std::copy(p_minus_one.begin(), p_minus_one.begin() + 32, wide.s[3].begin());
    EXPECT_EQ(verify_text(wide, ring, good.key_image), "non-canonical scalar");
    // A ring of one with z zero, where the signer's commitment equals the pseudo commitment.
    const Ring single = make_ring(1, 0, /*same_mask=*/true);
    const SignedRing alone = sign(single);
    EXPECT_EQ(verify_text(alone.signature, single, alone.key_image), "ok");
}

// The TEST_P bodies above run only through this instantiation.
VORLEN_INSTANTIATE_LANES(RingLanes);

}  // namespace
}  // namespace vorlen
