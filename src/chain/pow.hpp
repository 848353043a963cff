// The RandomX proof of work of block headers, in light mode only: one cache per 32-byte key and
// virtual machines made on it, never the full dataset or large pages. The library is reached
// through a small engine interface so that tests can count caches and machines and make any step
// fail; the default engine is librandomx.
#pragma once

#include <randomx.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/hash.hpp"
#include "ledger/tx.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen {

// The height whose block id keys the proof of work at `height`: 0 up to 2112, then height − 65
// rounded down to a multiple of 2048.
std::uint64_t pow_seed_height(std::uint64_t height);

// True when the hash, read as a 256-bit little-endian number, times the difficulty stays below
// 2^256. A difficulty of 0 is never met.
bool pow_meets_difficulty(const Hash32& hash, unsigned __int128 difficulty);

// One virtual machine with the cache it was made on. The machine is released first, so it never
// outlives its cache.
struct PowMachine {
    std::shared_ptr<void> cache;
    std::unique_ptr<void, std::function<void(void*)>> vm;
};

// Makes caches and machines and hashes with them. Implementations are safe to call from several
// threads at once as long as no machine is used by two of them. Failures carry the bare
// description; the callers put "RandomX cache: " and the like before it.
class PowEngine {
  public:
    virtual ~PowEngine() = default;
    virtual Result<std::shared_ptr<void>> make_cache(ByteSpan key) const = 0;
    virtual Result<PowMachine> make_machine(const std::shared_ptr<void>& cache) const = 0;
    virtual Result<Bytes> hash(const PowMachine& machine, ByteSpan input) const = 0;
};

// The library calls the librandomx engine makes; tests put recording wrappers in their place.
struct RandomxApi {
    randomx_flags (*get_flags)();
    randomx_cache* (*alloc_cache)(randomx_flags);
    void (*init_cache)(randomx_cache*, const void*, std::size_t);
    void (*release_cache)(randomx_cache*);
    randomx_vm* (*create_vm)(randomx_flags, randomx_cache*, randomx_dataset*);
    void (*destroy_vm)(randomx_vm*);
    void (*calculate_hash)(randomx_vm*, const void*, std::size_t, void*);
};

// The calls of the installed library.
const RandomxApi& randomx_library_api();
// The librandomx engine: the library's recommended flags for this processor, never with
// RANDOMX_FLAG_FULL_MEM or RANDOMX_FLAG_LARGE_PAGES, and no dataset.
std::shared_ptr<const PowEngine> make_randomx_engine(const RandomxApi& api);
// One process-wide librandomx engine over randomx_library_api().
std::shared_ptr<const PowEngine> default_pow_engine();

// The chain's RandomX machine and cache for the current key. Before the first set_key it holds
// none of the three.
class PowHasher {
  public:
    PowHasher();  // on default_pow_engine()
    explicit PowHasher(std::shared_ptr<const PowEngine> engine);

    // Makes a new cache and machine unless this key is held already. On failure the previous
    // machine, cache and key stay.
    Result<void> set_key(const Hash32& key);
    // Hashes with the machine of the current key.
    Result<Hash32> hash(ByteSpan input);

    const std::optional<Hash32>& key() const { return key_; }
    const std::shared_ptr<void>& cache() const { return cache_; }
    bool has_machine() const { return vm_.has_value(); }
    const PowEngine& engine() const { return *engine_; }

  private:
    std::shared_ptr<const PowEngine> engine_;
    std::shared_ptr<void> cache_;
    std::optional<Hash32> key_;
    std::optional<PowMachine> vm_;
};

// Sets the key, then hashes the input.
Result<Hash32> randomx_hash(PowHasher& hasher, const Hash32& key, ByteSpan input);

// One item of a batch: the key and the 89 header bytes.
struct PowInput {
    Hash32 key{};
    std::array<std::uint8_t, kBlockHeaderSize> header{};
    bool operator==(const PowInput&) const = default;
};

// One input per height first..end−1, keyed by the id of the header at the height's seed height.
// `headers` holds the loaded headers by height from 0; heights past its end are left out.
std::vector<PowInput> pow_inputs_for_heights(std::uint64_t first, std::uint64_t end,
                                             std::span<const BlockHeader> headers);

// The hashes of the inputs in their order, or the first error. Each run of inputs with one key is
// split over up to `threads` threads (0 counts as 1), each with its own machine on the hasher's
// cache; afterwards the hasher holds the key of the last run.
Result<std::vector<Hash32>> pow_hash_batch(PowHasher& hasher, std::span<const PowInput> inputs,
                                           std::uint64_t threads);

}  // namespace vorlen
