/*
 * Checks proof-of-work hashing from the seed height and difficulty rule up to a chain's own hash
 * call. Two tests run the real RandomX library through an API table that records flags; the others
 * that hash use either stub library calls or a counting fake engine, whose expected hash can be
 * computed without a hasher. A hasher holds one key with its cache and machine, so many checks
 * depend on the order in which keys are set. Batch tests compare the threaded result with hashes
 * made one at a time, then count caches and machines to see how the work was divided.
 */
#include "chain/pow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "chain/chain.hpp"
#include "ledger/ids.hpp"
#include "support/chain_fixture.hpp"
#include "support/test_pow_engine.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

using test_support::TestPowEngine;

// Byte 0 of the hash is the first hex pair. Text that does not decode to exactly 32 bytes gives
// the all-zero hash, with no error reported.
Hash32 hash_from_hex(std::string_view text) {
    auto bytes = hex_decode(text);
    Hash32 hash{};
    if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), hash.begin());
    return hash;
}

Hash32 filled(std::uint8_t byte) {
    Hash32 hash;
    hash.fill(byte);
    return hash;
}

ByteSpan text_bytes(std::string_view text) { return as_bytes(text); }

// Distinct headers for heights 0..count−1.
std::vector<BlockHeader> headers_up_to(std::uint64_t count) {
    // The index in the vector equals the header's height, which lets tests look up the header at a
    // seed height as headers[pow_seed_height(h)].
    std::vector<BlockHeader> headers(count);
    for (std::uint64_t h = 0; h < count; ++h) {
        headers[h].version = 1;
        headers[h].height = h;
        headers[h].timestamp = 1'700'000'000 + 30 * h;
        headers[h].nonce = h * 2654435761u;
    }
    return headers;
}

TEST(PowSeedHeight, ChangesEvery2048HeightsAfterADelayOf64) {
    struct Case {
        std::uint64_t height;
        std::uint64_t seed;
    };
    // The cases sit on both sides of each switch: the first height that uses seed 2048·k is 2048·k
    // + 65. So 2112 still uses 0 and 2113 is the first to use 2048; likewise 4160 uses 2048 and
    // 4161 uses 4096.
    for (auto [height, seed] : std::initializer_list<Case>{{0, 0},
                                                           {64, 0},
                                                           {65, 0},
                                                           {2048, 0},
                                                           {2112, 0},
                                                           {2113, 2048},
                                                           {4160, 2048},
                                                           {4161, 4096},
                                                           {6209, 6144}}) {
        EXPECT_EQ(pow_seed_height(height), seed) << "height " << height;
    }
}

