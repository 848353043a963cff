/*
 * Wraps the POSIX calls that open, read, write, flush, rename and remove files, and returns their
 * failures as values that carry errno. An operation that a test can make fail asks injected()
 * before it touches the system, and one that can be traced calls trace() only after it has
 * succeeded. The fault and the trace are shared by the whole process, each under its own mutex,
 * with an atomic flag that lets idle runs skip the lock. Replacing a file durably takes sync() on
 * the new file, then the rename, then sync_folder() on the folder.
 */
#include "util/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>  // renameat2
#include <iterator>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/bytes.hpp"

namespace vorlen {

namespace {

struct FaultState {
    std::atomic<bool> active{false};
    std::mutex mutex;
    FileFault fault;
    std::uint64_t matches = 0;
};

FaultState& fault_state() {
    static FaultState state;
    return state;
}

// Whether `name` fits `pattern`, in which each '*' stands for any run of characters.
bool fits_pattern(std::string_view name, std::string_view pattern) {
    const std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) return name == pattern;
    if (!name.starts_with(pattern.substr(0, star))) return false;
    name.remove_prefix(star);
    pattern.remove_prefix(star + 1);
    // `at` runs up to the full length, so a star may stand for nothing and a final star for the
    // whole rest. For "wallet.json" against "w*.json", "allet.json" is left here and its suffix
    // ".json" fits at 5.
    for (std::size_t at = 0; at <= name.size(); ++at) {
        if (fits_pattern(name.substr(at), pattern)) return true;
    }
    return false;
}

// The errno value the active fault imposes on this operation, or 0.
int injected(FileOp op, const std::filesystem::path& path) {
    auto& state = fault_state();
    if (!state.active.load(std::memory_order_acquire)) return 0;
    std::lock_guard lock(state.mutex);
    const FileFault& fault = state.fault;
    if (fault.op != op) return 0;
    if (!fault.file_name.empty() && !fits_pattern(path.filename().string(), fault.file_name))
        return 0;
    // Only operations of the right kind and name are counted. With `pass` 2 and `fail` 1, indexes
    // 0 and 1 go through, 2 fails and 3 goes through again. Subtracting `pass` avoids the sum
    // `pass + fail`, which a very large `fail` could wrap.
    const std::uint64_t index = state.matches++;
    if (index < fault.pass || index - fault.pass >= fault.fail) return 0;
    return fault.error;
}

// Has to come right after the failed call, before anything else can overwrite errno.
std::unexpected<OsError> last_os_error() { return std::unexpected(OsError{errno}); }

#ifdef VORLEN_TEST_HOOKS
struct TraceState {
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::vector<TracedOp> ops;
};

TraceState& trace_state() {
    static TraceState state;
    return state;
}
#endif

// Records what `make` builds while a test traces; a trace that is off costs one branch, and a
// build without the test hooks nothing.
template <class Make>
void trace([[maybe_unused]] Make make) {
#ifdef VORLEN_TEST_HOOKS
    auto& state = trace_state();
    if (!state.on.load(std::memory_order_relaxed)) return;
    TracedOp op = make();
    std::lock_guard lock(state.mutex);
    // Asked again under the lock, because stop_file_trace() may have run while `make` built the
    // record; without this a late operation would land in the list after it was handed out.
    if (state.on.load(std::memory_order_relaxed)) state.ops.push_back(std::move(op));
#endif
}

}  // namespace

#ifdef VORLEN_TEST_HOOKS
void start_file_trace() {
    auto& state = trace_state();
    std::lock_guard lock(state.mutex);
    state.ops.clear();
    state.on.store(true, std::memory_order_relaxed);
}

std::vector<TracedOp> stop_file_trace() {
    auto& state = trace_state();
    std::lock_guard lock(state.mutex);
    state.on.store(false, std::memory_order_relaxed);
    return std::exchange(state.ops, {});
}

std::size_t file_trace_length() {
    auto& state = trace_state();
    std::lock_guard lock(state.mutex);
    return state.ops.size();
}
#endif

Error os_error(int errno_value) {
    return Error::os(errno_value, std::generic_category().message(errno_value));
}

// The count restarts even when the fault is cleared with nullopt, so file_fault_matches() has to
// be read before that. The flag is set last, once the fault is in place.
void set_file_fault(std::optional<FileFault> fault) {
    auto& state = fault_state();
    std::lock_guard lock(state.mutex);
    state.matches = 0;
    if (fault) state.fault = std::move(*fault);
    state.active.store(fault.has_value(), std::memory_order_release);
}

