/*
 * Checks how opening a chain folder turns an older chain.bin into the current form, which is the
 * same records behind a 20-byte magic record. A ChainBuilder writes the older file, open_folder
 * opens it with a test hashing engine and collects the progress calls, and the tests then compare
 * the chain, its report lines and the bytes on disk. Blocks above the last checkpoint are checked
 * in chunks spread over threads, and the first bad one cuts the chain there. An open chain holds
 * the folder's lock, so a test must let go of it before it opens the folder again. The later tests
 * make renames, file creation and links fail or point elsewhere.
 */
#include "chain/chain_convert.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "chain/chain.hpp"
#include "chain/chain_open.hpp"
#include "chain/consensus.hpp"
#include "support/chain_fixture.hpp"
#include "support/chain_builder.hpp"
#include "support/chain_builder.hpp"
#include "support/test_pow_engine.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

using test_support::BlockSpec;
using test_support::ChainBuilder;
using test_support::TestPowEngine;

using ProgressCalls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Restores the system's processor count when a test ends.
class ProcessorCountScope {
  public:
    // The count is captured by value, so the installed function does not depend on this object.
    explicit ProcessorCountScope(std::uint64_t count) {
        set_processor_count([count] { return count; });
    }
    // An empty function brings back the system's own count, not the one set before, so scopes must
    // not be nested.
    ~ProcessorCountScope() { set_processor_count({}); }
    // A copy would reset the count when it dies, while the first scope is still in use.
    ProcessorCountScope(const ProcessorCountScope&) = delete;
    ProcessorCountScope& operator=(const ProcessorCountScope&) = delete;
};

// The predicate picks the headers that get no easy hash. Since it picks none, every header meets
// its difficulty, and chains built without mining pass the work check.
std::shared_ptr<TestPowEngine> trivial_engine() {
    auto engine = std::make_shared<TestPowEngine>();
    engine->trivial_except = [](ByteSpan) { return false; };
    return engine;
}

// Built on first use and shared by several tests, because making 1000 blocks for each would be
// slow. The reference is const, so no test can change the chain for the others; they only write it
// out to folders of their own.
const ChainBuilder& main_chain_of_1000() {
    static const ChainBuilder writer = [] {
        ChainBuilder made({.network = Network::Main, .mine = false});
        made.add_blocks(999);
        return made;
    }();
    return writer;
}

TEST(ConversionThreads, ProcessorsCappedAtEightAndUnknownAsOne) {
    struct Case {
        std::uint64_t processors, threads;
    };
    // A count of 0 means the system could not tell, and one thread still has to do the work. 8 and
    // 9 test both sides of the cap.
    for (auto [processors, threads] :
         std::initializer_list<Case>{{0, 1}, {1, 1}, {3, 3}, {8, 8}, {9, 8}, {64, 8}}) {
        EXPECT_EQ(conversion_threads(processors), threads) << processors << " processors";
    }
}

// ---- Opening a folder that holds an older file ----

namespace fs = std::filesystem;
using test_support::FileFaultScope;
using test_support::FileForm;
using test_support::read_whole_file;
using test_support::TempFolder;

struct OpenRun {
    // Holds a failure until the open has run, so a run that never got that far cannot pass for an
    // open chain.
    Result<Chain> chain = fail("not opened");
    ProgressCalls progress;
};

// The callback writes into the local result while lock_chain_folder runs. Each entry pairs the
// first height of a chunk with the last height of the whole check. The chain in the result keeps
// the folder locked for as long as the result lives.
OpenRun open_folder(const fs::path& folder, Network network, std::shared_ptr<TestPowEngine> engine,
                    std::vector<Checkpoint> checkpoints = {}) {
    OpenRun run;
    run.chain = lock_chain_folder(
        folder, network, std::move(checkpoints), PowHasher(engine),
        [&run](std::uint64_t h, std::uint64_t last) { run.progress.emplace_back(h, last); });
    return run;
}

