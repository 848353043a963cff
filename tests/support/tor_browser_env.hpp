// A scratch folder and a clean environment for tests of the Tor Browser search: every variable the
// search reads starts unset and gets its old value back afterwards, so a Tor Browser is found only
// where the test made one.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vorlen::test_support {

class TorBrowserEnv {
  public:
    static constexpr std::array<const char*, 6> kVariables = {
        "HOME",         "USERPROFILE",       "LOCALAPPDATA",
        "ProgramFiles", "ProgramFiles(x86)", "VORLEN_TOR_BROWSER"};

    TorBrowserEnv() {
        for (std::size_t i = 0; i < kVariables.size(); ++i) {
            if (const char* old = std::getenv(kVariables[i])) saved_[i] = old;
            ::unsetenv(kVariables[i]);
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "vorlen-tb-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = std::filesystem::canonical(pattern);
    }
    TorBrowserEnv(const TorBrowserEnv&) = delete;
    TorBrowserEnv& operator=(const TorBrowserEnv&) = delete;
    ~TorBrowserEnv() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        for (std::size_t i = 0; i < kVariables.size(); ++i) {
            if (saved_[i])
                ::setenv(kVariables[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(kVariables[i]);
        }
    }

    const std::filesystem::path& dir() const { return dir_; }

    static void set(const char* name, const std::string& value) {
        ::setenv(name, value.c_str(), 1);
    }

    // A file with `mode` at `path` (parents created), holding `text`.
    static void make_file(const std::filesystem::path& path, ::mode_t mode,
                          std::string_view text = "#!/bin/sh\n") {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod failed");
    }
    // A fake transport program: it is never run, only found.
    static void make_program(const std::filesystem::path& path) { make_file(path, 0755); }

  private:
    std::filesystem::path dir_;
    std::array<std::optional<std::string>, 6> saved_;
};

}  // namespace vorlen::test_support