std::uint64_t file_fault_matches() {
    auto& state = fault_state();
    std::lock_guard lock(state.mutex);
    return state.matches;
}

FileHandle::FileHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

FileHandle::~FileHandle() { close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

// Drops the result of the system's close, as a destructor must; close_now() is for callers that
// need to know of a failure. A second call does nothing.
void FileHandle::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The descriptor is given up before the result is known, so the destructor cannot close the same
// number again after the system has given it to another file. EINTR counts as closed, since Linux
// has released the descriptor even then.
OsResult<void> FileHandle::close_now() {
    if (fd_ < 0) return {};
    const int closed = ::close(std::exchange(fd_, -1));
    if (closed != 0 && errno != EINTR) return last_os_error();
    return {};
}

OsResult<std::uint64_t> FileHandle::length() const {
    if (int e = injected(FileOp::Length, path_)) return std::unexpected(OsError{e});
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return last_os_error();
    return static_cast<std::uint64_t>(info.st_size);
}

OsResult<void> FileHandle::set_length(std::uint64_t length) {
    if (int e = injected(FileOp::SetLength, path_)) return std::unexpected(OsError{e});
    // off_t is signed, so a larger length would turn negative in the cast below.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(OsError{EFBIG});
    }
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return last_os_error();
    }
    trace([&] { return TracedOp{.kind = TracedKind::SetLength, .path = path_, .offset = length}; });
    return {};
}

// pread may give fewer bytes than asked, so the loop goes on from `done` until `out` is full; an
// empty `out` succeeds without a read. A failure can leave the front of `out` already overwritten.
Result<void> FileHandle::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (int e = injected(FileOp::Read, path_)) return std::unexpected(os_error(e));
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        // `at < offset` catches a sum that wrapped around. A position past the largest off_t lies
        // beyond any file, so it is reported as the end of the input.
        if (at < offset || at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return std::unexpected(unexpected_end_error());
        }
        const ssize_t got =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(at));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (got == 0) return std::unexpected(unexpected_end_error());
        done += static_cast<std::size_t>(got);
    }
    return {};
}

// Carries on after a short pwrite as read_exact_at() does after a short read. A failure partway
// leaves the bytes already put in the file, and the trace records the write only when it is whole.
OsResult<void> FileHandle::write_all_at(std::uint64_t offset, ByteSpan bytes) {
    if (int e = injected(FileOp::Write, path_)) return std::unexpected(OsError{e});
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint64_t at = offset + done;
        if (at < offset || at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return std::unexpected(OsError{EFBIG});
        }
        const ssize_t put =
            ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at));
        if (put < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        done += static_cast<std::size_t>(put);
    }
    trace([&] {
        return TracedOp{.kind = TracedKind::Write, .path = path_, .offset = offset,
                        .bytes = Bytes(bytes.begin(), bytes.end())};
    });
    return {};
}

OsResult<void> FileHandle::sync() {
    if (int e = injected(FileOp::Sync, path_)) return std::unexpected(OsError{e});
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) return last_os_error();
    }
    trace([&] { return TracedOp{.kind = TracedKind::Sync, .path = path_}; });
    return {};
}

OsResult<void> FileHandle::set_mode(unsigned mode) {
    while (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) {
        if (errno != EINTR) return last_os_error();
    }
    return {};
}