// Builds the file a conversion should leave: the magic record, then the older bytes unchanged.
Bytes with_magic(ByteSpan older) {
    Bytes bytes = test_support::magic_record();
    bytes.insert(bytes.end(), older.begin(), older.end());
    return bytes;
}

// Returns a view, not a copy, so the bytes passed in must outlive it.
ByteSpan first_bytes(const Bytes& bytes, std::uint64_t count) {
    return ByteSpan(bytes).first(static_cast<std::size_t>(count));
}

// Spells the report out here, so a change to the real wording shows up as a failure. The first
// dropped height appears twice, as the start of the range and as the block at fault.
std::string drop_line(std::uint64_t from, std::uint64_t to, std::string_view reason) {
    return fmt::format(
        "Dropped blocks {} to {} from the chain on this computer, because block {} {}. Other "
        "nodes send the right ones",
        from, to, from, reason);
}

TEST(OlderChainFile, ConvertsOnceAndReopensNormally) {
    ProcessorCountScope scope(8);
    TempFolder dir;
    const auto& writer = main_chain_of_1000();
    writer.write(dir.path(), FileForm::Older);
    const Bytes older = read_whole_file(dir.path() / "chain.bin");
    auto engine = trivial_engine();
    {
        // The inner scope ends the first run and with it the folder's lock; the second open below
        // would otherwise find the folder in use.
        auto run = open_folder(dir.path(), Network::Main, engine);
        ASSERT_TRUE(run.chain) << run.chain.error().full_text();
        const Chain& chain = *run.chain;
        EXPECT_TRUE(test_support::chain_invariants_hold(chain));
        EXPECT_EQ(chain.blocks.size(), 1000u);
        EXPECT_EQ(run.progress.front(), std::make_pair(std::uint64_t{1}, std::uint64_t{999}));
        // 8 threads times 16 heights make chunks of 128, so the 999 heights above genesis take 8
        // calls, the last one at height 897.
        EXPECT_EQ(run.progress.size(), 8u);

        const Bytes now = read_whole_file(dir.path() / "chain.bin");
        EXPECT_EQ(now, with_magic(older));
        std::vector<std::uint64_t> offsets = writer.older_offsets();
        // Every record moves back by the length of the magic record and none changes its own
        // length.
        for (auto& offset : offsets) offset += 20;
        EXPECT_EQ(chain.record_offsets, offsets);
        EXPECT_EQ(chain.chain_file_end, older.size() + 20);
        EXPECT_TRUE(test_support::temporaries_found(dir.path() / "chain.bin").empty());
        // Written out in full, while the other tests call converted_report_line() and would follow
        // any change to it. The same holds for the details below.
        EXPECT_EQ(chain.open_report,
                  (std::vector<std::string>{
                      "The chain on this computer is now kept in this version's format. Vorlen "
                      "0.8.9 and older cannot open it any more (they say chain.bin is corrupt); "
                      "the README says how to go back to 0.8.5 to 0.8.9"}));
        EXPECT_EQ(chain.open_details,
                  (std::vector<std::string>{
                      "To go back to 0.8.5 to 0.8.9, stop this program, then remove the first 20 "
                      "bytes of " +
                      (dir.path() / "chain.bin").string() +
                      ". Versions before 0.8.5 must not open the folder again, as some ask other "
                      "difficulties on the testnet"}));
    }
    auto again = open_folder(dir.path(), Network::Main, engine);
    ASSERT_TRUE(again.chain) << again.chain.error().full_text();
    EXPECT_EQ(again.chain->blocks.size(), 1000u);
    // The second open finds the magic record, so it has nothing to convert, check or report.
    EXPECT_TRUE(again.chain->open_report.empty());
    EXPECT_TRUE(again.chain->open_details.empty());
    EXPECT_TRUE(again.progress.empty());
}

