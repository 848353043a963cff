// A stand-in for RandomX in tests: the "hash" is SHA3-256 over key ‖ input, so it costs nothing,
// and the engine counts the caches and machines it makes, logs which machine hashed what, and
// fails or throws on demand.
//
// Usage:
//     auto engine = std::make_shared<test_support::TestPowEngine>();
//     chain.pow_hasher = PowHasher(engine);
//     ... engine->caches_made ...
//     Hash32 expected = test_support::TestPowEngine::expected_hash(key, header_bytes);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chain/pow.hpp"

namespace vorlen::test_support {

class TestPowEngine final : public PowEngine {
  public:
    struct Cache {
        Bytes key;
    };
    struct Machine {
        std::uint64_t id = 0;
        std::shared_ptr<std::atomic<std::int64_t>> live;
    };
    struct HashCall {
        std::uint64_t machine = 0;
        Bytes input;
    };

    static Hash32 expected_hash(ByteSpan key, ByteSpan input) { return sha3_256({key, input}); }

    Result<std::shared_ptr<void>> make_cache(ByteSpan key) const override {
        if (fail_cache) return fail(*fail_cache);
        ++caches_made;
        return std::shared_ptr<void>(std::make_shared<Cache>(Cache{Bytes(key.begin(), key.end())}));
    }

    Result<PowMachine> make_machine(const std::shared_ptr<void>& cache) const override {
        if (fail_machine) return fail(*fail_machine);
        const std::uint64_t id = machines_made++;
        ++*machines_live;
        PowMachine machine;
        machine.cache = cache;
        machine.vm = {new Machine{id, machines_live}, [](void* p) {
                          auto* m = static_cast<Machine*>(p);
                          --*m->live;
                          delete m;
                      }};
        return machine;
    }

    Result<Bytes> hash(const PowMachine& machine, ByteSpan input) const override {
        const auto* m = static_cast<const Machine*>(machine.vm.get());
        {
            std::lock_guard lock(log_mutex_);
            log_.push_back({m->id, Bytes(input.begin(), input.end())});
        }
        if (throw_when && throw_when(input)) throw std::runtime_error("test engine threw");
        if (hash_failure) {
            if (auto text = hash_failure(input)) return fail(*text);
        }
        if (result_override) return *result_override;
        if (trivial_except) {
            if (trivial_except(input)) return Bytes(32, 0xff);
            Bytes one(32, 0x00);
            one[0] = 1;
            return one;
        }
        const auto& key = static_cast<const Cache*>(machine.cache.get())->key;
        const Hash32 hash = expected_hash(key, input);
        return Bytes(hash.begin(), hash.end());
    }

    std::vector<HashCall> hash_log() const {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

    // Set before use; read from every thread that hashes.
    std::optional<std::string> fail_cache;
    std::optional<std::string> fail_machine;
    std::function<std::optional<std::string>(ByteSpan input)> hash_failure;
    std::function<bool(ByteSpan input)> throw_when;
    std::optional<Bytes> result_override;
    // When set, every hash is the number 1, which meets any difficulty, except for the inputs it
    // picks, whose all-0xff hash meets none above 1 (networks too hard to mine in a test).
    std::function<bool(ByteSpan input)> trivial_except;

    mutable std::atomic<std::uint64_t> caches_made = 0;
    mutable std::atomic<std::uint64_t> machines_made = 0;
    std::shared_ptr<std::atomic<std::int64_t>> machines_live =
        std::make_shared<std::atomic<std::int64_t>>(0);

  private:
    mutable std::mutex log_mutex_;
    mutable std::vector<HashCall> log_;
};

}  // namespace vorlen::test_support
