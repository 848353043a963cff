#include "util/atomic_file.hpp"

#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/hex.hpp"

namespace vorlen {

namespace {

constexpr std::string_view kTemporaryEnd = ".tmp";
constexpr std::size_t kRandomDigits = 16;
// The longest name a Linux folder takes.
constexpr std::size_t kLongestName = 255;
constexpr std::size_t kAddedLength = 1 + kRandomDigits + kTemporaryEnd.size();
// Names tried before giving up; with 64 random bits each, a second one is needed only by chance.
constexpr int kNameAttempts = 100;

// The part of the target's name a temporary name starts with: all of it, unless the temporary
// name would then be longer than a folder takes.
std::string_view name_stem(std::string_view target_name) {
    return target_name.substr(0, std::min(target_name.size(), kLongestName - kAddedLength));
}

#ifdef VORLEN_TEST_HOOKS
struct QueuedDigits {
    std::mutex mutex;
    std::deque<std::string> digits;
};

QueuedDigits& queued_digits() {
    static QueuedDigits queued;
    return queued;
}
#endif

std::string random_digits() {
#ifdef VORLEN_TEST_HOOKS
    {
        auto& queued = queued_digits();
        std::lock_guard lock(queued.mutex);
        if (!queued.digits.empty()) {
            std::string next = std::move(queued.digits.front());
            queued.digits.pop_front();
            return next;
        }
    }
#endif
    std::array<std::uint8_t, kRandomDigits / 2> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        std::random_device device;
        for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(device());
    }
    return hex_encode(bytes);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` still names the file open as `fd`.
bool still_named(int fd, const std::filesystem::path& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           same_inode(held, named);
}

// Removes the file at `path` when it is a regular file that no writer holds locked.
void remove_if_left_over(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    const FileHandle file(fd, path);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
    // A writer holds its lock from the moment it has checked that its file still has a name.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
    if (still_named(fd, path)) (void)remove_file(path);
}

// Makes the rename itself durable.
OsResult<void> flush_folder_of(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    return sync_folder(folder);
}

// A new temporary file for `path` holding `bytes`, flushed to the disk; any leftover of an
// earlier save goes first.
OsResult<TemporaryFile> write_temporary(const std::filesystem::path& path, ByteSpan bytes) {
    remove_leftover_temporaries(path);
    auto made = create_temporary_beside(path);
    if (!made) return std::unexpected(made.error());
    FileHandle& file = made->file;
    // Other local users must not read it, whatever the process's umask.
    OsResult<void> done = file.set_mode(0600);
    if (done) done = file.write_all_at(0, bytes);
    // Without this a power cut soon after the rename can leave an empty target.
    if (done) done = file.sync();
    if (!done) {
        discard_temporary(*made);
        return std::unexpected(done.error());
    }
    return made;
}

}  // namespace

#ifdef VORLEN_TEST_HOOKS
void queue_temporary_digits(std::vector<std::string> digits) {
    auto& queued = queued_digits();
    std::lock_guard lock(queued.mutex);
    queued.digits.assign(std::make_move_iterator(digits.begin()),
                         std::make_move_iterator(digits.end()));
}
#endif

bool is_temporary_name_of(std::string_view name, std::string_view target_name) {
    const std::string_view stem = name_stem(target_name);
    if (name.size() != stem.size() + kAddedLength || !name.starts_with(stem) ||
        name[stem.size()] != '.' || !name.ends_with(kTemporaryEnd)) {
        return false;
    }
    const std::string_view digits = name.substr(stem.size() + 1, kRandomDigits);
    return std::all_of(digits.begin(), digits.end(), is_lower_hex);
}

OsResult<TemporaryFile> create_temporary_beside(const std::filesystem::path& target) {
    const std::string stem(name_stem(target.filename().string()));
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::filesystem::path path =
            target.parent_path() / (stem + "." + random_digits() + std::string(kTemporaryEnd));
        auto opened = open_file(path, FileAccess::CreateNew);
        if (!opened) {
            if (opened.error().code == EEXIST) continue;
            return std::unexpected(opened.error());
        }
        FileHandle file = std::move(opened->file);
        // Held already, it is in another save's hands as a leftover, which that save removes;
        // this save never waits on a lock. Without locks (a file system may have none) a save
        // can only take the file for a leftover, and then the rename fails: the target stays.
        if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
        // Another save may have taken it for a leftover before the lock: then a new name.
        struct stat info {};
        if (::fstat(file.fd(), &info) != 0) return std::unexpected(OsError{errno});
        if (info.st_nlink == 0) continue;
        return TemporaryFile{std::move(file), std::move(path)};
    }
    return std::unexpected(OsError{EEXIST});
}

void discard_temporary(TemporaryFile& temporary) {
    if (!temporary.file.is_open()) return;
    if (still_named(temporary.file.fd(), temporary.path)) (void)remove_file(temporary.path);
    temporary.file = FileHandle();
}

void remove_leftover_temporaries(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = target.filename().string();
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (is_temporary_name_of(it->path().filename().string(), name)) found.push_back(it->path());
    }
    for (const std::filesystem::path& path : found) remove_if_left_over(path);
}

OsResult<void> replace_file_durably(const std::filesystem::path& path, ByteSpan bytes) {
    auto written = write_temporary(path, bytes);
    if (!written) return std::unexpected(written.error());
    if (auto renamed = rename_file(written->path, path); !renamed) {
        discard_temporary(*written);
        return renamed;
    }
    written->file = FileHandle();
    return flush_folder_of(path);
}

Result<void> write_file_atomically(const std::filesystem::path& path, ByteSpan bytes) {
    if (auto replaced = replace_file_durably(path, bytes); !replaced)
        return std::unexpected(context_writing_file(path).wrap(replaced.error().as_error()));
    return {};
}

Result<void> write_new_file_atomically(const std::filesystem::path& path, ByteSpan bytes) {
    auto written = write_temporary(path, bytes);
    if (!written)
        return std::unexpected(context_writing_file(path).wrap(written.error().as_error()));
    if (const std::error_code placed = place_without_replacing(written->path, path)) {
        if (placed == std::errc::file_exists) return fail("{} already exists", path.string());
        discard_temporary(*written);
        return std::unexpected(
            context_writing_file(path).wrap(Error::os(placed.value(), placed.message())));
    }
    written->file = FileHandle();
    if (auto flushed = flush_folder_of(path); !flushed)
        return std::unexpected(context_writing_file(path).wrap(flushed.error().as_error()));
    return {};
}

std::error_code place_without_replacing(const std::filesystem::path& temporary,
                                        const std::filesystem::path& target) {
    auto placed = rename_without_replacing(temporary, target);
    if (placed) return {};
    if (placed.error().code == EEXIST) (void)remove_file(temporary);
    return std::error_code(placed.error().code, std::generic_category());
}

}  // namespace vorlen
