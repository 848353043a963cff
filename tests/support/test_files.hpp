// Files for tests: temporary folders removed with their content, whole-file reads and writes, and
// the magic record that opens every current "chain.bin".
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/bytes.hpp"

namespace vorlen::test_support {

// A fresh folder under `base` (the system's temporary folder by default), removed with everything
// in it.
class TempFolder {
  public:
    explicit TempFolder(
        const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / "vorlen-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Memory-backed storage when the machine has it, where blocks written one by one cost little.
inline std::filesystem::path fast_temp_base() {
    std::error_code error;
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0) return shm;
    return std::filesystem::temp_directory_path();
}

inline Bytes read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_whole_file(const std::filesystem::path& path, ByteSpan bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A file's bytes as text; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `text` as the whole file, making its folder first when it is missing.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline Bytes magic_record() {
    Bytes bytes{0x10, 0, 0, 0};
    for (char c : std::string_view("vorlen chain v2\n"))
        bytes.push_back(static_cast<std::uint8_t>(c));
    return bytes;
}

inline void flip_byte(const std::filesystem::path& path, std::uint64_t offset) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(static_cast<std::streamoff>(offset));
    const int byte = file.get();
    if (byte < 0) throw std::runtime_error("flip_byte past the end of " + path.string());
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(static_cast<char>(byte ^ 0x01));
}

inline void write_bytes_at(const std::filesystem::path& path, std::uint64_t offset,
                           ByteSpan bytes) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A name of a temporary file of `target` as the saves make them, "{name}.{16 hex digits}.tmp",
// with the given digits: what a crash leaves behind, or a place where a test puts a file before
// queue_temporary_digits sends a save there first.
inline std::filesystem::path temporary_beside(const std::filesystem::path& target,
                                              std::string_view digits = "0123456789abcdef") {
    return target.parent_path() /
           (target.filename().string() + "." + std::string(digits) + ".tmp");
}

// A fault's file name that matches every temporary file of the file named `name`.
inline std::string temporaries_of(std::string_view name) { return std::string(name) + ".*.tmp"; }

// The temporary files of `target` in its folder, whatever their digits.
inline std::vector<std::filesystem::path> temporaries_found(const std::filesystem::path& target) {
    std::vector<std::filesystem::path> found;
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (is_temporary_name_of(it->path().filename().string(), target.filename().string()))
            found.push_back(it->path());
    }
    return found;
}

}  // namespace vorlen::test_support
