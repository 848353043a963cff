#include "util/atomic_file.hpp"

#include <cerrno>

#include "util/context.hpp"
#include "util/file_io.hpp"

namespace vorlen {

namespace {

template <class T>
std::unexpected<Error> bare(const OsResult<T>& result) {
    return std::unexpected(result.error().as_error());
}

// Other local users must not read the file, and a link planted at the temporary name must not
// redirect the write, so the file is opened without following links and kept at mode 0600.
Result<void> write_temporary(const std::filesystem::path& temporary, ByteSpan bytes) {
    auto opened = open_file(temporary, FileAccess::WritePrivate);
    if (!opened) return bare(opened);
    FileHandle& file = opened->file;
    if (auto moded = file.set_mode(0600); !moded) return bare(moded);
    if (auto cut = file.set_length(0); !cut) return bare(cut);
    if (auto put = file.write_all_at(0, bytes); !put) return bare(put);
    // Without this a power cut soon after the rename can leave an empty target.
    if (auto synced = file.sync(); !synced) return bare(synced);
    if (auto closed = file.close_now(); !closed) return bare(closed);
    return {};
}

// Makes the rename itself durable.
Result<void> flush_folder_of(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    if (auto synced = sync_folder(folder); !synced) return bare(synced);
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
    if (auto renamed = rename_file(temporary, path); !renamed)
        return std::unexpected(context_writing_file(path).wrap(renamed.error().as_error()));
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
    auto placed = rename_without_replacing(temporary, target);
    if (placed) return {};
    if (placed.error().code == EEXIST) (void)remove_file(temporary);
    return std::error_code(placed.error().code, std::generic_category());
}

}  // namespace vorlen
