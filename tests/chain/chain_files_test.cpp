/*
 * Exercises how a chain lays out its blocks on disk: chain.bin holds a length-prefixed record per
 * height, without range proofs and signatures, which go to segment files under "prunable". Most
 * tests build a chain in a temporary folder, append sample blocks, then compare raw file bytes
 * with the offsets, locations and end position the chain keeps in memory. An append has two halves
 * that must run in order, the disk write and then the in-memory recording, and the append helper
 * joins them and checks the chain's invariants. Later tests cover reading parts back, rewriting
 * records after a branch switch through a journal file, and deleting old segments. FileFaultScope
 * makes chosen file operations fail or merely counts them, which is how flush order and retries
 * become visible.
 */
#include "chain/chain_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>

#include "chain/chain.hpp"
#include "support/chain_fixture.hpp"
#include "support/tx_samples.hpp"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using test_support::chain_invariants_hold;
using test_support::FileFaultScope;
using test_support::read_whole_file;
using test_support::record_in_memory;
using test_support::TempFolder;
using test_support::write_whole_file;

// A coinbase and `transfers` transfers with range proofs and signatures that tell blocks apart.
Block sample_block(std::uint64_t height, std::size_t transfers, std::uint8_t seed = 0) {
    // The coinbase comes first, so a block holds transfers + 1 transactions and needs as many
    // entries in its parts list.
    Block block{test_support::sample_header(), {test_support::sample_coinbase(height)}};
    block.header.height = height;
    block.header.prev = test_support::filled32(seed);
    for (std::size_t i = 0; i < transfers; ++i) {
        Transaction tx = test_support::sample_transfer(1 + i, 3, 40 + seed + i);
        // The sum is narrowed to one byte and wraps above 255. Two blocks with the same seed share
        // these values, so tests that need distinct blocks pass different seeds.
        tx.tx_public = test_support::filled32(static_cast<std::uint8_t>(seed + i));
        block.txs.push_back(std::move(tx));
    }
    return block;
}

// Takes the block by value, so the caller keeps the full version to compare against. The result is
// the form in which chain.bin holds a block.
Block stripped(Block block) {
    for (auto& tx : block.txs) {
        tx.range_proof.clear();
        tx.signatures.clear();
    }
    return block;
}

// Gives one entry per transaction in block order, the coinbase included, because attaching parts
// later pairs them with transactions by count and position.
std::vector<Prunable> parts_of(const Block& block) {
    std::vector<Prunable> parts;
    for (const auto& tx : block.txs) parts.push_back({tx.range_proof, tx.signatures});
    return parts;
}

// Appends the block and records it in memory as adding a block does.
::testing::AssertionResult append(Chain& chain, const Block& block) {
    // append_record touches the files, record_offsets, prunable_locations and chain_file_end, but
    // not the block list. When it fails, the in-memory step must not run, or the chain would hold
    // a block that has no record.
    auto appended = chain.append_record(block, block_size(block));
    if (!appended) return ::testing::AssertionFailure() << appended.error().full_text();
    record_in_memory(chain, block);
    return chain_invariants_hold(chain);
}

// The body of height h's record as it is on disk.
Bytes record_body(const Chain& chain, std::uint64_t h) {
    const Bytes file = read_whole_file(chain.folder / "chain.bin");
    // A height without a record makes at() throw, which fails the test instead of reading from a
    // wrong place.
    const std::uint64_t at = chain.record_offsets.at(h);
    ByteCursor cursor(ByteSpan(file).subspan(at));
    const std::uint32_t length = *cursor.read_u32();
    // The 4-byte length in front counts only the body. For a record at offset 20, the body
    // therefore starts at byte 24.
    return Bytes(file.begin() + at + 4, file.begin() + at + 4 + length);
}

std::string os_text(int code) { return os_error(code).message(); }

