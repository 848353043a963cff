#include "chain/miner.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vorlen {

namespace {

// The stop test may take locks of the node, so it stays out of the hashing loop this often.
constexpr std::uint64_t kStopTestEvery = 16;

// The hash of one header, or none when the engine failed. The library has no error result, and
// a buffer left all zero would meet every difficulty, so it counts as a failure as it does when
// the chain checks a block.
std::optional<Hash32> try_hash(const PowEngine& engine, const PowMachine& machine,
                               const BlockHeader& header) {
    const auto bytes = block_header_bytes(header);
    auto out = engine.hash(machine, bytes);
    if (!out || out->size() != Hash32{}.size()) return std::nullopt;
    Hash32 hash;
    std::memcpy(hash.data(), out->data(), hash.size());
    if (std::all_of(hash.begin(), hash.end(), [](std::uint8_t b) { return b == 0; }))
        return std::nullopt;
    return hash;
}

void store_error(MiningCall& call, Error error) {
    *call.error.lock() = std::move(error);
    call.stop.store(true);
}

void run_worker(MiningCall& call, std::uint64_t start, std::uint64_t stride) {
    auto machine = call.engine.make_machine(call.cache);
    if (!machine) {
        store_error(call, Error(fmt::format("RandomX VM: {}", machine.error().full_text())));
        return;
    }
    BlockHeader header = call.header;
    std::uint64_t nonce = start;
    for (std::uint64_t count = 0;; ++count) {
        if (call.stop.load(std::memory_order_relaxed)) return;
        if (count % kStopTestEvery == 0 && call.stop_test()) {
            call.stop.store(true);
            return;
        }
        header.nonce = nonce;
        const auto hash = try_hash(call.engine, *machine, header);
        call.hashes.fetch_add(1, std::memory_order_relaxed);
        if (hash && pow_meets_difficulty(*hash, call.difficulty)) {
            *call.found.lock() = header;
            call.stop.store(true);
            return;
        }
        nonce += stride;
    }
}

}  // namespace

void mining_worker(MiningCall& call, std::uint64_t start, std::uint64_t stride) {
    // A thread body lets no exception escape; the search ends with an error instead.
    try {
        run_worker(call, start, stride);
    } catch (const std::exception& e) {
        store_error(call, Error(fmt::format("a mining thread stopped: {}", e.what())));
    } catch (...) {
        store_error(call, Error("a mining thread stopped"));
    }
}

std::optional<Error> mining_threads_error(std::uint64_t threads) {
    if (threads >= 1 && threads <= kMaxMiningThreads) return std::nullopt;
    return Error(fmt::format("mining needs 1 to {} threads, not {}", kMaxMiningThreads, threads));
}

Result<std::optional<Block>> mine_template(MinerState& state, const Block& block_template,
                                           Work difficulty, const Hash32& seed,
                                           const MiningStopTest& stop_test) {
    if (auto refused = mining_threads_error(state.threads)) return std::unexpected(*refused);
    if (!state.cache || state.seed != seed) {
        auto cache = state.engine->make_cache(seed);
        if (!cache) return fail("RandomX cache: {}", cache.error().full_text());
        // The machines of earlier calls are gone, so the old cache is released right here.
        state.cache = std::move(*cache);
        state.seed = seed;
    }

    MiningCall call{
        .engine = *state.engine,
        .cache = state.cache,
        .header = block_template.header,
        .difficulty = difficulty,
        .stop_test = stop_test,
        .hashes = *state.hashes,
    };
    const std::uint64_t threads = state.threads;
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads);
        try {
            for (std::uint64_t i = 0; i < threads; ++i)
                workers.emplace_back([&call, i, threads] { mining_worker(call, i, threads); });
        } catch (const std::system_error& e) {
            // The workers already running end at their next look at the flag and are joined
            // when the list goes out of scope.
            store_error(call, Error(fmt::format("could not start a mining thread: {}", e.what())));
        }
    }

    if (auto error = std::move(*call.error.lock())) return std::unexpected(std::move(*error));
    const std::optional<BlockHeader> found = *call.found.lock();
    if (!found) return std::optional<Block>{};
    return std::optional<Block>{Block{*found, block_template.txs}};
}

}  // namespace vorlen
