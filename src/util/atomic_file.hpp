// Whole-file writes that never leave a half-written target: the bytes go to a temporary sibling,
// which is flushed to disk and then takes the target's place by a rename.
#pragma once

#include <filesystem>
#include <system_error>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen {

// The target's name with ".tmp" appended ("wallet.json" -> "wallet.json.tmp").
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// Replaces `path` whole. The temporary file is created with mode 0600 (an existing one is
// truncated and set to 0600; a symbolic link there is refused), written, flushed, renamed over
// `path`, and then the folder is flushed. Failures before the rename carry "writing {temporary}",
// the rename and later ones "writing {path}"; a temporary file left by a failure stays. At every
// moment `path` holds its old or its new content.
Result<void> write_file_atomically(const std::filesystem::path& path, ByteSpan bytes);
// The same through an explicit temporary path (the address book writes "peers.tmp").
Result<void> write_file_atomically(const std::filesystem::path& path, ByteSpan bytes,
                                   const std::filesystem::path& temporary);

// Puts a new file at `path` the same way but never replaces anything there: when something
// appears at `path` in the meantime, fails with "{path} already exists" and removes the temporary
// file.
Result<void> write_new_file_atomically(const std::filesystem::path& path, ByteSpan bytes);

// The placing step of write_new_file_atomically: renames `temporary` to `target` unless `target`
// exists, falling back to a hard link and an unlink where the file system has no such rename.
// Gives the error of the failed step, or nothing; on EEXIST the temporary file is removed.
std::error_code place_without_replacing(const std::filesystem::path& temporary,
                                        const std::filesystem::path& target);

}  // namespace vorlen
