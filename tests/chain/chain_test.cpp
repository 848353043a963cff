/*
 * Checks how a chain is built from a folder, a network, a lock file handle and checkpoints, how it
 * owns that lock file, and what tip() hands back. Each test works in its own temporary folder and
 * reads the chain's fields directly. Blocks get into a chain here only by push_back onto its list,
 * so nothing validates them first.
 */
#include "chain/chain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/chain_fixture.hpp"
#include "support/tx_samples.hpp"

namespace vorlen {
namespace {

using test_support::TempFolder;

TEST(Chain, StartsEmptyAndTakesPrunedFromTheFolderEntry) {
    struct Case {
        const char* name;
        int entry;  // 0 none, 1 file, 2 folder, 3 dangling link
    };
    for (auto [name, entry] : {Case{"no entry", 0}, Case{"a file", 1}, Case{"a folder", 2},
                               Case{"a dangling link", 3}}) {
        TempFolder dir;
        const auto marker = dir.path() / "pruned";
        if (entry == 1) test_support::write_whole_file(marker, {});
        if (entry == 2) std::filesystem::create_directory(marker);
        // The link's target does not exist, so a check that follows links would find nothing here.
        // The link itself still counts as an entry, and the chain must come up pruned.
        if (entry == 3) std::filesystem::create_symlink(dir.path() / "nowhere", marker);
        const std::vector<Checkpoint> checkpoints{{100, test_support::filled32(7)}};
        Chain chain(dir.path(), Network::Test, FileHandle{}, checkpoints);
        EXPECT_EQ(chain.pruned, entry != 0) << name;
        EXPECT_EQ(chain.checkpoints, checkpoints) << name;
        EXPECT_EQ(chain.network, Network::Test) << name;
        EXPECT_TRUE(chain.blocks.empty() && chain.record_offsets.empty() && chain.pool.empty())
            << name;
        EXPECT_EQ(chain.chain_file_end, 0u) << name;
        EXPECT_EQ(chain.pruned_below, 0u) << name;
        EXPECT_FALSE(chain.pool_dirty) << name;
    }
}

TEST(Chain, DestroyingTheChainClosesTheLockFile) {
    TempFolder dir;
    auto lock = open_file(dir.path() / "lock", FileAccess::WriteOrCreate);
    ASSERT_TRUE(lock);
    // Read the number before the handle moves into the chain; it is needed again after both chains
    // are gone.
    const int fd = lock->file.fd();
    {
        Chain chain(dir.path(), Network::Main, std::move(lock->file), {});
        EXPECT_EQ(chain.lock_file.fd(), fd);
        Chain moved = std::move(chain);
        EXPECT_EQ(moved.lock_file.fd(), fd);
    }
    // fcntl fails on a closed descriptor. Nothing may open a file between the end of the scope and
    // this line, or the same number could be handed out again and the call would succeed.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(Chain, TipIsACopyOfTheLastBlock) {
    TempFolder dir;
    Chain chain(dir.path(), Network::Regtest, FileHandle{}, {});
    for (std::uint64_t h = 0; h < 2; ++h) {
        Block block{test_support::sample_header(), {test_support::sample_coinbase(h)}};
        block.header.height = h;
        block.txs.push_back(test_support::sample_transfer(1, 3, 40));
        chain.blocks.push_back(block);
    }
    const Block before = chain.blocks.back();
    Block tip = chain.tip();
    EXPECT_EQ(tip, before);
    // The edits touch a buffer nested in a transaction first and the transaction list second, so
    // storage shared at either depth would show up in the stored block.
    tip.txs[1].range_proof.clear();
    tip.txs.pop_back();
    EXPECT_EQ(chain.blocks.back(), before);
}

// googletest runs suites whose name ends in DeathTest before the others.
TEST(ChainDeathTest, TipOfAnEmptyChainStopsTheProgram) {
    TempFolder dir;
    const Chain chain(dir.path(), Network::Regtest, FileHandle{}, {});
    // The thread bodies hand such errors to the fatal report; unhandled they end the program.
    EXPECT_DEATH(([&]() noexcept { (void)chain.tip(); })(), "genesis exists");
}

}  // namespace
}  // namespace vorlen
