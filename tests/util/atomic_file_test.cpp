/*
 * Tests saving a file by way of a temporary one in the same folder that then takes the target's
 * place. The fixture gives each test a folder of its own, and the tests compare contents, modes
 * and the names left in it. Failures and the digits of temporary names are steered through hooks
 * that are cleared at teardown. Conditions that affect a whole process, such as a size limit or a
 * private mount, are set up in a forked child that reports back as text.
 */
#include "util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <set>
#include <string>
#include <thread>

#include "support/test_files.hpp"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

using test_support::temporaries_found;
using test_support::temporary_beside;

class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorlen-atomic-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so the string must be modifiable and holds
        // the real path afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        target_ = folder_ / "wallet.json";
    }
    void TearDown() override {
        // Both hooks outlast a single call, so they are reset here even when a test stopped at a
        // fatal assertion before doing so itself.
        queue_temporary_digits({});
        set_file_fault(std::nullopt);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    static void put(const fs::path& path, std::string_view text) {
        // The stream is a temporary object, so the file is flushed and closed when the statement
        // ends, before any later check reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string get(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static unsigned mode_of(const fs::path& path) {
        struct stat info {};
        // A missing file gives 0, which matches none of the expected modes.
        if (::stat(path.c_str(), &info) != 0) return 0;
        return info.st_mode & 07777;
    }
    // Turning the result into text lets a failed comparison print the reason.
    static std::string error_text(const Result<void>& r) {
        return r ? "ok" : r.error().full_text();
    }
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder_))
            found.insert(entry.path().filename().string());
        return found;
    }

    fs::path folder_, target_;
};

TEST_F(AtomicFile, ReplacesTheTargetWithMode0600AndLeavesNoTemporaryFile) {
    put(target_, "old");
    ::chmod(target_.c_str(), 0644);
    ASSERT_EQ(error_text(write_file_atomically(target_, as_bytes("new"))), "ok");
    EXPECT_EQ(get(target_), "new");
    // The old file had mode 0644; the replacement does not take it over.
    EXPECT_EQ(mode_of(target_), 0600u);
    EXPECT_EQ(names(), std::set<std::string>{"wallet.json"});
}

TEST_F(AtomicFile, TemporaryNamesAreTheTargetsNameWithSixteenDigits) {
    struct Case {
        std::string name;
        std::string target;
        bool temporary;
    };
    const std::string long_name(250, 'n');
    // 234 characters, a dot, 16 digits and ".tmp" make 255, the usual longest file name on Linux.
    // The 250-character target would need 271, so its temporary name keeps the first 234.
    const std::string long_stem(234, 'n');
    for (const auto& c : std::initializer_list<Case>{
             {"wallet.json.0123456789abcdef.tmp", "wallet.json", true},
             {"wallet.json.tmp", "wallet.json", false},
             {"wallet.json.0123456789ABCDEF.tmp", "wallet.json", false},
             {"wallet.json.0123456789abcde.tmp", "wallet.json", false},
             {"wallet.json.0123456789abcdef0.tmp", "wallet.json", false},
             {"wallet.json.0123456789abcdef.tmp", "wallet", false},
             {"wallet.json-0123456789abcdef.tmp", "wallet.json", false},
             {"wallet.json.0123456789abcdef.tmp.tmp", "wallet.json", false},
             {"w.swaps-tmp", "w.swaps", false},
             // A name so long that the temporary one would not fit keeps only its start.
             {long_stem + ".ffffffffffffffff.tmp", long_name, true},
         }) {
        EXPECT_EQ(is_temporary_name_of(c.name, c.target), c.temporary) << c.name;
    }

    // The name actually generated must satisfy the same test, or a later save could not recognise
    // a leftover of such a long target.
    auto made = create_temporary_beside(folder_ / long_name);
    ASSERT_TRUE(made) << made.error().as_error().full_text();
    EXPECT_TRUE(is_temporary_name_of(made->path.filename().string(), long_name));
    EXPECT_EQ(made->path.parent_path(), folder_);
    discard_temporary(*made);
    EXPECT_TRUE(names().empty());
}