OsResult<OpenedFile> open_file(const std::filesystem::path& path, FileAccess access) {
    if (int e = injected(FileOp::Open, path)) return std::unexpected(OsError{e});
    if (access != FileAccess::Read) {
        if (int e = injected(FileOp::OpenForWriting, path)) return std::unexpected(OsError{e});
    }
    // A FIFO put in a file's place must not hold the open up until someone opens its other end.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    switch (access) {
        case FileAccess::Read:
            flags |= O_RDONLY;
            break;
        case FileAccess::Write:
            flags |= O_RDWR;
            break;
        case FileAccess::WriteOrCreate:
            flags |= O_RDWR;
            break;
        case FileAccess::WritePrivate:
            // Other local users must not read the file, and a link planted at its name must not
            // redirect the write.
            flags |= O_RDWR | O_NOFOLLOW;
            break;
        case FileAccess::CreateNew:
            // With O_EXCL nothing that already bears the name is opened, a link included.
            flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
            break;
    }
    if (access == FileAccess::CreateNew) {
        for (;;) {
            const int fd = ::open(path.c_str(), flags, 0600);
            if (fd >= 0) {
                trace([&] { return TracedOp{.kind = TracedKind::Create, .path = path}; });
                return OpenedFile{FileHandle(fd, path), true};
            }
            if (errno != EINTR) return last_os_error();
        }
    }
    // Read and Write create nothing and give ENOENT for a missing file. The mode below applies
    // only to a file made here, narrowed by the umask; an existing file keeps the mode it has.
    const bool creates = access == FileAccess::WriteOrCreate || access == FileAccess::WritePrivate;
    const mode_t mode = access == FileAccess::WritePrivate ? 0600 : 0644;
    for (;;) {
        int fd = ::open(path.c_str(), flags);
        if (fd >= 0) {
            // A folder opens for reading, and its reads fail only later with EISDIR.
            FileHandle file(fd, path);
            struct stat info {};
            // The error value is taken before `file` closes the descriptor on the way out, so that
            // close cannot change errno first.
            if (::fstat(fd, &info) != 0) return last_os_error();
            if (S_ISDIR(info.st_mode)) return std::unexpected(OsError{EISDIR});
            return OpenedFile{std::move(file), false};
        }
        if (errno == EINTR) continue;
        if (errno != ENOENT || !creates) return last_os_error();
        // Created exclusively, so that `created` is true only for the call that made it.
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            trace([&] { return TracedOp{.kind = TracedKind::Create, .path = path}; });
            return OpenedFile{FileHandle(fd, path), true};
        }
        if (errno != EEXIST && errno != EINTR) return last_os_error();
    }
}