// The hash is read as a 256-bit number with byte 31 the most significant, and it meets D when hash
// × D stays below 2^256. D = 0 is refused for every hash in the table, even zero, although the
// product would fit.
TEST(PowMeetsDifficulty, MultipliesTheWholeHash) {
    // Equals 2^248 - 1. Times 256 it is 2^256 - 256, which fits; times 257 it passes 2^256. The
    // pair pins the limit to a single step of D.
    Hash32 low_last = filled(0xff);
    low_last[31] = 0x00;
    // Equals 2^255 - 1, the largest hash that doubles to less than 2^256. Its counterpart below,
    // 2^255, doubles to exactly 2^256 and must fail.
    Hash32 top_bit_clear = filled(0xff);
    top_bit_clear[31] = 0x7f;
    Hash32 top_bit_set{};
    top_bit_set[31] = 0x80;
    // A difficulty with a bit in each 64-bit half, so a product that ignored the upper half or
    // lost a carry between limbs would give the wrong answer. The two cases using it are the
    // largest hash that passes, whose product is exactly 2^256 - 1, and that hash plus one.
    const Work limb_and_one = (Work{1} << 64) + 1;
    struct Case {
        std::string name;
        Hash32 hash;
        Work difficulty;
        bool meets;
    };
    const std::vector<Case> cases = {
        {"zero hash, D = 0", Hash32{}, 0, false},
        {"all 0xff, D = 0", filled(0xff), 0, false},
        {"all 0xff, D = 1", filled(0xff), 1, true},
        {"all 0xff, D = 2", filled(0xff), 2, false},
        {"bit 7 of byte 31 clear, D = 2", top_bit_clear, 2, true},
        {"only bit 7 of byte 31 set, D = 2", top_bit_set, 2, false},
        {"last byte 0x00, D = 256", low_last, 256, true},
        {"last byte 0x00, D = 257", low_last, 257, false},
        {"(2^256 - 1) / 3, D = 3",
         hash_from_hex("5555555555555555555555555555555555555555555555555555555555555555"), 3,
         true},
        {"(2^256 - 1) / 3 + 1, D = 3",
         hash_from_hex("5655555555555555555555555555555555555555555555555555555555555555"), 3,
         false},
        {"(2^256 - 1) / (2^64 + 1), D = 2^64 + 1",
         hash_from_hex("ffffffffffffffff0000000000000000ffffffffffffffff0000000000000000"),
         limb_and_one, true},
        {"(2^256 - 1) / (2^64 + 1) + 1, D = 2^64 + 1",
         hash_from_hex("00000000000000000100000000000000ffffffffffffffff0000000000000000"),
         limb_and_one, false},
        {"zero hash, D = 2^128 - 1", Hash32{}, ~Work{0}, true},
        {"1, D = 2^128 - 1",
         hash_from_hex("01000000000000000000000000000000"
                       "00000000000000000000000000000000"),
         ~Work{0}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pow_meets_difficulty(c.hash, c.difficulty), c.meets) << c.name;
}

// Library calls that record every flags value passed on and, to show they are masked, offer the
// full-memory and large-page flags along with the recommended ones.
struct FlagRecord {
    // Batch threads create their machines at the same time, so each access to the list takes this
    // lock.
    std::mutex mutex;
    std::vector<int> passed;
};
FlagRecord& flag_record() {
    // One record serves the whole process, so the replaced calls can reach it without capturing
    // anything. Entries therefore stay from one test to the next until they are cleared.
    static FlagRecord record;
    return record;
}
void record_flags(randomx_flags flags) {
    std::lock_guard lock(flag_record().mutex);
    flag_record().passed.push_back(flags);
}
void clear_recorded_flags() {
    std::lock_guard lock(flag_record().mutex);
    flag_record().passed.clear();
}
// Returns a copy made under the lock, so the caller can walk it without holding the mutex.
std::vector<int> recorded_flags() {
    std::lock_guard lock(flag_record().mutex);
    return flag_record().passed;
}

// Starts from the real library's table and replaces three entries. The two replaced makers note
// the flags and then call the library with the same flags, so the hashes are still real ones.
RandomxApi recording_api() {
    RandomxApi api = randomx_library_api();
    api.get_flags = [] {
        return randomx_get_flags() | RANDOMX_FLAG_FULL_MEM | RANDOMX_FLAG_LARGE_PAGES;
    };
    api.alloc_cache = [](randomx_flags flags) {
        record_flags(flags);
        return randomx_alloc_cache(flags);
    };
    api.create_vm = [](randomx_flags flags, randomx_cache* cache, randomx_dataset* dataset) {
        record_flags(flags);
        return randomx_create_vm(flags, cache, dataset);
    };
    return api;
}

// The count is the number of caches plus the number of machines made since the last clear, as each
// of those calls adds one entry. A wrong count shows a cache or machine made too often or not at
// all.
void expect_only_recommended_flags(std::size_t count) {
    const auto flags = recorded_flags();
    EXPECT_EQ(flags.size(), count);
    for (int f : flags) {
        EXPECT_EQ(f, static_cast<int>(randomx_get_flags()));
        EXPECT_EQ(f & (RANDOMX_FLAG_FULL_MEM | RANDOMX_FLAG_LARGE_PAGES), 0);
    }
}

// Drives the engine directly, with no hasher between: the machine is made from the cache, and the
// hash from the machine. One cache and one machine give the two recorded flags values.
TEST(RandomxLibrary, PublishedVectorInLightMode) {
    clear_recorded_flags();
    const auto engine = make_randomx_engine(recording_api());
    auto cache = engine->make_cache(text_bytes("test key 000"));
    ASSERT_TRUE(cache) << cache.error().full_text();
    auto machine = engine->make_machine(*cache);
    ASSERT_TRUE(machine) << machine.error().full_text();
    auto hash = engine->hash(*machine, text_bytes("This is a test"));
    ASSERT_TRUE(hash) << hash.error().full_text();
    EXPECT_EQ(hex_encode(*hash),
              "639183aae1bf4c9a35884cb46b09cad9175f04efd7684e7262a0ac1c2f0b4e3f");
    expect_only_recommended_flags(2);
}

TEST(RandomxLibrary, BatchOverTwoKeysEqualsSingleHashing) {
    const Hash32 first_key = filled(0x11);
    const Hash32 second_key = filled(0x22);
    const auto headers = headers_up_to(20);
    std::vector<PowInput> inputs;
    // Inputs 0 to 9 share the first key and 10 to 19 the second, so the batch sees two runs of
    // ten.
    for (std::size_t i = 0; i < headers.size(); ++i)
        inputs.push_back({i < 10 ? first_key : second_key, block_header_bytes(headers[i])});

    // Ordered so that each key's cache is made once: singles of the first key, the batch, then
    // singles of the second key on the cache the batch left.
    clear_recorded_flags();
    // The same hasher serves all three stages, so the key left by one stage is the key the next
    // one starts with. A fresh hasher per stage would make more caches and break the flag count at
    // the end.
    PowHasher hasher(make_randomx_engine(recording_api()));
    // Filled in input order across both loops, so it can be compared with the whole batch result
    // at once.
    std::vector<Hash32> singles;
    for (std::size_t i = 0; i < 10; ++i) {
        auto hash = randomx_hash(hasher, inputs[i].key, inputs[i].header);
        ASSERT_TRUE(hash) << hash.error().full_text();
        singles.push_back(*hash);
    }
    auto batch = pow_hash_batch(hasher, inputs, 8);
    ASSERT_TRUE(batch) << batch.error().full_text();
    for (std::size_t i = 10; i < 20; ++i) {
        auto hash = randomx_hash(hasher, inputs[i].key, inputs[i].header);
        ASSERT_TRUE(hash) << hash.error().full_text();
        singles.push_back(*hash);
    }
    EXPECT_EQ(*batch, singles);
    EXPECT_EQ(hasher.key(), second_key);
    // Two caches, the hasher's two machines and one machine per batch thread: chunks of 2, so
    // five threads per key.
    expect_only_recommended_flags(2 + 2 + 10);
}

// The library's C calls report failure only by a null pointer or a buffer of zeros.
RandomxApi failing_api(bool cache_fails, bool vm_fails) {
    // Only the addresses matter: they stand in as non-null handles, and none of the stub calls
    // reads or writes through them. Being static, they can be used in lambdas without captures and
    // outlive this function.
    static int dummy_cache;
    static int dummy_vm;
    RandomxApi api{};
    api.get_flags = randomx_get_flags;
    api.alloc_cache = [](randomx_flags) { return reinterpret_cast<randomx_cache*>(&dummy_cache); };
    if (cache_fails) api.alloc_cache = [](randomx_flags) -> randomx_cache* { return nullptr; };
    api.init_cache = [](randomx_cache*, const void*, std::size_t) {};
    api.release_cache = [](randomx_cache*) {};
    api.create_vm = [](randomx_flags, randomx_cache*, randomx_dataset*) {
        return reinterpret_cast<randomx_vm*>(&dummy_vm);
    };
    if (vm_fails) {
        api.create_vm = [](randomx_flags, randomx_cache*, randomx_dataset*) -> randomx_vm* {
            return nullptr;
        };
    }
    api.destroy_vm = [](randomx_vm*) {};
    // Zeros are written on every call, so when both the cache and the machine can be made, the
    // failure shows up at the hash step.
    api.calculate_hash = [](randomx_vm*, const void*, std::size_t, void* out) {
        std::fill_n(static_cast<std::uint8_t*>(out), 32, 0);
    };
    return api;
}

// Each case stops one step later than the one before: at the cache, at the machine, then at the
// hash. A new hasher per case makes every step run again.
TEST(RandomxLibrary, NullResultsBecomeOurTexts) {
    struct Case {
        bool cache_fails;
        bool vm_fails;
        std::string text;
    };
    for (const auto& c : std::initializer_list<Case>{
             {true, false, "RandomX cache: the library could not make a cache"},
             {false, true, "RandomX VM: the library could not make a virtual machine"},
             {false, false, "RandomX hash: the library returned 32 zero bytes"}}) {
        PowHasher hasher(make_randomx_engine(failing_api(c.cache_fails, c.vm_fails)));
        auto hash = randomx_hash(hasher, filled(1), text_bytes("header"));
        ASSERT_FALSE(hash) << c.text;
        EXPECT_EQ(hash.error().full_text(), c.text);
    }
}

// Setting the key already held makes nothing new, while a different key makes one more cache and
// machine and lets the old machine go. Before the first key the hasher has no key, cache or
// machine.
TEST(PowHasher, OneCachePerKey) {
    auto engine = std::make_shared<TestPowEngine>();
    PowHasher hasher(engine);
    EXPECT_FALSE(hasher.key());
    EXPECT_FALSE(hasher.cache());
    EXPECT_FALSE(hasher.has_machine());

    ASSERT_TRUE(hasher.set_key(filled(1)));
    ASSERT_TRUE(hasher.set_key(filled(1)));
    EXPECT_EQ(engine->caches_made, 1u);
    EXPECT_EQ(engine->machines_made, 1u);

    ASSERT_TRUE(hasher.set_key(filled(2)));
    EXPECT_EQ(engine->caches_made, 2u);
    EXPECT_EQ(*engine->machines_live, 1) << "the old machine is released";
    EXPECT_EQ(hasher.key(), filled(2));
}

// In the second case the new cache is made before the machine fails, so the hasher must not take
// over the cache until the machine exists too. Otherwise key, cache and machine would no longer
// belong together.
TEST(PowHasher, FailedSetKeyKeepsTheOldKeyAndMachine) {
    struct Case {
        std::optional<std::string> cache_failure;
        std::optional<std::string> machine_failure;
        std::string text;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"out of memory", std::nullopt, "RandomX cache: out of memory"},
             {std::nullopt, "no executable memory", "RandomX VM: no executable memory"}}) {
        auto engine = std::make_shared<TestPowEngine>();
        PowHasher hasher(engine);
        ASSERT_TRUE(hasher.set_key(filled(1)));
        const auto old_cache = hasher.cache();

        // Set only after the first key has succeeded, so that there is an old state to keep.
        engine->fail_cache = c.cache_failure;
        engine->fail_machine = c.machine_failure;
        auto keyed = hasher.set_key(filled(2));
        ASSERT_FALSE(keyed) << c.text;
        EXPECT_EQ(keyed.error().full_text(), c.text);
        EXPECT_EQ(hasher.key(), filled(1)) << c.text;
        EXPECT_EQ(hasher.cache(), old_cache) << c.text;

        // Comparing with the hash under key 1 shows the old machine still works, not just that the
        // key field was left alone.
        auto hash = hasher.hash(text_bytes("header"));
        ASSERT_TRUE(hash) << c.text;
        EXPECT_EQ(*hash, TestPowEngine::expected_hash(filled(1), text_bytes("header"))) << c.text;
        EXPECT_EQ(*engine->machines_live, 1) << c.text;
    }
}