TEST(OlderChainFile, ProgressEveryChunkOfSixteenHeightsPerProcessor) {
    struct Case {
        std::uint64_t processors, chunk;
    };
    // A chunk is 16 heights times the number of threads: 8 give 128, 3 give 48, and an unknown
    // count runs one thread and gives 16.
    for (auto [processors, chunk] : std::initializer_list<Case>{{8, 128}, {3, 48}, {0, 16}}) {
        ProcessorCountScope scope(processors);
        TempFolder dir;
        main_chain_of_1000().write(dir.path(), FileForm::Older);
        auto engine = trivial_engine();
        auto run = open_folder(dir.path(), Network::Main, engine);
        ASSERT_TRUE(run.chain) << processors << ": " << run.chain.error().full_text();
        ProgressCalls expected;
        // For chunks of 48 this expects calls at 1, 49, 97 and so on up to 961, which makes 21.
        for (std::uint64_t h = 1; h < 1000; h += chunk) expected.emplace_back(h, 999);
        EXPECT_EQ(run.progress, expected) << processors << " processors";
        EXPECT_EQ(run.chain->blocks.size(), 1000u) << processors << " processors";
        // Each height hashed once, and each chunk spread over one machine per thread.
        std::map<Bytes, std::uint64_t> heights;
        // The engine logs only the bytes it hashed, so this map leads from a header's bytes back
        // to its height.
        for (const Block& block : main_chain_of_1000().blocks) {
            const auto bytes = block_header_bytes(block.header);
            heights[Bytes(bytes.begin(), bytes.end())] = block.header.height;
        }
        std::map<std::uint64_t, std::set<std::uint64_t>> machines_by_chunk;
        for (const auto& call : engine->hash_log()) {
            // Heights start at 1, hence the subtraction: with chunks of 128, height 128 falls in
            // chunk 0 and height 129 in chunk 1. An input that is no header of this chain makes
            // at() throw and fails the test.
            machines_by_chunk[(heights.at(call.input) - 1) / chunk].insert(call.machine);
        }
        // 999 and not 1000, because genesis is not hashed.
        EXPECT_EQ(engine->hash_log().size(), 999u) << processors << " processors";
        ASSERT_EQ(machines_by_chunk.size(), expected.size()) << processors << " processors";
        // Even the last, shorter chunk has enough heights for every thread: 103 for 8 threads, 39
        // for 3 and 7 for one.
        for (const auto& [index, machines] : machines_by_chunk) {
            EXPECT_EQ(machines.size(), conversion_threads(processors))
                << processors << " processors, chunk " << index;
        }
    }
}

