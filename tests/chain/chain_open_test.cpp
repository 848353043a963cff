/*
 * Tests that open a chain folder on disk and check which damage the open repairs, which it
 * refuses, and what it leaves behind. A builder writes a folder, a step damages it, one helper
 * opens it while capturing standard error, and the outcome is compared with the builder's own
 * offsets, ids and blocks. Several tests are tables of cases run by one loop. An open chain holds
 * the folder's lock, so a result has to be destroyed or replaced before the same folder can be
 * opened again. The last test calls the file rewrite directly, without an open.
 */
#include "chain/chain_open.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chain/chain_files.hpp"
#include "chain/consensus.hpp"
#include "chain/pool_files.hpp"
#include "ledger/ids.hpp"
#include "ledger/tx_json.hpp"
#include "support/alloc_counter.hpp"
#include "support/chain_fixture.hpp"
#include "support/chain_builder.hpp"
#include "support/test_pow_engine.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using test_support::ChainBuilder;
using test_support::TempFolder;
using test_support::TestPowEngine;
using Lines = std::vector<std::string>;

// One open on the test engine, with what it wrote to standard error.
struct Opened {
    // While this holds a chain, the folder's lock stays taken. Assigning an error to it, or
    // letting it go out of scope, frees the folder for the next open.
    Result<Chain> chain;
    std::string stderr_text;
};

// Without an engine from the caller, the call makes one of its own. A test that wants to know what
// was hashed passes an engine in and reads its log afterwards.
Opened open_folder(const fs::path& folder, Network network,
                   std::vector<Checkpoint> checkpoints = {},
                   std::shared_ptr<TestPowEngine> engine = nullptr) {
    if (!engine) engine = std::make_shared<TestPowEngine>();
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one capture of standard error at a time, so nothing between the start of
    // the capture and its end in the return statement may leave the function early.
    auto chain = lock_chain_folder(folder, network, std::move(checkpoints), PowHasher(engine));
    // Braced initialisers run from left to right, so the chain is moved out first and the captured
    // text is taken second. Taking the text also ends the capture.
    return {std::move(chain), ::testing::internal::GetCapturedStderr()};
}

// The wording is spelled out here and not asked of the program, so a change of the message there
// must be made here as well. Heights are inclusive: (9, 9) names block 9 alone, (500, 599) names a
// hundred blocks.
std::string dropped_text(std::uint64_t first, std::uint64_t last, const std::string& reason) {
    if (first == last) {
        return "Dropped block " + std::to_string(first) +
               " from the chain on this computer, because it " + reason +
               ". Other nodes send the right one";
    }
    // The reason is tied to the first block only. The later ones go because they build on it, not
    // because a fault was found in them.
    return "Dropped blocks " + std::to_string(first) + " to " + std::to_string(last) +
           " from the chain on this computer, because block " + std::to_string(first) + " " +
           reason + ". Other nodes send the right ones";
}

// The count includes the length field of a broken record where there is one: a field that claims
// 1000 bytes with 10 bytes behind it gives 14.
std::string removed_text(std::uint64_t bytes) {
    return "Removed the last " + std::to_string(bytes) +
           " bytes of the chain file, which held no whole block (a crash while writing, or a "
           "damaged disk, leaves such bytes)";
}

// The copy's name holds the time of the open, so a test can't know it beforehand; it looks the
// copy up with cut_copies and passes the path in.
std::string kept_text(std::uint64_t bytes, const fs::path& copy) {
    return "The " + std::to_string(bytes) + " bytes cut off the chain file are kept in " +
           copy.string();
}

// The copies of cut bytes in the folder, oldest name first.
std::vector<fs::path> cut_copies(const fs::path& folder) {
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Only the prefix counts, so a file such as "chain.bin.cut-notes" is listed too, although
        // no time follows the prefix. The test of the newest three copies relies on that.
        if (entry.path().filename().string().starts_with("chain.bin.cut-")) {
            copies.push_back(entry.path());
        }
    }
    // A directory iterator promises no order, so the names are sorted to make results comparable.
    // The order is that of text, not of numbers: "1700000000" comes before "200-2".
    std::sort(copies.begin(), copies.end());
    return copies;
}

// Every file of the folder with its bytes and modification time; "lock" left out, since taking
// the lock creates it.
using Snapshot = std::map<std::string, std::pair<Bytes, fs::file_time_type>>;

// Two equal snapshots show that nothing was even rewritten with the same bytes, since the
// modification times are compared too. Keys are paths relative to the folder, which covers the
// segments under "prunable". Folders themselves are not recorded, so a new empty one would go
// unnoticed.
Snapshot snapshot(const fs::path& folder) {
    Snapshot files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().filename() == "lock") continue;
        files[fs::relative(entry.path(), folder).string()] = {
            test_support::read_whole_file(entry.path()), fs::last_write_time(entry.path())};
    }
    return files;
}

// Reads the height from bytes 1 to 8 of a block header, lowest byte first. The header must have at
// least 9 bytes. For example, 2c 01 followed by six zero bytes gives 0x2c + 0x100 = 300.
std::uint64_t header_height(ByteSpan header) {
    std::uint64_t height = 0;
    // Each byte is widened to 64 bits before the shift; shifting a plain int by 32 or more would
    // be undefined.
    for (int i = 0; i < 8; ++i) height |= std::uint64_t{header[1 + i]} << (8 * i);
    return height;
}

Transaction transfer() { return test_support::hand_built_transfer(1000); }

TEST(ChainOpen, EmptyFolderGetsMagicRecordAndGenesis) {
    TempFolder dir;
    // Neither "a" nor "b" exists yet, so the open has to create the whole path and not just the
    // last folder.
    const fs::path folder = dir.path() / "a" / "b";
    auto opened = open_folder(folder, Network::Regtest);
    ASSERT_TRUE(opened.chain) << opened.chain.error().full_text();
    const Chain& chain = *opened.chain;
    EXPECT_TRUE(test_support::chain_invariants_hold(chain));
    EXPECT_EQ(chain.blocks.size(), 1u);
    // The genesis record starts right behind the magic record, which takes 20 bytes: a length
    // field of 4 and a body of 16.
    EXPECT_EQ(chain.record_offsets, std::vector<std::uint64_t>{20});
    EXPECT_TRUE(chain.open_report.empty());
    EXPECT_TRUE(chain.open_details.empty());
    EXPECT_EQ(opened.stderr_text, "");
    EXPECT_TRUE(fs::is_regular_file(folder / "lock"));

    TempFolder expected_dir;
    // A builder with nothing added holds the genesis block alone, so what it writes is the
    // expected content of a fresh folder, byte for byte.
    ChainBuilder expected({.network = Network::Regtest});
    expected.write(expected_dir.path());
    const Bytes file = test_support::read_whole_file(folder / "chain.bin");
    EXPECT_EQ(file, test_support::read_whole_file(expected_dir.path() / "chain.bin"));
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 20), test_support::magic_record());
    EXPECT_EQ(fs::file_size(folder / "prunable" / "000000.bin"), 24u);
    EXPECT_EQ(test_support::read_whole_file(folder / "prunable" / "000000.bin"),
              test_support::read_whole_file(expected_dir.path() / "prunable" / "000000.bin"));
    // The pool files exist from the first open on: an empty JSON list, and a times file without
    // any lines.
    EXPECT_EQ(as_string(test_support::read_whole_file(folder / "mempool.json")), "[]");
    EXPECT_EQ(fs::file_size(folder / "mempool-times.txt"), 0u);
    // The files must have reached their final names; a temporary left beside them would mean that
    // a write stopped halfway.
    EXPECT_TRUE(test_support::temporaries_found(folder / "chain.bin").empty());
}