// Whatever bears a name a save could use stays as it is: the name the earlier versions used, and
// the names the save tries first when another save holds them or they are not regular files.
TEST_F(AtomicFile, NoFileUnderATemporaryNameIsOpenedOrRemoved) {
    put(target_, "old");
    put(folder_ / "wallet.json.tmp", "another wallet");
    const fs::path held = temporary_beside(target_, "00000000000000a1");
    put(held, "a save under way");
    const fs::path victim = folder_ / "victim";
    put(victim, "someone else's");
    // Writing through the link would change the victim, which is why its content is checked at the
    // end.
    const fs::path link = temporary_beside(target_, "00000000000000a2");
    fs::create_symlink(victim, link);
    // An ordinary blocking open of a FIFO waits for the other end, so opening this one could hang
    // the save.
    const fs::path fifo = temporary_beside(target_, "00000000000000a3");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = temporary_beside(target_, "00000000000000a4");
    fs::create_directory(folder);
    // The one another save is writing holds its lock.
    const int lock = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // A flock belongs to the open file description, not to the process, so it also stands against
    // a save made by this same process.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const std::set<std::string> before = names();

    // Each of the four queued names is taken in a different way, so the save has to get past all
    // of them and find another.
    queue_temporary_digits(
        {"00000000000000a1", "00000000000000a2", "00000000000000a3", "00000000000000a4"});
    ASSERT_EQ(error_text(write_file_atomically(target_, as_bytes("new"))), "ok");
    EXPECT_EQ(get(target_), "new");
    ::close(lock);
    EXPECT_EQ(get(folder_ / "wallet.json.tmp"), "another wallet");
    EXPECT_EQ(get(held), "a save under way");
    EXPECT_EQ(get(victim), "someone else's");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_directory(folder));
    // The same set as before means two things: nothing was removed, and the save's own temporary
    // file is gone.
    EXPECT_EQ(names(), before);
}

// What a crash left: the next save of the same target takes it away, and leaves the temporary
// files of other targets alone.
TEST_F(AtomicFile, TheNextSaveRemovesALeftoverOfItsTarget) {
    put(target_, "old");
    // No lock is held on this file, unlike the save under way in the test above.
    const fs::path leftover = temporary_beside(target_);
    put(leftover, "cut short by a crash");
    const fs::path other = temporary_beside(folder_ / "wallet.records");
    put(other, "another file's");
    ASSERT_EQ(error_text(write_file_atomically(target_, as_bytes("new"))), "ok");
    EXPECT_EQ(get(target_), "new");
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(get(other), "another file's");
}

// Two saves of one target at the same time: neither takes the other's temporary file, still being
// written, for a crash's leftover.
TEST_F(AtomicFile, SavesOfOneTargetAtOnceNeverRemoveEachOthersFile) {
    constexpr int kSaves = 100;
    // Holds both threads until each has arrived, so that their saves overlap.
    std::latch start(2);
    // Each thread writes its own slot alone, and the slots are read after the join, so they need
    // no lock.
    std::array<int, 2> failed{};
    std::array<std::string, 2> first_error;
    auto saves = [&](int who) {
        // One writer fills its text with "a", the other with "b", so a file mixed from two saves
        // matches neither.
        const std::string text(4096, static_cast<char>('a' + who));
        start.arrive_and_wait();
        for (int n = 0; n < kSaves; ++n) {
            auto saved = write_file_atomically(target_, as_bytes(text));
            if (saved) continue;
            if (failed[who]++ == 0) first_error[who] = saved.error().full_text();
        }
    };
    std::thread other(saves, 1);
    saves(0);
    other.join();
    EXPECT_EQ(failed[0], 0) << first_error[0];
    EXPECT_EQ(failed[1], 0) << first_error[1];
    const std::string last = get(target_);
    EXPECT_TRUE(last == std::string(4096, 'a') || last == std::string(4096, 'b'));
    EXPECT_EQ(names(), std::set<std::string>{"wallet.json"});
}

// Each failure says what was written and the system's reason, keeps the old file, and leaves no
// temporary file behind.
TEST_F(AtomicFile, FailuresNameTheTargetAndTheReasonAndKeepTheOldFile) {
    struct Case {
        const char* name;
        std::optional<FileFault> fault;
        int error;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"create", FileFault{.op = FileOp::Open, .file_name = "wallet.json.*.tmp",
                                  .error = EACCES},
              EACCES},
             {"write", FileFault{.op = FileOp::Write, .file_name = "", .error = ENOSPC}, ENOSPC},
             {"flush", FileFault{.op = FileOp::Sync, .file_name = "", .error = EIO}, EIO},
             {"rename", FileFault{.op = FileOp::Rename, .file_name = "", .error = EXDEV}, EXDEV},
         }) {
        put(target_, "old");
        set_file_fault(c.fault);
        const auto saved = write_file_atomically(target_, as_bytes("new"));
        // Removed before the checks, so the fault applies to the save alone and not to the next
        // case.
        set_file_fault(std::nullopt);
        EXPECT_EQ(error_text(saved), "writing " + target_.string() + ": " +
                                         std::generic_category().message(c.error))
            << c.name;
        EXPECT_EQ(get(target_), "old") << c.name;
        EXPECT_EQ(names(), std::set<std::string>{"wallet.json"}) << c.name;
    }

    // A folder in the target's place: the rename fails, and the folder keeps what it holds.
    const fs::path folder_target = folder_ / "taken";
    fs::create_directories(folder_target / "inside");
    EXPECT_EQ(error_text(write_file_atomically(folder_target, as_bytes("new"))),
              "writing " + folder_target.string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
    EXPECT_TRUE(temporaries_found(folder_target).empty());
}

