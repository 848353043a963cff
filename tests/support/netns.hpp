// Network namespaces that a test makes for itself, so that it can use addresses other than
// 127.0.0.1 without any traffic leaving the machine.
//
// Usage:
//     test_support::OwnNetworkNamespace ns({"198.51.100.1", "198.51.100.9"});
//     if (!ns.ok()) GTEST_SKIP() << ns.error();
//     // from here on this thread, and every thread it starts, is inside the namespace
//
// The calling thread moves into a new namespace with lo up and the given addresses on lo as /32;
// the destructor moves it back. Threads started inside stay there, so everything started inside
// must have ended before the destructor runs (declare the namespace first). Needs root (or
// CAP_SYS_ADMIN and CAP_NET_ADMIN) and iproute2's `ip`.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::test_support {

// Runs a fixed command line through the shell; true when it exited with 0.
inline bool run_quietly(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class OwnNetworkNamespace {
  public:
    explicit OwnNetworkNamespace(std::initializer_list<std::string_view> lo_addresses = {}) {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            error_ = std::string("cannot open this thread's network namespace: ") +
                     std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            error_ = std::string("no network namespace of its own (unshare: ") +
                     std::strerror(errno) + "); this test needs root";
            ::close(original_);
            original_ = -1;
            return;
        }
        entered_ = true;
        if (!run_quietly("ip link set lo up")) {
            error_ = "cannot bring lo up in the test's network namespace (is iproute2 installed?)";
            return;
        }
        for (std::string_view address : lo_addresses) {
            if (!run_quietly("ip addr add " + std::string(address) + "/32 dev lo")) {
                error_ = "cannot add " + std::string(address) + " to lo in the test's namespace";
                return;
            }
        }
    }
    OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
    OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;
    ~OwnNetworkNamespace() {
        if (entered_ && ::setns(original_, CLONE_NEWNET) != 0) std::abort();
        if (original_ >= 0) ::close(original_);
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    int original_ = -1;
    bool entered_ = false;
    std::string error_;
};

}  // namespace vorlen::test_support