TEST(AppendRecord, CoinbaseOnlyGenesisOnAMagicOnlyFolder) {
    TempFolder dir;
    Chain chain = test_support::magic_only_chain(dir.path());
    const Block block = sample_block(0, 0);
    ASSERT_TRUE(append(chain, block));

    // The magic record fills the first 20 bytes, so the first block record starts at 20.
    EXPECT_EQ(chain.record_offsets, std::vector<std::uint64_t>{20});
    EXPECT_EQ(chain.prunable_locations, (std::vector<PrunableLocation>{{0, 24}}));
    // Besides the stripped block, the body carries the full block's size, the offset of its parts
    // and their length, 20 bytes together. The 4 added on the next line are the record's length
    // prefix.
    const std::uint64_t body = block_size(stripped(block)) + 20;
    EXPECT_EQ(chain.chain_file_end, 20 + 4 + body);
    EXPECT_EQ(fs::file_size(dir.path() / "chain.bin"), chain.chain_file_end);
    const Bytes segment = read_whole_file(dir.path() / "prunable" / "000000.bin");
    EXPECT_EQ(segment, prunable_list_to_bytes(parts_of(block)));
    EXPECT_EQ(segment.size(), 24u);

    const Bytes file = read_whole_file(dir.path() / "chain.bin");
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 20), test_support::magic_record());
    const Bytes on_disk = record_body(chain, 0);
    // The stored size is that of the full block, although the stored block is stripped. The size
    // therefore stays known without reading any segment.
    EXPECT_EQ(on_disk, stored_block_to_bytes({stripped(block), block_size(block), 0, 24}));
}

TEST(AppendRecord, FollowingHeightsLeaveNoGaps) {
    TempFolder dir;
    Chain chain = test_support::magic_only_chain(dir.path());
    for (std::uint64_t h = 0; h < 5; ++h) {
        // The transfer counts run 0, 1, 2, 0, 1, so neighbouring records and parts lists differ in
        // length and a wrong offset can't match by chance.
        ASSERT_TRUE(append(chain, sample_block(h, h % 3, static_cast<std::uint8_t>(h))))
            << "height " << h;
        // Height 0 has no predecessor; its absolute positions are checked in the genesis test.
        if (h == 0) continue;
        const auto& previous = chain.prunable_locations[h - 1];
        EXPECT_EQ(chain.prunable_locations[h].offset, previous.offset + previous.length)
            << "height " << h;
        // Each record starts right after the previous one: its start, plus 4 bytes of length, plus
        // its body.
        EXPECT_EQ(chain.record_offsets[h],
                  chain.record_offsets[h - 1] + 4 + record_body(chain, h - 1).size())
            << "height " << h;
    }
    const auto& last = chain.prunable_locations.back();
    // The end of the last parts list is the end of the segment, so nothing trails behind it.
    EXPECT_EQ(fs::file_size(dir.path() / "prunable" / "000000.bin"), last.offset + last.length);
    EXPECT_EQ(fs::file_size(dir.path() / "chain.bin"), chain.chain_file_end);
}

TEST(AppendRecord, CutsAndFlushesGarbageAfterTheEndFirst) {
    TempFolder dir;
    Chain chain = test_support::magic_only_chain(dir.path());
    ASSERT_TRUE(append(chain, sample_block(0, 0)));
    const std::uint64_t end = chain.chain_file_end;
    Bytes file = read_whole_file(dir.path() / "chain.bin");
    // These bytes lie beyond chain_file_end, like the remains of a record that was never
    // completed. The chain in memory doesn't know of them.
    file.insert(file.end(), 1000, 0xee);
    write_whole_file(dir.path() / "chain.bin", file);

    // With fail = 0 the scope lets every matching flush through and only counts it.
    FileFaultScope flushes({.op = FileOp::Sync, .file_name = "chain.bin", .fail = 0});
    ASSERT_TRUE(append(chain, sample_block(1, 1)));
    // The new record starts at the remembered end and not at the end of the longer file, so the
    // 1000 bytes are gone and not skipped over.
    EXPECT_EQ(chain.record_offsets[1], end);
    EXPECT_EQ(fs::file_size(dir.path() / "chain.bin"), chain.chain_file_end);
    EXPECT_EQ(flushes.matches(), 2u) << "the cut and the record are each flushed";
}