TEST(OlderChainFile, DroppedBlocksAndTornTailStayBehindTheMagicRecord) {
    ProcessorCountScope scope(8);
    const std::uint64_t reward = block_reward(600, 0);

    ChainBuilder weak({.network = Network::Main, .mine = false});
    weak.add_blocks(999);
    const auto weak_header = block_header_bytes(weak.blocks[700].header);
    ChainBuilder greedy({.network = Network::Main, .mine = false});
    greedy.add_blocks(599);
    // Lands on height 600, since 599 blocks follow genesis before it. The 399 after it bring the
    // chain to 1000 blocks, so there is something to drop behind the bad one.
    greedy.add({.coinbase_amount = reward + 1});
    greedy.add_blocks(399);

    struct Case {
        const char* name;
        // A reference, so the large builders are not copied; they must outlive the list of cases.
        const ChainBuilder& writer;
        // Returns true for the header that should miss its difficulty. Empty when no block should,
        // and the engine then keeps its easy setting.
        std::function<bool(ByteSpan)> weak_input;
        Bytes tail;
        // Counts blocks with genesis, so it is also the height of the first dropped block.
        std::uint64_t kept;
        std::vector<std::string> report;   // before the converted line
        std::vector<std::string> details;  // before the way back
    };
    const std::vector<Case> cases{
        {"block 700 mined with too little work",
         weak,
         [&](ByteSpan input) {
             return std::equal(input.begin(), input.end(), weak_header.begin(), weak_header.end());
         },
         {},
         700,
         {drop_line(700, 999, kLessWorkReason)},
         {"Block 700: its hash does not meet difficulty " +
          u128_to_string(weak.difficulties[700])}},
        {"block 600 pays one unit more",
         greedy,
         nullptr,
         {},
         600,
         {drop_line(600, 999, kBrokenRuleReason)},
         {fmt::format("Block 600: coinbase pays {}, expected {}", reward + 1, reward)}},
        {"three stray bytes",
         main_chain_of_1000(),
         nullptr,
         {1, 2, 3},
         1000,
         {"Removed the last 3 bytes of the chain file, which held no whole block (a crash while "
          "writing, or a damaged disk, leaves such bytes)"},
         {}},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        c.writer.write(dir.path(), FileForm::Older);
        if (!c.tail.empty()) {
            Bytes file = read_whole_file(dir.path() / "chain.bin");
            file.insert(file.end(), c.tail.begin(), c.tail.end());
            test_support::write_whole_file(dir.path() / "chain.bin", file);
        }
        // Read after the stray bytes were added, so they count as part of the older file and are
        // expected in the copy of what was cut.
        const Bytes older = read_whole_file(dir.path() / "chain.bin");
        auto engine = trivial_engine();
        if (c.weak_input) engine->trivial_except = c.weak_input;
        auto run = open_folder(dir.path(), Network::Main, engine);
        ASSERT_TRUE(run.chain) << c.name << ": " << run.chain.error().full_text();
        // Moves the chain out of the run so that the test can close it, and free the folder,
        // before the second open.
        Chain chain = std::move(*run.chain);
        run.chain = fail("moved");
        EXPECT_EQ(chain.blocks.size(), c.kept) << c.name;
        EXPECT_TRUE(test_support::chain_invariants_hold(chain)) << c.name;
        // When blocks are dropped, the kept part ends where the first dropped record starts. When
        // all blocks stay, it ends just before the stray bytes.
        const std::uint64_t kept_end = c.kept < c.writer.blocks.size()
                                           ? c.writer.older_offsets()[c.kept]
                                           : older.size() - c.tail.size();
        std::vector<std::string> report = c.report;
        // The bytes the new file leaves out are kept beside it first.
        if (kept_end < older.size()) {
            std::vector<fs::path> copies;
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                if (entry.path().filename().string().starts_with("chain.bin.cut-"))
                    copies.push_back(entry.path());
            }
            // Exactly one copy, holding everything from the cut to the old end of the file, so
            // that no byte is lost by the conversion.
            ASSERT_EQ(copies.size(), 1u) << c.name;
            EXPECT_EQ(read_whole_file(copies[0]),
                      Bytes(older.begin() + static_cast<std::ptrdiff_t>(kept_end), older.end()))
                << c.name;
            report.push_back("The " + std::to_string(older.size() - kept_end) +
                             " bytes cut off the chain file are kept in " + copies[0].string());
        }
        // The order matters: first why something was dropped, then where the cut bytes are, and
        // the conversion line last.
        report.push_back(converted_report_line());
        std::vector<std::string> details = c.details;
        details.push_back(converted_details_line(dir.path() / "chain.bin"));
        EXPECT_EQ(chain.open_report, report) << c.name;
        EXPECT_EQ(chain.open_details, details) << c.name;
        const Bytes now = read_whole_file(dir.path() / "chain.bin");
        EXPECT_EQ(now, with_magic(first_bytes(older, kept_end))) << c.name;
        EXPECT_EQ(chain.chain_file_end, kept_end + 20) << c.name;

        { Chain closed = std::move(chain); }  // releases the folder's lock
        // Uses the same engine, which still refuses header 700. The open works all the same,
        // because that block is no longer in the file.
        auto again = open_folder(dir.path(), Network::Main, engine);
        ASSERT_TRUE(again.chain) << c.name << ": " << again.chain.error().full_text();
        EXPECT_EQ(again.chain->blocks.size(), c.kept) << c.name;
        EXPECT_TRUE(again.chain->open_report.empty()) << c.name;
    }
}

