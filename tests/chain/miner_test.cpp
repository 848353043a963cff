/*
 * Drives the nonce search through mine_template, mostly with a test engine whose log, counters and
 * failure hooks show what the workers did. A search runs to a find, a stop or an error, and the
 * test then reads the result, the shared hash counter and the engine. Workers run in no fixed
 * order, so stop tests use per-thread counters and latches where exact counts matter. The tests
 * use difficulty 0 for a search that finds nothing and difficulty 1 for one that the first usable
 * hash ends. The last ones go through the RandomX function table, with the real library and with
 * stubs.
 */
#include "chain/miner.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "chain/block_template.hpp"
#include "ledger/ids.hpp"
#include "support/chain_builder.hpp"
#include "support/test_pow_engine.hpp"
#include "support/wallet_view_fixture.hpp"

namespace vorlen {
namespace {

using test_support::TestPowEngine;

// Hashes this thread has asked the test engine for; worker threads start at 0.
thread_local std::uint64_t t_hashed = 0;
// Stop-test calls made on this thread.
thread_local std::uint64_t t_stop_calls = 0;

// Reads the nonce from the last 8 bytes of the header, lowest byte first. The input must hold a
// whole header of kBlockHeaderSize bytes.
std::uint64_t nonce_of(ByteSpan header) {
    std::uint64_t nonce = 0;
    for (std::size_t i = 0; i < 8; ++i)
        nonce |= std::uint64_t{header[kBlockHeaderSize - 8 + i]} << (8 * i);
    return nonce;
}

Block sample_template() {
    Block block;
    block.header.version = 1;
    block.header.height = 7;
    block.header.prev.fill(0x11);
    block.header.timestamp = 1793145810;
    block.header.nonce = 12345;  // ignored and replaced
    block.txs.push_back(test_support::hand_built_coinbase(7, 5));
    block.header.tx_root = transaction_root(block.txs);
    return block;
}

Hash32 seed_of(std::uint8_t byte) {
    Hash32 seed;
    seed.fill(byte);
    return seed;
}

// Sets only the engine and the thread count. The cache comes from the first mine_template call,
// and the hash counter is reached through a pointer, so a test may preset it.
MinerState state_on(std::shared_ptr<const PowEngine> engine, std::uint64_t threads) {
    MinerState state;
    state.engine = std::move(engine);
    state.threads = threads;
    return state;
}

// Yes from each thread's `n`-th call on.
MiningStopTest stop_at_call(std::uint64_t n) {
    // The count lives in the calling thread, so each new worker starts at 0 and has its own n-th
    // call. stop_at_call(2) lets a lone worker hash 16 nonces.
    return [n] { return ++t_stop_calls >= n; };
}

// Nonces hashed, grouped by machine, each list in hashing order.
std::map<std::uint64_t, std::vector<std::uint64_t>> nonces_by_machine(const TestPowEngine& engine) {
    // Workers interleave in the log, but one worker's calls stay in order and carry its machine,
    // so grouping by machine recovers each worker's path.
    std::map<std::uint64_t, std::vector<std::uint64_t>> by_machine;
    for (const auto& call : engine.hash_log())
        by_machine[call.machine].push_back(nonce_of(call.input));
    return by_machine;
}

TEST(MineTemplate, FourWorkersTryEveryNonceOnceByResidue) {
    auto engine = std::make_shared<TestPowEngine>();
    MinerState state = state_on(engine, 4);
    // Each worker asks at its hashes 0 and 16, so it hashes 16 nonces. A yes stops every worker,
    // so the second answers wait until all four workers have asked twice.
    std::latch all_asked(4);
    // The latch count must equal the thread count: if one worker never asked twice, the others
    // would wait for ever. Difficulty 0 keeps a find from ending a worker early.
    auto mined = mine_template(state, sample_template(), 0, seed_of(1), [&] {
        if (++t_stop_calls < 2) return false;
        all_asked.arrive_and_wait();
        return true;
    });
    ASSERT_TRUE(mined) << mined.error().full_text();
    EXPECT_FALSE(*mined);

    std::vector<std::uint64_t> all;
    for (const auto& call : engine->hash_log()) all.push_back(nonce_of(call.input));
    // Sorting removes the chance order between workers. 4 workers × 16 nonces must then be exactly
    // 0 to 63, and a repeat or a gap shows as a mismatch.
    std::sort(all.begin(), all.end());
    std::vector<std::uint64_t> expected(64);
    for (std::uint64_t i = 0; i < 64; ++i) expected[i] = i;
    EXPECT_EQ(all, expected);
    EXPECT_EQ(state.hashes->load(), 64u);

    const auto by_machine = nonces_by_machine(*engine);
    ASSERT_EQ(by_machine.size(), 4u);
    bool saw_worker_two = false;
    for (const auto& [machine, nonces] : by_machine) {
        // The test does not rely on how machines are numbered and knows a worker by its first
        // nonce: the one that starts at 2 goes on with 6, 10 and so on up to 62.
        if (nonces.front() != 2) continue;
        saw_worker_two = true;
        std::vector<std::uint64_t> worker_two;
        for (std::uint64_t n = 2; n < 64; n += 4) worker_two.push_back(n);
        EXPECT_EQ(nonces, worker_two);
    }
    EXPECT_TRUE(saw_worker_two);
}

TEST(MineTemplate, StopAtOnceHashesNothing) {
    auto engine = std::make_shared<TestPowEngine>();
    MinerState state = state_on(engine, 4);
    // The preset shows that a search adds to the counter and does not reset it.
    state.hashes->store(77);
    std::atomic<std::uint64_t> calls = 0;
    auto mined = mine_template(state, sample_template(), 1, seed_of(1), [&] {
        ++calls;
        return true;
    });
    ASSERT_TRUE(mined) << mined.error().full_text();
    EXPECT_FALSE(*mined);
    // The first yes may stop the other workers before they ask, so one to four calls are all
    // right.
    EXPECT_LE(calls.load(), 4u);
    EXPECT_GE(calls.load(), 1u);
    EXPECT_EQ(state.hashes->load(), 77u);
    EXPECT_TRUE(engine->hash_log().empty());
}

TEST(MineTemplate, StopTestAskedEverySixteenHashes) {
    auto engine = std::make_shared<TestPowEngine>();
    // The failure hook serves as a counter here: it runs for each hash, and nullopt lets the hash
    // go on.
    engine->hash_failure = [](ByteSpan) -> std::optional<std::string> {
        ++t_hashed;
        return std::nullopt;
    };
    std::mutex mutex;
    std::vector<std::vector<std::uint64_t>> asked_at;
    std::latch all_asked(3);
    MinerState state = state_on(engine, 3);
    auto mined = mine_template(state, sample_template(), 0, seed_of(1), [&] {
        // Each worker notes its own hash count at every ask. The workers are new threads, so the
        // list starts empty.
        thread_local std::vector<std::uint64_t> mine;
        mine.push_back(t_hashed);
        if (++t_stop_calls < 3) return false;
        {
            // The lock must end before the latch wait. A worker waiting with the mutex held would
            // keep the others from recording and so from arriving.
            std::lock_guard lock(mutex);
            asked_at.push_back(mine);
        }
        all_asked.arrive_and_wait();  // a yes stops every worker
        return true;
    });
    ASSERT_TRUE(mined) << mined.error().full_text();
    ASSERT_EQ(asked_at.size(), 3u);
    for (const auto& counts : asked_at) EXPECT_EQ(counts, (std::vector<std::uint64_t>{0, 16, 32}));
    EXPECT_EQ(state.hashes->load(), 3u * 32);
}

TEST(MineTemplate, KeepsTheCacheWhileTheSeedStays) {
    auto engine = std::make_shared<TestPowEngine>();
    MinerState state = state_on(engine, 2);
    const auto stop = [] { return true; };
    ASSERT_TRUE(mine_template(state, sample_template(), 1, seed_of(1), stop));
    // A weak pointer watches the cache without keeping it alive; a shared one would make the
    // expired check below fail.
    const std::weak_ptr<void> first = state.cache;
    ASSERT_TRUE(mine_template(state, sample_template(), 1, seed_of(1), stop));
    EXPECT_EQ(engine->caches_made.load(), 1u);
    EXPECT_EQ(state.cache, first.lock());

    ASSERT_TRUE(mine_template(state, sample_template(), 1, seed_of(2), stop));
    EXPECT_EQ(engine->caches_made.load(), 2u);
    EXPECT_EQ(state.seed, seed_of(2));
    EXPECT_TRUE(first.expired()) << "the old cache was kept";
    EXPECT_EQ(static_cast<const TestPowEngine::Cache*>(state.cache.get())->key, Bytes(32, 2));
}

TEST(MineTemplate, CacheFailureStartsNoWorker) {
    auto engine = std::make_shared<TestPowEngine>();
    MinerState state = state_on(engine, 4);
    ASSERT_TRUE(mine_template(state, sample_template(), 1, seed_of(1), [] { return true; }));
    const std::shared_ptr<void> old_cache = state.cache;
    const std::uint64_t machines = engine->machines_made.load();

    // From here make_cache fails, and the state must keep the old seed with the old cache. If the
    // new seed were stored beside the old cache, a later call with that seed would take the cache
    // for a match.
    engine->fail_cache = "out of memory";
    bool asked = false;
    auto mined = mine_template(state, sample_template(), 1, seed_of(2), [&] {
        asked = true;
        return true;
    });
    ASSERT_FALSE(mined);
    EXPECT_EQ(mined.error().full_text(), "RandomX cache: out of memory");
    EXPECT_EQ(state.seed, seed_of(1));
    EXPECT_EQ(state.cache, old_cache);
    EXPECT_EQ(engine->machines_made.load(), machines);
    EXPECT_FALSE(asked);
}

// An engine that fails the n-th machine it is asked for and passes the rest to a test engine.
class FailNthMachine final : public PowEngine {
  public:
    FailNthMachine(std::shared_ptr<TestPowEngine> inner, std::uint64_t n)
        : inner_(std::move(inner)), n_(n) {}
    Result<std::shared_ptr<void>> make_cache(ByteSpan key) const override {
        return inner_->make_cache(key);
    }
    // Exactly one request fails, the n-th to arrive, whichever worker makes it. The counter is
    // atomic because workers ask for machines on their own threads, and mutable because this
    // method is const.
    Result<PowMachine> make_machine(const std::shared_ptr<void>& cache) const override {
        if (++asked_ == n_) return fail("no memory for a machine");
        return inner_->make_machine(cache);
    }
    Result<Bytes> hash(const PowMachine& machine, ByteSpan input) const override {
        return inner_->hash(machine, input);
    }

