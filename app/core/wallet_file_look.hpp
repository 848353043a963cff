// What lies at the wallet path the start screens show. Reading a wallet file costs as much as
// its size, so the screens look again only when the typed path or the file itself changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorlen::app {

// Nothing readable, a file with a password (or one that cannot be read as a wallet), or a wallet
// file that keeps its keys without a password.
enum class WalletFileState : std::uint8_t { None, Encrypted, WithoutPassword };
WalletFileState wallet_file_state(const std::filesystem::path& path);

// Whether the path's metadata can be read: something lies there.
bool file_at(const std::filesystem::path& path);

// The file's identity and last change as its metadata gives them; equal stamps mean nothing was
// written there in between.
struct FileStamp {
    int error = 0;  // the errno of a failed stat, else 0
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const std::filesystem::path& path);

struct WalletFileLook {
    std::optional<std::filesystem::path> path;  // the path looked at last
    FileStamp stamp;
    WalletFileState state = WalletFileState::None;

    bool file_there() const { return stamp.error == 0; }
};
// Reads the file at `path` again only when the path or its stamp differs from the last look.
void look_at_wallet_file(WalletFileLook& look, const std::filesystem::path& path);

#ifdef VORLEN_TEST_HOOKS
// Test builds count the wallet files read for a look on this thread.
std::size_t wallet_file_looks_on_this_thread();
#endif

}  // namespace vorlen::app
