/*
 * Finds out what lies at a wallet path while reading the file itself as seldom as possible.
 * look_at_wallet_file takes a stamp from the metadata first, and only a new path or stamp leads on
 * to wallet_file_state, which reads the file.
 */
#include "app/core/wallet_file_look.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "wallet/wallet_file.hpp"

namespace vorlen::app {
namespace {

#ifdef VORLEN_TEST_HOOKS
thread_local std::size_t looks = 0;
#endif

}  // namespace

#ifdef VORLEN_TEST_HOOKS
std::size_t wallet_file_looks_on_this_thread() { return looks; }
#endif

bool file_at(const std::filesystem::path& path) { return file_stamp(path).error == 0; }

WalletFileState wallet_file_state(const std::filesystem::path& path) {
    if (!file_at(path)) return WalletFileState::None;
#ifdef VORLEN_TEST_HOOKS
    ++looks;
#endif
    // A file that cannot be read as a wallet is asked for a password, and refused on opening.
    auto encrypted = wallet_file_is_encrypted(path);
    if (encrypted && !*encrypted) return WalletFileState::WithoutPassword;
    return WalletFileState::Encrypted;
}

FileStamp file_stamp(const std::filesystem::path& path) {
    struct stat info {};
    FileStamp stamp;
    // stat follows symbolic links, so the stamp describes the target, not the link.
    if (::stat(path.c_str(), &info) != 0) {
        stamp.error = errno;
        return stamp;
    }
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.modified_s = info.st_mtim.tv_sec;
    stamp.modified_ns = info.st_mtim.tv_nsec;
    // The change time also moves when a program sets the modification time back after writing.
    stamp.changed_s = info.st_ctim.tv_sec;
    stamp.changed_ns = info.st_ctim.tv_nsec;
    return stamp;
}

void look_at_wallet_file(WalletFileLook& look, const std::filesystem::path& path) {
    FileStamp stamp = file_stamp(path);
    // A failed stat compares too: a path still missing with the same errno ends here.
    if (look.path == path && look.stamp == stamp) return;
    look.path = path;
    // This stamp was taken before the read, so a later write shows up as a difference at the next
    // look.
    look.stamp = stamp;
    look.state = stamp.error == 0 ? wallet_file_state(path) : WalletFileState::None;
}

}  // namespace vorlen::app
