// One run of the node program vorlen, started by a test that keeps its PID: standard input a pipe
// the test holds open (closing it ends a run started with --stop-on-eof), standard output and
// error in files of `log_folder`. The destructor kills a process still running and reaps it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/socket.hpp"
#include "support/regtest_harness.hpp"
#include "support/test_files.hpp"
#include "test_locations.hpp"

extern char** environ;

namespace vorlen::test_support {

class NodeProgram {
  public:
    // `arguments` follow the program's path; each run's files are named by `run`.
    NodeProgram(std::vector<std::string> arguments, const std::filesystem::path& log_folder,
                int run) {
        out_path_ = log_folder / ("out-" + std::to_string(run) + ".txt");
        err_path_ = log_folder / ("err-" + std::to_string(run) + ".txt");
        std::vector<std::string> args = {VORLEN_NODE_PROGRAM};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        input_ = input[1];
        if (spawned != 0) {
            ::close(input_);
            input_ = -1;
            pid_ = -1;
            throw std::runtime_error("cannot start vorlen: " + std::to_string(spawned));
        }
    }
    // A node of the private test chain in `dir`, on loopback ports the system picks.
    static std::vector<std::string> regtest_arguments(const std::filesystem::path& dir,
                                                      std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--regtest", "--stop-on-eof", "--quiet",
                                         "--listen", "127.0.0.1:0", "--wallet-interface",
                                         "127.0.0.1:0", "--dir", dir.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    ~NodeProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (input_ >= 0) ::close(input_);
    }
    NodeProgram(const NodeProgram&) = delete;
    NodeProgram& operator=(const NodeProgram&) = delete;

    // Waits for "ready" and reads the addresses printed before it.
    void wait_ready() {
        using namespace std::chrono_literals;
        wait_until(60s, "vorlen is ready", [&] {
            if (exited()) throw HarnessFailure("vorlen ended early: " + errors());
            return output().find("\nready\n") != std::string::npos;
        });
        const std::string out = output();
        p2p_ = address_after(out, "p2p ");
        wallet_ = address_after(out, "wallet ");
    }

    const SocketAddress& p2p_address() const { return p2p_; }
    const SocketAddress& wallet_address() const { return wallet_; }
    std::string output() const { return file_text(out_path_); }
    std::string errors() const { return file_text(err_path_); }

    void signal(int number) { ::kill(pid_, number); }
    // The process, while it runs.
    pid_t pid() const { return pid_; }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // The wait status once the process ended, within `bound`.
    int wait_exit(std::chrono::milliseconds bound) {
        wait_until(bound, "vorlen exits", [&] { return exited(); });
        return status_;
    }
    // The exit code of a process that ended by itself within `bound`; -1 after a signal.
    int exit_code(std::chrono::milliseconds bound) {
        const int status = wait_exit(bound);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static std::string file_text(const std::filesystem::path& path) {
        const Bytes bytes = read_whole_file(path);
        return std::string(bytes.begin(), bytes.end());
    }

  private:
    static SocketAddress address_after(const std::string& out, const std::string& word) {
        const std::size_t at = out.find(word);
        if (at == std::string::npos) throw HarnessFailure("no line " + word);
        const std::size_t end = out.find('\n', at);
        auto address = SocketAddress::parse(out.substr(at + word.size(), end - at - word.size()));
        if (!address) throw HarnessFailure("a bad address after " + word);
        return *address;
    }
    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = status;
        pid_ = -1;
        return true;
    }

    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = 0;
    SocketAddress p2p_{};
    SocketAddress wallet_{};
};

}  // namespace vorlen::test_support
