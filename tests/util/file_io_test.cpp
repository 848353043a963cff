/*
 * Tests a rename that refuses to overwrite its target. A refusal or a failure must leave both
 * names as they were, and the error carries the errno value. The second test also uses the file
 * fault hook, which makes a chosen operation on a chosen file name fail with a chosen error.
 */
#include "util/file_io.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/test_files.hpp"

namespace vorlen {
namespace {

using test_support::read_text;
using test_support::write_text;


TEST(FileIo, RenameWithoutReplacingLeavesATakenNameAlone) {
    test_support::TempFolder dir;
    const auto from = dir.path() / "a.txt";
    const auto to = dir.path() / "b.txt";
    write_text(from, "new");
    write_text(to, "kept");
    auto refused = rename_without_replacing(from, to);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EEXIST);
    // Both files are read again, as a refused rename must neither lose the source nor touch the
    // target.
    EXPECT_EQ(read_text(from), "new");
    EXPECT_EQ(read_text(to), "kept");

    std::filesystem::remove(to);
    ASSERT_TRUE(rename_without_replacing(from, to));
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_EQ(read_text(to), "new");
}

TEST(FileIo, RenameWithoutReplacingMovesAFolderAndMeetsTheRenameFault) {
    test_support::TempFolder dir;
    std::filesystem::create_directory(dir.path() / "list.txt");
    ASSERT_TRUE(rename_without_replacing(dir.path() / "list.txt", dir.path() / "aside"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "aside"));

    write_text(dir.path() / "list.txt", "x");
    // The fault names the source, without its folder; the target is called other.
    set_file_fault(FileFault{.op = FileOp::Rename, .file_name = "list.txt", .error = EIO});
    auto failed = rename_without_replacing(dir.path() / "list.txt", dir.path() / "other");
    EXPECT_EQ(file_fault_matches(), 1u);
    // The fault is taken away before the first ASSERT, which could otherwise leave the test early
    // and let the fault reach later tests.
    set_file_fault(std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, EIO);
    EXPECT_EQ(read_text(dir.path() / "list.txt"), "x");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "other"));
}

}  // namespace
}  // namespace vorlen