// Copies the bytes from `from` up to but not including `to` to the start of `target`: with `from`
// 100, source offset 4196 lands at 4096. Holes are skipped, not written, which keeps a sparse file
// sparse; `target` must therefore hold no older data there, or it would show through. The lseek
// calls move the source's position, which the positioned reads do not use.
Result<void> copy_file_bytes(const FileHandle& source, std::uint64_t from, std::uint64_t to,
                             FileHandle& target) {
    constexpr std::uint64_t kChunk = 1 << 16;
    Bytes buffer(static_cast<std::size_t>(std::min(kChunk, to > from ? to - from : 0)));
    std::uint64_t at = from;
    while (at < to) {
        // Where the next data lies; a file system that cannot tell is copied byte for byte.
        std::uint64_t data_end = to;
        const off_t data = ::lseek(source.fd(), static_cast<off_t>(at), SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // only a hole is left
        if (data >= 0) {
            at = static_cast<std::uint64_t>(data);
            if (at >= to) break;
            // The end of the file counts as a hole too. With data from 0 to 4096 and a hole after
            // it, `data_end` becomes 4096 and the next round searches on from there.
            const off_t hole = ::lseek(source.fd(), data, SEEK_HOLE);
            if (hole >= 0) data_end = std::min(to, static_cast<std::uint64_t>(hole));
        }
        while (at < data_end) {
            const auto take = static_cast<std::size_t>(std::min(kChunk, data_end - at));
            const std::span<std::uint8_t> part(buffer.data(), take);
            if (auto read = source.read_exact_at(at, part); !read) return read;
            if (auto put = target.write_all_at(at - from, part); !put) {
                return std::unexpected(put.error().as_error());
            }
            at += take;
        }
    }
    // Extends the target over a hole at the end, which was never written, and cuts off anything
    // longer that it held. An empty range leaves it empty.
    if (auto sized = target.set_length(to > from ? to - from : 0); !sized) {
        return std::unexpected(sized.error().as_error());
    }
    return {};
}

// The checks run on the opened descriptor, not on the path, so they concern the very file that is
// handed back. The length is the one seen at opening and does not follow later changes.
std::expected<WholeFile, WholeFileError> open_whole_file(const std::filesystem::path& path,
                                                         std::uint64_t max_length) {
    auto os_failure = [&](int code) {
        return std::unexpected(
            WholeFileError{code, Error(fmt::format("reading {}", path.string()), os_error(code))});
    };
    // Gives a text of its own in place of the system's. Code 0, used for a file that is too large,
    // tells that refusal from one with an errno value.
    auto refusal = [&](int code, std::string text) {
        return std::unexpected(WholeFileError{code, Error::os(code, std::move(text))});
    };
    if (int e = injected(FileOp::Open, path)) return os_failure(e);
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_failure(errno);
    FileHandle file(fd, path);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return os_failure(errno);
    // Refused as an unreadable file, never taken for one with damaged content.
    if (!S_ISREG(info.st_mode)) {
        return refusal(S_ISDIR(info.st_mode) ? EISDIR : EINVAL,
                       fmt::format("{} is not a file", path.string()));
    }
    const auto length = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    if (length > max_length) {
        return refusal(0, fmt::format("{} is larger than {} bytes", path.string(), max_length));
    }
    return WholeFile{std::move(file), length};
}

OsResult<bool> create_folders(const std::filesystem::path& path) {
    if (int e = injected(FileOp::CreateFolder, path)) return std::unexpected(OsError{e});
    // "a/./b/" becomes "a/b/", which has no filename, and its parent is then "a/b". Without this
    // step the last folder would be listed twice, and the second mkdir would find it there and
    // report it as made by another.
    std::filesystem::path leaf = path.lexically_normal();
    if (leaf.has_parent_path() && !leaf.has_filename()) leaf = leaf.parent_path();
    // The missing folders, innermost first.
    std::vector<std::filesystem::path> missing;
    std::error_code error;
    for (std::filesystem::path at = leaf; !at.empty(); at = at.parent_path()) {
        if (std::filesystem::is_directory(at, error)) break;
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    // Goes from the outermost inwards, since mkdir makes one level at a time. With "a" present,
    // "a/b/c" gives the list a/b/c, a/b, and a/b is made first.
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        if (::mkdir(at->c_str(), 0777) != 0) {
            // Saved at once, since is_directory() may overwrite errno.
            const int code = errno;
            // A plain file in the folder's place also gives EEXIST, and stays an error.
            if (code == EEXIST && std::filesystem::is_directory(*at, error)) {
                if (std::next(at) == missing.rend()) return false;  // made meanwhile by another
                continue;
            }
            return std::unexpected(OsError{code});
        }
        trace([&] { return TracedOp{.kind = TracedKind::CreateFolder, .path = *at}; });
        // A new folder survives a power cut only once its parent's entries are flushed.
        const std::filesystem::path parent = at->has_parent_path() ? at->parent_path() : ".";
        if (auto synced = sync_folder(parent); !synced) return std::unexpected(synced.error());
    }
    // With a non-empty list, getting here means that this call made the innermost folder itself.
    return !missing.empty();
}

// Flushes the folder's entries, which hold the names of its files; flushing a file alone need not
// make its new name last. Faults count it as FileOp::Sync, the same as FileHandle::sync().
OsResult<void> sync_folder(const std::filesystem::path& path) {
    if (int e = injected(FileOp::Sync, path)) return std::unexpected(OsError{e});
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    FileHandle folder(fd, path);
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return last_os_error();
    }
    trace([&] { return TracedOp{.kind = TracedKind::SyncFolder, .path = path}; });
    return {};
}

OsResult<void> remove_file(const std::filesystem::path& path) {
    if (int e = injected(FileOp::Remove, path)) return std::unexpected(OsError{e});
    if (::unlink(path.c_str()) != 0) return last_os_error();
    trace([&] { return TracedOp{.kind = TracedKind::Remove, .path = path}; });
    return {};
}

// Swaps the name in one step, so others find either the old file or the new one at `to`. Both
// paths must be on one file system.
OsResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (int e = injected(FileOp::Rename, from)) return std::unexpected(OsError{e});
    if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    trace([&] { return TracedOp{.kind = TracedKind::Rename, .path = from, .target = to}; });
    return {};
}

// Gives EEXIST when `to` is taken, whichever way is used. In the fallback both names exist between
// the link and the unlink, and both remain if the unlink fails.
OsResult<void> rename_without_replacing(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
    if (int e = injected(FileOp::Rename, from)) return std::unexpected(OsError{e});
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return last_os_error();
        // The file system cannot rename without replacing; a hard link never replaces either.
        if (::link(from.c_str(), to.c_str()) != 0) return last_os_error();
        // A second name left on the file would let the next write through `from` change it.
        if (::unlink(from.c_str()) != 0) return last_os_error();
    }
    trace([&] { return TracedOp{.kind = TracedKind::Rename, .path = from, .target = to}; });
    return {};
}

}  // namespace vorlen