TEST(AppendRecord, FirstHeightOfASegmentCutsAnExistingFile) {
    TempFolder dir;
    Chain chain = test_support::magic_only_chain(dir.path());
    // A segment covers 10000 heights, so height 10000 is the first of segment 1. The last
    // placeholder ends at 500 + 77 = 577, an offset that must not carry over into the new segment.
    test_support::fill_placeholder_heights(chain, 10000, {500, 77});
    fs::create_directory(dir.path() / "prunable");
    write_whole_file(dir.path() / "prunable" / "000001.bin", Bytes(3000, 0x55));

    const Block block = sample_block(10000, 2);
    ASSERT_TRUE(append(chain, block));
    const Bytes expected = prunable_list_to_bytes(parts_of(block));
    // The offset restarts at 0, and the exact file comparison below shows that none of the 3000
    // old bytes survive.
    EXPECT_EQ(chain.prunable_locations.back(),
              (PrunableLocation{0, static_cast<std::uint32_t>(expected.size())}));
    EXPECT_EQ(read_whole_file(dir.path() / "prunable" / "000001.bin"), expected);
}

TEST(AppendRecord, MissingSegmentFileIsCreatedWithZerosBeforeTheOffset) {
    TempFolder dir;
    Chain chain = test_support::magic_only_chain(dir.path());
    // Height 12345 belongs to segment 1 and isn't its first, so its offset continues from the
    // height before: 1000 + 234 = 1234. No segment file exists at this point.
    test_support::fill_placeholder_heights(chain, 12345, {1000, 234});

    const Block block = sample_block(12345, 1);
    ASSERT_TRUE(append(chain, block));
    EXPECT_EQ(chain.prunable_locations.back().offset, 1234u);
    // The file is not shortened to begin with the new list. The gap keeps the recorded offset
    // valid, and the lost parts of earlier heights read as zeros.
    Bytes expected(1234, 0);
    const Bytes list = prunable_list_to_bytes(parts_of(block));
    expected.insert(expected.end(), list.begin(), list.end());
    EXPECT_EQ(read_whole_file(dir.path() / "prunable" / "000001.bin"), expected);
}

TEST(AppendRecord, NewSegmentFolderAndFileAreFlushedBeforeTheRecord) {
    TempFolder dir;
    Chain chain = test_support::magic_only_chain(dir.path());
    {
        // The chain folder's entry for "prunable", flushed as the folder is made.
        FileFaultScope folder_flush({.op = FileOp::Sync, .file_name = dir.path().filename()});
        // The flush fails before any record is written, so the size of 1 never reaches the disk
        // and chain.bin keeps just its 20 magic bytes.
        auto appended = chain.append_record(sample_block(0, 0), 1);
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error().full_text(), os_text(EIO));
        EXPECT_EQ(folder_flush.matches(), 1u);
        EXPECT_TRUE(chain.record_offsets.empty());
        EXPECT_EQ(fs::file_size(dir.path() / "chain.bin"), 20u);
    }
    {
        FileFaultScope file_flush({.op = FileOp::Sync, .file_name = "prunable", .fail = 0});
        // Height 0 is appended again, which works because the failed attempt left no bookkeeping
        // behind.
        ASSERT_TRUE(append(chain, sample_block(0, 0)));
        EXPECT_EQ(file_flush.matches(), 1u) << "the new file's entry";
    }
    {
        FileFaultScope file_flush({.op = FileOp::Sync, .file_name = "prunable", .fail = 0});
        ASSERT_TRUE(append(chain, sample_block(1, 0)));
        EXPECT_EQ(file_flush.matches(), 0u) << "the folder and the file exist already";
    }
    // Deleting the file while the folder stays shows that the folder flush depends on the file
    // being created, not on the height being the first of its segment.
    fs::remove(dir.path() / "prunable" / "000000.bin");
    FileFaultScope file_flush({.op = FileOp::Sync, .file_name = "prunable", .fail = 0});
    ASSERT_TRUE(append(chain, sample_block(2, 0)));
    EXPECT_EQ(file_flush.matches(), 1u) << "the new file's entry";
}

