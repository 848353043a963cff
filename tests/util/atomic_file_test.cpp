#include "util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vorlen {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorlen-atomic-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        target_ = folder_ / "wallet.json";
        temporary_ = folder_ / "wallet.json.tmp";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    static void put(const fs::path& path, std::string_view text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string get(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return 0;
        return info.st_mode & 07777;
    }
    static std::string error_text(const Result<void>& r) {
        return r ? "ok" : r.error().full_text();
    }

    fs::path folder_, target_, temporary_;
};

TEST_F(AtomicFile, ReplacesTheTargetWithMode0600) {
    put(target_, "old");
    ::chmod(target_.c_str(), 0644);
    put(temporary_, "stale temporary left by a crash");
    ::chmod(temporary_.c_str(), 0644);
    ASSERT_EQ(error_text(write_file_atomically(target_, as_bytes("new"))), "ok");
    EXPECT_EQ(get(target_), "new");
    EXPECT_EQ(mode_of(target_), 0600u);
    EXPECT_FALSE(fs::exists(temporary_));
    EXPECT_EQ(temporary_path_for(folder_ / "records.json"), folder_ / "records.json.tmp");
}

TEST_F(AtomicFile, ExplicitTemporaryPath) {
    const fs::path peers = folder_ / "peers.txt";
    ASSERT_EQ(error_text(write_file_atomically(peers, as_bytes("a"), folder_ / "peers.tmp")), "ok");
    EXPECT_EQ(get(peers), "a");
    EXPECT_FALSE(fs::exists(folder_ / "peers.tmp"));
    EXPECT_FALSE(fs::exists(folder_ / "peers.txt.tmp"));
}

TEST_F(AtomicFile, FailuresNameTheStepAndKeepTheOldFile) {
    put(target_, "old");
    fs::create_directory(temporary_);
    EXPECT_EQ(error_text(write_file_atomically(target_, as_bytes("new"))),
              "writing " + temporary_.string() + ": Is a directory");
    EXPECT_EQ(get(target_), "old");
    fs::remove(temporary_);

    // A link planted at the temporary name is not followed.
    const fs::path elsewhere = folder_ / "elsewhere";
    put(elsewhere, "someone else's");
    fs::create_symlink(elsewhere, temporary_);
    EXPECT_EQ(error_text(write_file_atomically(target_, as_bytes("new"))),
              "writing " + temporary_.string() + ": Too many levels of symbolic links");
    EXPECT_EQ(get(elsewhere), "someone else's");
    EXPECT_EQ(get(target_), "old");
    fs::remove(temporary_);

    const fs::path folder_target = folder_ / "taken";
    fs::create_directories(folder_target / "inside");
    EXPECT_EQ(error_text(write_file_atomically(folder_target, as_bytes("new"))),
              "writing " + folder_target.string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
    // The temporary file of a failed rename stays.
    EXPECT_EQ(get(folder_ / "taken.tmp"), "new");
}

TEST_F(AtomicFile, NewFileNeverReplaces) {
    ASSERT_EQ(error_text(write_new_file_atomically(target_, as_bytes("first"))), "ok");
    EXPECT_EQ(get(target_), "first");
    EXPECT_EQ(mode_of(target_), 0600u);
    EXPECT_FALSE(fs::exists(temporary_));
    EXPECT_EQ(error_text(write_new_file_atomically(target_, as_bytes("second"))),
              target_.string() + " already exists");
    EXPECT_EQ(get(target_), "first");
    EXPECT_FALSE(fs::exists(temporary_));
}

TEST_F(AtomicFile, PlacingWithoutReplacing) {
    put(target_, "kept");
    put(temporary_, "new");
    EXPECT_EQ(place_without_replacing(temporary_, target_), std::errc::file_exists);
    EXPECT_EQ(get(target_), "kept");
    EXPECT_FALSE(fs::exists(temporary_));

    const fs::path fresh = folder_ / "fresh.json";
    put(temporary_, "new");
    EXPECT_FALSE(place_without_replacing(temporary_, fresh));
    EXPECT_EQ(get(fresh), "new");
    EXPECT_FALSE(fs::exists(temporary_));
}

}  // namespace
}  // namespace vorlen