TEST(PowHasher, HashFailures) {
    struct Case {
        std::string name;
        std::optional<Bytes> result;
        std::optional<std::string> failure;
        std::string text;
    };
    // The wrong-size results are filled with 7, not 0, so that the length alone makes them fail
    // and the zero check cannot be what rejects them.
    const std::vector<Case> cases = {
        {"32 zero bytes", Bytes(32, 0), std::nullopt,
         "RandomX hash: the library returned 32 zero bytes"},
        {"31 bytes", Bytes(31, 7), std::nullopt, "RandomX returned a hash of the wrong size"},
        {"33 bytes", Bytes(33, 7), std::nullopt, "RandomX returned a hash of the wrong size"},
        {"engine failure", std::nullopt, "machine fault", "RandomX hash: machine fault"},
    };
    for (const auto& c : cases) {
        auto engine = std::make_shared<TestPowEngine>();
        engine->result_override = c.result;
        if (c.failure) {
            // The lambda holds its own copy of the text and ignores its input, so every hash by
            // this engine fails alike.
            engine->hash_failure = [text = *c.failure](ByteSpan) {
                return std::optional<std::string>(text);
            };
        }
        PowHasher hasher(engine);
        auto hash = randomx_hash(hasher, filled(3), text_bytes("header"));
        ASSERT_FALSE(hash) << c.name;
        EXPECT_EQ(hash.error().full_text(), c.text) << c.name;
    }
}