TEST(AppendRecord, FailuresLeaveFilesAndBookkeepingAsTheyWere) {
    struct Case {
        const char* name;
        enum { RemoveChainFile, FileForPrunableFolder, FailRecordWrite, FailRecordFlush } how;
        // An empty text means the message isn't compared; the test then only asks that the append
        // fails.
        std::string error;
    };
    const Case cases[] = {
        {"chain.bin removed", Case::RemoveChainFile, os_text(ENOENT)},
        {"a regular file in place of prunable", Case::FileForPrunableFolder, ""},
        {"the record write fails", Case::FailRecordWrite, os_text(EIO)},
        {"the record flush fails", Case::FailRecordFlush, os_text(EIO)},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        Chain chain = test_support::magic_only_chain(dir.path());
        // A successful first append gives the chain a record, a location and a segment file, so
        // there is a state that a failure could damage.
        ASSERT_TRUE(append(chain, sample_block(0, 1))) << c.name;
        const auto offsets = chain.record_offsets;
        const auto locations = chain.prunable_locations;
        const auto end = chain.chain_file_end;
        const Bytes before = read_whole_file(dir.path() / "chain.bin");

        // Only two cases need a fault, so the scope is built on demand. It lives until the end of
        // the iteration and thus covers the append below.
        std::optional<FileFaultScope> fault;
        switch (c.how) {
            case Case::RemoveChainFile:
                fs::remove(dir.path() / "chain.bin");
                break;
            case Case::FileForPrunableFolder:
                fs::remove_all(dir.path() / "prunable");
                write_whole_file(dir.path() / "prunable", Bytes{1});
                break;
            case Case::FailRecordWrite:
                fault.emplace(FileFault{.op = FileOp::Write, .file_name = "chain.bin"});
                break;
            case Case::FailRecordFlush:
                fault.emplace(FileFault{.op = FileOp::Sync, .file_name = "chain.bin"});
                break;
        }
        const Block next = sample_block(chain.blocks.size(), 2);
        auto appended = chain.append_record(next, block_size(next));
        ASSERT_FALSE(appended) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(appended.error().full_text(), c.error) << c.name;
        }
        // The operating system's error comes back bare; no outer message is wrapped around it.
        EXPECT_FALSE(appended.error().cause()) << c.name << ": no context";
        EXPECT_EQ(chain.record_offsets, offsets) << c.name;
        EXPECT_EQ(chain.prunable_locations, locations) << c.name;
        EXPECT_EQ(chain.chain_file_end, end) << c.name;
        // The removed file must stay missing. Creating it anew would give a chain.bin without the
        // magic record and the earlier blocks.
        if (c.how == Case::RemoveChainFile) {
            EXPECT_FALSE(fs::exists(dir.path() / "chain.bin")) << c.name;
        } else {
            // This holds even when the write went through and only the flush failed, so the append
            // has to take the written record back.
            EXPECT_EQ(read_whole_file(dir.path() / "chain.bin"), before) << c.name;
        }
    }
}

TEST(DecodeStoredBlock, ReadsTheAppendedBodyAndRefusesAShortOne) {
    TempFolder dir;
    Chain chain = test_support::magic_only_chain(dir.path());
    ASSERT_TRUE(append(chain, sample_block(0, 0)));
    const Block block = sample_block(1, 2, 9);
    ASSERT_TRUE(append(chain, block));
    const Bytes body = record_body(chain, 1);

    ByteCursor cursor(body);
    auto stored = decode_stored_block(cursor);
    ASSERT_TRUE(stored) << stored.error().full_text();
    // Decoding can't restore the proofs and signatures; it yields the stripped block plus the
    // place where the parts lie.
    EXPECT_EQ(stored->block, stripped(block));
    EXPECT_EQ(stored->size, block_size(block));
    EXPECT_EQ(stored->prunable_offset, chain.prunable_locations[1].offset);
    EXPECT_EQ(stored->prunable_len, chain.prunable_locations[1].length);
    // Nothing may be left over: the body's length and its contents have to agree exactly.
    EXPECT_EQ(cursor.remaining(), 0u);

    // The cuts take off a single byte, a few bytes, as many as the size, offset and length need
    // together, and all but one byte. Each must end in an error and not in a partly filled block.
    for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{20}, body.size() - 1}) {
        ByteCursor short_cursor(ByteSpan(body).first(body.size() - cut));
        auto refused = decode_stored_block(short_cursor);
        ASSERT_FALSE(refused) << "cut " << cut;
        EXPECT_EQ(refused.error().full_text(), "io error: unexpected end of file") << "cut " << cut;
    }
}

TEST(PrunableSegmentPath, PadsToSixDigitsWithoutCutting) {
    const fs::path folder = "/chain";
    struct Case {
        std::uint64_t segment;
        const char* name;
    };
    // Six digits are a minimum width: 0 is padded to 000000, while 1000000 keeps its seventh
    // digit, so it can't collide with a lower segment.
    for (auto [segment, name] :
         {Case{0, "000000.bin"}, Case{999999, "999999.bin"}, Case{1000000, "1000000.bin"}}) {
        EXPECT_EQ(prunable_segment_path(folder, segment), folder / "prunable" / name) << segment;
    }
}

