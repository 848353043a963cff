// Ring signatures of 16 members, and the check of a one-input transfer. The naive verifier, with
// every product a constant-time multiplication, is the baseline of ring_verify's target (3×).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <vector>

#include "crypto/hash.hpp"
#include "crypto/ring.hpp"
#include "crypto/stealth.hpp"
#include "support/transfer_fixture.hpp"
#include "verify_lanes.hpp"

namespace {

using namespace vorlen;

// The lane of the whole run, in the header that every benchmark program prints first.
[[maybe_unused]] const bool kLaneInContext =
    (benchmark::AddCustomContext("cpu_lanes", bench::lane_name()), true);

// Holds what the signer knows along with what a verifier sees. l is the signer's place in the
// ring, x the secret behind keys[l], and z the difference between the masks of commitments[l] and
// pseudo. The verifiers here use keys, commitments, pseudo and message, and leave l, x and z
// alone.
struct Ring {
    std::vector<Point> keys;
    std::vector<Point> commitments;
    Point pseudo;
    std::size_t l = 7;
    Scalar x = Scalar::random();
    Scalar z;
    Hash32 message{};
};

Ring make_ring() {
    Ring ring;
    // Fills all 16 places with random points; the signer's place is overwritten below, so l must
    // stay under 16.
    for (std::size_t j = 0; j < 16; ++j) {
        ring.keys.push_back(mul_base(Scalar::random()));
        ring.commitments.push_back(mul_base(Scalar::random()));
    }
    const Scalar mask = Scalar::random();
    const Scalar pseudo_mask = Scalar::random();
    // From here on the signer's entry matches the secrets: keys[l] belongs to x.
    ring.keys[ring.l] = mul_base(ring.x);
    ring.commitments[ring.l] = amount_commitment(1000, mask);
    // Commits to the same 1000 as commitments[l], under another mask. In the difference of the two
    // the amounts cancel and only the masks remain, which is why z can serve as its secret. With
    // unequal amounts the signature would not verify.
    ring.pseudo = amount_commitment(1000, pseudo_mask);
    ring.z = mask - pseudo_mask;
    ring.message[0] = 1;
    return ring;
}

SignedRing sign(const Ring& ring) {
    // The result carries the key image beside the signature, and both verifiers need the two
    // together.
    return *ring_sign(ring.message, ring.keys, ring.commitments, ring.pseudo, ring.l, ring.x,
                      ring.z);
}

void BM_RingSign16(benchmark::State& state) {
    const Ring ring = make_ring();
    // The ring is built once, so the loop times signing alone, on the same keys and message.
    for (auto _ : state) benchmark::DoNotOptimize(sign(ring));
}
BENCHMARK(BM_RingSign16)->Unit(benchmark::kMicrosecond);

void BM_RingVerify16(benchmark::State& state) {
    bench::label_lane(state);
    const Ring ring = make_ring();
    const SignedRing signed_ring = sign(ring);
    for (auto _ : state) {
        auto ok = ring_verify(signed_ring.signature, ring.message, ring.keys, ring.commitments,
                              ring.pseudo, signed_ring.key_image);
        if (!ok) state.SkipWithError("signature does not verify");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_RingVerify16)->Unit(benchmark::kMicrosecond);

// The same verification with every product a single constant-time multiplication.
bool naive_verify(const RingSignature& signature, const Ring& ring, const Point& image) {
    const Point d = *Point::decode(signature.d);
    // The weights mu_p and mu_c depend on the whole ring, the image, d and the message. They fold
    // the key part and the commitment part into one equation per member.
    const RingAggregation agg =
        ring_aggregation(ring.keys, ring.commitments, ring.pseudo, image, d, ring.message);
    // The weighted image is the same for all members, so it is computed once, ahead of the loop.
    const Point k = mul(agg.mu_p, image) + mul(agg.mu_c, d);
    // The walk starts from the challenge stored in the signature. Each round turns the challenge
    // of member i into that of member i + 1, so the rounds must run in ring order.
    Scalar c = *Scalar::from_canonical(signature.c0);
    for (std::size_t i = 0; i < ring.keys.size(); ++i) {
        const Scalar s = *Scalar::from_canonical(signature.s[i]);
        const Point hp = hash_to_point(ring.keys[i].encode());
        // Joins the response with the member's key and with its commitment less pseudo, both
        // scaled by the current challenge.
        const Point l = mul_base(s) + mul(c * agg.mu_p, ring.keys[i]) +
                        mul(c * agg.mu_c, ring.commitments[i] - ring.pseudo);
        // The matching equation for the key image, on the member's own hashed point. It shares s
        // and c with l, which ties the image to the same secret as the key.
        const Point r = mul(s, hp) + mul(c, k);
        const auto l_bytes = l.encode();
        const auto r_bytes = r.encode();
        // The label and the order of prefix, l and r have to match what ring_sign hashes, or the
        // challenges drift apart and valid signatures fail.
        c = hash_to_scalar("vrl_ring_round",
                           {ByteSpan(agg.step_prefix), ByteSpan(l_bytes), ByteSpan(r_bytes)});
    }
    // After member 15 the challenge must be back at c0. A changed key, commitment, response or
    // message alters a hash on the way, and the ring does not close.
    return c.encode() == signature.c0;
}

void BM_RingVerify16Naive(benchmark::State& state) {
    bench::label_lane(state);
    const Ring ring = make_ring();
    // Signed once before the loop, so signing stays out of the time.
    const SignedRing signed_ring = sign(ring);
    for (auto _ : state) {
        const bool ok = naive_verify(signed_ring.signature, ring, signed_ring.key_image);
        if (!ok) state.SkipWithError("signature does not verify");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_RingVerify16Naive)->Unit(benchmark::kMicrosecond);

// ring_verify and the naive verifier back to back on the same signature. Target: "speedup" at
// least 3.
void BM_RingVerify16Speedup(benchmark::State& state) {
    bench::label_lane(state);
    using Clock = std::chrono::steady_clock;
    const Ring ring = make_ring();
    const SignedRing signed_ring = sign(ring);
    Clock::duration naive{}, fast{};
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!naive_verify(signed_ring.signature, ring, signed_ring.key_image)) {
            state.SkipWithError("signature does not verify");
        }
        // Shared by both stretches: the naive time ends and the ring_verify time starts here.
        const auto middle = Clock::now();
        if (!ring_verify(signed_ring.signature, ring.message, ring.keys, ring.commitments,
                         ring.pseudo, signed_ring.key_image)) {
            state.SkipWithError("signature does not verify");
        }
        const auto end = Clock::now();
        naive += middle - start;
        fast += end - middle;
    }
    // Totals over all iterations, naive over fast: 9 ms against 3 ms gives 3.
    state.counters["speedup"] =
        std::chrono::duration<double>(naive) / std::chrono::duration<double>(fast);
}
BENCHMARK(BM_RingVerify16Speedup)->Unit(benchmark::kMillisecond);

void BM_VerifyTransferOneInput(benchmark::State& state) {
    bench::label_lane(state);
    // The transfer is built before the loop, together with the height and outputs it is to be
    // checked against, so the loop times verify_transfer alone.
    const auto f = test_support::make_transfer(1, 8262);
    for (auto _ : state) {
        auto ok = verify_transfer(f.tx, f.height, f.outputs, test_support::kReward,
                                  test_support::kMedian);
        if (!ok) state.SkipWithError("transfer does not verify");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_VerifyTransferOneInput)->Unit(benchmark::kMicrosecond);

}  // namespace
