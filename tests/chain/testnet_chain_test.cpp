// The committed test-network folder holds the blocks the built-in checkpoints name.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "chain/block_check.hpp"
#include "chain/chain_files.hpp"
#include "chain/chain_open.hpp"
#include "chain/consensus.hpp"
#include "ledger/ids.hpp"
#include "ledger/transfer_check.hpp"
#include "support/chain_fixture.hpp"
#include "test_locations.hpp"

namespace vorlen {
namespace {

// The path comes from the source folder set at build time, so the tests do not depend on the
// directory they are run from.
const std::filesystem::path kFolder =
    std::filesystem::path(VORLEN_SOURCE_DIR) / "data/testnet-chain";

// Skips the 20 bytes of the magic record, then reads records one by one: a 32-bit length, then
// that many bytes holding one stored block. A length or body that is cut short ends the loop
// without a failure here, which is why the callers insist on 401 blocks.
std::vector<StoredBlock> stored_blocks() {
    const Bytes file = test_support::read_whole_file(kFolder / "chain.bin");
    EXPECT_GE(file.size(), 20u);
    ByteCursor cursor(ByteSpan(file).subspan(20));
    std::vector<StoredBlock> blocks;
    while (cursor.remaining() > 0) {
        auto length = cursor.read_u32();
        if (!length) break;
        auto body = cursor.take(*length);
        if (!body) break;
        // The record gets its own cursor, so decoding cannot run on into the next record.
        ByteCursor record(*body);
        auto stored = decode_stored_block(record);
        EXPECT_TRUE(stored) << "record " << blocks.size() << ": " << stored.error().full_text();
        if (!stored) break;
        blocks.push_back(std::move(*stored));
    }
    return blocks;
}

TEST(TestnetChain, CommittedBlocksMatchTheBuiltInCheckpoints) {
    const Bytes file = test_support::read_whole_file(kFolder / "chain.bin");
    ASSERT_GE(file.size(), 20u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 20), test_support::magic_record());

    const std::vector<StoredBlock> blocks = stored_blocks();
    ASSERT_EQ(blocks.size(), 401u);
    // Block 0 must be the built-in genesis block. The loop then ties each header to the id of the
    // one before, so the whole chain hangs on that block.
    EXPECT_EQ(blocks[0].block.header, genesis_block(Network::Test).header);
    for (std::uint64_t h = 1; h < blocks.size(); ++h) {
        const BlockHeader& header = blocks[h].block.header;
        EXPECT_EQ(header.height, h);
        EXPECT_EQ(header.prev, block_id(blocks[h - 1].block.header)) << "block " << h;
        // Timestamps rise by exactly 30 per height, so block 400 is at kGenesisTimestamp + 12000.
        EXPECT_EQ(header.timestamp, kGenesisTimestamp + 30 * h) << "block " << h;
        // The amount must equal the base reward exactly, so none of these coinbases claims
        // anything on top of it.
        auto paid = check_coinbase(blocks[h].block.txs.at(0), h);
        ASSERT_TRUE(paid) << "block " << h;
        EXPECT_EQ(*paid, kBaseReward) << "block " << h;
    }
    const std::vector<Checkpoint> table = checkpoint_table(Network::Test);
    ASSERT_EQ(table.size(), 4u);
    for (const Checkpoint& checkpoint : table)
        EXPECT_EQ(block_id(blocks.at(checkpoint.height).block.header), checkpoint.id)
            << checkpoint.height;
}

// Every rule but the hash itself, which the mining run checked with RandomX: a stand-in hash of
// value 1 meets any difficulty below 2^256.
TEST(TestnetChain, CommittedBlocksPassValidationUnderTheCheckpoints) {
    const std::vector<StoredBlock> blocks = stored_blocks();
    ASSERT_EQ(blocks.size(), 401u);
    test_support::TempFolder dir;
    // The chain starts without blocks on an empty temporary folder and takes no lock. The
    // committed folder is only read.
    Chain chain(dir.path(), Network::Test, FileHandle{}, checkpoint_table(Network::Test));
    const auto apply = [&](const StoredBlock& stored, Work difficulty) {
        auto members = block_ring_members(stored.block);
        ASSERT_TRUE(members);
        chain.apply_block(stored.block, std::move(*members), difficulty, stored.size);
    };
    // The genesis block has no predecessor to be validated against, so it is applied directly,
    // with difficulty 0.
    apply(blocks[0], 0);
    Hash32 one{};
    one[0] = 1;
    BlockCheckOptions options;
    options.pow = PowCheck::Given{one};
    for (std::uint64_t h = 1; h < blocks.size(); ++h) {
        // Validation of block h relies on blocks 0 to h - 1 having been applied, so each block is
        // applied before the next one is checked.
        auto difficulty = chain.validate_block(blocks[h].block, blocks[h].size, options);
        ASSERT_TRUE(difficulty) << "block " << h << ": " << difficulty.error().full_text();
        // The first two blocks after genesis have difficulty 125, and from height 3 on it is 250.
        EXPECT_EQ(*difficulty, h <= 2 ? 125u : 250u) << "block " << h;
        apply(blocks[h], *difficulty);
    }
}

// Every regular file under `folder` by its relative path, with its bytes.
std::map<std::string, Bytes> files_under(const std::filesystem::path& folder) {
    // The map is sorted by path, so two results compare equal whatever order the directory walk
    // takes.
    std::map<std::string, Bytes> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        files[std::filesystem::relative(entry.path(), folder).string()] =
            test_support::read_whole_file(entry.path());
    }
    return files;
}

TEST(TestnetChain, CopyOfTheCommittedFolderOpensUnchanged) {
    // The open adds a file to its folder, so it works on a copy and the committed folder stays as
    // it is.
    test_support::TempFolder dir;
    const std::filesystem::path folder = dir.path() / "testnet";
    std::filesystem::create_directories(folder / "prunable");
    for (const char* name : {"chain.bin", "prunable/000000.bin"})
        std::filesystem::copy_file(kFolder / name, folder / name);
    const auto before = files_under(folder);
    ASSERT_EQ(before.size(), 2u);
    {
        // The scope closes the chain before the files are read again, so the comparison also
        // covers what closing does.
        auto chain = open_chain_folder(folder, Network::Test);
        ASSERT_TRUE(chain) << chain.error().full_text();
        EXPECT_EQ(chain->blocks.size(), 401u);
        EXPECT_TRUE(chain->open_report.empty());
        for (const Checkpoint& checkpoint : checkpoint_table(Network::Test))
            EXPECT_EQ(chain->block_ids.at(checkpoint.height), checkpoint.id) << checkpoint.height;
    }
    // The lock file is the one addition allowed. With it taken out, names and bytes must match
    // those from before the open.
    auto after = files_under(folder);
    EXPECT_EQ(after.count("lock"), 1u);
    after.erase("lock");
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace vorlen