// A chain with three written blocks whose parts lie in segment 0.
struct WrittenChain {
    // Declared before the chain because the chain is built from its path. Members are destroyed in
    // reverse order, so the folder also outlives the chain.
    TempFolder dir;
    Chain chain = test_support::magic_only_chain(dir.path());
    WrittenChain() {
        for (std::uint64_t h = 0; h < 3; ++h) {
            // EXPECT is used since the ASSERT macros return from the function, which a constructor
            // doesn't allow. Seeds 0, 3 and 6 leave room for up to two transfers per block without
            // repeating a tx_public value.
            EXPECT_TRUE(append(chain, sample_block(h, h, static_cast<std::uint8_t>(3 * h))));
        }
    }
    fs::path segment() const { return prunable_segment_path(dir.path(), 0); }
};

TEST(ReadPrunableParts, ReadsBackWhatTheAppendWrote) {
    WrittenChain written;
    const Chain& chain = written.chain;
    for (std::uint64_t h = 0; h < 3; ++h) {
        const auto [offset, length] = chain.prunable_locations[h];
        auto parts = read_prunable_parts(chain, h, offset, length);
        ASSERT_TRUE(parts) << h << ": " << parts.error().full_text();
        const Bytes body = record_body(chain, h);
        ByteCursor cursor(body);
        auto stored = decode_stored_block(cursor);
        ASSERT_TRUE(stored) << h;
        // The full path back to a block: decode the record, read its parts from the segment and
        // attach them. The result must equal the block held in memory, proofs and signatures
        // included.
        ASSERT_TRUE(attach_prunable_parts(stored->block, std::move(*parts))) << h;
        EXPECT_EQ(stored->block, chain.blocks[h]) << h;
    }
}

TEST(ReadPrunableParts, FailsWithTheTextOfEachFault) {
    WrittenChain written;
    Chain& chain = written.chain;
    // Height 2 is the last one written, so its list ends where the file ends and one byte more is
    // already too many.
    const auto [offset, length] = chain.prunable_locations[2];
    const std::string path = written.segment().string();
    // Used for a sum that wraps: (max - 3) + 10 comes out as 6 in 64 bits, which would look like a
    // position inside the file if the bounds check simply added the two.
    const auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint32_t length;
        std::string error;
    };
    const Case cases[] = {
        {"one byte past the end", offset, length + 1,
         fmt::format("{} ends before the parts of block 2", path)},
        {"offset + length beyond u64", max - 3, 10,
         fmt::format("{} ends before the parts of block 2", path)},
        {"fewer than 8 bytes", offset, 4,
         fmt::format("corrupt {}: io error: unexpected end of file", path)},
    };
    for (const auto& c : cases) {
        auto parts = read_prunable_parts(chain, 2, c.offset, c.length);
        ASSERT_FALSE(parts) << c.name;
        EXPECT_EQ(parts.error().full_text(), c.error) << c.name;
    }
}

TEST(ReadPrunableParts, GarbageIsCorrupt) {
    TempFolder dir;
    Chain chain = test_support::magic_only_chain(dir.path());
    fs::create_directory(dir.path() / "prunable");
    Bytes garbage{2, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 1, 2};
    write_whole_file(prunable_segment_path(dir.path(), 0), garbage);
    // The chain holds no blocks here. Height 7 merely selects segment 0, and the place to read
    // comes from the arguments, not from the chain's own locations.
    auto parts = read_prunable_parts(chain, 7, 0, static_cast<std::uint32_t>(garbage.size()));
    ASSERT_FALSE(parts);
    // message() is the outer text alone, so the test names the corrupt file without depending on
    // the decoder's wording of the cause.
    EXPECT_EQ(parts.error().message(),
              fmt::format("corrupt {}", prunable_segment_path(dir.path(), 0).string()));
}

TEST(ReadPrunableParts, PrunedHeightTouchesNoFile) {
    TempFolder dir;
    Chain chain(dir.path(), Network::Regtest, FileHandle{}, {});
    chain.pruned_below = 20000;
    FileFaultScope opens({.op = FileOp::Open, .file_name = "", .fail = 0});
    // 19999 is the last height below pruned_below, and 9999 the last of the first segment. The
    // refusal has to come from comparing heights, before any attempt to open a file.
    for (std::uint64_t h : {0, 9999, 19999}) {
        auto parts = read_prunable_parts(chain, h, 0, 24);
        ASSERT_FALSE(parts) << h;
        EXPECT_EQ(parts.error().full_text(), fmt::format("block {} was pruned", h));
    }
    EXPECT_EQ(opens.matches(), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "prunable"));
}

