// Network namespaces that a test makes for itself, so that it can use addresses other than
// 127.0.0.1 without any traffic leaving the machine.
//
// Usage:
//     test_support::OwnNetworkNamespace ns({"198.51.100.1", "198.51.100.9"});
//     if (!ns.ok()) GTEST_SKIP() << ns.error();
//     // from here on this thread, and every thread it starts, is inside the namespace
//
//     test_support::NamespacePair pair;               // two namespaces joined by a veth pair
//     if (!pair.ok()) GTEST_SKIP() << pair.error();
//     pair.run_in(0, [&] { /* make side a's sockets and threads */ });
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
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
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

// Two named namespaces joined by a veth pair: "a" has 10.99.0.1/24, "b" 10.99.0.2/24, each lo up
// and a default route through the pair, so a broadcast sent in one arrives in the other. The
// destructor deletes both (and with them the pair). Sockets and threads of a side are made on a
// thread that entered it: run_in() does that.
class NamespacePair {
  public:
    NamespacePair() {
        const std::string tag = std::to_string(::getpid());
        names_[0] = "vrl-test-" + tag + "-a";
        names_[1] = "vrl-test-" + tag + "-b";
        for (const auto& name : names_) {
            if (!run_quietly("ip netns add " + name)) {
                error_ = "cannot make network namespaces with `ip netns` (this test needs root)";
                return;
            }
            made_.push_back(name);
        }
        const std::string a = names_[0], b = names_[1];
        const std::vector<std::string> steps = {
            "ip link add vrl-a netns " + a + " type veth peer name vrl-b netns " + b,
            "ip -n " + a + " addr add 10.99.0.1/24 dev vrl-a",
            "ip -n " + b + " addr add 10.99.0.2/24 dev vrl-b",
            "ip -n " + a + " link set lo up",
            "ip -n " + b + " link set lo up",
            "ip -n " + a + " link set vrl-a up",
            "ip -n " + b + " link set vrl-b up",
            "ip -n " + a + " route add default via 10.99.0.2",
            "ip -n " + b + " route add default via 10.99.0.1",
        };
        for (const auto& step : steps) {
            if (!run_quietly(step)) {
                error_ = "cannot set up the test's namespaces: " + step;
                return;
            }
        }
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;
    ~NamespacePair() {
        for (const auto& name : made_) (void)run_quietly("ip netns delete " + name);
    }

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Runs `body` on a new thread inside side 0 ("a") or 1 ("b") and waits for it; false when the
    // thread could not enter.
    bool run_in(int side, const std::function<void()>& body) const {
        bool entered = false;
        std::thread runner([&] {
            const int fd = ::open(("/var/run/netns/" + names_[side]).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            entered = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (entered) body();
        });
        runner.join();
        return entered;
    }

  private:
    std::string names_[2];
    std::vector<std::string> made_;
    std::string error_;
};

}  // namespace vorlen::test_support
