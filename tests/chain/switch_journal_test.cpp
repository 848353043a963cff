/*
 * Builds a small chain folder together with the planned writes of a branch switch, stores those
 * writes as a journal, and checks the folder once the journal has been finished or rejected. The
 * fixture only plans the switch, so its files still hold the old branch until
 * finish_switch_journal runs. Results are compared as whole file contents, either with a second
 * folder that got the new branch by plain appends or with a copy taken beforehand. The last test
 * goes through lock_chain_folder instead and checks what an open does with a journal, its
 * leftovers and a missing chain file.
 */
#include "chain/switch_journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chain/chain.hpp"
#include "chain/chain_open.hpp"
#include "support/chain_builder.hpp"
#include "support/chain_fixture.hpp"
#include "support/tx_samples.hpp"
#include "util/atomic_file.hpp"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using test_support::read_whole_file;
using test_support::TempFolder;
using test_support::write_whole_file;

// The seed goes into the previous id, the transfer and its public key, so two blocks of one height
// but different seeds differ in their bytes. Seeds 1 and 9, used for the old and the new branch,
// pass 41 and 49 to sample_transfer.
Block sample_block(std::uint64_t height, std::uint8_t seed) {
    Block block{test_support::sample_header(), {test_support::sample_coinbase(height)}};
    block.header.height = height;
    block.header.prev = test_support::filled32(seed);
    Transaction tx = test_support::sample_transfer(1, 3, 40 + seed);
    tx.tx_public = test_support::filled32(seed);
    block.txs.push_back(std::move(tx));
    return block;
}

// "chain.bin" and the segment files of a folder.
std::vector<std::pair<std::string, Bytes>> chain_files(const fs::path& folder) {
    std::vector<std::pair<std::string, Bytes>> files{
        {"chain.bin", read_whole_file(folder / "chain.bin")}};
    // Only the file name is kept, not the full path, so the lists of two different temporary
    // folders can be equal.
    for (const auto& entry : fs::directory_iterator(folder / "prunable"))
        files.emplace_back(entry.path().filename().string(), read_whole_file(entry.path()));
    return files;
}

// A folder of three blocks, heights 0 to 2, and the writes of a switch that replaces heights 1
// and 2 by two blocks of another branch.
struct SwitchFolder {
    // The order of the members matters: the chain is built from the folder's path, and it is
    // destroyed before the folder is.
    TempFolder dir;
    Chain chain = test_support::magic_only_chain(dir.path());
    SwitchWrites writes;

    explicit SwitchFolder(std::uint8_t branch = 9) {
        for (std::uint64_t h = 0; h < 3; ++h) append(sample_block(h, 1));
        // The record of height 1 starts here, so block 0 stays and everything from this offset on
        // is replaced.
        writes.cut = chain.record_offsets[1];
        // The new branch's prunable data starts right behind that of block 0, where the old height
        // 1 had its own.
        std::uint64_t parts =
            chain.prunable_locations[0].offset + chain.prunable_locations[0].length;
        std::uint64_t end = writes.cut;
        for (std::uint64_t h = 1; h < 3; ++h) {
            const Block block = sample_block(h, branch);
            // Each plan starts where the one before it ends, so both positions advance by the
            // planned sizes. The chain's own offsets are left alone and go on describing the old
            // branch.
            auto write = plan_record_write(block, block_size(block), parts, end);
            // A constructor cannot use the ASSERT macros, which return from the function, so a
            // failure is thrown and ends the test.
            if (!write) throw std::runtime_error(write.error().full_text());
            parts += write->parts.size();
            end += write->record.size();
            writes.records.push_back(std::move(*write));
        }
    }
    void append(const Block& block) {
        // A failed append throws before the in-memory step, so the chain never lists a block its
        // files did not take.
        auto appended = chain.append_record(block, block_size(block));
        if (!appended) throw std::runtime_error(appended.error().full_text());
        test_support::record_in_memory(chain, block);
    }
    fs::path journal() const { return switch_journal_path(dir.path()); }
};

TEST(SwitchJournal, FinishingGivesTheFilesOfTheNewBranchAppendedDirectly) {
    SwitchFolder folder;
    SwitchFolder direct;
    // The direct folder starts with the same three blocks, then its lists are cut back to block 0,
    // all three together so that their indexes still match.
    while (direct.chain.blocks.size() > 1) {
        direct.chain.blocks.pop_back();
        direct.chain.record_offsets.pop_back();
        direct.chain.prunable_locations.pop_back();
    }
    // Both folders hold the same old branch, so the cut of one is also valid for the other.
    // Without this line the appends would go behind the old records instead of replacing them.
    direct.chain.chain_file_end = folder.writes.cut;
    for (std::uint64_t h = 1; h < 3; ++h) direct.append(sample_block(h, 9));

    ASSERT_TRUE(write_switch_journal(folder.dir.path(), folder.writes));
    auto finished = finish_switch_journal(folder.dir.path());
    ASSERT_TRUE(finished) << finished.error().full_text();
    EXPECT_EQ(*finished, JournalFound::Finished);
    EXPECT_FALSE(fs::exists(folder.journal()));
    EXPECT_EQ(chain_files(folder.dir.path()), chain_files(direct.dir.path()));

    // A crash while finishing leaves the journal with some of its writes done; finishing again
    // gives the same files.
    write_whole_file(folder.journal(), switch_journal_bytes(folder.writes));
    // The earlier finish left every file complete. Taking 7 bytes off the end makes the last
    // record look partly written, while the prunable files are already in their final state.
    Bytes file = read_whole_file(folder.dir.path() / "chain.bin");
    file.resize(file.size() - 7);
    write_whole_file(folder.dir.path() / "chain.bin", file);
    ASSERT_EQ(finish_switch_journal(folder.dir.path()), JournalFound::Finished);
    EXPECT_EQ(chain_files(folder.dir.path()), chain_files(direct.dir.path()));
    // Finishing removed the journal, so one more call has nothing to do and reports None instead
    // of an error.
    EXPECT_EQ(finish_switch_journal(folder.dir.path()), JournalFound::None);
}