TEST(OlderChainFile, TestNetworkChecksOnlyAboveTheLastCheckpoint) {
    ProcessorCountScope scope(8);
    TempFolder dir;
    ChainBuilder writer({.network = Network::Test});
    // Heights 1 to 249, so the block that breaks the rule gets height 250, well below the last
    // checkpoint at 400.
    writer.add_blocks(249);
    // Breaks a rule, but lies below the last checkpoint, so nothing looks at it.
    writer.add({.coinbase_amount = kBaseReward + 1});
    writer.add_blocks(199);
    ASSERT_EQ(writer.blocks.size(), 450u);
    writer.write(dir.path(), FileForm::Older);
    auto engine = std::make_shared<TestPowEngine>();
    auto run =
        open_folder(dir.path(), Network::Test, engine, writer.checkpoints_at({100, 200, 300, 400}));
    ASSERT_TRUE(run.chain) << run.chain.error().full_text();
    // Checking starts right above checkpoint 400. The 49 heights left fit in one chunk of 128,
    // hence a single call.
    EXPECT_EQ(run.progress, (ProgressCalls{{401, 449}}));
    EXPECT_EQ(run.chain->blocks.size(), 450u);
    EXPECT_EQ(run.chain->open_report, (std::vector<std::string>{converted_report_line()}));
    // Threads hash in no fixed order, so the inputs are compared without order. A multiset still
    // shows a header that was hashed twice, which a set would hide.
    std::multiset<Bytes> hashed;
    for (const auto& call : engine->hash_log()) hashed.insert(call.input);
    std::multiset<Bytes> expected;
    for (std::uint64_t h = 401; h < 450; ++h) {
        const auto bytes = block_header_bytes(writer.blocks[h].header);
        expected.insert(Bytes(bytes.begin(), bytes.end()));
    }
    EXPECT_EQ(hashed, expected);
}

TEST(OlderChainFile, PrivateTestChainIsNeverHashed) {
    ProcessorCountScope scope(8);
    TempFolder dir;
    ChainBuilder writer({.network = Network::Regtest});
    writer.add_blocks(40);
    writer.write(dir.path(), FileForm::Older);
    auto engine = std::make_shared<TestPowEngine>();
    auto run = open_folder(dir.path(), Network::Regtest, engine);
    ASSERT_TRUE(run.chain) << run.chain.error().full_text();
    EXPECT_EQ(run.chain->blocks.size(), 41u);
    // The block rules are still checked on this network, so progress is reported even though no
    // hash is made.
    EXPECT_EQ(run.progress, (ProgressCalls{{1, 40}}));
    EXPECT_TRUE(engine->hash_log().empty());
    // Not even the hashing cache may be built, since nothing would use it.
    EXPECT_EQ(engine->caches_made.load(), 0u);
}

