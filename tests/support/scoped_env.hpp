// Environment variables and HOME for one scope of a test; the old values come back after it.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "net/proxy.hpp"
#include "net/socket.hpp"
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

// The process's "--proxy" address for one scope, emptied again at its end: declare it before the
// drivers and programs whose threads reach through it.
class ScopedProxy {
  public:
    explicit ScopedProxy(const SocketAddress& proxy) {
        reset_proxy_settings_for_tests();
        set_configured_proxy(proxy);
    }
    ~ScopedProxy() { reset_proxy_settings_for_tests(); }
    ScopedProxy(const ScopedProxy&) = delete;
    ScopedProxy& operator=(const ScopedProxy&) = delete;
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
