#include "crypto/ring.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "crypto/edwards.hpp"

namespace vorlen {
namespace {

constexpr std::string_view kAggTagKeys = "vrl_ring_agg_0";
constexpr std::string_view kAggTagCommitments = "vrl_ring_agg_1";
constexpr std::string_view kRoundTag = "vrl_ring_round";

void append_point(Bytes& out, const Point& point) {
    const auto bytes = point.encode();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

Scalar round_challenge(ByteSpan step_prefix, const Point& l, const Point& r) {
    const auto l_bytes = l.encode();
    const auto r_bytes = r.encode();
    return hash_to_scalar(kRoundTag, {step_prefix, ByteSpan(l_bytes), ByteSpan(r_bytes)});
}

}  // namespace

namespace {

// The aggregation from the encodings: the ring's (keys, commitments, pseudo commitment, one
// after the other) and the two images'.
RingAggregation aggregation_of(ByteSpan ring_bytes, ByteSpan images, const Hash32& message) {
    // The coefficients are fixed before the message joins the prefix: they bind ring and images.
    RingAggregation out;
    out.mu_p = hash_to_scalar(kAggTagKeys, {ring_bytes, images});
    out.mu_c = hash_to_scalar(kAggTagCommitments, {ring_bytes, images});
    out.step_prefix.reserve(ring_bytes.size() + message.size());
    out.step_prefix.assign(ring_bytes.begin(), ring_bytes.end());
    out.step_prefix.insert(out.step_prefix.end(), message.begin(), message.end());
    return out;
}

}  // namespace

RingAggregation ring_aggregation(std::span<const Point> keys, std::span<const Point> commitments,
                                 const Point& pseudo_commitment, const Point& key_image,
                                 const Point& commitment_key_image, const Hash32& message) {
    Bytes ring;
    ring.reserve(kPointBytes * (keys.size() + commitments.size() + 1));
    for (const Point& key : keys) append_point(ring, key);
    for (const Point& commitment : commitments) append_point(ring, commitment);
    append_point(ring, pseudo_commitment);
    Bytes images;
    images.reserve(2 * kPointBytes);
    append_point(images, key_image);
    append_point(images, commitment_key_image);
    return aggregation_of(ByteSpan(ring), ByteSpan(images), message);
}

Result<SignedRing> ring_sign(const Hash32& message, std::span<const Point> keys,
                             std::span<const Point> commitments, const Point& pseudo_commitment,
                             std::size_t position, const Scalar& x, const Scalar& z) {
    const std::size_t n = keys.size();
    if (commitments.size() != n || position >= n) return fail("malformed ring");
    if (!(mul_base(x) == keys[position])) return fail("secret does not match the ring member");
    if (!(mul_base(z) == commitments[position] - pseudo_commitment)) {
        return fail("secret does not match the ring member");
    }

    std::vector<Point> hp;
    hp.reserve(n);
    for (const Point& key : keys) hp.push_back(hash_to_point(key.encode()));

    const Point key_image = mul(x, hp[position]);
    const Point commitment_key_image = mul(z, hp[position]);
    const RingAggregation agg = ring_aggregation(keys, commitments, pseudo_commitment, key_image,
                                                 commitment_key_image, message);

    std::vector<Point> w_points;
    w_points.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        w_points.push_back(mul(agg.mu_p, keys[j]) +
                           mul(agg.mu_c, commitments[j] - pseudo_commitment));
    }
    const Point k_point = mul(agg.mu_p, key_image) + mul(agg.mu_c, commitment_key_image);
    const Scalar w = agg.mu_p * x + agg.mu_c * z;

    // The nonce is drawn before any response, and the responses in ring order after the signer.
    const Scalar alpha = Scalar::random();
    std::vector<Scalar> c(n);
    std::vector<Scalar> s(n);
    std::size_t u = (position + 1) % n;
    c[u] = round_challenge(agg.step_prefix, mul_base(alpha), mul(alpha, hp[position]));
    while (u != position) {
        s[u] = Scalar::random();
        const Point l = mul_base(s[u]) + mul(c[u], w_points[u]);
        const Point r = mul(s[u], hp[u]) + mul(c[u], k_point);
        const std::size_t next = (u + 1) % n;
        c[next] = round_challenge(agg.step_prefix, l, r);
        u = next;
    }
    s[position] = alpha - c[position] * w;

