/*
 * Times the making and checking of range proofs, and compares the normal check with a slower and a
 * batched way of reaching the same verdict. Random amounts and masks become a proof with its
 * commitments before the timed loop starts, and the loop then works on that fixed material. The
 * first benchmarks take the number of values as their argument and leave the timing to the
 * library. The last two read the clock themselves, add up the time of two methods run back to
 * back, and report the quotient as a counter. A valid proof that is refused turns the run into an
 * error.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "crypto/generators.hpp"
#include "crypto/random_source.hpp"
#include "crypto/range_proof.hpp"
#include "verify_lanes.hpp"

namespace {

using vorlen::Point;
using vorlen::Scalar;

// The two lists run in parallel: masks[i] hides amounts[i], so they must keep the same length.
struct Inputs {
    std::vector<std::uint64_t> amounts;
    std::vector<Scalar> masks;
};

Inputs make_inputs(std::size_t values) {
    // The generators are built on first use; keep that out of every timed loop.
    (void)vorlen::value_generator_h();
    (void)vorlen::bulletproof_gens();
    // The seed depends on the count, so a given count proves the same amounts in each run of the
    // program. The masks are drawn afresh, so proofs and commitments still differ.
    std::mt19937_64 rng(0x5eed + values);
    Inputs in;
    for (std::size_t i = 0; i < values; ++i) {
        in.amounts.push_back(rng());
        in.masks.push_back(Scalar::random());
    }
    return in;
}

vorlen::RangeProof make_proof(std::size_t values) {
    auto in = make_inputs(values);
    auto made = vorlen::prove_range(in.amounts, in.masks);
    // A failed proof stops here, before a verifier could be timed on a result that holds nothing.
    if (!made) throw std::runtime_error(made.error().full_text());
    return std::move(*made);
}

void value_counts(benchmark::internal::Benchmark* b) {
    // Registers one run per count; the benchmark reads its count back through state.range(0).
    for (int m : {1, 2, 4, 16}) b->Arg(m);
}

// Target: at most 25 ms for 2 values.
void BM_ProveRange(benchmark::State& state) {
    // Made once, outside the loop, so the time covers proving alone.
    auto in = make_inputs(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vorlen::prove_range(in.amounts, in.masks));
}
BENCHMARK(BM_ProveRange)->Apply(value_counts)->Unit(benchmark::kMillisecond);

// Target: at most 2 ms for 2 values.
void BM_VerifyRange(benchmark::State& state) {
    vorlen::bench::label_lane(state);
    auto made = make_proof(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto ok = vorlen::verify_range(made.proof, made.commitments);
        if (!ok) state.SkipWithError("valid proof refused");
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_VerifyRange)->Apply(value_counts)->Unit(benchmark::kMillisecond);

// The same final equation summed as one constant-time `mul` per term, for comparison with the
// single multiscalar multiplication of verify_range.
void BM_VerifyRangeNaive(benchmark::State& state) {
    vorlen::bench::label_lane(state);
    auto made = make_proof(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The terms are derived anew in each iteration, so that the time covers a full check and
        // not just the final sum.
        auto terms = vorlen::detail::range_check_terms(vorlen::kRangeProofLabel, made.proof,
                                                       made.commitments);
        if (!terms) state.SkipWithError("valid proof refused");
        // The sum counts on a default Point being the identity. The proof holds when the products
        // cancel out and bring it back there.
        Point sum;
        for (std::size_t i = 0; i < terms->scalars.size(); ++i) {
            sum += vorlen::mul(terms->scalars[i], terms->points[i]);
        }
        if (!sum.is_identity()) state.SkipWithError("valid proof refused");
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_VerifyRangeNaive)->Apply(value_counts)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// verify_range and the naive sum of BM_VerifyRangeNaive timed back to back on the same proof, so
// that a busy machine slows both alike. Target: "speedup" at least 8 for 2 values.
void BM_VerifyRangeSpeedup(benchmark::State& state) {
    vorlen::bench::label_lane(state);
    auto made = make_proof(static_cast<std::size_t>(state.range(0)));
    // Both totals start at zero and grow over all iterations, so the quotient weighs the whole run
    // and not its last pass.
    Clock::duration naive{}, fast{};
    for (auto _ : state) {
        const auto start = Clock::now();
        auto terms = vorlen::detail::range_check_terms(vorlen::kRangeProofLabel, made.proof,
                                                       made.commitments);
        Point sum;
        for (std::size_t i = 0; i < terms->scalars.size(); ++i) {
            sum += vorlen::mul(terms->scalars[i], terms->points[i]);
        }
        if (!sum.is_identity()) state.SkipWithError("valid proof refused");
        // This one reading ends the naive time and starts the fast one, so the identity test above
        // is charged to the naive side.
        const auto middle = Clock::now();
        if (!vorlen::verify_range(made.proof, made.commitments)) {
            state.SkipWithError("valid proof refused");
        }
        const auto end = Clock::now();
        naive += middle - start;
        fast += end - middle;
    }
    // Naive over fast, so larger is better: 24 ms against 3 ms gives 8.
    state.counters["speedup"] =
        std::chrono::duration<double>(naive) / std::chrono::duration<double>(fast);
}
BENCHMARK(BM_VerifyRangeSpeedup)->Arg(2)->Unit(benchmark::kMillisecond);

// 64 proofs of 2 values checked one by one and then as one batch, back to back. Target:
// "batch_per_proof_vs_single" at most 0.35.
void BM_VerifyRangeBatch64(benchmark::State& state) {
    vorlen::bench::label_lane(state);
    std::vector<vorlen::RangeProof> made;
    // Each call seeds its generator alike, so all 64 proofs cover the same two amounts; the fresh
    // masks are what make them differ.
    for (int i = 0; i < 64; ++i) made.push_back(make_proof(2));
    std::vector<vorlen::RangeProofRef> refs;
    // The references are taken once the vector has stopped growing, since a later reallocation
    // would move the proofs.
    for (const auto& proof : made) refs.push_back({proof.proof, proof.commitments});
    Clock::duration singles{}, batch{};
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const auto& ref : refs) {
            if (!vorlen::verify_range(ref.proof, ref.commitments)) {
                state.SkipWithError("valid proof refused");
            }
        }
        const auto middle = Clock::now();
        // The random source is handed over inside the timed stretch, so whatever the batch check
        // draws from it counts as batch time.
        if (!vorlen::verify_range_batch(refs, vorlen::os_random())) {
            state.SkipWithError("valid batch refused");
        }
        const auto end = Clock::now();
        singles += middle - start;
        batch += end - middle;
    }
    // Both totals cover the same 64 proofs, so their quotient is also the quotient per proof.
    // Smaller is better: 32 ms for the batch against 128 ms one by one gives 0.25.
    state.counters["batch_per_proof_vs_single"] =
        std::chrono::duration<double>(batch) / std::chrono::duration<double>(singles);
}
BENCHMARK(BM_VerifyRangeBatch64)->Unit(benchmark::kMillisecond);

}  // namespace
