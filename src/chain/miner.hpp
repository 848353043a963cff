// The mining workers: several threads search the nonces of one block template for a header whose
// RandomX hash meets the difficulty. Worker i of n tries only the nonces congruent to i modulo n,
// so no two workers ever try the same nonce and they need no coordination beyond a stop flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "chain/chain.hpp"
#include "chain/pow.hpp"
#include "crypto/hash.hpp"
#include "ledger/tx.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"

namespace vorlen {

// What the mining loop keeps from one template to the next, so that the RandomX cache is made
// again only when the seed changes.
struct MinerState {
    // Hashes tried, over every call; the node's mining status reads the same counter.
    std::shared_ptr<std::atomic<std::uint64_t>> hashes =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t threads = 1;
    Hash32 seed{};                // the key `cache` was made for
    std::shared_ptr<void> cache;  // absent before the first template
    // Makes the cache and the machines and hashes; tests put a stand-in here.
    std::shared_ptr<const PowEngine> engine = default_pow_engine();
};

// Answers whether to stop; called from every worker thread, so it must be safe to call
// concurrently.
using MiningStopTest = std::function<bool()>;

// What the workers of one call share. Made by mine_template; tests make one to run a single
// worker.
struct MiningCall {
    const PowEngine& engine;
    std::shared_ptr<void> cache;
    BlockHeader header;
    Work difficulty = 0;
    const MiningStopTest& stop_test;
    std::atomic<std::uint64_t>& hashes;

    std::atomic<bool> stop{false};
    // Each written once at the end of a worker and read after every worker has ended.
    Guarded<std::optional<BlockHeader>> found{};
    Guarded<std::optional<Error>> error{};
};

// The most worker threads one call runs.
inline constexpr std::uint64_t kMaxMiningThreads = 256;

// "mining needs 1 to 256 threads, not {threads}" for a count outside 1 … 256, else none.
std::optional<Error> mining_threads_error(std::uint64_t threads);

// Mines the template under the seed's cache with state.threads workers and waits for all of them.
// A mined block; nothing when the stop test ended the search; or mining_threads_error (nothing
// started), "RandomX cache: {}" (the state unchanged, no worker started) or "RandomX VM: {}". A
// difficulty of 0 is never met, so the search then runs until the stop test says so.
Result<std::optional<Block>> mine_template(MinerState& state, const Block& block_template,
                                           Work difficulty, const Hash32& seed,
                                           const MiningStopTest& stop_test);

// The body of one worker thread: nonces start, start + stride, … (modulo 2^64). The stop test is
// asked before the first hash and then every 16 hashes. A failed hash skips its nonce but still
// counts as tried.
void mining_worker(MiningCall& call, std::uint64_t start, std::uint64_t stride);

}  // namespace vorlen
