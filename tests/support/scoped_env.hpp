// Environment variables and HOME for one scope of a test; the old values come back after it.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "support/test_files.hpp"

namespace vorlen::test_support {

// Sets (or, with none, unsets) one environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// HOME set to a fresh temporary folder, so that ~/.vorlen is the test's own.
class TemporaryHome {
  public:
    TemporaryHome() : home_("HOME", folder_.path().string()) {}
    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path vorlen() const { return folder_.path() / ".vorlen"; }

  private:
    TempFolder folder_;
    ScopedEnv home_;
};

}  // namespace vorlen::test_support