// The first two ranges cross a seed change, at 2113 and at 4161. The third ends far past the 4201
// headers and must be cut short there: from 4150 that leaves 51 inputs.
TEST(PowInputs, KeyedByTheHeaderAtTheSeedHeight) {
    const auto headers = headers_up_to(4201);
    for (auto [first, end] : std::initializer_list<std::pair<std::uint64_t, std::uint64_t>>{
             {2100, 2130}, {4100, 4201}, {4150, 9000}}) {
        const auto inputs = pow_inputs_for_heights(first, end, headers);
        ASSERT_EQ(inputs.size(), std::min<std::uint64_t>(end, 4201) - first) << first;
        for (std::uint64_t h = first; h < first + inputs.size(); ++h) {
            const PowInput& input = inputs[h - first];
            EXPECT_EQ(input.key, block_id(headers[pow_seed_height(h)])) << "height " << h;
            EXPECT_EQ(input.header, block_header_bytes(headers[h])) << "height " << h;
        }
    }
}

// The reference result for batches: each hash is computed from its own key and header alone, with
// no hasher, threads or runs involved.
std::vector<Hash32> single_hashes(std::span<const PowInput> inputs) {
    std::vector<Hash32> out;
    for (const auto& input : inputs)
        out.push_back(TestPowEngine::expected_hash(input.key, input.header));
    return out;
}