TEST(ReadPrunableParts, RetriesOpeningOnlyWhileAccessIsRefused) {
    struct Case {
        const char* name;
        int error;
        // How many opens fail before they go through, followed by how many opens are expected in
        // total.
        std::uint64_t failures;
        std::uint64_t attempts;
        bool ok;
    };
    // EACCES and EBUSY are tried again, up to ten opens in all: nine failures succeed on the
    // tenth, while a tenth failure is final. A missing file or EIO ends the read after one open.
    const Case cases[] = {
        {"missing file", 0, 0, 1, false},
        {"EACCES 9 times", EACCES, 9, 10, true},
        {"EACCES 10 times", EACCES, 10, 10, false},
        {"EBUSY once", EBUSY, 1, 2, true},
        {"EIO once", EIO, 1, 1, false},
    };
    for (const auto& c : cases) {
        WrittenChain written;
        // An error of 0 marks the case with a real missing file. Its failure count is 0 too, so
        // the scope only counts and the EIO given to it is never raised.
        if (c.error == 0) fs::remove(written.segment());
        FileFaultScope opens({.op = FileOp::Open,
                              .file_name = "000000.bin",
                              .fail = c.failures,
                              .error = c.error == 0 ? EIO : c.error});
        const auto [offset, length] = written.chain.prunable_locations[1];
        auto parts = read_prunable_parts(written.chain, 1, offset, length);
        EXPECT_EQ(opens.matches(), c.attempts) << c.name;
        ASSERT_EQ(parts.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(*parts, parts_of(written.chain.blocks[1])) << c.name;
        } else {
            // After the last attempt the caller sees the operating system's own error, with the
            // path in front of it.
            EXPECT_EQ(parts.error().full_text(),
                      fmt::format("reading {}: {}", written.segment().string(),
                                  os_text(c.error == 0 ? ENOENT : c.error)))
                << c.name;
        }
    }
}

TEST(AttachPrunableParts, RefusesACountThatDiffersFromTheTransactions) {
    const Block block = sample_block(31, 2);
    // Two transfers and the coinbase make three transactions, so only 3 fits. resize drops entries
    // for smaller counts and adds an empty one for 4.
    for (std::size_t count : {0, 1, 2, 3, 4}) {
        Block target = stripped(block);
        auto parts = parts_of(block);
        parts.resize(count);
        auto attached = attach_prunable_parts(target, parts);
        EXPECT_EQ(attached.has_value(), count == 3) << count;
        if (count == 3) {
            EXPECT_EQ(target, block);
        } else {
            EXPECT_EQ(attached.error().full_text(), "prunable parts do not match block 31");
            // The count is checked before anything is attached; a refused block must not end up
            // with some of its parts filled in.
            EXPECT_EQ(target, stripped(block)) << count;
        }
    }
}

// Records of every height read back from disk equal what memory holds.
void expect_disk_matches_memory(const Chain& chain, const char* name) {
    EXPECT_EQ(fs::file_size(chain.folder / "chain.bin"), chain.chain_file_end) << name;
    for (std::uint64_t h = 0; h < chain.record_offsets.size(); ++h) {
        const Bytes body = record_body(chain, h);
        ByteCursor cursor(body);
        auto stored = decode_stored_block(cursor);
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(stored) << name << " height " << h;
        EXPECT_EQ(stored->block, stripped(chain.blocks[h])) << name << " height " << h;
        EXPECT_EQ(stored->size, chain.sizes[h]) << name << " height " << h;
        const auto [offset, length] = chain.prunable_locations[h];
        EXPECT_EQ(stored->prunable_offset, offset) << name << " height " << h;
        auto parts = read_prunable_parts(chain, h, offset, length);
        ASSERT_TRUE(parts) << name << " height " << h;
        EXPECT_EQ(*parts, parts_of(chain.blocks[h])) << name << " height " << h;
    }
}