// One kind of damage and what the open must make of it. The builder functions run first, then the
// damage, then the checkpoints are computed. `build`, `damage` and `checkpoints` may be empty, as
// the loop tests them; `report` and `details` must be set, since calling an empty std::function
// throws.
struct RepairCase {
    const char* name;
    Network network;
    // The chain's whole length, genesis included. The loop grows the chain up to it after `build`,
    // so `build` may stop early or go all the way.
    std::uint64_t blocks;
    // Builds the chain's blocks beyond the genesis block; coinbase-only by default.
    std::function<void(ChainBuilder&)> build;
    // Damages the written folder.
    std::function<void(const fs::path&, const ChainBuilder&)> damage;
    // A function and not a plain list, because the ids a checkpoint needs are known only once the
    // chain is built.
    std::function<std::vector<Checkpoint>(const ChainBuilder&)> checkpoints;
    // The number of blocks left after the open. As heights start at 0, it is also the height of
    // the first dropped block, and the last kept one is `kept - 1`.
    std::uint64_t kept;
    // Expected texts, given the written chain and the file length before the open.
    std::function<Lines(const ChainBuilder&, std::uint64_t)> report;
    // The technical lines that go with the report; empty where the report alone says what
    // happened.
    std::function<Lines(const ChainBuilder&)> details;
    // The end of the kept part of "chain.bin": the record of the first dropped block, else the
    // writer's end.
    bool cut_at_first_dropped = true;
    // When set, what the open may allocate at most.
    std::size_t allocated_at_most = 0;
};

// Overwrites the 4 bytes at `at` and leaves the record's body alone, so the field and the body no
// longer agree. At the end of the file it starts a new record instead.
void set_length_field(const fs::path& file, std::uint64_t at, std::uint32_t length) {
    Bytes field;
    append_u32(field, length);
    test_support::write_bytes_at(file, at, field);
}

// A record length field after the last record, with the file extended sparsely to hold what it
// claims: nothing on the disk, and no torn tail either.
auto huge_record(std::uint32_t length) {
    return [length](const fs::path& folder, const ChainBuilder&) {
        const fs::path file = folder / "chain.bin";
        // The old end is taken before the field is written, because the write itself makes the
        // file 4 bytes longer. The sum below is done in 64 bits, so a length of 2^31 does not
        // overflow.
        const std::uint64_t end = fs::file_size(file);
        set_length_field(file, end, length);
        fs::resize_file(file, end + 4 + length);
    };
}

void truncate_to(const fs::path& path, std::uint64_t length) { fs::resize_file(path, length); }

// Reads and rewrites the whole file, which is fine for the small chains used here but not for the
// sparse ones.
void append_to(const fs::path& path, ByteSpan bytes) {
    Bytes file = test_support::read_whole_file(path);
    file.insert(file.end(), bytes.begin(), bytes.end());
    test_support::write_whole_file(path, file);
}

