// RandomX hash rates in light mode: the plain library call, the same through PowHasher, and the
// batch over 1 and 8 threads. BM_PowRatios makes both comparisons in one run and reports them as
// counters: hasher_vs_raw (target at least 0.95) and batch8_vs_batch1 (target at least 5 on an
// 8-core machine).
#include <benchmark/benchmark.h>
#include <randomx.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "chain/pow.hpp"
#include "ledger/tx.hpp"

namespace {

using vorlen::Hash32;

// Byte i is i * 37 + 1 cut to eight bits: byte 0 is 1, byte 1 is 38 and byte 7 is 4, because 260
// wraps past 255. The raw machine and the hasher both take their key from here, so they compute
// the same hash function.
const Hash32& bench_key() {
    static const Hash32 key = [] {
        Hash32 k{};
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 37 + 1);
        return k;
    }();
    return key;
}

// Headers made here differ in the nonce alone. Equal nonces give equal bytes, which lets
// raw_seconds and hasher_seconds rebuild the same inputs independently.
std::array<std::uint8_t, vorlen::kBlockHeaderSize> header_bytes(std::uint64_t nonce) {
    vorlen::BlockHeader header;
    header.version = 1;
    header.height = 5000;
    header.timestamp = 1'700'000'000;
    header.nonce = nonce;
    return vorlen::block_header_bytes(header);
}

// The library on its own: one cache and one machine with the recommended flags.
struct RawMachine {
    RawMachine() {
        // randomx_get_flags leaves out the full-memory flag, and that is what makes this light
        // mode. The cache and the machine are created from the same flags, so they agree on how
        // the cache is used.
        const randomx_flags flags = randomx_get_flags();
        cache = randomx_alloc_cache(flags);
        // A light-mode machine computes from the cache, so the key is expanded into the cache
        // before the machine is created.
        randomx_init_cache(cache, bench_key().data(), bench_key().size());
        vm = randomx_create_vm(flags, cache, nullptr);
    }
    ~RawMachine() {
        // The machine goes first because it still refers to the cache.
        randomx_destroy_vm(vm);
        randomx_release_cache(cache);
    }
    randomx_cache* cache = nullptr;
    randomx_vm* vm = nullptr;
};

RawMachine& raw_machine() {
    // Built on the first call and kept until the program ends. Callers fetch the machine before
    // they start timing, which keeps the slow cache set-up out of the results.
    static RawMachine machine;
    return machine;
}

vorlen::PowHasher& keyed_hasher() {
    // The key is set inside the initializer, so it happens once, on the first call, and before the
    // callers here start their clocks.
    static vorlen::PowHasher hasher = [] {
        vorlen::PowHasher h;
        (void)h.set_key(bench_key());
        return h;
    }();
    return hasher;
}

std::vector<vorlen::PowInput> batch_inputs(std::size_t count) {
    std::vector<vorlen::PowInput> inputs;
    // The nonces run from 0 to count - 1 under one key, so no two inputs of a batch are equal.
    for (std::size_t i = 0; i < count; ++i) inputs.push_back({bench_key(), header_bytes(i)});
    return inputs;
}

double raw_seconds(std::uint64_t hashes) {
    RawMachine& raw = raw_machine();
    std::uint8_t out[RANDOMX_HASH_SIZE];
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < hashes; ++i) {
        // The header is built inside the timed loop here and in hasher_seconds, so its cost weighs
        // on both times alike.
        const auto bytes = header_bytes(i);
        randomx_calculate_hash(raw.vm, bytes.data(), bytes.size(), out);
        benchmark::DoNotOptimize(out);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double hasher_seconds(std::uint64_t hashes) {
    vorlen::PowHasher& hasher = keyed_hasher();
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < hashes; ++i) {
        auto hash = vorlen::randomx_hash(hasher, bench_key(), header_bytes(i));
        benchmark::DoNotOptimize(hash);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double batch_seconds(const std::vector<vorlen::PowInput>& inputs, std::uint64_t threads) {
    vorlen::PowHasher& hasher = keyed_hasher();
    // The inputs arrive ready made, so unlike the two functions above this time holds no header
    // building. It is wall time, which is what shrinks when more threads share the work.
    const auto start = std::chrono::steady_clock::now();
    auto hashes = vorlen::pow_hash_batch(hasher, inputs, threads);
    benchmark::DoNotOptimize(hashes);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RandomxRawHash(benchmark::State& state) {
    RawMachine& raw = raw_machine();
    const auto bytes = header_bytes(7);
    std::uint8_t out[RANDOMX_HASH_SIZE];
    for (auto _ : state) {
        randomx_calculate_hash(raw.vm, bytes.data(), bytes.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandomxRawHash)->Unit(benchmark::kMillisecond);

void BM_PowHasherHash(benchmark::State& state) {
    vorlen::PowHasher& hasher = keyed_hasher();
    const auto bytes = header_bytes(7);
    for (auto _ : state) {
        auto hash = vorlen::randomx_hash(hasher, bench_key(), bytes);
        benchmark::DoNotOptimize(hash);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PowHasherHash)->Unit(benchmark::kMillisecond);

void BM_PowHashBatch(benchmark::State& state) {
    const auto inputs = batch_inputs(64);
    vorlen::PowHasher& hasher = keyed_hasher();
    for (auto _ : state) {
        auto hashes =
            vorlen::pow_hash_batch(hasher, inputs, static_cast<std::uint64_t>(state.range(0)));
        benchmark::DoNotOptimize(hashes);
    }
    // One iteration hashes the whole batch of 64, so 10 iterations count as 640 hashes.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(inputs.size()));
}
// By default the library bases its rates on the main thread's processor time, which misses work
// done on other threads; real time keeps the 1 and 8 thread rates comparable.
BENCHMARK(BM_PowHashBatch)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PowRatios(benchmark::State& state) {
    const auto inputs = batch_inputs(64);
    for (auto _ : state) {
        // Interleaved halves even out drift in the processor's clock.
        double raw = raw_seconds(16);
        double through_hasher = hasher_seconds(16);
        // The second half brings both sides to 32 hashes, over the same nonces 0 to 15 as the
        // first.
        raw += raw_seconds(16);
        through_hasher += hasher_seconds(16);
        const double one = batch_seconds(inputs, 1);
        const double eight = batch_seconds(inputs, 8);
        // Both sides did the same number of hashes, so time over time is a ratio of rates: 1.00 s
        // raw against 1.04 s through the hasher gives about 0.96.
        state.counters["hasher_vs_raw"] = raw / through_hasher;
        state.counters["batch8_vs_batch1"] = one / eight;
    }
}
// The counters are assigned, not summed, so one iteration is all they need to describe.
BENCHMARK(BM_PowRatios)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