TEST(OlderChainFile, PrunedFolderChecksSignaturesOnlyWhereTheyWereReadBack) {
    ProcessorCountScope scope(8);
    TempFolder dir;
    ChainBuilder writer({.network = Network::Regtest});
    // Heights 1 to 11999, which puts the block with the wrong root at 12000. The counts below
    // place the two transfers at 15000 and 25900 in the same way.
    writer.add_blocks(11999);
    BlockSpec wrong_root;
    wrong_root.wrong_root = true;
    writer.add(wrong_root);  // 12,000
    writer.add_blocks(2999);
    // Transfers whose signatures do not verify: accepted where the signatures are gone, refused
    // where they were read back.
    writer.add({.extra = {test_support::hand_built_transfer(7)}});  // 15,000
    writer.add_blocks(10899);
    writer.add({.extra = {test_support::hand_built_transfer(7)}});  // 25,900
    writer.add_blocks(99);
    ASSERT_EQ(writer.blocks.size(), 26000u);
    writer.write(dir.path(), FileForm::Older);
    // The empty file marks the folder as pruned, and removing the first two segments takes away
    // the data they held, so it cannot be read back for the heights below 20000.
    test_support::write_whole_file(dir.path() / "pruned", {});
    fs::remove(prunable_segment_path(dir.path(), 0));
    fs::remove(prunable_segment_path(dir.path(), 1));

    auto run = open_folder(dir.path(), Network::Regtest, std::make_shared<TestPowEngine>());
    ASSERT_TRUE(run.chain) << run.chain.error().full_text();
    const Chain& chain = *run.chain;
    EXPECT_EQ(chain.pruned_below, 20000u);
    // Blocks 12000 and 15000 lie below 20000 and are accepted. Block 25900 lies above, its
    // signatures are read back and fail, so it and the 99 blocks after it go.
    EXPECT_EQ(chain.blocks.size(), 25900u);
    ASSERT_EQ(chain.open_report.size(), 3u);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The number of bytes and the name of the copy are left open.
    EXPECT_EQ(chain.open_report[1].rfind("The ", 0), 0u) << chain.open_report[1];
    EXPECT_NE(chain.open_report[1].find(" bytes cut off the chain file are kept in "),
              std::string::npos)
        << chain.open_report[1];
    EXPECT_EQ(chain.open_report[0].rfind(
                  "Dropped blocks 25900 to 25999 from the chain on this computer, because block "
                  "25900 " +
                      std::string(kBrokenRuleReason) + ". ",
                  0),
              0u)
        << chain.open_report[0];
    ASSERT_EQ(chain.open_details.size(), 2u);
    // Only the block is pinned, not the reason given for it. The second entry is left for the way
    // back to the older format.
    EXPECT_EQ(chain.open_details[0].rfind("Block 25900: ", 0), 0u) << chain.open_details[0];
}

TEST(OlderChainFile, FailingBatchHashFailsTheOpenAndChangesNothing) {
    ProcessorCountScope scope(4);
    TempFolder dir;
    ChainBuilder writer({.network = Network::Test});
    writer.add_blocks(100);
    writer.write(dir.path(), FileForm::Older);
    const Bytes older = read_whole_file(dir.path() / "chain.bin");
    // With 4 threads a chunk is 64 heights, so block 70 falls in the second one, after a first
    // chunk that passed.
    const auto failing = block_header_bytes(writer.blocks[70].header);
    auto engine = std::make_shared<TestPowEngine>();
    engine->hash_failure = [&](ByteSpan input) -> std::optional<std::string> {
        if (std::equal(input.begin(), input.end(), failing.begin(), failing.end())) {
            return "the hasher broke";
        }
        return std::nullopt;
    };
    auto run = open_folder(dir.path(), Network::Test, engine);
    // A hasher that breaks says nothing about the block, so the open must fail instead of dropping
    // blocks from height 70 on.
    ASSERT_FALSE(run.chain);
    EXPECT_NE(run.chain.error().full_text().find("the hasher broke"), std::string::npos)
        << run.chain.error().full_text();
    // Nothing may be written before all checks are done: the file keeps its bytes, and no
    // temporary copy is left beside it.
    EXPECT_EQ(read_whole_file(dir.path() / "chain.bin"), older);
    EXPECT_TRUE(test_support::temporaries_found(dir.path() / "chain.bin").empty());
}

TEST(OlderChainFile, NewFolderGetsTheMagicRecordWithoutConversionLines) {
    TempFolder dir;
    // The folder does not exist yet, so opening has to create it along with its chain file.
    auto run = open_folder(dir.path() / "chain", Network::Main, trivial_engine());
    ASSERT_TRUE(run.chain) << run.chain.error().full_text();
    const Bytes file = read_whole_file(dir.path() / "chain" / "chain.bin");
    // Stops the test before the next line could read past the end of a short file.
    ASSERT_GE(file.size(), 20u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 20), test_support::magic_record());
    // Genesis is the only record, and it starts right after the magic record.
    EXPECT_EQ(run.chain->record_offsets, (std::vector<std::uint64_t>{20}));
    EXPECT_TRUE(run.chain->open_report.empty());
    EXPECT_TRUE(run.chain->open_details.empty());
    EXPECT_TRUE(run.progress.empty());
}