  private:
    std::shared_ptr<TestPowEngine> inner_;
    std::uint64_t n_;
    mutable std::atomic<std::uint64_t> asked_ = 0;
};

TEST(MineTemplate, MachineFailureEndsTheSearchAfterEveryWorker) {
    auto inner = std::make_shared<TestPowEngine>();
    MinerState state = state_on(std::make_shared<FailNthMachine>(inner, 2), 4);
    // The stop test never says yes and difficulty 0 finds nothing, so only the failed machine can
    // end this search.
    auto mined = mine_template(state, sample_template(), 0, seed_of(1), [] { return false; });
    ASSERT_FALSE(mined);
    EXPECT_EQ(mined.error().full_text(), "RandomX VM: no memory for a machine");
    // Every machine is released only when its worker ends.
    EXPECT_EQ(inner->machines_live->load(), 0);
    // Four requests and one refusal leave three machines: the failure does not keep the later
    // workers from asking.
    EXPECT_EQ(inner->machines_made.load(), 3u);
    // How much the other three hash depends on timing, so the counter is compared with the log and
    // not with a number.
    EXPECT_EQ(state.hashes->load(), inner->hash_log().size());
}

// A count outside 1 … 256 is refused before anything is made: no cache, no machine, no thread.
TEST(MineTemplate, RefusesAThreadCountOutsideOneTo256) {
    for (const std::uint64_t threads : {std::uint64_t{0}, std::uint64_t{257},
                                        std::numeric_limits<std::uint64_t>::max()}) {
        auto engine = std::make_shared<TestPowEngine>();
        MinerState state = state_on(engine, threads);
        auto mined = mine_template(state, sample_template(), 1, seed_of(1), [] { return false; });
        ASSERT_FALSE(mined) << threads;
        EXPECT_EQ(mined.error().full_text(),
                  fmt::format("mining needs 1 to 256 threads, not {}", threads));
        EXPECT_EQ(engine->caches_made.load(), 0u) << threads;
        EXPECT_EQ(engine->machines_made.load(), 0u) << threads;
    }
    for (const std::uint64_t threads : {std::uint64_t{1}, std::uint64_t{256}}) {
        auto engine = std::make_shared<TestPowEngine>();
        MinerState state = state_on(engine, threads);
        auto mined = mine_template(state, sample_template(), 0, seed_of(1), [] { return true; });
        ASSERT_TRUE(mined) << mined.error().full_text();
        // The stop test says yes at once, yet each worker still makes its machine, so the count
        // shows how many workers were started.
        EXPECT_EQ(engine->machines_made.load(), threads);
    }
}

TEST(MineTemplate, FailedHashSkipsItsNonceButCounts) {
    auto engine = std::make_shared<TestPowEngine>();
    engine->hash_failure = [](ByteSpan input) -> std::optional<std::string> {
        if (nonce_of(input) == 0) return "hash failed";
        return std::nullopt;
    };
    MinerState state = state_on(engine, 1);
    auto mined = mine_template(state, sample_template(), 1, seed_of(1), [] { return false; });
    ASSERT_TRUE(mined) << mined.error().full_text();
    ASSERT_TRUE(*mined);
    EXPECT_EQ((*mined)->header.nonce, 1u);
    // Nonce 0 failed and nonce 1 was found, and both are counted.
    EXPECT_EQ(state.hashes->load(), 2u);
}

TEST(MineTemplate, AllZeroHashIsAFailureNotASolution) {
    auto engine = std::make_shared<TestPowEngine>();
    // Difficulty 1 takes any other hash in these tests, so only the refusal of zeros prevents a
    // find. The lone worker hashes 16 nonces and stops at its second ask.
    engine->result_override = Bytes(32, 0);
    MinerState state = state_on(engine, 1);
    auto mined = mine_template(state, sample_template(), 1, seed_of(1), stop_at_call(2));
    ASSERT_TRUE(mined) << mined.error().full_text();
    EXPECT_FALSE(*mined);
    EXPECT_EQ(state.hashes->load(), 16u);
}

TEST(MineTemplate, LaterOfTwoFoundHeadersIsReturned) {
    auto engine = std::make_shared<TestPowEngine>();
    std::atomic<bool> zero_hashed = false;
    std::atomic<bool> one_started = false;
    // The deadline turns a wrong order into a failed expectation after 20 s instead of an endless
    // spin.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The order is fixed both ways: nonce 0's hash ends only once the other worker is inside its
    // hash of nonce 1 (so it cannot see the first find before hashing), and nonce 1's hash ends
    // only once the worker of nonce 0 has stored its header and ended, releasing its machine.
    engine->hash_failure = [&](ByteSpan input) -> std::optional<std::string> {
        if (nonce_of(input) == 0) {
            while (!one_started && std::chrono::steady_clock::now() < give_up)
                std::this_thread::yield();
            zero_hashed = true;
        } else {
            one_started = true;
            // Both conditions are needed: before the other worker has made its machine the live
            // count is 1 as well, so the count alone could let nonce 1 through too early.
            while ((!zero_hashed || engine->machines_live->load() != 1) &&
                   std::chrono::steady_clock::now() < give_up)
                std::this_thread::yield();
        }
        return std::nullopt;
    };
    MinerState state = state_on(engine, 2);
    const Block block_template = sample_template();
    auto mined = mine_template(state, block_template, 1, seed_of(1), [] { return false; });
    ASSERT_TRUE(mined) << mined.error().full_text();
    ASSERT_TRUE(*mined);
    // Both workers stored a header, and the later store replaces the earlier one.
    EXPECT_EQ((*mined)->header.nonce, 1u);
    EXPECT_EQ((*mined)->txs, block_template.txs);
    EXPECT_EQ(state.hashes->load(), 2u);
}

TEST(MiningWorker, NoncesWrapModuloTwoToTheSixtyFour) {
    auto engine = std::make_shared<TestPowEngine>();
    auto cache = engine->make_cache(seed_of(1));
    ASSERT_TRUE(cache);
    std::atomic<std::uint64_t> hashes = 0;
    const MiningStopTest stop = stop_at_call(2);
    bool found = true;
    // A fresh thread gives the stop test a call count of 0; the test's own thread might already
    // have counted calls.
    std::thread([&] {
        MiningCall call{.engine = *engine,
                        .cache = *cache,
                        .header = sample_template().header,
                        .difficulty = 0,
                        .stop_test = stop,
                        .hashes = hashes};
        mining_worker(call, UINT64_MAX - 1, 4);
        found = call.found.lock()->has_value();
    }).join();
    std::vector<std::uint64_t> expected{UINT64_MAX - 1};
    // 2^64 - 2 plus 4 wraps to 2, so the worker goes on with 2, 6 and so on up to 58, and stays in
    // the same residue class modulo 4.
    for (std::uint64_t n = 2; expected.size() < 16; n += 4) expected.push_back(n);
    const auto by_machine = nonces_by_machine(*engine);
    ASSERT_EQ(by_machine.size(), 1u);
    EXPECT_EQ(by_machine.begin()->second, expected);
    EXPECT_EQ(hashes.load(), 16u);
    EXPECT_FALSE(found);
}

// The library calls with every flag the engine was handed recorded, and a recommendation that
// asks for the full dataset and large pages, which light mode must drop.
std::atomic<int> g_flags_seen{0};

randomx_flags greedy_flags() {
    return static_cast<randomx_flags>(randomx_get_flags() | RANDOMX_FLAG_FULL_MEM |
                                      RANDOMX_FLAG_LARGE_PAGES);
}
randomx_cache* recorded_alloc_cache(randomx_flags flags) {
    g_flags_seen |= static_cast<int>(flags);
    return randomx_alloc_cache(flags);
}
randomx_vm* recorded_create_vm(randomx_flags flags, randomx_cache* cache, randomx_dataset* set) {
    g_flags_seen |= static_cast<int>(flags);
    // A dataset handed over also means full mode, so it is recorded as that flag even if the flags
    // leave it out.
    if (set != nullptr) g_flags_seen |= RANDOMX_FLAG_FULL_MEM;
    return randomx_create_vm(flags, cache, set);
}

TEST(MineTemplate, RealRandomxOnThePrivateTestChain) {
    const RandomxApi api{greedy_flags,          recorded_alloc_cache, randomx_init_cache,
                         randomx_release_cache, recorded_create_vm,   randomx_destroy_vm,
                         randomx_calculate_hash};
    test_support::ChainBuilder test(test_support::written_chain());
    test.add_blocks(2);
    const test_support::TestWallet wallet = test_support::make_test_wallet(3);
    const Block block_template = test.chain().block_template(wallet.address, {});
    const Hash32 seed = test.chain().block_ids[pow_seed_height(block_template.header.height)];

    MinerState state = state_on(make_randomx_engine(api), 2);
    auto mined = mine_template(state, block_template, 1, seed, [] { return false; });
    ASSERT_TRUE(mined) << mined.error().full_text();
    ASSERT_TRUE(*mined);
    const Block& block = **mined;
    // Difficulty 1 ends a worker at its first good hash, and the two workers start at nonces 0 and
    // 1.
    EXPECT_LT(block.header.nonce, 2u);
    EXPECT_EQ(block.txs, block_template.txs);
    // With the nonce put back, the header must equal the template, which shows that mining changed
    // no other field.
    BlockHeader other_fields = block.header;
    other_fields.nonce = block_template.header.nonce;
    EXPECT_EQ(other_fields, block_template.header);
    EXPECT_GE(state.hashes->load(), 1u);

    EXPECT_EQ(g_flags_seen.load() & (RANDOMX_FLAG_FULL_MEM | RANDOMX_FLAG_LARGE_PAGES), 0);
    EXPECT_NE(g_flags_seen.load(), 0) << "the engine never reached the library";
}

// Library calls that make a cache without any memory behind it and can make no machine.
randomx_cache* no_cache(randomx_flags) { return nullptr; }
// The address only has to be non-null, so that the engine goes on to ask for a machine. The init
// and release stubs never touch it.
randomx_cache* fake_cache(randomx_flags) {
    static char stand_in;
    return reinterpret_cast<randomx_cache*>(&stand_in);
}
void no_init(randomx_cache*, const void*, std::size_t) {}
void no_release(randomx_cache*) {}
randomx_vm* no_vm(randomx_flags, randomx_cache*, randomx_dataset*) { return nullptr; }
void no_destroy(randomx_vm*) {}
void no_hash(randomx_vm*, const void*, std::size_t, void*) {}

TEST(MineTemplate, LibraryFailuresGiveTheFixedTexts) {
    struct Case {
        const char* name;
        randomx_cache* (*alloc)(randomx_flags);
        const char* text;
    };
    for (const Case& c :
         {Case{"no cache", no_cache, "RandomX cache: the library could not make a cache"},
          Case{"no machine", fake_cache,
               "RandomX VM: the library could not make a virtual machine"}}) {
        // With no_cache the search ends at the cache. With fake_cache each worker that asks for a
        // machine is refused, and the caller still gets a single text.
        const RandomxApi api{randomx_get_flags, c.alloc, no_init, no_release, no_vm,
                             no_destroy,        no_hash};
        MinerState state = state_on(make_randomx_engine(api), 3);
        auto mined = mine_template(state, sample_template(), 1, seed_of(1), [] { return false; });
        ASSERT_FALSE(mined) << c.name;
        EXPECT_EQ(mined.error().full_text(), c.text) << c.name;
    }
}

}  // namespace
}  // namespace vorlen