    SignedRing out;
    out.signature.c0 = c[0].encode();
    out.signature.s.reserve(n);
    for (const Scalar& response : s) out.signature.s.push_back(response.encode());
    out.signature.d = commitment_key_image.encode();
    out.key_image = key_image;
    return out;
}

Result<void> ring_verify(const RingSignature& signature, const Hash32& message,
                         std::span<const Point> keys, std::span<const Point> commitments,
                         const Point& pseudo_commitment, const Point& key_image) {
    const std::size_t n = keys.size();
    if (n == 0 || commitments.size() != n || signature.s.size() != n) {
        return fail("ring size mismatch");
    }
    if (key_image.is_identity()) return fail("key image is the identity");
    // The identity is a valid D: it is what a pseudo commitment equal to the member's gives. Its
    // bytes, canonical once they decode, are what the aggregation hashes, so D is never encoded.
    const auto commitment_key_image = edwards::decode(signature.d);
    if (!commitment_key_image) return fail("invalid commitment key image");
    // Canonical form is demanded, not reduced into: a second encoding of a response would make a
    // second valid signature.
    const auto c0 = Scalar::from_canonical(signature.c0);
    if (!c0) return fail("non-canonical scalar");
    std::vector<Scalar> s;
    s.reserve(n);
    for (const Bytes32& bytes : signature.s) {
        auto response = Scalar::from_canonical(bytes);
        if (!response) return fail("non-canonical scalar");
        s.push_back(*response);
    }

    // Everything from here on works on edwards25519 in variable time: the inputs are public.
    // Every member's key and commitment, the pseudo commitment and the key image are encoded and
    // brought to edwards25519 together, and every member's hash point is made together: their
    // square roots then run side by side.
    std::vector<Point> given;
    given.reserve(2 * n + 2);
    given.insert(given.end(), keys.begin(), keys.end());
    given.insert(given.end(), commitments.begin(), commitments.end());
    given.push_back(pseudo_commitment);
    given.push_back(key_image);
    std::vector<std::array<std::uint8_t, kPointBytes>> encoded(2 * n + 2);
    std::vector<edwards::ExtPoint> members(2 * n + 2);
    edwards_forms(given, encoded, members);
    std::array<std::uint8_t, 2 * kPointBytes> images;
    std::copy(encoded[2 * n + 1].begin(), encoded[2 * n + 1].end(), images.begin());
    std::copy(signature.d.begin(), signature.d.end(), images.begin() + kPointBytes);
    Bytes ring_bytes;
    ring_bytes.reserve(kPointBytes * (2 * n + 1));
    for (std::size_t i = 0; i < 2 * n + 1; ++i) {
        ring_bytes.insert(ring_bytes.end(), encoded[i].begin(), encoded[i].end());
    }
    const RingAggregation agg = aggregation_of(ByteSpan(ring_bytes), ByteSpan(images), message);
    const ByteSpan prefix(agg.step_prefix);
    std::vector<ByteSpan> key_bytes(n);
    for (std::size_t i = 0; i < n; ++i) key_bytes[i] = ByteSpan(encoded[i]);
    const std::vector<edwards::ExtPoint> hash_points = hash_to_points_vartime(key_bytes);
    const auto point_at = [&](std::size_t index) -> const edwards::ExtPoint& {
        return members[index];
    };
    const edwards::CachedPoint pseudo = edwards::to_cached(point_at(2 * n));
    const auto words = [](const Scalar& scalar) { return edwards::scalar_words(scalar.encode()); };

    // K meets every member's challenge, and G every response: both go in with tables.
    const std::array<edwards::ScalarWords, 2> image_scalars{words(agg.mu_p), words(agg.mu_c)};
    const std::array<edwards::ExtPoint, 2> image_points{point_at(2 * n + 1), *commitment_key_image};
    constexpr unsigned kImageWidth = 8;
    const std::vector<edwards::AffineCached> k_table = edwards::odd_multiples_affine(
        edwards::multiscalar_pair({{}, image_scalars, image_points}, {})[0], kImageWidth);
    const auto base = edwards::base_table();
    // Every challenge hashes the same prefix first.
    const ScalarStreams rounds(kRoundTag, {prefix});

    std::array<edwards::ExtPoint, 2> l_points;
    std::array<edwards::ExtPoint, 1> r_points;
    Scalar c = *c0;
    for (std::size_t i = 0; i < n; ++i) {
        // The prefix begins with the compressed keys, so the hash point needs no new encoding.
        r_points[0] = hash_points[i];
        l_points[0] = point_at(i);
        l_points[1] = edwards::sub(point_at(n + i), pseudo);
        // Every scalar halved: the products are then halves of L and R, whose doubles encode
        // with one inversion for both in place of a square root each.
        const edwards::ScalarWords s_i = edwards::half_scalar(words(s[i]));
        const std::array<edwards::FixedTerm, 1> l_fixed{
            edwards::FixedTerm{s_i, base.data(), edwards::kBaseTableWidth}};
        const std::array<edwards::ScalarWords, 2> l_scalars{
            edwards::half_scalar(words(c * agg.mu_p)), edwards::half_scalar(words(c * agg.mu_c))};
        const std::array<edwards::FixedTerm, 1> r_fixed{
            edwards::FixedTerm{edwards::half_scalar(words(c)), k_table.data(), kImageWidth}};
        const std::array<edwards::ScalarWords, 1> r_scalars{s_i};
        const auto [l_half, r_half] = edwards::multiscalar_pair({l_fixed, l_scalars, l_points},
                                                                {r_fixed, r_scalars, r_points});
        const std::array<edwards::ExtPoint, 2> halves{l_half, r_half};
        std::array<std::array<std::uint8_t, kPointBytes>, 2> encoded_lr;
        edwards::encode_doubled_many(halves, encoded_lr);
        c = rounds.finish({ByteSpan(encoded_lr[0]), ByteSpan(encoded_lr[1])});
    }
    if (c.encode() != signature.c0) return fail("ring signature does not verify");
    return {};
}

}  // namespace vorlen