// Replaces heights 2 and 3 by another branch of three blocks in memory, as a switch does.
std::uint64_t switch_branch(Chain& chain) {
    // Where the first replaced record starts. It is taken from the old offsets, which this
    // function leaves as they are along with the locations and file end; bringing those up to date
    // is the job of rewrite_records_from.
    const std::uint64_t cut = chain.record_offsets[2];
    while (chain.blocks.size() > 2) {
        // The id is the key of the height map, so the entry has to go before the id itself is
        // popped.
        chain.block_heights.erase(chain.block_ids.back());
        chain.block_ids.pop_back();
        chain.blocks.pop_back();
        chain.timestamps.pop_back();
        chain.difficulties.pop_back();
        chain.cumulative_work.pop_back();
        chain.sizes.pop_back();
        chain.effective_sizes.pop_back();
    }
    // The total falls back to the work up to height 1, so that the new blocks add theirs on top of
    // the shared part only.
    chain.total_work = chain.cumulative_work.back();
    // Seed 100 makes these blocks differ from the ones they replace, which were built with seed 0.
    // The chain grows from four to five blocks.
    for (std::uint64_t h = 2; h < 5; ++h) record_in_memory(chain, sample_block(h, 2, 100));
    return cut;
}

TEST(RewriteRecordsFrom, RewritesEveryHeightAfterTheFork) {
    TempFolder dir;
    Chain chain = test_support::magic_only_chain(dir.path());
    for (std::uint64_t h = 0; h < 4; ++h) ASSERT_TRUE(append(chain, sample_block(h, 1)));
    const std::vector<std::uint64_t> kept(chain.record_offsets.begin(),
                                          chain.record_offsets.begin() + 2);
    const std::uint64_t cut = switch_branch(chain);

    // Height 1 is the last block both branches share, and cut is the byte where the record of
    // height 2 began.
    ASSERT_TRUE(chain.rewrite_records_from(1, cut));
    ASSERT_EQ(chain.record_offsets.size(), 5u);
    EXPECT_EQ(
        std::vector<std::uint64_t>(chain.record_offsets.begin(), chain.record_offsets.begin() + 2),
        kept);
    EXPECT_EQ(chain.record_offsets[2], cut);
    EXPECT_TRUE(chain_invariants_hold(chain));
    expect_disk_matches_memory(chain, "rewrite");
}

TEST(RewriteRecordsFrom, AFailureBeforeTheJournalStandsChangesNothing) {
    TempFolder dir;
    Chain chain = test_support::magic_only_chain(dir.path());
    for (std::uint64_t h = 0; h < 4; ++h) ASSERT_TRUE(append(chain, sample_block(h, 1)));
    const Bytes file = read_whole_file(dir.path() / "chain.bin");
    const Bytes segment = read_whole_file(prunable_segment_path(dir.path(), 0));
    const auto offsets = chain.record_offsets;
    const auto locations = chain.prunable_locations;
    const std::uint64_t end = chain.chain_file_end;
    const std::uint64_t cut = switch_branch(chain);

    // The fault hits the temporary file of the journal, so the journal never appears under its
    // final name and the old records remain the valid ones.
    FileFaultScope journal(
        {.op = FileOp::Write, .file_name = test_support::temporaries_of("chain.bin.switch")});
    auto rewritten = chain.rewrite_records_from(1, cut);
    ASSERT_FALSE(rewritten);
    EXPECT_EQ(journal.matches(), 1u);
    // The bookkeeping still describes the four old records although the block list already holds
    // the new branch. It follows what is on disk, not what is in memory.
    EXPECT_EQ(chain.record_offsets, offsets);
    EXPECT_EQ(chain.prunable_locations, locations);
    EXPECT_EQ(chain.chain_file_end, end);
    EXPECT_FALSE(chain.switch_pending);
    EXPECT_EQ(read_whole_file(dir.path() / "chain.bin"), file);
    EXPECT_EQ(read_whole_file(prunable_segment_path(dir.path(), 0)), segment);
    EXPECT_FALSE(fs::exists(dir.path() / "chain.bin.switch"));
}

