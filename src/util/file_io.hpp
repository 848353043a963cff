// The file operations of every store the program keeps: plain descriptors with positioned reads
// and writes, cuts, flushes and renames. Kept thin so that another platform fits in one place, and
// so that tests can make chosen operations fail (root ignores file modes, so modes cannot do it)
// and record what a power cut could undo.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen {

// The system's text for an errno value, the whole message of a failed file operation.
Error os_error(int errno_value);

// A failed operation keeps its errno value, so callers can tell which failures to retry.
struct OsError {
    int code = 0;
    Error as_error() const { return os_error(code); }
};

template <class T>
using OsResult = std::expected<T, OsError>;

// An open file descriptor, closed when the handle goes.
class FileHandle {
  public:
    FileHandle() = default;
    FileHandle(int fd, std::filesystem::path path);
    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    OsResult<std::uint64_t> length() const;
    OsResult<void> set_length(std::uint64_t length);
    // Fills `out` from `offset`; a file that ends first fails with the readers' unexpected end.
    Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
    OsResult<void> write_all_at(std::uint64_t offset, ByteSpan bytes);
    // Flushes the file's data to the storage device.
    OsResult<void> sync();
    // Sets the permission bits, whatever the process's umask; an existing file keeps its old
    // bits until this runs.
    OsResult<void> set_mode(unsigned mode);
    // Closes now, so that a failing close is seen; the handle is closed either way.
    OsResult<void> close_now();

  private:
    void close();

    int fd_ = -1;
    std::filesystem::path path_;
};

enum class FileAccess : std::uint8_t {
    Read,
    Write,          // an existing file only
    WriteOrCreate,  // created when missing, never truncated
    WritePrivate,   // the same, created with mode 0600 and never through a symbolic link
    CreateNew,      // a new file of mode 0600; EEXIST when anything bears the name, a link too
};

// A path that names a folder fails to open with EISDIR, whatever the access. No open waits for
// a writer or reader at the other end of a FIFO.
struct OpenedFile {
    FileHandle file;
    bool created = false;
};

OsResult<OpenedFile> open_file(const std::filesystem::path& path, FileAccess access);

// A file about to be read whole, with its length when it was opened.
struct WholeFile {
    FileHandle file;
    std::uint64_t length = 0;
};

struct WholeFileError {
    // The errno value of a failed system call; EISDIR for a folder, EINVAL for another file that
    // is not a regular one (a FIFO, a device), 0 for a file over the bound.
    int code = 0;
    Error error;
};

// Opens one of the program's own files to be read. The open never waits for a writer (a FIFO
// would block it), and before any byte is read the file is refused unless it is a regular file
// ("{path} is not a file") of at most `max_length` bytes ("{path} is larger than N bytes"). A
// failed system call gives "reading {path}: {system's text}". The error's os_code() is the code.
std::expected<WholeFile, WholeFileError> open_whole_file(
    const std::filesystem::path& path,
    std::uint64_t max_length = std::numeric_limits<std::uint64_t>::max());

// Copies bytes [from, to) of `source` to the start of `target`, whose length becomes to − from.
// The holes of a sparse source stay holes, so a long run of zeros costs neither time nor disk.
Result<void> copy_file_bytes(const FileHandle& source, std::uint64_t from, std::uint64_t to,
                             FileHandle& target);

// Creates the folder and its missing parents, each one flushed into its parent's entries so that
// it survives a power cut; true when the folder itself was made.
OsResult<bool> create_folders(const std::filesystem::path& path);
// Flushes a folder's entries, so that a file created in it survives a power cut.
OsResult<void> sync_folder(const std::filesystem::path& path);
OsResult<void> remove_file(const std::filesystem::path& path);
// Gives `from` the name `to`, replacing what was there; both lie on one file system.
OsResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, but fails with EEXIST and leaves both names as they were when `to` exists; the check
// and the rename are one step, so nothing that appears at `to` meanwhile is overwritten. Where the
// file system has no such rename, a hard link and an unlink of `from` do it (a second name left on
// the file fails too).
OsResult<void> rename_without_replacing(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// ---- Test-only fault injection; off unless a test sets it. ----

enum class FileOp : std::uint8_t {
    Open,
    Length,
    SetLength,
    Read,
    Write,
    Sync,
    CreateFolder,
    Remove,
    Rename,         // matched by the name of the file being renamed
    OpenForWriting  // only opens with Write or WriteOrCreate access, as a read-only file refuses
};

struct FileFault {
    FileOp op = FileOp::Write;
    // Only paths whose last component is this; a '*' in it stands for any run of characters
    // (temporary files have random names). Empty: every path.
    std::string file_name;
    std::uint64_t pass = 0;  // matching operations that run normally first
    std::uint64_t fail = 1;  // then this many fail, and the rest run normally again
    int error = EIO;
};

// Replaces the active fault (std::nullopt turns injection off) and resets the match count.
void set_file_fault(std::optional<FileFault> fault);
// The operations that matched the active fault since it was set, failed or not.
std::uint64_t file_fault_matches();

// ---- Test-only recording of every operation that changes what a power cut can leave; only
// builds with the test hooks can switch it on. ----

enum class TracedKind : std::uint8_t {
    Create,      // a file came into being, empty
    Write,       // `bytes` at `offset`
    SetLength,   // to `offset`
    Sync,        // of the file's data
    SyncFolder,  // of the folder `path`'s entries
    Rename,      // `path` to `target`, replacing what was there
    Remove,
    CreateFolder,  // the folder `path`, whose parent exists
};

struct TracedOp {
    TracedKind kind = TracedKind::Write;
    std::filesystem::path path{};
    std::filesystem::path target{};  // of a rename
    std::uint64_t offset = 0;        // of a write; the new length of a set length
    Bytes bytes{};                   // of a write
};

#ifdef VORLEN_TEST_HOOKS
// Starts a fresh trace of the successful operations of every thread; stopping gives it back.
void start_file_trace();
std::vector<TracedOp> stop_file_trace();
// The operations recorded so far, so that a test can mark what had returned by then.
std::size_t file_trace_length();
#endif

}  // namespace vorlen
