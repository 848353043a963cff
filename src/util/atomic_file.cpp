#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/context.hpp"

namespace vorlen {

namespace {

Error errno_text(int value) { return Error::os(value, std::generic_category().message(value)); }

// Closes the descriptor on every path out of the writer.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, so that a failing close is seen.
    int release_and_close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

// Other local users must not read the file, and a link planted at the temporary name must not
// redirect the write, so the file is opened without following links and kept at mode 0600.
Result<void> write_temporary(const std::filesystem::path& temporary, ByteSpan bytes) {
    FileDescriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(errno_text(errno));
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(errno_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    // Without this a power cut soon after the rename can leave an empty target.
    if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
    if (fd.release_and_close() != 0) return std::unexpected(errno_text(errno));
    return {};
}

// Makes the rename itself durable.
Result<void> flush_folder_of(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno_text(errno));
    if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    return temporary;
}

Result<void> write_file_atomically(const std::filesystem::path& path, ByteSpan bytes) {
    return write_file_atomically(path, bytes, temporary_path_for(path));
}

Result<void> write_file_atomically(const std::filesystem::path& path, ByteSpan bytes,
                                   const std::filesystem::path& temporary) {
    if (auto written =
            add_context(write_temporary(temporary, bytes), context_writing_file_2(temporary));
        !written) {
        return written;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return std::unexpected(context_writing_file(path).wrap(errno_text(errno)));
    return add_context(flush_folder_of(path), context_writing_file(path));
}

Result<void> write_new_file_atomically(const std::filesystem::path& path, ByteSpan bytes) {
    const std::filesystem::path temporary = temporary_path_for(path);
    if (auto written =
            add_context(write_temporary(temporary, bytes), context_writing_file_2(temporary));
        !written) {
        return written;
    }
    if (const std::error_code placed = place_without_replacing(temporary, path)) {
        if (placed == std::errc::file_exists) return fail("{} already exists", path.string());
        return std::unexpected(context_writing_file(path).wrap(Error::os(placed.value(), placed.message())));
    }
    return add_context(flush_folder_of(path), context_writing_file(path));
}

std::error_code place_without_replacing(const std::filesystem::path& temporary,
                                        const std::filesystem::path& target) {
    auto refused = [&](int value) {
        if (value == EEXIST) ::unlink(temporary.c_str());
        return std::error_code(value, std::generic_category());
    };
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL && errno != ENOSYS) return refused(errno);
    // The file system cannot rename without replacing; a hard link never replaces either.
    if (::link(temporary.c_str(), target.c_str()) != 0) return refused(errno);
    // A second name left on the new file would let the next write through the temporary name
    // truncate it, so this failure is reported too.
    if (::unlink(temporary.c_str()) != 0) return refused(errno);
    return {};
}

}  // namespace vorlen