// Every case must open. The loop checks that the blocks before the damage survive, that the report
// matches, that the cut bytes are kept in a copy, and that a second open finds nothing more to do.
TEST(ChainOpen, RepairsWhatDroppingBlocksCanRepair) {
    const auto none = [](const ChainBuilder&, std::uint64_t) { return Lines{}; };
    const auto no_details = [](const ChainBuilder&) { return Lines{}; };
    // Changes the first byte of block h's parent id: 4 bytes of length field, then 9 bytes of
    // header, of which bytes 1 to 8 are the height. The record still decodes, so the open has to
    // notice the broken link and not a torn file.
    const auto parent_changed = [](std::uint64_t h) {
        return [h](const fs::path& folder, const ChainBuilder& c) {
            test_support::flip_byte(folder / "chain.bin", c.record_offsets[h] + 4 + 9);
        };
    };
    // Puts one transfer into each of five blocks starting at `from` and leaves the others with
    // their coinbase only. The block count equals the height of the next block, so from = 93 fills
    // blocks 93 to 97, and block 95 has a range proof to damage.
    const auto with_transfers_from = [](std::uint64_t from, std::uint64_t length) {
        return [from, length](ChainBuilder& c) {
            while (c.blocks.size() < length) {
                std::vector<Transaction> extra;
                if (c.blocks.size() >= from && c.blocks.size() < from + 5) {
                    extra.push_back(transfer());
                }
                c.add({.extra = std::move(extra)});
            }
        };
    };
    // Transaction 1 is the transfer, as the coinbase sits at index 0. The same damage gives two
    // outcomes: in block 95 of 100 it drops blocks, in block 10 of 6000 it goes unreported. The
    // pruned cases show how far back the open needs this data, 12000 - 6240 = 5760 blocks; of 6000
    // blocks that reaches down to 240, well above block 10.
    const auto range_proof_changed = [](std::uint64_t h) {
        return [h](const fs::path& folder, const ChainBuilder& c) {
            test_support::flip_byte(prunable_segment_path(folder, h / Chain::segment_blocks),
                                    c.range_proof_offset(h, 1));
        };
    };
    const std::vector<RepairCase> cases = {
        {"last record cut after 37 bytes", Network::Regtest, 10, {},
         [](const fs::path& folder, const ChainBuilder& c) {
             // Keeps the first 37 bytes of record 9: its length field and 33 bytes of body. The
             // field promises more than is there, so the record counts as torn.
             truncate_to(folder / "chain.bin", c.record_offsets[9] + 37);
         },
         {}, 9, [](const ChainBuilder&, std::uint64_t) { return Lines{removed_text(37)}; },
         no_details, true},
        {"3 stray bytes after the last record", Network::Regtest, 10, {},
         [](const fs::path& folder, const ChainBuilder&) {
             // Fewer bytes than a length field takes, so not even the start of a record can be
             // read. All ten blocks stay.
             const Bytes stray{1, 2, 3};
             append_to(folder / "chain.bin", stray);
         },
         {}, 10, [](const ChainBuilder&, std::uint64_t) { return Lines{removed_text(3)}; },
         no_details, false},
        {"a length field larger than the rest", Network::Regtest, 10, {},
         [](const fs::path& folder, const ChainBuilder&) {
             // The first four bytes read as 1000, lowest byte first, but only 10 bytes follow.
             // Field and rest together make the 14 bytes removed.
             const Bytes tail{0xe8, 0x03, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
             append_to(folder / "chain.bin", tail);
         },
         {}, 10, [](const ChainBuilder&, std::uint64_t) { return Lines{removed_text(14)}; },
         no_details, false},
        {"record 6's body garbage", Network::Regtest, 10, {},
         [](const fs::path& folder, const ChainBuilder& c) {
             // Fills the body only and keeps the length field, so record 7 could still be found.
             // The open nevertheless cuts from record 6 on and reports bytes, not blocks, because
             // a record that does not decode is no block.
             const Bytes garbage(c.record_offsets[7] - c.record_offsets[6] - 4, 0xff);
             test_support::write_bytes_at(folder / "chain.bin", c.record_offsets[6] + 4, garbage);
         },
         {}, 6,
         [](const ChainBuilder& c, std::uint64_t length) {
             return Lines{removed_text(length - c.record_offsets[6])};
         },
         no_details, true},
        {"600 blocks, block 500's parent changed", Network::Regtest, 600, {}, parent_changed(500),
         {}, 500,
         [](const ChainBuilder&, std::uint64_t) {
             return Lines{dropped_text(500, 599, "does not follow block 499")};
         },
         no_details, true},
        {"10 blocks, block 9's parent changed", Network::Regtest, 10, {}, parent_changed(9), {}, 9,
         [](const ChainBuilder&, std::uint64_t) {
             return Lines{dropped_text(9, 9, "does not follow block 8")};
         },
         no_details, true},
        {"test network, block 300 differs from its checkpoint", Network::Test, 305, {}, {},
         [](const ChainBuilder& c) {
             // One flipped bit makes an id the block can't have. The checkpoint at 100 matches, so
             // the drop must start at 300 and not at the first checkpoint.
             Hash32 other = c.ids[300];
             other[0] ^= 1;
             return std::vector<Checkpoint>{{100, c.ids[100]}, {300, other}};
         },
         300,
         [](const ChainBuilder&, std::uint64_t) {
             return Lines{
                 dropped_text(300, 304, "is not the block the network has at that height")};
         },
         no_details, true},
        {"block 7 with an output key that is not a point", Network::Regtest, 10,
         [](ChainBuilder& c) {
             // Seven blocks are heights 0 to 6, so the block added next is block 7. The blocks
             // after it build on the edited one, which leaves the bad key as the only fault.
             c.grow(7);
             c.add({.edit = [](Block& block) { block.txs[0].outputs[0].key.fill(0xff); }});
             c.grow(10);
         },
         {}, {}, 7,
         [](const ChainBuilder&, std::uint64_t) {
             return Lines{dropped_text(7, 9, "is damaged on the disk")};
         },
         [](const ChainBuilder&) {
             return Lines{"Block 7: no transactions, or an output that is not a valid point"};
         },
         true},
        {"test network, block 55 left unmined", Network::Test, 100,
         [](ChainBuilder& c) {
             // Block 55 lies inside the range of heights 40 to 99 whose proof of work is checked
             // for 100 blocks. Further down, the unmined block would not be hashed.
             c.grow(55);
             c.add({.mined = false});
             c.grow(100);
         },
         {}, {}, 55,
         [](const ChainBuilder&, std::uint64_t) {
             return Lines{
                 dropped_text(55, 99, "was mined with less work than the chain asks for")};
         },
         [](const ChainBuilder& c) {
             return Lines{"Block 55: its hash does not meet difficulty " +
                          u128_to_string(c.difficulties[55])};
         },
         true},
        {"a range-proof byte of block 95 changed", Network::Regtest, 100,
         with_transfers_from(93, 100), range_proof_changed(95), {}, 95,
         [](const ChainBuilder&, std::uint64_t) {
             return Lines{dropped_text(95, 99, "is damaged on the disk")};
         },
         [](const ChainBuilder&) {
             return Lines{"Block 95: block 95 does not match its transaction root"};
         },
         true},
        {"6000 blocks, a range-proof byte of block 10 changed", Network::Regtest, 6000,
         with_transfers_from(8, 6000), range_proof_changed(10), {}, 6000, none, no_details,
         false},
        {"record 7's length field larger than the rest: a torn tail of 3 blocks",
         Network::Regtest, 10, {},
         [](const fs::path& folder, const ChainBuilder& c) {
             // A record is found only through the length of the one before it. With this field
             // broken, blocks 8 and 9 can't be reached although their bytes are whole, so all
             // three count as a torn tail.
             set_length_field(folder / "chain.bin", c.record_offsets[7], 0xffffff);
         },
         {}, 7,
         [](const ChainBuilder& c, std::uint64_t length) {
             return Lines{removed_text(length - c.record_offsets[7])};
         },
         no_details, true},
        // Longer than any block: damage, found before anything is read or allocated.
        {"a length field of 2^31 in a small file", Network::Regtest, 10, {},
         [](const fs::path& folder, const ChainBuilder&) {
             // The field reads as 2^31, lowest byte first. The report counts 4 bytes of field and
             // 3 of rest, and the limit of 8 MiB shows that the claimed length was not allocated.
             const Bytes tail{0, 0, 0, 0x80, 1, 2, 3};
             append_to(folder / "chain.bin", tail);
         },
         {}, 10, [](const ChainBuilder&, std::uint64_t) { return Lines{removed_text(7)}; },
         no_details, false, 8 << 20},
        {"a length field one above the largest record, the file as long", Network::Regtest, 10,
         {}, huge_record(static_cast<std::uint32_t>(kMaxBlockSize + 21)), {}, 10,
         [](const ChainBuilder&, std::uint64_t) { return Lines{removed_text(kMaxBlockSize + 25)}; },
         no_details, false, 8 << 20},
        {"a length field of 2^31, the file as long", Network::Regtest, 10, {},
         huge_record(std::uint32_t{1} << 31), {}, 10,
         [](const ChainBuilder&, std::uint64_t) {
             // The added part is the length field. The sum is built in 64 bits to match the type
             // of the expected count.
             return Lines{removed_text((std::uint64_t{1} << 31) + 4)};
         },
         no_details, false, 8 << 20},
    };
    for (const RepairCase& c : cases) {
        TempFolder dir;
        ChainBuilder written({.network = c.network});
        if (c.build) c.build(written);
        // Does the whole work where `build` is empty, and adds nothing where `build` has already
        // reached the length.
        written.grow(c.blocks);
        written.write(dir.path());
        if (c.damage) c.damage(dir.path(), written);
        // Measured after the damage and before the open, as the repair shortens the file and the
        // reports count from this length.
        const std::uint64_t length = fs::file_size(dir.path() / "chain.bin");
        // The test keeps its own copy of the damaged file to compare the cut bytes with. The
        // sparse file of over 2 GiB is left out, since reading it would fill that much memory; for
        // it only the length of the copy is checked.
        const Bytes original = length <= (64u << 20)
                                   ? test_support::read_whole_file(dir.path() / "chain.bin")
                                   : Bytes{};
        const auto checkpoints = c.checkpoints ? c.checkpoints(written) : std::vector<Checkpoint>{};
        {
            // Counting starts here so that building the chain and reading the file are not charged
            // to the open. The total is taken right after it, before the checks allocate anything.
            test_support::AllocationScope allocations;
            auto opened = open_folder(dir.path(), c.network, checkpoints);
            const std::size_t allocated = allocations.bytes();
            ASSERT_TRUE(opened.chain) << c.name << ": " << opened.chain.error().full_text();
            if (c.allocated_at_most != 0) {
                EXPECT_LE(allocated, c.allocated_at_most) << c.name;
            }
            const Chain& chain = *opened.chain;
            EXPECT_TRUE(test_support::chain_invariants_hold(chain)) << c.name;
            EXPECT_EQ(chain.blocks.size(), c.kept) << c.name;
            // `kept` indexes the first dropped record, so its offset is where the file must now
            // end. Where only bytes behind the last record were cut, no such record exists and the
            // builder's end is used instead.
            const std::uint64_t end = c.cut_at_first_dropped ? written.record_offsets[c.kept]
                                                             : written.chain_end;
            // The cut bytes are kept beside the file, and the report says where.
            Lines report = c.report(written, length);
            const auto copies = cut_copies(dir.path());
            // A copy is made only when something was cut. The report line about it comes last, so
            // it is appended to the lines the case expects.
            if (length != end) {
                ASSERT_EQ(copies.size(), 1u) << c.name;
                report.push_back(kept_text(length - end, copies[0]));
                // The file is cut by now; the copy is compared with what it held before.
                EXPECT_TRUE(original.empty() ||
                            test_support::read_whole_file(copies[0]) ==
                                Bytes(original.begin() + static_cast<std::ptrdiff_t>(end),
                                      original.end()))
                    << c.name;
                EXPECT_EQ(fs::file_size(copies[0]), length - end) << c.name;
            } else {
                EXPECT_TRUE(copies.empty()) << c.name;
            }
            EXPECT_EQ(chain.open_report, report) << c.name;
            EXPECT_EQ(chain.open_details, c.details(written)) << c.name;
            EXPECT_EQ(chain.chain_file_end, end) << c.name;
            EXPECT_EQ(fs::file_size(dir.path() / "chain.bin"), end) << c.name;
            // The id alone would not reveal a lost range proof, so the block itself is compared as
            // well.
            EXPECT_EQ(chain.block_ids.back(), written.ids[c.kept - 1]) << c.name;
            // The kept heights of the last window carry their range proofs again.
            EXPECT_EQ(chain.blocks.back(), written.blocks[c.kept - 1]) << c.name;
        }
        // The first chain was destroyed at the end of the inner scope, which released the lock.
        // This open must be silent, which shows that the repair reached the disk and not just the
        // chain in memory.
        auto again = open_folder(dir.path(), c.network, checkpoints);
        ASSERT_TRUE(again.chain) << c.name << ": " << again.chain.error().full_text();
        EXPECT_EQ(again.chain->blocks.size(), c.kept) << c.name;
        EXPECT_TRUE(again.chain->open_report.empty()) << c.name;
        EXPECT_TRUE(again.chain->open_details.empty()) << c.name;
        EXPECT_EQ(again.stderr_text, "") << c.name;
    }
}

// The lock has to work between two opens of one process as well. A kind of lock that belongs to
// the whole process would let the second open through.
TEST(ChainOpen, SecondOpenInOneProcessIsRefusedAndChangesNothing) {
    TempFolder dir;
    ChainBuilder written({.network = Network::Regtest});
    written.grow(5);
    written.write(dir.path());
    auto first = open_folder(dir.path(), Network::Regtest);
    ASSERT_TRUE(first.chain) << first.chain.error().full_text();
    const Snapshot before = snapshot(dir.path());
    // The snapshot leaves "lock" out, so its time is checked on its own: a refused open must not
    // touch it either.
    const auto lock_time = fs::last_write_time(dir.path() / "lock");

    auto second = open_folder(dir.path(), Network::Regtest);
    ASSERT_FALSE(second.chain);
    EXPECT_EQ(second.chain.error().full_text(),
              dir.path().string() + " is in use by another Vorlen program (is a node running?)");
    EXPECT_TRUE(is_folder_in_use(second.chain.error()));
    // The check looks for this one error and must not accept others, since callers wait and retry
    // on it.
    EXPECT_FALSE(is_folder_in_use(Error("corrupt chain.bin")));
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_EQ(fs::last_write_time(dir.path() / "lock"), lock_time);
    EXPECT_EQ(fs::file_size(dir.path() / "lock"), 0u);

    // Replacing the chain with an error destroys it, and that gives the lock back. Without this
    // line the third open would be refused like the second.
    first.chain = std::unexpected(Error("closed"));
    auto third = open_folder(dir.path(), Network::Regtest);
    ASSERT_TRUE(third.chain) << third.chain.error().full_text();
    EXPECT_EQ(third.chain->blocks.size(), 5u);
}

// A folder the open must refuse without changing it. `prepare` starts from an empty temporary
// folder; `mend`, where set, shows that the cause named in the message was the real one.
struct FatalCase {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    // The whole text of the error, or its outermost text when `outer_only`.
    std::function<std::string(const fs::path&)> expected;
    // Set where the cause below the message comes from reading a file. Then only the outer text is
    // compared, and the loop asks just that a cause exists.
    bool outer_only = false;
    // Undoes the cause, after which an open succeeds; none when nothing simple does.
    std::function<void(const fs::path&)> mend;
    // The network the folder is opened with, which may differ from the one it was written for.
    Network network = Network::Regtest;
};

// Runs `build` first, then grows the chain to `blocks` in total, genesis included. The builder is
// returned because its offsets and ids tell a test where to place damage; callers that need none
// ignore it.
ChainBuilder write_chain(const fs::path& folder, std::uint64_t blocks,
                        Network network = Network::Regtest,
                        const std::function<void(ChainBuilder&)>& build = {}) {
    ChainBuilder written({.network = network});
    if (build) build(written);
    written.grow(blocks);
    written.write(folder);
    return written;
}

// Lays out one record as the chain file has it: the body's length in 4 bytes, then the body with
// nothing added, neither a newline nor a terminating zero.
Bytes record_of(std::string_view body) {
    Bytes record;
    append_u32(record, static_cast<std::uint32_t>(body.size()));
    append_bytes(record, as_bytes(body));
    return record;
}

// The counterpart of the repair test: here dropping blocks would leave nothing usable, or would
// need data that is gone. The open must then fail with advice and leave every recorded file as it
// was, times included.
TEST(ChainOpen, FailsOnDamageThatDroppingBlocksCannotRepair) {
    const auto in_folder = [](std::string text) {
        return [text](const fs::path& folder) {
            std::string out = text;
            // Fills in every "{}", as some messages name the folder twice. Each turn removes one
            // placeholder, and the search ends because the folder's path holds none itself.
            for (std::size_t at; (at = out.find("{}")) != std::string::npos;) {
                out.replace(at, 2, folder.string());
            }
            return out;
        };
    };
    // Taking the chain file away lets the next open start fresh, which is what several of the
    // messages tell the user to do.
    const auto remove_chain = [](const fs::path& folder) { fs::remove(folder / "chain.bin"); };
    const std::string newer =
        "{} holds a chain of a newer Vorlen version; use that version, or move the folder away to "
        "start fresh";
    const std::string pruned_advice =
        "Move the folder {} away and start again: the node then gets the chain from other nodes";
    const std::string unreadable =
        "Could not read the chain files in {}. Check that Vorlen may read the files in that "
        "folder and that the disk works, then start Vorlen again. Nothing was changed";
    // Written once for both pruned cases.
    ChainBuilder long_chain({.network = Network::Regtest});
    // With 12000 blocks the open needs signatures from block 6240 on. Segment 0 covers that
    // height, so deleting it removes data still in use and not just old data.
    long_chain.grow(12000);
    const auto pruned_chain = [&long_chain](const fs::path& folder, bool fault_at_11000) {
        long_chain.write(folder);
        if (fault_at_11000) {
            // Breaks the link between blocks 11000 and 10999. Dropping the blocks from 11000 on
            // would be the usual repair, but then signatures of earlier blocks are needed, and
            // those went with segment 0.
            test_support::flip_byte(folder / "chain.bin",
                                    long_chain.record_offsets[11000] + 4 + 9);
        }
        // The empty file marks the folder as pruned. It makes the open explain a deleted segment
        // as pruning, where the same loss in an ordinary folder is reported as unreadable files.
        test_support::write_whole_file(folder / "pruned", Bytes{});
        fs::remove(prunable_segment_path(folder, 0));
    };

    const std::vector<FatalCase> cases = {
        {"blocks.bin without chain.bin",
         [](const fs::path& folder) {
             test_support::write_whole_file(folder / "blocks.bin", Bytes{1, 2, 3});
         },
         in_folder("{} holds a chain of an older Vorlen version with other rules; move or delete "
                   "that folder to start fresh"),
         false, [](const fs::path& folder) { fs::remove(folder / "blocks.bin"); }},
        {"first record vorlen chain v3",
         [](const fs::path& folder) {
             // A whole, well-formed first record that names another version. It is taken for a
             // newer chain and not for damage, so the file is not cut.
             test_support::write_whole_file(folder / "chain.bin", record_of("vorlen chain v3\n"));
         },
         in_folder(newer), false, remove_chain},
        {"15 bytes vorlen chain v2",
         [](const fs::path& folder) {
             // Without the newline the body has 15 bytes and not 16. The magic record must match
             // in full, so even this near miss is refused.
             test_support::write_whole_file(folder / "chain.bin", record_of("vorlen chain v2"));
         },
         in_folder(newer), false, remove_chain},
        {"first block record does not decode",
         [](const fs::path& folder) {
             Bytes file = test_support::magic_record();
             // A bad record at height 0 is fatal, while the same at height 6 is repaired: with the
             // genesis block unreadable there is no good block to fall back to.
             append_bytes(file, record_of("junk!"));
             test_support::write_whole_file(folder / "chain.bin", file);
         },
         in_folder("corrupt chain.bin in {}; move the folder away to start fresh: io error: "
                   "unexpected end of file"),
         false, remove_chain},
        {"first block is another network's genesis",
         [](const fs::path& folder) { write_chain(folder, 3, Network::Main); },
         in_folder("{} holds a chain of a different network or of an older Vorlen version with "
                   "other rules; move or delete that folder to start fresh"),
         false, remove_chain},
        {"prunable removed",
         [](const fs::path& folder) {
             write_chain(folder, 10);
             fs::remove_all(folder / "prunable");
         },
         in_folder("The folder {} has lost its \"prunable\" folder, which holds the signatures of "
                   "its blocks. Put it back, or move {} away to start fresh"),
         false, remove_chain},
        {"a needed segment removed",
         [](const fs::path& folder) {
             write_chain(folder, 10);
             fs::remove(prunable_segment_path(folder, 0));
         },
         in_folder(unreadable), true, remove_chain},
        {"a needed segment replaced by a folder",
         [](const fs::path& folder) {
             // The path exists but can't be read as a file. The mending step must remove this
             // folder too, because a fresh chain writes its own first segment.
             write_chain(folder, 10);
             fs::remove(prunable_segment_path(folder, 0));
             fs::create_directory(prunable_segment_path(folder, 0));
         },
         in_folder(unreadable), true,
         [](const fs::path& folder) {
             fs::remove(prunable_segment_path(folder, 0));
             fs::remove(folder / "chain.bin");
         }},
        {"pruned, 12000 blocks, segment 0 deleted",
         [pruned_chain](const fs::path& folder) { pruned_chain(folder, false); },
         in_folder("This pruned node has deleted the signatures of blocks it still needs, from "
                   "block 6240 on. " +
                   pruned_advice),
         false, {}},
        {"pruned, 12000 blocks, segment 0 deleted, block 11000 does not follow",
         [pruned_chain](const fs::path& folder) { pruned_chain(folder, true); },
         in_folder("Block 11000 of the chain on this computer does not follow block 10999. This "
                   "pruned node has deleted the signatures of the blocks before it, which it "
                   "needs to go on from there. " +
                   pruned_advice),
         false, {}},
    };
    for (const FatalCase& c : cases) {
        TempFolder dir;
        c.prepare(dir.path());
        // Taken after the damage, so it records the damaged state: a refused open must not clean
        // up or repair any part of it.
        const Snapshot before = snapshot(dir.path());
        auto opened = open_folder(dir.path(), c.network);
        ASSERT_FALSE(opened.chain) << c.name;
        const Error& error = opened.chain.error();
        EXPECT_EQ(c.outer_only ? error.message() : error.full_text(), c.expected(dir.path()))
            << c.name << ": " << error.full_text();
        // Only a lock held elsewhere makes the window wait and try again.
        EXPECT_FALSE(is_folder_in_use(error)) << c.name;
        if (c.outer_only) {
            EXPECT_NE(error.cause(), nullptr) << c.name;
        }
        EXPECT_EQ(snapshot(dir.path()), before) << c.name;
        EXPECT_TRUE(test_support::temporaries_found(dir.path() / "chain.bin").empty()) << c.name;
        EXPECT_EQ(opened.stderr_text, "") << c.name;
        // The failed open holds no lock, as its result is an error, so the folder can be opened
        // again at once. Both pruned cases have no mending step and skip this.
        if (c.mend) {
            c.mend(dir.path());
            auto mended = open_folder(dir.path(), c.network);
            EXPECT_TRUE(mended.chain) << c.name << ": " << mended.chain.error().full_text();
        }
    }
}

TEST(ChainOpen, FolderPathThatIsAFileFailsUnderCreating) {
    TempFolder dir;
    const fs::path file = dir.path() / "taken";
    test_support::write_whole_file(file, Bytes{7});
    auto opened = open_folder(file, Network::Regtest);
    ASSERT_FALSE(opened.chain);
    // The failure belongs to creating the folder, which comes before any chain file is looked at.
    // The system's own reason hangs below as the cause.
    EXPECT_EQ(opened.chain.error().message(), "creating " + file.string());
    ASSERT_NE(opened.chain.error().cause(), nullptr);
    EXPECT_EQ(test_support::read_whole_file(file), Bytes{7});
}

TEST(ChainOpen, ReadAdviceNamesOtherProgramsForBusyFiles) {
    const std::string busy =
        "Another program may have one of them open, such as a backup tool or a virus scanner: "
        "close that program, then start Vorlen again. If that does not help, check that Vorlen "
        "may read the files in that folder";
    const std::string other =
        "Check that Vorlen may read the files in that folder and that the disk works, then start "
        "Vorlen again";
    // Refusals of access and busy files are blamed on another program first. An I/O error, an
    // absent file or a folder in place of a file has nothing to do with one, so the text turns to
    // permissions and the disk.
    for (auto [code, expected] : std::initializer_list<std::pair<int, std::string>>{
             {EACCES, busy}, {EPERM, busy}, {EBUSY, busy}, {EIO, other}, {ENOENT, other},
             {EISDIR, other}}) {
        EXPECT_EQ(chain_read_advice(code), expected) << code;
    }
}

// Proof of work is slow to check, so the open hashes only the last 60 blocks, and of those only
// the ones above the last checkpoint. For 100 blocks that starts at 100 - 60 = 40; a checkpoint at
// 80 moves the start to 81.
TEST(ChainOpen, ProofOfWorkWindowHashesOnlyTheLastBlocksAboveTheCheckpoint) {
    TempFolder dir;
    ChainBuilder written({.network = Network::Test});
    written.grow(100);
    written.write(dir.path());
    struct Case {
        const char* name;
        std::vector<Checkpoint> checkpoints;
        std::uint64_t first;
    };
    for (const Case& c : {Case{"no checkpoints", {}, 40},
                          Case{"checkpoint at 80", {{80, written.ids[80]}}, 81}}) {
        auto engine = std::make_shared<TestPowEngine>();
        auto opened = open_folder(dir.path(), Network::Test, c.checkpoints, engine);
        ASSERT_TRUE(opened.chain) << c.name << ": " << opened.chain.error().full_text();
        std::vector<std::uint64_t> heights;
        // Comparing the heights as a list checks more than their number: each block is hashed
        // once, from the lowest up.
        for (const auto& call : engine->hash_log()) heights.push_back(header_height(call.input));
        std::vector<std::uint64_t> expected;
        for (std::uint64_t h = c.first; h < 100; ++h) expected.push_back(h);
        EXPECT_EQ(heights, expected) << c.name;
        EXPECT_EQ(opened.chain->blocks.size(), 100u) << c.name;
    }
}

// On the private test network no block is hashed, neither when the genesis block is created nor
// when ten blocks are read. The log of the passed engine would show a single call.
TEST(ChainOpen, PrivateTestChainHashesNothing) {
    TempFolder dir;
    for (int round = 0; round < 2; ++round) {
        // An empty folder first, then the same folder grown to 10 blocks.
        if (round == 1) write_chain(dir.path(), 10);
        auto engine = std::make_shared<TestPowEngine>();
        auto opened = open_folder(dir.path(), Network::Regtest, {}, engine);
        ASSERT_TRUE(opened.chain) << round << ": " << opened.chain.error().full_text();
        EXPECT_TRUE(engine->hash_log().empty()) << round;
    }
}

TEST(ChainOpen, WritesReportThenDetailsToStandardError) {
    TempFolder dir;
    ChainBuilder written({.network = Network::Regtest});
    // Makes blocks 0 to 6, so the edited block is block 7. Together with the stray bytes added
    // later the folder has two faults, which puts the order of the report lines to the test.
    written.grow(7);
    written.add({.edit = [](Block& block) { block.txs[0].outputs[0].key.fill(0xff); }});
    written.grow(10);
    written.write(dir.path());
    const Bytes stray{1, 2, 3};
    append_to(dir.path() / "chain.bin", stray);
    // The cut runs from record 7 to the end of the damaged file, stray bytes included. Both faults
    // thus end up in one copy, while the report still names the 3 bytes and the dropped blocks
    // apart.
    const std::uint64_t cut =
        fs::file_size(dir.path() / "chain.bin") - written.record_offsets[7];
    auto opened = open_folder(dir.path(), Network::Regtest);
    ASSERT_TRUE(opened.chain) << opened.chain.error().full_text();
    const auto copies = cut_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(opened.stderr_text,
              removed_text(3) + "\n" + dropped_text(7, 9, "is damaged on the disk") + "\n" +
                  kept_text(cut, copies[0]) + "\n" +
                  "Block 7: no transactions, or an output that is not a valid point\n");
}

// Extends an empty file without writing data: it reads as NUL bytes and, where the file system
// supports holes, takes next to no space.
void sparse_file(const fs::path& path, std::uint64_t length) {
    test_support::write_whole_file(path, Bytes{});
    fs::resize_file(path, length);
}

// A bad pool file costs only pending transfers, so the open goes on with an empty pool and reports
// nothing. This differs from the chain files, where trouble is either repaired with a report or
// refused.
TEST(ChainOpen, UnreadablePoolFileGivesAnEmptyPoolSilently) {
    struct Case {
        const char* name;
        // The text of "mempool.json"; without a value the test writes none itself.
        std::optional<std::string> mempool;
        // Makes the pool files instead; with the most the open may allocate.
        void (*make)(const fs::path& folder) = nullptr;
        // Zero means no limit is checked. The limit of 8 MiB belongs to files too long to be a
        // pool, where the length alone must decide.
        std::size_t allocated_at_most = 0;
    };
    for (const Case& c : {
             // The list behind the mark is valid, so the three bytes in front are the only reason
             // to reject it. The NUL tail further down needs its explicit length of 6, or the
             // string would end at the NUL and become a valid "[]".
             Case{"byte-order mark", std::string("\xef\xbb\xbf[]")},
             Case{"garbage", std::string("[{\"version\":")},
             Case{"missing", std::nullopt},
             Case{"a NUL tail", std::string("[]\0xyz", 6)},
             Case{"40 MiB of NUL bytes", std::nullopt,
                  [](const fs::path& folder) { sparse_file(folder / "mempool.json", 40 << 20); }},
             // Larger than any pool can be written: bad, and never read.
             Case{"one byte above what a full pool takes", std::nullopt,
                  [](const fs::path& folder) {
                      // One byte over the limit is the smallest length that must be refused
                      // unread.
                      sparse_file(folder / "mempool.json", kMaxPoolJsonBytes + 1);
                  },
                  8 << 20},
             Case{"times file one byte above what a full pool takes",
                  std::string("[]"),
                  [](const fs::path& folder) {
                      sparse_file(folder / "mempool-times.txt", kMaxPoolTimesBytes + 1);
                  },
                  8 << 20},
             Case{"a FIFO", std::nullopt,
                  [](const fs::path& folder) {
                      // A plain open of a FIFO for reading waits until some writer appears, and
                      // none does here. A test that hangs at this case means that the kind of file
                      // was not checked.
                      ASSERT_EQ(::mkfifo((folder / "mempool.json").c_str(), 0600), 0);
                      ASSERT_EQ(::mkfifo((folder / "mempool-times.txt").c_str(), 0600), 0);
                  }},
         }) {
        TempFolder dir;
        write_chain(dir.path(), 5);
        if (c.mempool) {
            test_support::write_whole_file(dir.path() / "mempool.json", as_bytes(*c.mempool));
        }
        if (c.make) c.make(dir.path());
        // Starts after the pool files are made, so only the open is counted.
        test_support::AllocationScope allocations;
        auto opened = open_folder(dir.path(), Network::Regtest);
        if (c.allocated_at_most != 0) {
            EXPECT_LE(allocations.bytes(), c.allocated_at_most) << c.name;
        }
        ASSERT_TRUE(opened.chain) << c.name << ": " << opened.chain.error().full_text();
        EXPECT_TRUE(opened.chain->pool.empty()) << c.name;
        EXPECT_EQ(opened.stderr_text, "") << c.name;
        EXPECT_TRUE(opened.chain->open_report.empty()) << c.name;
    }
}

TEST(ChainOpen, PoolFilesStayUnwrittenWhenNoTransferWasCollected) {
    // In the second round block 9 is dropped, but it holds no transfer, so nothing returns to the
    // pool. Dropping blocks alone is no reason to write the pool files.
    for (const bool drop : {false, true}) {
        TempFolder dir;
        const ChainBuilder written = write_chain(dir.path(), 10);
        if (drop) {
            test_support::flip_byte(dir.path() / "chain.bin", written.record_offsets[9] + 4 + 9);
        }
        test_support::write_whole_file(dir.path() / "mempool.json", as_bytes(std::string("[]")));
        test_support::write_whole_file(dir.path() / "mempool-times.txt", Bytes{});
        const auto written_at = fs::last_write_time(dir.path() / "mempool.json");
        const auto times_at = fs::last_write_time(dir.path() / "mempool-times.txt");
        auto opened = open_folder(dir.path(), Network::Regtest);
        ASSERT_TRUE(opened.chain) << drop << ": " << opened.chain.error().full_text();
        EXPECT_EQ(fs::last_write_time(dir.path() / "mempool.json"), written_at) << drop;
        EXPECT_EQ(fs::last_write_time(dir.path() / "mempool-times.txt"), times_at) << drop;
    }
}

// Transfers from dropped blocks must not be lost. They go to the front of the pool in chain order,
// followed by the ones already listed, and the result is saved before the open returns.
TEST(ChainOpen, TransfersOfDroppedBlocksGoBackToThePool) {
    test_support::ChainBuilder funded(test_support::funded_chain());
    auto first = funded.transfer(1);
    auto second = funded.transfer(2);
    auto listed = funded.transfer(3);
    ASSERT_TRUE(first && second && listed);
    ChainBuilder written = ChainBuilder::continuing(funded.chain().blocks);
    // Ends at block 83, so the first transfer lands in block 84 and the second in block 86, with
    // an empty block between them. Blocks 87 to 89 fill the chain up to 90.
    written.grow(84);
    written.add({.extra = {clone_transaction(*first)}});
    written.add();
    written.add({.extra = {clone_transaction(*second)}});
    written.grow(90);
    // One coinbase and one transfer; this confirms the height worked out above before the damage
    // relies on it.
    ASSERT_EQ(written.blocks[84].txs.size(), 2u);
    TempFolder dir;
    written.write(dir.path());
    // Breaks block 83, one below the first transfer, so 83 blocks stay and both transfers are
    // among what is dropped.
    test_support::flip_byte(dir.path() / "chain.bin", written.record_offsets[83] + 4 + 9);
    std::string mempool = "[";
    json_write_transaction(*listed, mempool);
    mempool += "]";
    test_support::write_whole_file(dir.path() / "mempool.json", as_bytes(mempool));
    // An old time of the first transfer, which its return replaces, and one of a transaction
    // pending no more, which the pool's index must not count.
    const std::string times =
        hex_encode(transaction_id(*first)) + " 5\n" + std::string(64, '7') + " 7\n";
    test_support::write_whole_file(dir.path() / "mempool-times.txt", as_bytes(times));
    // Taken before the open, so that a time set during it can't be smaller. The old time of 5
    // would fail the check below.
    const std::uint64_t before = system_clock_seconds();

    auto opened = open_folder(dir.path(), Network::Regtest);
    ASSERT_TRUE(opened.chain) << opened.chain.error().full_text();
    Chain& chain = *opened.chain;
    EXPECT_EQ(chain.blocks.size(), 83u);
    EXPECT_TRUE(test_support::chain_invariants_hold(chain));
    ASSERT_EQ(chain.pool.size(), 3u);
    EXPECT_TRUE(transactions_equal(chain.pool[0], *first));
    EXPECT_TRUE(transactions_equal(chain.pool[1], *second));
    EXPECT_TRUE(transactions_equal(chain.pool[2], *listed));
    // The chain also lists the returned transfers on their own; the one that was pending all along
    // is not among them.
    ASSERT_EQ(chain.returned_txs.size(), 2u);
    EXPECT_TRUE(transactions_equal(chain.returned_txs[0], *first));
    EXPECT_TRUE(transactions_equal(chain.returned_txs[1], *second));
    EXPECT_GE(chain.pool_times.at(transaction_id(*first)), before);
    EXPECT_TRUE(test_support::pool_times_match_pool(chain));
    // The changed pool is already on the disk, so nothing is left to save; the file read back
    // below confirms it.
    EXPECT_FALSE(chain.pool_dirty);
    auto saved = json_read_transaction_list(
        test_support::read_whole_file(dir.path() / "mempool.json"));
    ASSERT_TRUE(saved) << saved.error().full_text();
    EXPECT_EQ(saved->size(), 3u);
}

// Block 8 holds a transfer and is dropped, so the pool has to be saved. If that fails, the open
// must fail too, since the transfer would otherwise exist only in memory.
TEST(ChainOpen, FailedPoolSaveAfterCollectingTransfersFailsTheOpen) {
    TempFolder dir;
    ChainBuilder written({.network = Network::Regtest});
    written.grow(8);
    written.add({.extra = {transfer()}});
    written.grow(10);
    written.write(dir.path());
    test_support::flip_byte(dir.path() / "chain.bin", written.record_offsets[8] + 4 + 9);
    // Fails every attempt to create the temporary file for "mempool.json", as on a full disk. A
    // count of 1000 leaves no room for a retry to get through.
    test_support::FileFaultScope full(
        FileFault{FileOp::Open, test_support::temporaries_of("mempool.json"), 0, 1000, ENOSPC});
    auto opened = open_folder(dir.path(), Network::Regtest);
    ASSERT_FALSE(opened.chain);
    EXPECT_NE(opened.chain.error().os_code(), 0) << opened.chain.error().full_text();
}

// Only the newest three copies of cut bytes stay; other files of the folder are left alone.
TEST(ChainOpen, KeepsTheNewestThreeCopiesOfCutBytes) {
    TempFolder dir;
    const ChainBuilder written = write_chain(dir.path(), 10);
    for (const char* name : {"chain.bin.cut-100", "chain.bin.cut-300", "chain.bin.cut-200-2",
                             "chain.bin.cut-notes"}) {
        test_support::write_whole_file(dir.path() / name, Bytes{1});
    }
    // The open needs something to cut, or it would make no new copy and have no reason to remove
    // an old one.
    const Bytes stray{1, 2, 3};
    append_to(dir.path() / "chain.bin", stray);
    const std::uint64_t before = system_clock_seconds();
    auto opened = open_folder(dir.path(), Network::Regtest);
    ASSERT_TRUE(opened.chain) << opened.chain.error().full_text();
    std::vector<std::string> names;
    for (const fs::path& copy : cut_copies(dir.path())) names.push_back(copy.filename().string());
    // Three copies plus "chain.bin.cut-notes", which carries no time and therefore neither counts
    // as a copy nor gets deleted.
    ASSERT_EQ(names.size(), 4u);
    // The oldest copy, chain.bin.cut-100, went; the new copy is named by the time of the open.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
              (std::vector<std::string>{"chain.bin.cut-200-2", "chain.bin.cut-300",
                                        "chain.bin.cut-notes"}));
    // The new copy comes first because the names are sorted as text: a present-day time in seconds
    // starts with 1, ahead of "200-2" and "300".
    const std::string fresh = names[0];
    ASSERT_TRUE(fresh.starts_with("chain.bin.cut-")) << fresh;
    // The prefix "chain.bin.cut-" has 14 characters. The conversion stops at the first character
    // that is no digit, so a suffix like the "-2" above would not disturb it.
    EXPECT_GE(std::stoull(fresh.substr(14)), before) << fresh;
    EXPECT_EQ(test_support::read_whole_file(dir.path() / fresh), stray);
}

