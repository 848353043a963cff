// Chain test support: a temporary folder, a chain on a folder whose "chain.bin" holds only the
// magic record, the in-memory side of adding a block for tests of the files alone, scoped fault
// injection, and the check of the chain's structural invariants that every chain test runs after
// each change.
//
// Usage:
//     test_support::TempFolder dir;
//     Chain chain = test_support::magic_only_chain(dir.path());
//     ASSERT_TRUE(chain.append_record(block, block_size(block)));
//     test_support::record_in_memory(chain, block);
//     EXPECT_TRUE(test_support::chain_invariants_hold(chain));
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "chain/chain.hpp"
#include "ledger/ids.hpp"
#include "support/test_files.hpp"
#include "util/file_io.hpp"

namespace vorlen::test_support {

// A chain on `folder` as the open leaves a new folder before its genesis block.
inline Chain magic_only_chain(const std::filesystem::path& folder) {
    write_whole_file(folder / "chain.bin", magic_record());
    Chain chain(folder, Network::Regtest, FileHandle{}, {});
    chain.chain_file_end = 20;
    return chain;
}

// The per-height lists that adding a block fills, for tests that exercise only the files.
inline void record_in_memory(Chain& chain, const Block& block, Work difficulty = 1) {
    const std::uint64_t size = block_size(block);
    const Hash32 id = block_id(block.header);
    chain.block_heights[id] = chain.blocks.size();
    chain.block_ids.push_back(id);
    chain.blocks.push_back(block);
    chain.timestamps.push_back(block.header.timestamp);
    chain.difficulties.push_back(difficulty);
    chain.total_work += difficulty;
    chain.cumulative_work.push_back(chain.total_work);
    chain.sizes.push_back(size);
    chain.effective_sizes.push_back(size);
}

// Placeholder heights up to `length`, so that tests reach far heights without writing them; each
// gets a distinct id, and `location` as its place in the segment files.
inline void fill_placeholder_heights(Chain& chain, std::uint64_t length,
                                     PrunableLocation location) {
    while (chain.blocks.size() < length) {
        Block block;
        block.header.height = chain.blocks.size();
        record_in_memory(chain, block);
        chain.record_offsets.push_back(20);
        chain.prunable_locations.push_back(location);
    }
}

// Invariants 1, 2, 4 and 5 of the chain; 5 is checked against the record's length field on disk.
inline ::testing::AssertionResult chain_invariants_hold(const Chain& chain) {
    const std::size_t len = chain.blocks.size();
    if (len == 0) return ::testing::AssertionFailure() << "the chain holds no block";
    const std::pair<const char*, std::size_t> lists[] = {
        {"block_ids", chain.block_ids.size()},
        {"timestamps", chain.timestamps.size()},
        {"difficulties", chain.difficulties.size()},
        {"cumulative_work", chain.cumulative_work.size()},
        {"sizes", chain.sizes.size()},
        {"effective_sizes", chain.effective_sizes.size()},
        {"record_offsets", chain.record_offsets.size()},
        {"prunable_locations", chain.prunable_locations.size()},
    };
    for (auto [name, size] : lists) {
        if (size != len) {
            return ::testing::AssertionFailure()
                   << name << " has " << size << " entries for " << len << " blocks";
        }
    }
    if (chain.block_heights.size() != len) {
        return ::testing::AssertionFailure()
               << "block_heights has " << chain.block_heights.size() << " entries for " << len;
    }
    for (std::size_t h = 0; h < len; ++h) {
        auto found = chain.block_heights.find(chain.block_ids[h]);
        if (found == chain.block_heights.end() || found->second != h) {
            return ::testing::AssertionFailure() << "block_heights misses height " << h;
        }
    }
    if (chain.total_work != chain.cumulative_work.back()) {
        return ::testing::AssertionFailure() << "total_work is not the last cumulative work";
    }
    const std::uint64_t last = chain.record_offsets.back();
    const Bytes file = read_whole_file(chain.folder / "chain.bin");
    if (file.size() < last + 4) {
        return ::testing::AssertionFailure() << "chain.bin ends before the last record";
    }
    const std::uint64_t body = std::uint64_t{file[last]} | std::uint64_t{file[last + 1]} << 8 |
                               std::uint64_t{file[last + 2]} << 16 |
                               std::uint64_t{file[last + 3]} << 24;
    if (chain.chain_file_end != last + 4 + body) {
        return ::testing::AssertionFailure()
               << "chain_file_end " << chain.chain_file_end
               << " is not the end of the last record, " << last + 4 + body;
    }
    return ::testing::AssertionSuccess();
}

// Invariant 6 of the chain, which chain_invariants_hold leaves out: pool_times, the pool's index
// of ids, names exactly the pool's transactions.
inline ::testing::AssertionResult pool_times_match_pool(const Chain& chain) {
    IdSet pooled;
    for (const Transaction& tx : chain.pool) {
        const Hash32 id = transaction_id(tx);
        pooled.insert(id);
        if (!chain.pool_contains(id)) {
            return ::testing::AssertionFailure() << "a pool transaction has no pool time";
        }
    }
    if (chain.pool_times.size() != pooled.size()) {
        return ::testing::AssertionFailure()
               << chain.pool_times.size() - pooled.size()
               << " pool times of transactions no longer pending";
    }
    return ::testing::AssertionSuccess();
}

// Fault injection for the length of a test.
class FileFaultScope {
  public:
    explicit FileFaultScope(FileFault fault) { set_file_fault(std::move(fault)); }
    ~FileFaultScope() { set_file_fault(std::nullopt); }
    FileFaultScope(const FileFaultScope&) = delete;
    FileFaultScope& operator=(const FileFaultScope&) = delete;

    std::uint64_t matches() const { return file_fault_matches(); }
};

}  // namespace vorlen::test_support