// Runs `body` in a child process and gives what it wrote to its pipe.
std::string in_child(const std::function<std::string()>& body) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        // Limits, signal settings and mounts made by the body vanish with the child. The child
        // then leaves through _exit, which skips the exit handlers inherited from the test
        // process.
        const std::string said = body();
        (void)!::write(pipe_ends[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    // The parent's own write end must be closed by now, because a read reports the end of the pipe
    // once no process holds a write end.
    std::string said;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by a signal becomes text that matches no expected answer, so the comparison in the
    // test fails and shows it.
    if (!WIFEXITED(status)) return "the child died: " + said;
    return said;
}

// A disk that fills up during the save: a file size limit (EFBIG), and a full file system of the
// test's own where one can be mounted (ENOSPC).
TEST_F(AtomicFile, AFullDiskGivesTheReasonAndKeepsTheOldFile) {
    // 256 KiB, four times the 64 KiB that either limit below allows, so the save cannot complete.
    const std::string big(256 * 1024, 'n');
    // Joins three findings into one string, as a child can hand back text only: the error, the
    // target's content and the number of temporary files, ending in "|old|0" when all is as it
    // should be.
    auto save_and_tell = [&](const fs::path& target) {
        put(target, "old");
        const std::string error = error_text(write_file_atomically(target, as_bytes(big)));
        return error + "|" + get(target) + "|" + std::to_string(temporaries_found(target).size());
    };

    const std::string limited = in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write beyond the limit fails with EFBIG; by default the signal
        // would end the child.
        const rlimit limit{64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no limit");
        return save_and_tell(target_);
    });
    EXPECT_EQ(limited, "writing " + target_.string() + ": File too large|old|0");

    const fs::path mount = folder_ / "small";
    fs::create_directory(mount);
    const std::string full = in_child([&] {
        // A mount namespace of its own normally takes privileges; failing that, a new user
        // namespace is tried along with it to obtain them.
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no mount");
        // Made private first, so that the small file system mounted next does not spread to the
        // parent's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0)
            return std::string("no mount");
        return save_and_tell(mount / "wallet.json");
    });
    // By this point the size limit has already been checked, so the skip gives up the second half
    // alone.
    if (full == "no mount") GTEST_SKIP() << "no file system of the test's own can be mounted here";
    EXPECT_EQ(full, "writing " + (mount / "wallet.json").string() +
                        ": No space left on device|old|0");
}

TEST_F(AtomicFile, NewFileNeverReplaces) {
    ASSERT_EQ(error_text(write_new_file_atomically(target_, as_bytes("first"))), "ok");
    EXPECT_EQ(get(target_), "first");
    EXPECT_EQ(mode_of(target_), 0600u);
    // An existing target is refused with a message of its own, without the "writing" prefix, and
    // the temporary file must not stay behind.
    EXPECT_EQ(error_text(write_new_file_atomically(target_, as_bytes("second"))),
              target_.string() + " already exists");
    EXPECT_EQ(get(target_), "first");
    EXPECT_EQ(names(), std::set<std::string>{"wallet.json"});
}

TEST_F(AtomicFile, PlacingWithoutReplacing) {
    const fs::path temporary = temporary_beside(target_);
    put(target_, "kept");
    put(temporary, "new");
    // The temporary file is used up in either outcome: removed when the target exists, and moved
    // to the new name when it does not.
    EXPECT_EQ(place_without_replacing(temporary, target_), std::errc::file_exists);
    EXPECT_EQ(get(target_), "kept");
    EXPECT_FALSE(fs::exists(temporary));

    const fs::path fresh = folder_ / "fresh.json";
    put(temporary, "new");
    // The returned error converts to false when the file was placed.
    EXPECT_FALSE(place_without_replacing(temporary, fresh));
    EXPECT_EQ(get(fresh), "new");
    EXPECT_FALSE(fs::exists(temporary));
}

}  // namespace
}  // namespace vorlen
