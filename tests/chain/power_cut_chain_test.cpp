// A power cut at every point of growing a chain folder: each image opens, holds every block whose
// add had returned, and holds the chain before or after the add that was under way.
#include <gtest/gtest.h>

#ifdef VORLEN_TEST_HOOKS

#include <algorithm>
#include <string>
#include <vector>

#include "chain/chain_open.hpp"
#include "ledger/ids.hpp"
#include "support/chain_builder.hpp"
#include "support/power_cut.hpp"
#include "support/test_files.hpp"

namespace vorlen {
namespace {

using test_support::ChainBuilder;
using test_support::ChainStore;
using test_support::CutImage;
using test_support::Recording;
using test_support::TempFolder;

constexpr std::uint64_t kSeed = 0x70c4a1;
constexpr std::size_t kSubsets = 2;

std::string image_label(const CutImage& image, std::size_t done) {
    return "crash point " + std::to_string(image.crash_point) + ", " +
           test_support::fate_name(image.fate) + " (seed " + std::to_string(image.seed) +
           "), " + std::to_string(done) + " steps done";
}

Result<Chain> open_image(const std::filesystem::path& folder,
                         const std::shared_ptr<test_support::TestPowEngine>& engine) {
    return lock_chain_folder(folder, Network::Regtest, {}, PowHasher(engine));
}

TEST(PowerCutChain, FiftyAddsWithASwitchKeepEveryAddThatReturned) {
    ChainBuilder builder({.length = 6, .store = ChainStore::Added});
    Chain& chain = builder.chain();
    const WalletAddress branch_payee = test_support::make_test_wallet(2).address;

    Recording recording = Recording::begin(builder.folder());
    // The main chain after each add; the first entry is the chain before the first.
    std::vector<std::vector<Hash32>> mains{chain.block_ids};
    std::size_t switches = 0;
    auto add = [&](Block block) {
        auto outcome = chain.add_block(std::move(block));
        ASSERT_TRUE(outcome) << outcome.error().full_text();
        if (std::holds_alternative<AddOutcome::Switched>(outcome->value)) ++switches;
        recording.mark();
        mains.push_back(chain.block_ids);
    };
    for (int i = 0; i < 25; ++i) add(builder.next_block());
    // A branch from three below the tip: two blocks wait as side blocks, the third switches.
    Hash32 parent = chain.block_ids[chain.block_ids.size() - 3];
    for (int i = 0; i < 3; ++i) {
        Block block = builder.block_on(parent, {.pay_to = branch_payee});
        parent = block_id(block.header);
        add(std::move(block));
    }
    while (mains.size() <= 50) add(builder.next_block());
    recording.end();
    ASSERT_EQ(switches, 1u);

    TempFolder scratch{test_support::fast_temp_base()};
    // Most cuts leave a folder an earlier cut left too; each distinct one is opened once.
    test_support::ImageMemo<Result<std::vector<Hash32>>> opened_ids;
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), kSubsets, kSeed, [&](const CutImage& image, std::size_t done) {
            const std::string label = image_label(image, done);
            const auto& opened = opened_ids.get(image.folder, [&]() -> Result<std::vector<Hash32>> {
                auto chain = open_image(scratch.path(), builder.engine());
                if (!chain) return std::unexpected(chain.error());
                return chain->block_ids;
            });
            ASSERT_TRUE(opened) << label << ": " << opened.error().full_text();
            const std::vector<Hash32>& ids = *opened;
            const auto& before = mains[done];
            const auto& after = mains[std::min(done + 1, mains.size() - 1)];
            EXPECT_TRUE(ids == before || ids == after)
                << label << ": " << ids.size() << " blocks, before " << before.size()
                << ", after " << after.size();
        });
    std::printf("chain adds: %zu crash points, %zu images (%zu distinct)\n", counts.crash_points,
                counts.images, opened_ids.size());
}

// The first start: the data folder and the chain folder in it are made, and every block added
// there must survive with the folders that hold it.
TEST(PowerCutChain, ANewFolderKeepsEveryBlockOfTheFirstStart) {
    ChainBuilder builder({.length = 4, .store = ChainStore::Added});
    TempFolder home{test_support::fast_temp_base()};
    const std::filesystem::path relative = std::filesystem::path(".vorlen") / "regtest";

    Recording recording = Recording::begin(home.path());
    // The main chain after each step; a folder without a chain opens to the genesis block.
    std::vector<std::vector<Hash32>> mains;
    {
        auto chain = open_image(home.path() / relative, builder.engine());
        ASSERT_TRUE(chain) << chain.error().full_text();
        mains.push_back(chain->block_ids);
        recording.mark();
        mains.push_back(chain->block_ids);
        for (std::uint64_t h = 1; h < builder.chain().blocks.size(); ++h) {
            auto added = chain->add_block(builder.chain().blocks[h]);
            ASSERT_TRUE(added) << added.error().full_text();
            recording.mark();
            mains.push_back(chain->block_ids);
        }
    }
    recording.end();
    ASSERT_EQ(mains.back(), builder.chain().block_ids);

    TempFolder scratch{test_support::fast_temp_base()};
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), kSubsets, kSeed, [&](const CutImage& image, std::size_t done) {
            const std::string label = image_label(image, done);
            auto opened = open_image(scratch.path() / relative, builder.engine());
            ASSERT_TRUE(opened) << label << ": " << opened.error().full_text();
            const auto& before = mains[done];
            const auto& after = mains[std::min(done + 1, mains.size() - 1)];
            EXPECT_TRUE(opened->block_ids == before || opened->block_ids == after)
                << label << ": " << opened->block_ids.size() << " blocks";
        });
    std::printf("new chain folder: %zu crash points, %zu images\n", counts.crash_points,
                counts.images);
}

