/*
 * Finds which block keys the proof of work at a height, computes RandomX hashes under that key and
 * compares a hash with a difficulty. RandomxEngine wraps the C library's handles in owning
 * pointers; PowHasher keeps one cache and one machine for the current key and replaces both when
 * the key changes. Single hashes run on the hasher's own machine, while a batch gives each worker
 * thread its own machine on the shared cache. A key has to be set before the first hash, and must
 * not change while workers still use the cache.
 */
#include "chain/pow.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "chain/chain.hpp"
#include "ledger/ids.hpp"

namespace vorlen {

// The early return also keeps the subtraction from wrapping at heights below 65. Height 2113 gives
// 2113 − 65 = 2048, and that seed lasts up to 4160 (4095 rounds down to 2048); 4161 moves on to
// 4096.
std::uint64_t pow_seed_height(std::uint64_t height) {
    if (height <= 2112) return 0;
    return (height - 65) & ~std::uint64_t{2047};
}

bool pow_meets_difficulty(const Hash32& hash, unsigned __int128 difficulty) {
    if (difficulty == 0) return false;
    std::uint64_t h[4];
    for (int i = 0; i < 4; ++i) {
        h[i] = 0;
        // Shifting in from the highest byte down makes h[0] the least significant limb, whatever
        // the byte order of the processor.
        for (int b = 7; b >= 0; --b) h[i] = h[i] << 8 | hash[static_cast<std::size_t>(i * 8 + b)];
    }
    const std::uint64_t d[2] = {static_cast<std::uint64_t>(difficulty),
                                static_cast<std::uint64_t>(difficulty >> 64)};
    // Schoolbook product of four limbs by two; the hash meets the difficulty when the two limbs
    // from bit 256 up stay zero.
    std::uint64_t p[6] = {};
    for (int i = 0; i < 4; ++i) {
        unsigned __int128 carry = 0;
        for (int j = 0; j < 2; ++j) {
            // Cannot overflow: (2^64 − 1)^2 plus two more terms of at most 2^64 − 1 comes to 2^128
            // − 1 at the largest.
            const unsigned __int128 t =
                static_cast<unsigned __int128>(h[i]) * d[j] + p[i + j] + carry;
            p[i + j] = static_cast<std::uint64_t>(t);
            carry = t >> 64;
        }
        // Earlier rows reach only up to p[i + 1], so the carry is stored here rather than added.
        p[i + 2] = static_cast<std::uint64_t>(carry);
    }
    // A hash of 2^255 (h[3] = 2^63) meets difficulty 1, but with difficulty 2 the product is
    // 2^256, which leaves p[4] = 1 and fails.
    return p[4] == 0 && p[5] == 0;
}

namespace {

class RandomxEngine final : public PowEngine {
  public:
    explicit RandomxEngine(const RandomxApi& api) : api_(api) {}

    Result<std::shared_ptr<void>> make_cache(ByteSpan key) const override {
        randomx_cache* cache = api_.alloc_cache(flags());
        if (cache == nullptr) return fail("the library could not make a cache");
        // Owned before it is filled, so that every way out from here releases it. The deleter
        // holds its own copy of the function pointer and does not need the engine to be alive.
        std::shared_ptr<void> owned(cache, [release = api_.release_cache](void* p) {
            release(static_cast<randomx_cache*>(p));
        });
        api_.init_cache(cache, key.data(), key.size());
        return owned;
    }

    Result<PowMachine> make_machine(const std::shared_ptr<void>& cache) const override {
        // The flags match those the cache was allocated with; the null dataset fits light mode,
        // where the machine works from the cache alone.
        randomx_vm* vm = api_.create_vm(flags(), static_cast<randomx_cache*>(cache.get()), nullptr);
        if (vm == nullptr) return fail("the library could not make a virtual machine");
        PowMachine machine;
        machine.cache = cache;
        machine.vm = {
            vm, [destroy = api_.destroy_vm](void* p) { destroy(static_cast<randomx_vm*>(p)); }};
        return machine;
    }