TEST(SwitchJournal, ADamagedJournalIsRemovedWithoutTouchingTheChainFiles) {
    struct Case {
        const char* name;
        void (*damage)(Bytes&);
    };
    const Case cases[] = {
        {"empty", [](Bytes& bytes) { bytes.clear(); }},
        {"last byte missing", [](Bytes& bytes) { bytes.pop_back(); }},
        {"a byte after the end", [](Bytes& bytes) { bytes.push_back(0); }},
        {"another magic", [](Bytes& bytes) { bytes[14] ^= 1; }},
        {"a flipped bit in a record", [](Bytes& bytes) { bytes[bytes.size() - 40] ^= 4; }},
        {"the cut changed", [](Bytes& bytes) { bytes[17] ^= 1; }},
        {"a list length past the end", [](Bytes& bytes) { bytes[33 + 19] = 0x7f; }},
    };
    for (const Case& c : cases) {
        // Every case needs a folder of its own, because the call under test removes the journal.
        SwitchFolder folder;
        const auto before = chain_files(folder.dir.path());
        Bytes journal = switch_journal_bytes(folder.writes);
        c.damage(journal);
        write_whole_file(folder.journal(), journal);
        // Damage is a successful result with the value Damaged, not an error, so a caller can
        // carry on with the old branch.
        auto finished = finish_switch_journal(folder.dir.path());
        ASSERT_TRUE(finished) << c.name << ": " << finished.error().full_text();
        EXPECT_EQ(*finished, JournalFound::Damaged) << c.name;
        EXPECT_EQ(chain_files(folder.dir.path()), before) << c.name;
        EXPECT_FALSE(fs::exists(folder.journal())) << c.name;
    }
}

TEST(SwitchJournal, TheOpenFinishesAJournalAndReportsADamagedOne) {
    test_support::ChainBuilder builder({.length = 4, .store = test_support::ChainStore::Added});
    const std::vector<Hash32> ids = builder.chain().block_ids;
    const fs::path folder = builder.folder();
    // The builder's chain gives up its lock handle so that the opens below can lock the same
    // folder. Its blocks and offsets stay in memory and are used to build the journal.
    builder.chain().lock_file = FileHandle();
    auto open = [&]() {
        return lock_chain_folder(folder, Network::Regtest, {}, PowHasher(builder.engine()));
    };

    // A journal of the chain's own last record: the open finishes it silently.
    Chain& chain = builder.chain();
    // The cut is the start of the last record, and the one planned record is that same block at
    // the same offsets. Finishing therefore rewrites what was there, and the ids must not change.
    SwitchWrites same{chain.record_offsets.back(), {}};
    auto last =
        plan_record_write(chain.blocks.back(), chain.sizes.back(),
                          chain.prunable_locations.back().offset, chain.record_offsets.back());
    ASSERT_TRUE(last);
    same.records.push_back(std::move(*last));
    ASSERT_TRUE(write_switch_journal(folder, same));
    // A journal a crash cut short under its temporary name goes; a file under the name earlier
    // versions used is someone else's and stays.
    const fs::path leftover = test_support::temporary_beside(switch_journal_path(folder));
    write_whole_file(leftover, Bytes(100, 1));
    const fs::path other = folder / "chain.bin.switch.tmp";
    write_whole_file(other, Bytes(30, 2));
    {
        // The inner scope closes this chain, and with it its hold on the folder, before the second
        // open.
        auto opened = open();
        ASSERT_TRUE(opened) << opened.error().full_text();
        EXPECT_EQ(opened->block_ids, ids);
        EXPECT_TRUE(opened->open_report.empty());
    }
    EXPECT_FALSE(fs::exists(switch_journal_path(folder)));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(read_whole_file(other), Bytes(30, 2));

    // These 50 bytes are no valid journal. The open still succeeds with the same ids, and the
    // report is where the user learns of the removal.
    write_whole_file(switch_journal_path(folder), Bytes(50, 7));
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().full_text();
    EXPECT_EQ(opened->block_ids, ids);
    EXPECT_EQ(opened->open_report,
              std::vector<std::string>{"Removed " + switch_journal_path(folder).string() +
                                       ", the unfinished switch to another branch, because it "
                                       "was damaged. Other nodes send its blocks again"});

    // Without its chain file a journal belongs to nothing, and the new chain starts without it.
    TempFolder fresh;
    // This journal is intact, so it is dropped for want of a chain file and not because of damage.
    write_whole_file(switch_journal_path(fresh.path()), switch_journal_bytes(same));
    auto started =
        lock_chain_folder(fresh.path(), Network::Regtest, {}, PowHasher(builder.engine()));
    ASSERT_TRUE(started) << started.error().full_text();
    // One block means the new chain holds its genesis block and nothing from the journal.
    EXPECT_EQ(started->block_ids.size(), 1u);
    EXPECT_FALSE(fs::exists(switch_journal_path(fresh.path())));
}

}  // namespace
}  // namespace vorlen
