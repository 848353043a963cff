/*
 * Tests the simulation of power cuts over a list of file operations, and the recorder that makes
 * such lists. The PowerCut tests build a trace by hand, stop it after the first k operations and
 * compare the folder a CutFate leaves with one worked out in advance. The FileTrace tests record
 * real saves and folder creation, check the order of operations, and replay the record to show
 * that the finished work survives. The tests are compiled only when VORLEN_TEST_HOOKS is defined.
 */
#include <gtest/gtest.h>

#ifdef VORLEN_TEST_HOOKS

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/power_cut.hpp"
#include "support/test_files.hpp"
#include "util/atomic_file.hpp"
#include "util/file_io.hpp"

namespace vorlen {
namespace {

using test_support::CutFate;
using test_support::FolderImage;
using test_support::PowerCut;

const std::filesystem::path kRoot = "/store";

Bytes filled(std::size_t count, std::uint8_t value) { return Bytes(count, value); }
Bytes to_bytes(std::string_view text) {
    const ByteSpan span = as_bytes(text);
    return Bytes(span.begin(), span.end());
}

std::string describe(const FolderImage& image) {
    std::string text;
    for (const auto& [name, bytes] : image.files) {
        text += name + "=" + std::to_string(bytes.size()) + "B ";
    }
    return text.empty() ? "(empty)" : text;
}

// A replace through a temporary file that forgets the folder flush after the rename: the new
// file is made, written with 1024 bytes, flushed, and renamed over "a".
PowerCut replace_trace() {
    FolderImage start;
    start.files["a"] = to_bytes("old");
    std::vector<TracedOp> trace{
        {.kind = TracedKind::Create, .path = kRoot / "t"},
        {.kind = TracedKind::Write, .path = kRoot / "t", .offset = 0, .bytes = filled(1024, 'n')},
        {.kind = TracedKind::Sync, .path = kRoot / "t"},
        {.kind = TracedKind::Rename, .path = kRoot / "t", .target = kRoot / "a"},
    };
    return PowerCut(kRoot, start, std::move(trace));
}

FolderImage folder_of(std::initializer_list<std::pair<const std::string, Bytes>> files) {
    FolderImage image;
    image.files = files;
    return image;
}

TEST(PowerCut, EachFateGivesTheFolderItLeaves) {
    const PowerCut cut = replace_trace();
    // Four operations give five crash points, because k counts the operations done before the cut
    // and runs from 0 to 4.
    ASSERT_EQ(cut.crash_points(), 5u);
    const FolderImage old_only = folder_of({{"a", to_bytes("old")}});
    struct Case {
        std::size_t k;
        CutFate fate;
        // Empty means that the fate does not apply at that point: TornLastWrite gives a folder at
        // k=2, where the last operation is the write, but none at 0, 3 or 4.
        std::optional<FolderImage> expected;
    };
    // The torn write at k=2 keeps 512 of its 1024 bytes. At k=4 the rename is not yet flushed into
    // the folder, so losing unflushed work brings back the old "a".
    const std::vector<Case> cases{
        {0, CutFate::Everything, old_only},
        {0, CutFate::TornLastWrite, std::nullopt},
        // Created and written, nothing flushed: the name and its bytes are both at risk.
        {2, CutFate::NothingUnsynced, old_only},
        {2, CutFate::Everything, folder_of({{"a", to_bytes("old")}, {"t", filled(1024, 'n')}})},
        {2, CutFate::TornLastWrite,
         folder_of({{"a", to_bytes("old")}, {"t", filled(512, 'n')}})},
        // The flush made the bytes durable but neither name: "t" may vanish, "a" stay old.
        {3, CutFate::NothingUnsynced, old_only},
        {3, CutFate::TornLastWrite, std::nullopt},
        {4, CutFate::NothingUnsynced, old_only},
        {4, CutFate::Everything, folder_of({{"a", filled(1024, 'n')}})},
        {4, CutFate::TornLastWrite, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = cut.image(c.k, c.fate, 7);
        const std::string label =
            "k=" + std::to_string(c.k) + " fate=" + test_support::fate_name(c.fate);
        // Stopping on a mismatch keeps the comparison below from reading an empty expected value.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << label;
        if (got) {
            EXPECT_EQ(*got, *c.expected) << label << ": " << describe(*got);
        }
    }
}

TEST(PowerCut, RandomSubsetsKeepOnlyFoldersOfSomeSubsetAndAreSeeded) {
    const PowerCut cut = replace_trace();
    // The create and the rename are unflushed at the end: either may survive alone.
    const std::vector<FolderImage> possible{
        folder_of({{"a", to_bytes("old")}}),
        folder_of({{"a", to_bytes("old")}, {"t", filled(1024, 'n')}}),
        folder_of({{"a", filled(1024, 'n')}}),
    };
    std::set<std::size_t> seen;
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        const auto got = cut.image(4, CutFate::RandomSubset, seed);
        ASSERT_TRUE(got);
        // The same seed must give the same folder, so a failing run can be repeated from the seed
        // in its message.
        EXPECT_EQ(got, cut.image(4, CutFate::RandomSubset, seed)) << "seed " << seed;
        const auto at = std::find(possible.begin(), possible.end(), *got);
        ASSERT_NE(at, possible.end()) << "seed " << seed << ": " << describe(*got);
        seen.insert(static_cast<std::size_t>(at - possible.begin()));
    }
    // The 64 seeds must reach all three outcomes. A simulation that kept picking one of them would
    // pass the membership check above but fail here.
    EXPECT_EQ(seen.size(), possible.size());
}

TEST(PowerCut, AFolderFlushMakesTheRenameDurable) {
    FolderImage start;
    // Unlike replace_trace, the trace below flushes the folder but not the bytes of the file.
    start.files["a"] = to_bytes("old");
    std::vector<TracedOp> trace{
        {.kind = TracedKind::Create, .path = kRoot / "t"},
        {.kind = TracedKind::Write, .path = kRoot / "t", .offset = 0, .bytes = filled(3, 'n')},
        {.kind = TracedKind::Rename, .path = kRoot / "t", .target = kRoot / "a"},
        {.kind = TracedKind::SyncFolder, .path = kRoot},
    };
    const PowerCut cut(kRoot, start, std::move(trace));
    // The name is durable, the bytes are not: the classic empty file after a power cut.
    EXPECT_EQ(cut.image(4, CutFate::NothingUnsynced), folder_of({{"a", Bytes{}}}));
    // The first entry that images returns must be the same folder that NothingUnsynced gives for
    // this crash point.
    EXPECT_EQ(cut.images(4, 4, 1).front().folder, folder_of({{"a", Bytes{}}}));
}

TEST(PowerCut, AFolderWhoseEntryIsNotFlushedTakesEverythingInsideAlong) {
    std::vector<TracedOp> trace{
        {.kind = TracedKind::CreateFolder, .path = kRoot / "a"},
        {.kind = TracedKind::CreateFolder, .path = kRoot / "a" / "b"},
        {.kind = TracedKind::SyncFolder, .path = kRoot / "a"},
        {.kind = TracedKind::Create, .path = kRoot / "a" / "b" / "f"},
        {.kind = TracedKind::Write, .path = kRoot / "a" / "b" / "f", .bytes = to_bytes("x")},
        {.kind = TracedKind::Sync, .path = kRoot / "a" / "b" / "f"},
        {.kind = TracedKind::SyncFolder, .path = kRoot / "a" / "b"},
        {.kind = TracedKind::SyncFolder, .path = kRoot},
    };
    const PowerCut cut(kRoot, FolderImage{}, trace);
    // Seven operations leave out the last one, the flush of the root. The entry "a" is then not
    // durable, so "a/b/f" is lost although its bytes and the entries of "b" and "f" were flushed.
    EXPECT_EQ(cut.image(7, CutFate::NothingUnsynced), FolderImage{});
    FolderImage whole = folder_of({{"a/b/f", to_bytes("x")}});
    whole.folders = {"a", "a/b"};
    EXPECT_EQ(cut.image(7, CutFate::Everything), whole);
    EXPECT_EQ(cut.image(8, CutFate::NothingUnsynced), whole);
}

TEST(FileTrace, RecordsAnAtomicReplaceAndNothingWhenOff) {
    test_support::TempFolder dir;
    const auto target = dir.path() / "w.json";
    ASSERT_TRUE(write_file_atomically(target, as_bytes("one")));
    EXPECT_TRUE(stop_file_trace().empty());

    start_file_trace();
    ASSERT_TRUE(write_file_atomically(target, as_bytes("two")));
    const std::vector<TracedOp> trace = stop_file_trace();
    std::vector<TracedKind> kinds;
    for (const TracedOp& op : trace) kinds.push_back(op.kind);
    // The order is what makes the replace durable: the bytes are flushed before the rename, so the
    // final name does not end up on missing content, and the folder is flushed last, so the rename
    // itself survives.
    EXPECT_EQ(kinds, (std::vector<TracedKind>{TracedKind::Create, TracedKind::Write,
                                               TracedKind::Sync, TracedKind::Rename,
                                               TracedKind::SyncFolder}));
    ASSERT_EQ(trace.size(), 5u);
    EXPECT_EQ(trace[0].path.parent_path(), dir.path());
    EXPECT_TRUE(is_temporary_name_of(trace[0].path.filename().string(), "w.json"))
        << trace[0].path;
    EXPECT_EQ(trace[1].path, trace[0].path);
    EXPECT_EQ(as_string(trace[1].bytes), "two");
    EXPECT_EQ(trace[3].target, target);
    EXPECT_EQ(trace[4].path, dir.path());

    // Replayed from the folder as it was, the last crash point with everything kept is the save.
    const FolderImage before = folder_of({{"w.json", to_bytes("one")}});
    const PowerCut cut(dir.path(), before, trace);
    EXPECT_EQ(cut.image(trace.size(), CutFate::NothingUnsynced),
              folder_of({{"w.json", to_bytes("two")}}));
}

// Each folder made is flushed into its parent, so a file saved in it later survives a power cut
// with the folders that lead to it.
TEST(FileTrace, EveryNewFolderIsFlushedIntoItsParent) {
    test_support::TempFolder dir;
    const std::filesystem::path made = dir.path() / "a" / "b";
    start_file_trace();
    // The first call makes folders and returns true. The second finds them all in place and
    // returns false, which is not a failure.
    ASSERT_EQ(create_folders(made / "c"), true);
    ASSERT_EQ(create_folders(made / "c"), false);
    ASSERT_TRUE(write_file_atomically(made / "c" / "f", as_bytes("saved")));
    const std::vector<TracedOp> trace = stop_file_trace();
    ASSERT_GE(trace.size(), 6u);
    // Each folder takes two places in the trace, its creation at 2 * i and the flush of its parent
    // at 2 * i + 1. For i = 1, "a/b" is made at 2 and "a" is flushed at 3.
    for (std::size_t i = 0; i < 3; ++i) {
        const std::filesystem::path folder = i == 0 ? dir.path() / "a" : i == 1 ? made : made / "c";
        EXPECT_EQ(trace[2 * i].kind, TracedKind::CreateFolder) << i;
        EXPECT_EQ(trace[2 * i].path, folder) << i;
        EXPECT_EQ(trace[2 * i + 1].kind, TracedKind::SyncFolder) << i;
        EXPECT_EQ(trace[2 * i + 1].path, folder.parent_path()) << i;
    }
    const PowerCut cut(dir.path(), FolderImage{}, trace);
    auto image = cut.image(trace.size(), CutFate::NothingUnsynced);
    ASSERT_TRUE(image);
    // This fate drops whatever was not flushed, so the file is found only if the folders above it
    // were made durable too.
    EXPECT_EQ(image->files, (std::map<std::string, Bytes>{{"a/b/c/f", to_bytes("saved")}}));
}

}  // namespace
}  // namespace vorlen

#endif
