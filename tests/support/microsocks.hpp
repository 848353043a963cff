// Runs a real microsocks SOCKS5 server on 127.0.0.1 for the lifetime of the object.
//
// Usage:
//     test_support::MicrosocksRunner socks;                                   // no login
//     test_support::MicrosocksRunner guarded(test_support::MicrosocksRunner::Login{"name", "x"});
//     ASSERT_TRUE(socks.ok()) << socks.error();
//     auto stream = socks5_connect(socks.address(), "127.0.0.1:1234", 5s);
// The constructor starts `microsocks -i 127.0.0.1 -p <free port> [-u NAME -P PASS]` and returns
// once the port accepts connections; the destructor stops that process by its PID. microsocks
// comes from the Debian package of the same name (scripts/install-deps.sh).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.hpp"
#include "support/loopback.hpp"

extern char** environ;

namespace vorlen::test_support {

class MicrosocksRunner {
  public:
    struct Login {
        std::string user;
        std::string password;
    };

    explicit MicrosocksRunner(std::optional<Login> login = std::nullopt) {
        // A port found free can be taken before microsocks binds it; then try another.
        for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) start(login);
    }
    MicrosocksRunner(const MicrosocksRunner&) = delete;
    MicrosocksRunner& operator=(const MicrosocksRunner&) = delete;
    ~MicrosocksRunner() { stop(); }

    bool ok() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    const SocketAddress& address() const { return address_; }

  private:
    void start(const std::optional<Login>& login) {
        std::uint16_t port = 0;
        {
            BoundSocket probe(IpAddress::loopback_v4(), false);
            if (!probe.ok()) {
                error_ = probe.error();
                return;
            }
            port = probe.address().port();
        }
        address_ = SocketAddress(IpAddress::loopback_v4(), port);
        std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p",
                                         std::to_string(port)};
        if (login) args.insert(args.end(), {"-u", login->user, "-P", login->password});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // microsocks reports every client on its output; a failed start shows in its exit status.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "microsocks", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            error_ = "cannot start microsocks (scripts/install-deps.sh installs it): " +
                     errno_error(rc).message();
            return;
        }
        pid_ = pid;

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error_ = "microsocks exited at start (status " + std::to_string(status) + ")";
                return;
            }
            if (TcpStream::connect(address_, std::chrono::milliseconds(200))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        error_ = "microsocks did not accept connections on " + address_.to_string();
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    SocketAddress address_;
    std::string error_;
};

}  // namespace vorlen::test_support