// ---- Writing the converted file ----

// A small older file on the private test chain, where nothing is hashed.
struct SmallOlderFolder {
    // The members are ready before this body runs, so the writer can write into the folder at
    // once. The older bytes are kept for comparing once an open has changed the file, or should
    // not have.
    SmallOlderFolder() {
        writer.add_blocks(5);
        writer.write(dir.path(), FileForm::Older);
        older = read_whole_file(dir.path() / "chain.bin");
    }
    OpenRun open() { return open_folder(dir.path(), Network::Regtest, trivial_engine()); }

    TempFolder dir;
    ChainBuilder writer;
    Bytes older;
};

// Builds the exact message expected when the file cannot be replaced. The flag picks the advice:
// another program may hold the file, or else the disk or the folder's permissions are to blame.
std::string update_failure(const fs::path& file, bool busy) {
    return fmt::format(
        "Could not update the chain file {}. {}. The file is unchanged", file.string(),
        busy ? "Another program may have it open, such as a backup tool or a virus scanner: "
               "close that program, then start Vorlen again. If that does not help, check that "
               "Vorlen may change files in that folder"
             : "Check that the disk has free space and that Vorlen may change files in that "
               "folder, then start Vorlen again");
}

TEST(OlderChainFile, RenameRetriedOnlyWhileAnotherProgramMayHoldTheFile) {
    ProcessorCountScope scope(1);
    struct Case {
        const char* name;
        int error;
        // How many renames fail before one may succeed. 100 is more than the 10 attempts made at
        // most, so such a row never gets through.
        std::uint64_t failures;
        std::uint64_t attempts;
        // Chooses the expected message, and so has no effect in a row that ends converted.
        bool busy;
        bool converted;
    };
    // EBUSY, EACCES and EPERM can pass once another program lets go, so they are retried: two
    // failures mean success on the third attempt. EXDEV and EIO would not go away by waiting and
    // end the open after the first attempt.
    for (const Case& c : std::initializer_list<Case>{
             {"EBUSY every time", EBUSY, 100, 10, true, false},
             {"EACCES every time", EACCES, 100, 10, true, false},
             {"EPERM every time", EPERM, 100, 10, true, false},
             {"EBUSY twice", EBUSY, 2, 3, true, true},
             {"EXDEV", EXDEV, 100, 1, false, false},
             {"EIO", EIO, 100, 1, false, false},
         }) {
        SmallOlderFolder folder;
        FileFaultScope fault(
            {FileOp::Rename, test_support::temporaries_of("chain.bin"), 0, c.failures, c.error});
        auto run = folder.open();
        // Counts the renames that were tried, which shows a missing retry as well as one too many.
        EXPECT_EQ(fault.matches(), c.attempts) << c.name;
        const Bytes now = read_whole_file(folder.dir.path() / "chain.bin");
        // Holds for success and failure alike: the copy was either renamed into place or removed.
        EXPECT_TRUE(test_support::temporaries_found(folder.dir.path() / "chain.bin").empty())
            << c.name;
        if (c.converted) {
            EXPECT_TRUE(run.chain) << c.name << ": " << run.chain.error().full_text();
            EXPECT_EQ(now, with_magic(folder.older)) << c.name;
            continue;
        }
        ASSERT_FALSE(run.chain) << c.name;
        EXPECT_EQ(run.chain.error().message(),
                  update_failure(folder.dir.path() / "chain.bin", c.busy))
            << c.name;
        EXPECT_EQ(now, folder.older) << c.name;
    }
}