// Root ignores file modes, so the refusal of a write open comes from the file hook; the mode is
// set as well, for a run as an ordinary user.
TEST(ChainOpen, AReadOnlyChainFileOpensWhenNothingNeedsRepair) {
    struct Case {
        const char* name;
        bool needs_repair;
    };
    for (const Case& c : {Case{"clean folder", false}, Case{"3 stray bytes", true}}) {
        TempFolder dir;
        write_chain(dir.path(), 10);
        const fs::path file = dir.path() / "chain.bin";
        // The stray bytes are added while the file can still be written; the mode and the fault
        // come afterwards.
        if (c.needs_repair) append_to(file, Bytes{1, 2, 3});
        const Bytes before = test_support::read_whole_file(file);
        fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // The count is the largest 64-bit number, so every open of the chain file for writing is
        // refused while the scope lives. Opens for reading go through, which the comparison below
        // needs as well.
        test_support::FileFaultScope refused(
            FileFault{FileOp::OpenForWriting, "chain.bin", 0, ~std::uint64_t{0}, EACCES});
        auto opened = open_folder(dir.path(), Network::Regtest);
        EXPECT_EQ(test_support::read_whole_file(file), before) << c.name;
        // A refused repair must not leave a copy either: nothing was cut, so a copy would only
        // take up space and push out an older one.
        EXPECT_TRUE(cut_copies(dir.path()).empty()) << c.name;
        if (!c.needs_repair) {
            ASSERT_TRUE(opened.chain) << c.name << ": " << opened.chain.error().full_text();
            EXPECT_EQ(opened.chain->blocks.size(), 10u) << c.name;
            EXPECT_TRUE(opened.chain->open_report.empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(opened.chain) << c.name;
        // The error says that the file is unchanged, which the comparison with the earlier bytes
        // has just confirmed.
        EXPECT_EQ(opened.chain.error().full_text(),
                  "Could not update the chain file " + file.string() + ". " +
                      chain_update_advice(EACCES) + ". The file is unchanged: " +
                      std::strerror(EACCES))
            << c.name;
    }
}

// Calls the rewrite on a hand-made chain. A busy target is tried again, while other rename errors
// end it at the first attempt; after a failure both the file and the chain's own offsets must be
// as before.
TEST(ChainRewrite, RenameFailuresLeaveTheOldFileAndNoNewFile) {
    struct Case {
        const char* name;
        int error;
        // How many renames in a row fail. With 2 the third one succeeds, so 3 attempts are
        // counted; 100 is more than would be tried, so the attempt count shows whether a retry
        // took place.
        std::uint64_t fail;
        bool succeeds;
        std::uint64_t attempts;
    };
    for (const Case& c : {Case{"EBUSY twice, then renamed", EBUSY, 2, true, 3},
                          Case{"EXDEV", EXDEV, 100, false, 1}, Case{"EIO", EIO, 100, false, 1}}) {
        TempFolder dir;
        // One record without a magic record in front: length 3, then the body 1, 2, 3. The two
        // bytes of 9 lie behind the end set below and must not be carried over.
        const Bytes old{3, 0, 0, 0, 1, 2, 3, 9, 9};
        test_support::write_whole_file(dir.path() / "chain.bin", old);
        Chain chain(dir.path(), Network::Regtest, FileHandle{}, {});
        chain.record_offsets = {0};
        // Field and body take 4 + 3 = 7 bytes, so the chain ends here although the file has 9.
        chain.chain_file_end = 7;
        test_support::FileFaultScope fault(
            FileFault{FileOp::Rename, test_support::temporaries_of("chain.bin"), 0, c.fail,
                      c.error});
        auto rewritten = rewrite_chain_file(chain);
        EXPECT_EQ(fault.matches(), c.attempts) << c.name;
        EXPECT_TRUE(test_support::temporaries_found(dir.path() / "chain.bin").empty()) << c.name;
        if (c.succeeds) {
            ASSERT_TRUE(rewritten) << c.name << ": " << rewritten.error().full_text();
            // The new file is the magic record followed by the first 7 old bytes. Everything moves
            // back by 20, so the offset goes from 0 to 20 and the end from 7 to 27.
            Bytes expected = test_support::magic_record();
            expected.insert(expected.end(), old.begin(), old.begin() + 7);
            EXPECT_EQ(test_support::read_whole_file(dir.path() / "chain.bin"), expected) << c.name;
            EXPECT_EQ(chain.record_offsets, std::vector<std::uint64_t>{20}) << c.name;
            EXPECT_EQ(chain.chain_file_end, 27u) << c.name;
            continue;
        }
        ASSERT_FALSE(rewritten) << c.name;
        EXPECT_EQ(rewritten.error().message(),
                  "Could not update the chain file " + (dir.path() / "chain.bin").string() +
                      ". Check that the disk has free space and that Vorlen may change files in "
                      "that folder, then start Vorlen again. The file is unchanged")
            << c.name;
        EXPECT_EQ(rewritten.error().os_code(), c.error) << c.name;
        EXPECT_EQ(test_support::read_whole_file(dir.path() / "chain.bin"), old) << c.name;
        // The end in memory must still fit the old file; had it moved to 27, later reads and
        // writes would miss the records.
        EXPECT_EQ(chain.chain_file_end, 7u) << c.name;
    }
}

}  // namespace
}  // namespace vorlen
