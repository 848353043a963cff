/*
 * Times the group operations: multiscalar multiplication in its variable-time, constant-time and
 * term-by-term forms, then single multiplication, decoding, encoding, addition and mapping bytes
 * to a point. Inputs come from generators with fixed seeds and are built before the timed loop, so
 * setup is not measured. Results pass through DoNotOptimize, without which the compiler could drop
 * the work.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "crypto/group.hpp"

namespace {

using vorlen::Point;
using vorlen::Scalar;

// Public-looking inputs drawn from a fixed seed, so that every run measures the same work.
struct Terms {
    // scalars[i] multiplies points[i], so both lists must keep the same length.
    std::vector<Scalar> scalars;
    std::vector<Point> points;
};

// Takes the low byte of each of 64 draws, so one call moves the generator on by 64 steps.
std::array<std::uint8_t, 64> seeded_wide(std::mt19937_64& rng) {
    std::array<std::uint8_t, 64> out;
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

Terms make_terms(std::size_t n) {
    // The seed depends only on n, so benchmarks given the same size get the same terms and their
    // rows can be compared.
    std::mt19937_64 rng(0x5eed + n);
    Terms t;
    for (std::size_t i = 0; i < n; ++i) {
        t.scalars.push_back(Scalar::from_wide(seeded_wide(rng)));
        t.points.push_back(Point::from_uniform_bytes(seeded_wide(rng)));
    }
    return t;
}

// Shared by the variable-time and naive benchmarks, so each size has a row in both.
void term_counts(benchmark::internal::Benchmark* b) {
    for (int n : {2, 3, 16, 64, 96, 128, 160, 192, 256, 280, 512, 1024}) b->Arg(n);
}

void BM_MultiscalarVartime(benchmark::State& state) {
    auto t = make_terms(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorlen::multiscalar_mul_vartime(t.scalars, t.points));
    }
}
BENCHMARK(BM_MultiscalarVartime)->Apply(term_counts)->Unit(benchmark::kMicrosecond);

// The reference every multiscalar result is compared with: one constant-time `mul` per term.
void BM_MultiscalarNaiveLoop(benchmark::State& state) {
    auto t = make_terms(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Point acc;
        for (std::size_t i = 0; i < t.scalars.size(); ++i) {
            acc += vorlen::mul(t.scalars[i], t.points[i]);
        }
        benchmark::DoNotOptimize(acc);
    }
}
BENCHMARK(BM_MultiscalarNaiveLoop)->Apply(term_counts)->Unit(benchmark::kMicrosecond);

// Both ways timed back to back on the same inputs, so that a busy machine slows both alike;
// reports how many times faster the variable-time version is.
void BM_MultiscalarSpeedup(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto t = make_terms(static_cast<std::size_t>(state.range(0)));
    Clock::duration naive{}, fast{};
    for (auto _ : state) {
        auto start = Clock::now();
        Point acc;
        for (std::size_t i = 0; i < t.scalars.size(); ++i) {
            acc += vorlen::mul(t.scalars[i], t.points[i]);
        }
        // Keeps the naive sum inside its own interval, before the middle timestamp is taken.
        benchmark::DoNotOptimize(acc);
        auto middle = Clock::now();
        benchmark::DoNotOptimize(vorlen::multiscalar_mul_vartime(t.scalars, t.points));
        auto end = Clock::now();
        naive += middle - start;
        fast += end - middle;
    }
    // Ratio of times summed over all iterations: 300 ms naive against 100 ms fast gives 3. The
    // row's own time covers both ways together.
    state.counters["speedup"] =
        std::chrono::duration<double>(naive) / std::chrono::duration<double>(fast);
}
BENCHMARK(BM_MultiscalarSpeedup)->Arg(2)->Arg(3)->Arg(256)->Arg(280)->Unit(benchmark::kMillisecond);

void BM_MultiscalarConstantTime(benchmark::State& state) {
    auto t = make_terms(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vorlen::multiscalar_mul(t.scalars, t.points));
}
BENCHMARK(BM_MultiscalarConstantTime)->Arg(2)->Arg(3)->Arg(280)->Unit(benchmark::kMicrosecond);

void BM_Mul(benchmark::State& state) {
    auto t = make_terms(1);
    for (auto _ : state) benchmark::DoNotOptimize(vorlen::mul(t.scalars[0], t.points[0]));
}
BENCHMARK(BM_Mul)->Unit(benchmark::kMicrosecond);

void BM_MulBase(benchmark::State& state) {
    auto t = make_terms(1);
    for (auto _ : state) benchmark::DoNotOptimize(vorlen::mul_base(t.scalars[0]));
}
BENCHMARK(BM_MulBase)->Unit(benchmark::kMicrosecond);

void BM_Decode(benchmark::State& state) {
    // Encoding happens once here, so the loop times decoding alone, on bytes that come from a real
    // point.
    auto bytes = make_terms(1).points[0].encode();
    for (auto _ : state) benchmark::DoNotOptimize(Point::decode(bytes));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);

void BM_Encode(benchmark::State& state) {
    auto p = make_terms(1).points[0];
    for (auto _ : state) benchmark::DoNotOptimize(p.encode());
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMicrosecond);

void BM_Add(benchmark::State& state) {
    auto t = make_terms(2);
    Point acc = t.points[0];
    for (auto _ : state) {
        // The sum carries over between iterations, so each addition depends on the one before and
        // starts from its result.
        acc += t.points[1];
        benchmark::DoNotOptimize(acc);
    }
}
BENCHMARK(BM_Add)->Unit(benchmark::kMicrosecond);

void BM_FromUniformBytes(benchmark::State& state) {
    std::mt19937_64 rng(7);
    auto wide = seeded_wide(rng);
    for (auto _ : state) benchmark::DoNotOptimize(Point::from_uniform_bytes(wide));
}
BENCHMARK(BM_FromUniformBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