TEST(RewriteRecordsFrom, WritesThatFailOnceTheJournalStandsAreFinishedByTheNextAppend) {
    TempFolder dir;
    Chain chain = test_support::magic_only_chain(dir.path());
    for (std::uint64_t h = 0; h < 4; ++h) ASSERT_TRUE(append(chain, sample_block(h, 1)));
    const std::uint64_t cut = switch_branch(chain);
    {
        // pass = 1 lets the first write to chain.bin through and fails the second, which stops the
        // rewrite halfway.
        FileFaultScope second({.op = FileOp::Write, .file_name = "chain.bin", .pass = 1});
        // The call reports success in spite of the failed write: with the journal in place the
        // switch counts as done, and offsets and locations already describe the new branch.
        // switch_pending records that chain.bin still has to catch up.
        ASSERT_TRUE(chain.rewrite_records_from(1, cut));
        EXPECT_EQ(second.matches(), 2u);
    }
    EXPECT_EQ(chain.record_offsets.size(), 5u);
    EXPECT_EQ(chain.prunable_locations.size(), 5u);
    EXPECT_TRUE(chain.switch_pending);
    EXPECT_TRUE(fs::exists(dir.path() / "chain.bin.switch"));

    // The append first has to complete the pending switch, since its own record goes behind the
    // rewritten ones. Only then may the journal file go.
    ASSERT_TRUE(append(chain, sample_block(5, 1, 100)));
    EXPECT_FALSE(chain.switch_pending);
    EXPECT_FALSE(fs::exists(dir.path() / "chain.bin.switch"));
    expect_disk_matches_memory(chain, "finished by the next append");
}

TEST(PruneFiles, DeletesWholeSegmentsBelowTheKeptHeights) {
    struct Case {
        const char* name;
        bool pruned;
        std::uint64_t length;
        std::uint64_t pruned_below;
        std::vector<int> left;
    };
    // The newest 5760 heights are kept and the rest is rounded down to whole segments. Length
    // 25760 leaves 20000, so segments 0 and 1 go; 25759 leaves 19999, so only segment 0 goes;
    // 15759 leaves 9999, which fills no segment.
    const Case cases[] = {
        {"pruned, length 25760", true, 25760, 20000, {2}},
        {"pruned, length 25759", true, 25759, 10000, {1, 2}},
        {"pruned, length 15759", true, 15759, 0, {0, 1, 2}},
        {"not pruned, length 25760", false, 25760, 0, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        TempFolder dir;
        Chain chain(dir.path(), Network::Regtest, FileHandle{}, {});
        chain.pruned = c.pruned;
        // Pruning looks at the number of blocks, so empty ones are enough here.
        chain.blocks.resize(c.length);
        fs::create_directory(dir.path() / "prunable");
        for (int s = 0; s < 3; ++s) write_whole_file(prunable_segment_path(dir.path(), s), {});
        chain.prune_files();
        EXPECT_EQ(chain.pruned_below, c.pruned_below) << c.name;
        std::vector<int> left;
        for (int s = 0; s < 3; ++s) {
            if (fs::exists(prunable_segment_path(dir.path(), s))) left.push_back(s);
        }
        EXPECT_EQ(left, c.left) << c.name;
    }
}

TEST(PruneFiles, AdvancesPastASegmentItCannotDeleteAndNeverTriesItAgain) {
    TempFolder dir;
    Chain chain(dir.path(), Network::Regtest, FileHandle{}, {});
    chain.pruned = true;
    chain.blocks.resize(15760);
    const fs::path stuck = prunable_segment_path(dir.path(), 0);
    // A folder with something in it stands where the segment file belongs, and removing it as a
    // single entry fails.
    fs::create_directories(stuck / "inside");
    chain.prune_files();
    // 15760 - 5760 = 10000 makes segment 0 due. The mark moves on although the deletion failed, so
    // those heights count as pruned from now on.
    EXPECT_EQ(chain.pruned_below, 10000u);
    EXPECT_TRUE(fs::exists(stuck));

    write_whole_file(prunable_segment_path(dir.path(), 1), {});
    chain.blocks.resize(25760);
    // Counts attempts to remove segment 0 during the second run. That run starts from the mark at
    // 10000 and so deals with segment 1 alone.
    FileFaultScope removals({.op = FileOp::Remove, .file_name = "000000.bin", .fail = 0});
    chain.prune_files();
    EXPECT_EQ(removals.matches(), 0u);
    EXPECT_EQ(chain.pruned_below, 20000u);
    EXPECT_FALSE(fs::exists(prunable_segment_path(dir.path(), 1)));
}

}  // namespace
}  // namespace vorlen
