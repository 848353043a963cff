// The constant-time products of the wallet scan in the AVX2 lanes, per product: v·R of a
// transaction key and k·G of an output key, two at a time with each point's coordinates across
// the lanes against four at a time with one point in each lane, back to back in one run. And the
// test of an output key in the AVX2 lanes, per output: the key decoded and compared with k·G + B,
// against the encoding of k·G + B compared with the key's bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include "crypto/cpu_lanes.hpp"
#include "crypto/edwards.hpp"
#include "crypto/edwards_avx2.hpp"
#include "crypto/group.hpp"
#include "crypto/stealth.hpp"

namespace {

using namespace vorlen;

// Processor time of the calling thread: the figures stay the products' own while other work on
// the machine takes turns with the thread.
struct ThreadClock {
    using duration = std::chrono::nanoseconds;
    static duration now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    }
};
using Clock = ThreadClock;

Scalar seeded_scalar(std::mt19937_64& rng) {
    std::array<std::uint8_t, kUniformBytes> wide;
    for (auto& b : wide) b = static_cast<std::uint8_t>(rng());
    return Scalar::from_wide(wide);
}

edwards::ExtPoint edwards_of(const Point& p) { return *edwards::decode(p.encode()); }

void BM_ScanProductsAvx2(benchmark::State& state) {
    if (!cpu_lanes::offered(cpu_lanes::Lane::avx2)) {
        state.SkipWithError("the processor has no AVX2");
        return;
    }
    std::mt19937_64 rng(0x5ca9);
    const auto view = seeded_scalar(rng).encode();
    std::array<edwards::ExtPoint, 4> points;
    std::array<std::array<std::uint8_t, 32>, 4> k;
    for (std::size_t i = 0; i < 4; ++i) {
        points[i] = edwards_of(mul_base(seeded_scalar(rng)));
        k[i] = seeded_scalar(rng).encode();
    }
    constexpr int kRounds = 200;
    Clock::duration pair_var{}, four_var{}, pair_base{}, four_base{};
    for (auto _ : state) {
        auto start = Clock::now();
        for (int r = 0; r < kRounds; ++r) {
            benchmark::DoNotOptimize(edwards::avx2::mul_pair_ct(view, points[0], points[1]));
            benchmark::DoNotOptimize(edwards::avx2::mul_pair_ct(view, points[2], points[3]));
        }
        auto next = Clock::now();
        pair_var += next - start;
        start = next;
        for (int r = 0; r < kRounds; ++r) {
            benchmark::DoNotOptimize(edwards::avx2::mul_four_ct(view, points));
        }
        next = Clock::now();
        four_var += next - start;
        start = next;
        for (int r = 0; r < kRounds; ++r) {
            benchmark::DoNotOptimize(edwards::avx2::mul_base_pair(k[0], k[1]));
            benchmark::DoNotOptimize(edwards::avx2::mul_base_pair(k[2], k[3]));
        }
        next = Clock::now();
        pair_base += next - start;
        start = next;
        for (int r = 0; r < kRounds; ++r) {
            benchmark::DoNotOptimize(edwards::avx2::mul_base_four(k));
        }
        four_base += Clock::now() - start;
    }
    const double products = 4.0 * kRounds * static_cast<double>(state.iterations());
    const auto us = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / products;
    };
    state.counters["var_pair_us"] = us(pair_var);
    state.counters["var_four_us"] = us(four_var);
    state.counters["base_pair_us"] = us(pair_base);
    state.counters["base_four_us"] = us(four_base);
    state.counters["var_speedup"] = us(pair_var) / us(four_var);
    state.counters["base_speedup"] = us(pair_base) / us(four_base);
}
BENCHMARK(BM_ScanProductsAvx2)->Unit(benchmark::kMillisecond);

// A batch of sixteen transactions of two outputs, as the AVX2 scan tests them, one key of them
// the matcher's. Target: "speedup" above 1, the encodings beating the decodings.
void BM_ScanMatchAvx2(benchmark::State& state) {
    if (!cpu_lanes::offered(cpu_lanes::Lane::avx2)) {
        state.SkipWithError("the processor has no AVX2");
        return;
    }
    const cpu_lanes::ScopedLane avx2(cpu_lanes::Lane::avx2);
    std::mt19937_64 rng(0x5cab);
    const Point spend = mul_base(seeded_scalar(rng));
    const OutputKeyMatcher matcher(spend);
    constexpr std::size_t kOutputs = 32;
    std::vector<Scalar> k;
    std::vector<std::array<std::uint8_t, 32>> keys;
    for (std::size_t i = 0; i < kOutputs; ++i) {
        k.push_back(seeded_scalar(rng));
        keys.push_back(mul_base(seeded_scalar(rng)).encode());
    }
    keys[5] = (mul_base(k[5]) + spend).encode();
    constexpr int kRounds = 20;
    Clock::duration decoded{}, encoded{};
    for (auto _ : state) {
        auto start = Clock::now();
        for (int r = 0; r < kRounds; ++r) {
            std::vector<std::optional<edwards::ExtPoint>> points(kOutputs);
            edwards::decode_many(keys, points);
            const std::vector<bool> found = matcher.match_decoded(k, points);
            if (!found[5] || found[6]) state.SkipWithError("the decoded keys' answers are wrong");
        }
        auto next = Clock::now();
        decoded += next - start;
        start = next;
        for (int r = 0; r < kRounds; ++r) {
            const std::vector<bool> found = matcher.match(k, keys);
            if (!found[5] || found[6]) state.SkipWithError("the encodings' answers are wrong");
        }
        encoded += Clock::now() - start;
    }
    const double outputs = static_cast<double>(kOutputs) * kRounds *
                           static_cast<double>(state.iterations());
    const auto us = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / outputs;
    };
    state.counters["decoded_us"] = us(decoded);
    state.counters["encoded_us"] = us(encoded);
    state.counters["speedup"] = us(decoded) / us(encoded);
}
BENCHMARK(BM_ScanMatchAvx2)->Unit(benchmark::kMillisecond);

}  // namespace