// An empty batch succeeds with an empty result and never sets a key, so no cache is made.
TEST(PowHashBatch, EmptyBatch) {
    auto engine = std::make_shared<TestPowEngine>();
    PowHasher hasher(engine);
    auto hashes = pow_hash_batch(hasher, {}, 8);
    ASSERT_TRUE(hashes);
    EXPECT_TRUE(hashes->empty());
    EXPECT_EQ(engine->caches_made, 0u);
}

TEST(PowHashBatch, RunsPerKeySplitIntoChunks) {
    const auto headers = headers_up_to(4201);
    // Heights 4100..4160 are keyed by block 2048, 4161..4200 by block 4096.
    const auto inputs = pow_inputs_for_heights(4100, 4201, headers);
    ASSERT_EQ(inputs.size(), 101u);
    struct Case {
        std::uint64_t threads;
        std::vector<std::size_t> chunks;  // sizes, over both runs
    };
    // Chunk size is the run length divided by the threads, rounded up. With 3 threads the run of
    // 61 gives 21, 21 and 19, and the run of 40 gives 14, 14 and 12. With 8 threads they give
    // chunks of 8, the last holding 5, and of 5. Zero threads behaves as one.
    const std::vector<Case> cases = {
        {0, {61, 40}},
        {1, {61, 40}},
        {3, {21, 21, 19, 14, 14, 12}},
        {8, {8, 8, 8, 8, 8, 8, 8, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
    };
    for (const auto& c : cases) {
        auto engine = std::make_shared<TestPowEngine>();
        PowHasher hasher(engine);
        auto hashes = pow_hash_batch(hasher, inputs, c.threads);
        ASSERT_TRUE(hashes) << "threads " << c.threads;
        EXPECT_EQ(*hashes, single_hashes(inputs)) << "threads " << c.threads;
        EXPECT_EQ(engine->caches_made, 2u) << "threads " << c.threads;
        // The hasher is left on the key of the last run, and the one machine still alive is its
        // own; those of the chunks are gone.
        EXPECT_EQ(hasher.key(), block_id(headers[4096])) << "threads " << c.threads;
        EXPECT_EQ(*engine->machines_live, 1) << "threads " << c.threads;

        // Each chunk's machine hashed consecutive inputs; the hasher's own machines none.
        std::map<std::uint64_t, std::vector<std::size_t>> by_machine;
        for (const auto& call : engine->hash_log()) {
            // Finds the input's index from the logged header bytes. This is unambiguous because
            // every header has a different height.
            const auto at = std::find_if(inputs.begin(), inputs.end(), [&](const PowInput& in) {
                return std::equal(in.header.begin(), in.header.end(), call.input.begin(),
                                  call.input.end());
            });
            ASSERT_NE(at, inputs.end());
            by_machine[call.machine].push_back(static_cast<std::size_t>(at - inputs.begin()));
        }
        std::vector<std::vector<std::size_t>> chunks;
        for (auto& [machine, indices] : by_machine) chunks.push_back(indices);
        // Threads may get their machines in any order, so machine numbers say nothing about
        // position. Sorting the index lists puts the chunks in order of their first input.
        std::sort(chunks.begin(), chunks.end());
        std::vector<std::size_t> sizes;
        // Runs on across all chunks, so a skipped, repeated or reordered input breaks the match
        // from that point on.
        std::size_t next = 0;
        for (const auto& chunk : chunks) {
            sizes.push_back(chunk.size());
            for (std::size_t index : chunk) EXPECT_EQ(index, next++) << "threads " << c.threads;
        }
        EXPECT_EQ(sizes, c.chunks) << "threads " << c.threads;
        // The 2 are the hasher's own machines, one for each key; every chunk adds one more.
        EXPECT_EQ(engine->machines_made, 2 + c.chunks.size()) << "threads " << c.threads;
    }
}

// When several chunks fail, the error reported is that of the earliest chunk in input order,
// whichever thread finishes first. A thrown exception counts as its chunk's failure and must not
// escape the batch call.
TEST(PowHashBatch, FirstFailedChunkWins) {
    const auto headers = headers_up_to(4161);
    const auto inputs = pow_inputs_for_heights(4100, 4161, headers);  // one run of 61
    ASSERT_EQ(inputs.size(), 61u);
    // An input that is not found gives inputs.size(), an index that no case lists, so it neither
    // fails nor throws.
    auto index_of = [&inputs](ByteSpan input) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (std::equal(input.begin(), input.end(), inputs[i].header.begin(),
                           inputs[i].header.end()))
                return i;
        }
        return inputs.size();
    };
    struct Case {
        std::string name;
        std::vector<std::size_t> failing;  // input indices whose hash fails
        std::vector<std::size_t> throwing;
        std::string text;
    };
    // The 61 inputs split into chunks of 8, so input 20 is in the third chunk, 42 in the sixth, 3
    // in the first and 50 in the seventh. The first case lists 42 before 20 to show that position
    // in the batch decides.
    const std::vector<Case> cases = {
        {"chunks 3 and 6 fail", {42, 20}, {}, "RandomX hash: refused input 20"},
        {"last input fails", {60}, {}, "RandomX hash: refused input 60"},
        {"a thread throws", {}, {30}, "a RandomX thread stopped"},
        {"a throw after a failed chunk", {3}, {50}, "RandomX hash: refused input 3"},
    };
    for (const auto& c : cases) {
        auto engine = std::make_shared<TestPowEngine>();
        // Batch threads call this and the throwing hook below at the same time; both only read the
        // case and the inputs.
        engine->hash_failure = [&](ByteSpan input) -> std::optional<std::string> {
            const std::size_t i = index_of(input);
            if (std::find(c.failing.begin(), c.failing.end(), i) == c.failing.end())
                return std::nullopt;
            return "refused input " + std::to_string(i);
        };
        engine->throw_when = [&](ByteSpan input) {
            return std::find(c.throwing.begin(), c.throwing.end(), index_of(input)) !=
                   c.throwing.end();
        };
        PowHasher hasher(engine);
        auto hashes = pow_hash_batch(hasher, inputs, 8);
        ASSERT_FALSE(hashes) << c.name;
        EXPECT_EQ(hashes.error().full_text(), c.text) << c.name;
        // The machines of all chunks must be released even when one of them failed or threw,
        // leaving only the hasher's own.
        EXPECT_EQ(*engine->machines_live, 1) << c.name;
    }
}

