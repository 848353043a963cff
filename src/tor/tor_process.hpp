// The child processes of the built-in Tor and of its checks: started with nothing inherited, and
// waited for only until a deadline, after which they are killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vorlen::tor_process {

// A descriptor closed on destruction.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd();
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};

Error os_error(int error);

// `program` itself when it names a path, else the first executable of that name on PATH.
Result<std::filesystem::path> find_program(const std::filesystem::path& program);

// "exit status 1", "killed by signal 9".
std::string describe_status(int status);

struct SpawnSpec {
    std::filesystem::path program;   // as the user gave it, for messages
    std::filesystem::path resolved;  // what is executed
    std::vector<std::string> args;   // without argv[0]
    int stdin_fd = -1;               // -1: /dev/null
    int output_fd = -1;              // standard output and error
};

// fork and exec with nothing inherited beyond standard input, output and error. The child gets
// SIGTERM when the forking thread ends. An exec failure is reported back through a pipe.
Result<pid_t> spawn(const SpawnSpec& spec);

// The child's status once it has ended, waiting for at most `limit`; none when it still runs
// then (it is left running).
std::optional<int> wait_within(pid_t pid, std::chrono::milliseconds limit);

// SIGKILL and reap, for a child that is given up.
void kill_and_reap(pid_t pid);

// The whole content of a descriptor, read from its start.
std::string read_all(int fd);
// An anonymous file in memory.
Result<Fd> memory_file(const char* name);

// A private folder under `parent`, removed with its contents.
class TempDir {
  public:
    static Result<TempDir> make(const std::filesystem::path& parent, const char* prefix);
    TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    // Kept for good: nothing removes it.
    std::filesystem::path release() { return std::exchange(path_, {}); }

  private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace vorlen::tor_process