// A copy that a crash left under a temporary name goes; a file under the name earlier versions
// wrote their copy to may be anyone's and stays as it is.
TEST(OlderChainFile, ALeftoverCopyGoesTheOldCopysNameStaysAndAFullFolderFailsTheOpen) {
    {
        SmallOlderFolder folder;
        const fs::path leftover = test_support::temporary_beside(folder.dir.path() / "chain.bin");
        // Twice as long as the older file, so bytes left from it would show at the end if the
        // conversion wrote into it without emptying it first.
        test_support::write_whole_file(leftover, Bytes(folder.older.size() * 2, 0xee));
        const fs::path old_name = folder.dir.path() / "chain.bin.new";
        test_support::write_whole_file(old_name, Bytes(100, 0xdd));
        auto run = folder.open();
        ASSERT_TRUE(run.chain) << run.chain.error().full_text();
        EXPECT_EQ(read_whole_file(folder.dir.path() / "chain.bin"), with_magic(folder.older));
        EXPECT_FALSE(fs::exists(leftover));
        EXPECT_EQ(read_whole_file(old_name), Bytes(100, 0xdd));
    }
    {
        SmallOlderFolder folder;
        // Fails every attempt to create the temporary copy as if the disk were full, before
        // anything could touch chain.bin.
        FileFaultScope full(
            {FileOp::Open, test_support::temporaries_of("chain.bin"), 0, 1000, ENOSPC});
        auto run = folder.open();
        ASSERT_FALSE(run.chain);
        // A full disk gets the advice about free space, not the one about another program.
        EXPECT_EQ(run.chain.error().message(),
                  update_failure(folder.dir.path() / "chain.bin", false));
        EXPECT_EQ(read_whole_file(folder.dir.path() / "chain.bin"), folder.older);
    }
}

TEST(OlderChainFile, LinkedFileIsConvertedInTheTargetsFolder) {
    SmallOlderFolder folder;
    TempFolder elsewhere;
    const fs::path target = elsewhere.path() / "chain.bin";
    const fs::path link = folder.dir.path() / "chain.bin";
    // Moves the real file to another folder and leaves a link in its old place, so the chain
    // folder holds only the link.
    fs::rename(link, target);
    fs::create_symlink(target, link);
    // Records file operations just while the folder opens, because the temporary file is gone
    // afterwards and its place could not be seen any more.
    start_file_trace();
    auto run = folder.open();
    const std::vector<TracedOp> trace = stop_file_trace();
    ASSERT_TRUE(run.chain) << run.chain.error().full_text();
    // The new file is made beside the target, where the rename can put it in its place.
    std::vector<fs::path> made;
    for (const TracedOp& op : trace) {
        if (op.kind == TracedKind::Create &&
            is_temporary_name_of(op.path.filename().string(), "chain.bin"))
            made.push_back(op.path.parent_path());
    }
    // Exactly one temporary file, made in the target's folder and not beside the link.
    EXPECT_EQ(made, std::vector<fs::path>{elsewhere.path()});
    // Renaming onto the link itself would replace it with a plain file and leave the target in the
    // older format.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(read_whole_file(target), with_magic(folder.older));
    EXPECT_TRUE(test_support::temporaries_found(target).empty());
    // The advice names the path in the chain folder, the link, and not the file it leads to.
    EXPECT_EQ(run.chain->open_details.back(), converted_details_line(link));
}

TEST(OlderChainFile, BrokenLinkFailsTheOpenAndChangesNothing) {
    TempFolder dir;
    const fs::path link = dir.path() / "chain.bin";
    // The target's folder is missing too, so the link leads nowhere.
    fs::create_symlink(dir.path() / "gone" / "chain.bin", link);
    auto run = open_folder(dir.path(), Network::Regtest, trivial_engine());
    // A link that leads nowhere must not be taken for a new folder, or a fresh chain would be
    // started in place of the one the user has elsewhere.
    ASSERT_FALSE(run.chain);
    EXPECT_EQ(run.chain.error().message(), "following the link " + link.string());
    // The message says only which link was followed; the cause carries what went wrong.
    ASSERT_NE(run.chain.error().cause(), nullptr);
    // is_symlink() looks at the link itself, whereas exists() would follow it and report nothing
    // there.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(dir.path() / "gone"));
    EXPECT_TRUE(test_support::temporaries_found(dir.path() / "chain.bin").empty());
}
}  // namespace
}  // namespace vorlen