    Result<Bytes> hash(const PowMachine& machine, ByteSpan input) const override {
        // The buffer starts zeroed, which is what lets hash_on recognise a call that wrote
        // nothing.
        Bytes out(RANDOMX_HASH_SIZE);
        api_.calculate_hash(static_cast<randomx_vm*>(machine.vm.get()), input.data(), input.size(),
                            out.data());
        return out;
    }

  private:
    // Light mode only, whatever the library recommends: the dataset needs more than 2 GiB and
    // large pages need privileges a desktop program does not have.
    randomx_flags flags() const {
        return static_cast<randomx_flags>(api_.get_flags() &
                                          ~(RANDOMX_FLAG_FULL_MEM | RANDOMX_FLAG_LARGE_PAGES));
    }

    RandomxApi api_;
};

Result<Hash32> hash_on(const PowEngine& engine, const PowMachine& machine, ByteSpan input) {
    auto out = engine.hash(machine, input);
    if (!out) return fail("RandomX hash: {}", out.error().full_text());
    // Checked before the copy below, which reads a fixed number of bytes whatever the engine
    // returned.
    if (out->size() != 32) return fail("RandomX returned a hash of the wrong size");
    Hash32 hash;
    std::memcpy(hash.data(), out->data(), hash.size());
    // The C library has no error result; a buffer left all zero is the only sign of a failure.
    if (std::all_of(hash.begin(), hash.end(), [](std::uint8_t b) { return b == 0; }))
        return fail("RandomX hash: the library returned 32 zero bytes");
    return hash;
}

Result<PowMachine> machine_on(const PowEngine& engine, const std::shared_ptr<void>& cache) {
    auto machine = engine.make_machine(cache);
    if (!machine) return fail("RandomX VM: {}", machine.error().full_text());
    return machine;
}

// Runs inside a worker thread of pow_hash_batch. The machine made here belongs to that thread
// alone and serves the whole chunk; the first failure discards the chunk's earlier hashes.
Result<std::vector<Hash32>> hash_chunk(const PowEngine& engine, const std::shared_ptr<void>& cache,
                                       std::span<const PowInput> chunk) {
    auto machine = machine_on(engine, cache);
    if (!machine) return std::unexpected(machine.error());
    std::vector<Hash32> hashes;
    hashes.reserve(chunk.size());
    for (const PowInput& input : chunk) {
        auto hash = hash_on(engine, *machine, input.header);
        if (!hash) return std::unexpected(hash.error());
        hashes.push_back(*hash);
    }
    return hashes;
}

}  // namespace

const RandomxApi& randomx_library_api() {
    static const RandomxApi api{
        randomx_get_flags, randomx_alloc_cache, randomx_init_cache,     randomx_release_cache,
        randomx_create_vm, randomx_destroy_vm,  randomx_calculate_hash,
    };
    return api;
}

std::shared_ptr<const PowEngine> make_randomx_engine(const RandomxApi& api) {
    return std::make_shared<const RandomxEngine>(api);
}

std::shared_ptr<const PowEngine> default_pow_engine() {
    static const std::shared_ptr<const PowEngine> engine =
        make_randomx_engine(randomx_library_api());
    return engine;
}

PowHasher::PowHasher() : PowHasher(default_pow_engine()) {}

PowHasher::PowHasher(std::shared_ptr<const PowEngine> engine) : engine_(std::move(engine)) {}

Result<void> PowHasher::set_key(const Hash32& key) {
    // An unset key equals no key, so the first call always goes on to build a cache.
    if (key_ == key) return {};
    auto cache = engine_->make_cache(key);
    if (!cache) return fail("RandomX cache: {}", cache.error().full_text());
    auto machine = machine_on(*engine_, *cache);
    if (!machine) return std::unexpected(machine.error());
    // Both steps that can fail are done, so the old state may go now. The old machine is dropped
    // while cache_ still holds its cache; until then the old and the new cache exist side by side.
    vm_.reset();
    vm_ = std::move(*machine);
    cache_ = std::move(*cache);
    key_ = key;
    return {};
}

Result<Hash32> PowHasher::hash(ByteSpan input) {
    if (!vm_) return fail("RandomX hash: no key was set");
    return hash_on(*engine_, *vm_, input);
}

Result<Hash32> randomx_hash(PowHasher& hasher, const Hash32& key, ByteSpan input) {
    if (auto keyed = hasher.set_key(key); !keyed) return std::unexpected(keyed.error());
    return hasher.hash(input);
}

std::vector<PowInput> pow_inputs_for_heights(std::uint64_t first, std::uint64_t end,
                                             std::span<const BlockHeader> headers) {
    std::vector<PowInput> inputs;
    end = std::min<std::uint64_t>(end, headers.size());
    // Besides an empty range this catches a start past the loaded headers, where end − first would
    // wrap.
    if (first >= end) return inputs;
    inputs.reserve(end - first);
    // Seeds change every 2048 heights, so one id serves a long stretch.
    std::optional<std::uint64_t> seed;
    Hash32 key{};
    for (std::uint64_t h = first; h < end; ++h) {
        const std::uint64_t s = pow_seed_height(h);
        if (seed != s) {
            seed = s;
            // In range, since a seed height is never above its own height. For heights 2112 to
            // 2114 the id is computed twice: for seed 0, then for 2048, which 2113 and 2114 share.
            key = block_id(headers[s]);
        }
        inputs.push_back({key, block_header_bytes(headers[h])});
    }
    return inputs;
}

Result<std::vector<Hash32>> pow_hash_batch(PowHasher& hasher, std::span<const PowInput> inputs,
                                           std::uint64_t threads) {
    std::vector<Hash32> hashes;
    hashes.reserve(inputs.size());
    std::size_t start = 0;
    while (start < inputs.size()) {
        std::size_t end = start + 1;
        while (end < inputs.size() && inputs[end].key == inputs[start].key) ++end;
        if (auto keyed = hasher.set_key(inputs[start].key); !keyed)
            return std::unexpected(keyed.error());

        const std::span<const PowInput> run = inputs.subspan(start, end - start);
        const std::uint64_t workers = std::max<std::uint64_t>(threads, 1);
        // Rounded up, so no more than `workers` chunks result: 10 inputs on 4 threads give chunks
        // of 3, 3, 3 and 1, while 5 inputs give 2, 2 and 1 and start only three threads.
        const std::size_t chunk = static_cast<std::size_t>((run.size() + workers - 1) / workers);
        const std::size_t chunks = (run.size() + chunk - 1) / chunk;
        // Sized before the threads start, so the reference each one holds to its own element stays
        // valid and no lock is needed.
        std::vector<Result<std::vector<Hash32>>> results(chunks);
        {
            // Leaving this scope joins the threads. That must happen before the results are read
            // and before the next run's set_key replaces the cache they refer to.
            std::vector<std::jthread> running;
            running.reserve(chunks);
            for (std::size_t c = 0; c < chunks; ++c) {
                const auto part = run.subspan(c * chunk, std::min(chunk, run.size() - c * chunk));
                running.emplace_back([&engine = hasher.engine(), &cache = hasher.cache(),
                                      &result = results[c], part] {
                    // An exception that left the thread's function would end the whole process, so
                    // it becomes an ordinary error.
                    try {
                        result = hash_chunk(engine, cache, part);
                    } catch (...) {
                        result = fail("a RandomX thread stopped");
                    }
                });
            }
        }
        // Going by chunk rather than by finishing time keeps the input order and makes the
        // reported error that of the earliest failing chunk.
        for (auto& result : results) {
            if (!result) return std::unexpected(result.error());
            hashes.insert(hashes.end(), result->begin(), result->end());
        }
        start = end;
    }
    return hashes;
}

// Uses the chain's own hasher, so consecutive blocks with the same seed height reuse one cache.
Result<Hash32> Chain::pow_hash(const BlockHeader& header) {
    const std::uint64_t seed = pow_seed_height(header.height);
    // Validation hashes only blocks on the tip, whose seed block is always on the main chain.
    if (seed >= block_ids.size()) return fail("RandomX key: no block at the seed height {}", seed);
    return randomx_hash(pow_hasher, block_ids[seed], block_header_bytes(header));
}

}  // namespace vorlen