// The image that once lost the old branch: "chain.bin" already cut back to the fork and flushed,
// nothing of the new branch written yet. The journal standing by then finishes the new branch.
TEST(PowerCutChain, AFileCutBackToTheForkOpensWithTheNewBranchWhole) {
    ChainBuilder builder({.length = 10, .store = ChainStore::Added});
    Chain& chain = builder.chain();
    const std::vector<Hash32> old_ids = chain.block_ids;
    Hash32 parent = chain.block_ids[chain.block_ids.size() - 2];
    const WalletAddress branch_payee = test_support::make_test_wallet(2).address;
    Block first = builder.block_on(parent, {.pay_to = branch_payee});
    parent = block_id(first.header);
    ASSERT_TRUE(chain.add_block(std::move(first)));
    const std::uint64_t fork_end = chain.record_offsets.back();

    Recording recording = Recording::begin(builder.folder());
    auto outcome = chain.add_block(builder.block_on(parent, {.pay_to = branch_payee}));
    ASSERT_TRUE(outcome) << outcome.error().full_text();
    ASSERT_EQ(*outcome, AddOutcome::Switched{1});
    recording.mark();
    recording.end();
    const std::vector<Hash32> new_ids = chain.block_ids;

    // The first flush of "chain.bin" after its length was set to the fork.
    std::size_t cut_point = 0;
    bool cut = false;
    for (std::size_t i = 0; i < recording.trace.size() && cut_point == 0; ++i) {
        const TracedOp& op = recording.trace[i];
        if (op.path.filename() != "chain.bin") continue;
        if (op.kind == TracedKind::SetLength && op.offset == fork_end) cut = true;
        if (cut && op.kind == TracedKind::Sync) cut_point = i + 1;
    }
    ASSERT_NE(cut_point, 0u) << "the switch never cut chain.bin at the fork";
    const test_support::PowerCut power_cut(recording.root, recording.start, recording.trace);
    auto image = power_cut.image(cut_point, test_support::CutFate::NothingUnsynced);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->files.at("chain.bin").size(), fork_end);

    TempFolder scratch{test_support::fast_temp_base()};
    test_support::write_folder(*image, scratch.path());
    auto opened = open_image(scratch.path(), builder.engine());
    ASSERT_TRUE(opened) << opened.error().full_text();
    EXPECT_EQ(opened->block_ids, new_ids);
    EXPECT_NE(opened->block_ids, old_ids);
}

TEST(PowerCutChain, TheCutOfATornTailKeepsItsCopyThroughEveryCut) {
    ChainBuilder builder({.length = 8, .store = ChainStore::Added});
    TempFolder live{test_support::fast_temp_base()};
    for (const auto& entry : std::filesystem::directory_iterator(builder.folder())) {
        std::filesystem::copy(entry.path(), live.path() / entry.path().filename(),
                              std::filesystem::copy_options::recursive);
    }
    // What a crash in the middle of an append leaves: bytes after the last whole record.
    Bytes tail(1000);
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes file = test_support::read_whole_file(live.path() / "chain.bin");
    file.insert(file.end(), tail.begin(), tail.end());
    test_support::write_whole_file(live.path() / "chain.bin", file);
    const std::vector<Hash32> ids = builder.chain().block_ids;

    Recording recording = Recording::begin(live.path());
    {
        auto opened = open_image(live.path(), builder.engine());
        ASSERT_TRUE(opened) << opened.error().full_text();
        ASSERT_EQ(opened->open_report.size(), 2u);
        recording.mark();
    }
    recording.end();

    TempFolder scratch{test_support::fast_temp_base()};
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), kSubsets, kSeed, [&](const CutImage& image, std::size_t done) {
            const std::string label = image_label(image, done);
            // The cut bytes are in the chain file still, or whole in a copy beside it.
            bool kept = false;
            for (const auto& [name, bytes] : image.folder.files) {
                if (name == "chain.bin" && bytes.size() >= tail.size() &&
                    std::equal(tail.begin(), tail.end(), bytes.end() - tail.size())) {
                    kept = true;
                }
                if (name.starts_with("chain.bin.cut-") && bytes == tail) kept = true;
            }
            EXPECT_TRUE(kept) << label << ": the cut bytes are lost";
            auto opened = open_image(scratch.path(), builder.engine());
            ASSERT_TRUE(opened) << label << ": " << opened.error().full_text();
            EXPECT_EQ(opened->block_ids, ids) << label;
        });
    std::printf("chain cut: %zu crash points, %zu images\n", counts.crash_points, counts.images);
}

}  // namespace
}  // namespace vorlen

#endif