// Only the list of block ids is filled in, with no blocks behind it, since the key comes from the
// id at the seed height.
TEST(ChainPowHash, KeyedByTheMainChainBlockAtTheSeedHeight) {
    test_support::TempFolder dir;
    Chain chain(dir.path(), Network::Main, FileHandle{}, {});
    for (std::uint64_t h = 0; h < 4200; ++h) {
        Hash32 id{};
        // Writes the height into the first eight bytes, lowest byte first, so each id differs and
        // a key taken from the wrong height gives a different hash.
        for (int b = 0; b < 8; ++b)
            id[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(h >> (8 * b));
        id[31] = 0xa5;
        chain.block_ids.push_back(id);
    }
    auto engine = std::make_shared<TestPowEngine>();
    chain.pow_hasher = PowHasher(engine);
    // The heights rise, so each of the three seeds is set once and kept for two heights: 1 and
    // 2112 use 0, 2113 and 4160 use 2048, 4161 and 4199 use 4096. Mixed order would make more
    // caches.
    for (std::uint64_t height : {1, 2112, 2113, 4160, 4161, 4199}) {
        BlockHeader header;
        header.version = 1;
        header.height = height;
        header.nonce = 99;
        auto hash = chain.pow_hash(header);
        ASSERT_TRUE(hash) << "height " << height;
        EXPECT_EQ(*hash, TestPowEngine::expected_hash(chain.block_ids[pow_seed_height(height)],
                                                      block_header_bytes(header)))
            << "height " << height;
    }
    EXPECT_EQ(engine->caches_made, 3u) << "genesis, 2048, 4096";

    BlockHeader far;
    // The chain has ids for heights 0 to 4199 only, so the lookup must end in an error rather than
    // read past the list.
    far.height = 6300;  // seed 6144, beyond the chain
    auto hash = chain.pow_hash(far);
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().full_text(), "RandomX key: no block at the seed height 6144");
}

}  // namespace
}  // namespace vorlen
