// Whole-file writes that never leave a half-written target: the bytes go to a new temporary file
// beside it, which is flushed to disk and then takes the target's place by a rename.
//
// A temporary file is always created new, under the target's name followed by a dot, 16 random
// hexadecimal digits and ".tmp" ("wallet.json.3f09a4c1d2e8b756.tmp"), so that no file already
// there is ever opened, let alone cut, as a temporary. Its writer holds an exclusive flock on it
// until it is renamed or removed; one that a crash left behind is taken away by the next save of
// the same target. The readers never look at these names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/file_io.hpp"

namespace vorlen {

#ifdef VORLEN_TEST_HOOKS
// The digits the next temporary names take, in this order, before random ones again; each is 16
// lower-case hexadecimal digits. A test uses it to put a file where a save will try first.
void queue_temporary_digits(std::vector<std::string> digits);
#endif

// Whether `name` is the name of a temporary file of a target named `target_name`.
bool is_temporary_name_of(std::string_view name, std::string_view target_name);

// A new temporary file beside its target, of mode 0600 and locked by this handle.
struct TemporaryFile {
    FileHandle file;
    std::filesystem::path path;
};

// Creates a new temporary file for `target` in the target's folder, retrying another name while
// one is taken.
OsResult<TemporaryFile> create_temporary_beside(const std::filesystem::path& target);
// Removes the temporary file unless something else has taken its name, and closes it.
void discard_temporary(TemporaryFile& temporary);
// Removes the temporary files of `target` that no writer holds: those a crash left behind.
void remove_leftover_temporaries(const std::filesystem::path& target);

// Replaces `path` whole with mode 0600: a new temporary file is written, flushed, renamed over
// `path`, and then the folder is flushed. A failure gives the system's error alone and removes
// the temporary file. At every moment `path` holds its old or its new content.
OsResult<void> replace_file_durably(const std::filesystem::path& path, ByteSpan bytes);

// The same, with every failure under "writing {path}".
Result<void> write_file_atomically(const std::filesystem::path& path, ByteSpan bytes);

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
