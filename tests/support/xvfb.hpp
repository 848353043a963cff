// Window tests: a private X display per case (`Xvfb -displayfd -nolisten tcp`, never a TCP port),
// the program under test started on it as a child process, and the X commands the tests use.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vorlen::test_support {

// In a forked child: killed when the test process ends, also when it aborts or is killed on a
// time-out before its destructors could end the child.
inline void end_with_parent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
}

// A child process with its standard error (and, when given, its standard output) in a file;
// killed when still running at the end.
class ChildProgram {
  public:
    // `environment` changes the test's own: a value sets the variable, none removes it.
    ChildProgram(const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::optional<std::string>>>& environment,
                 std::filesystem::path standard_error,
                 const std::optional<std::filesystem::path>& standard_output = std::nullopt)
        : error_path_(std::move(standard_error)) {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text = *entry;
            bool replaced = false;
            for (const auto& [name, value] : environment)
                if (text.starts_with(name + "=")) replaced = true;
            if (!replaced) env.push_back(std::move(text));
        }
        for (const auto& [name, value] : environment)
            if (value) env.push_back(name + "=" + *value);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int error_fd =
            ::open(error_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int output_fd =
            standard_output
                ? ::open(standard_output->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                : -1;
        if (error_fd < 0 || null_fd < 0 || (standard_output && output_fd < 0))
            throw std::runtime_error("cannot open the child's files");
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            end_with_parent(parent);
            ::dup2(null_fd, 0);
            if (output_fd >= 0) ::dup2(output_fd, 1);
            ::dup2(error_fd, 2);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(error_fd);
        ::close(null_fd);
        if (output_fd >= 0) ::close(output_fd);
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }
    ~ChildProgram() {
        if (!exit_code_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t pid() const { return pid_; }

    // Sends `signal` by PID while the child has not been reaped.
    void signal(int number) {
        if (!exit_code_) ::kill(pid_, number);
    }

    // The exit code (128 + signal for a killed child), or none when it still runs at the deadline.
    std::optional<int> wait_for_exit(std::chrono::milliseconds deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!exit_code_) {
            int status = 0;
            pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_)
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else if (std::chrono::steady_clock::now() >= until)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exit_code_;
    }

    std::string standard_error() const {
        std::string text;
        if (FILE* file = std::fopen(error_path_.c_str(), "rb")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
                text.append(buffer, n);
            std::fclose(file);
        }
        return text;
    }

  private:
    std::filesystem::path error_path_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// An X server of its own, on a display number it picks itself; ended by its PID.
class XvfbDisplay {
  public:
    // Wide enough for two windows of 760 points side by side.
    static constexpr const char* kTwoWindows = "1600x720x24";

    explicit XvfbDisplay(const std::string& screen = "1280x800x24") {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        const std::string fd = std::to_string(fds[1]);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            end_with_parent(parent);
            ::close(fds[0]);
            const int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                     screen.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            throw std::runtime_error("fork failed");
        }
        // Xvfb writes the display number and a line feed once it accepts clients.
        std::string number;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (number.empty() || number.back() != '\n') {
            pollfd wait{fds[0], POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
            char c = 0;
            if (::read(fds[0], &c, 1) != 1) break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty() || number.back() != '\n') {
            stop();
            throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
        }
        number.pop_back();
        name_ = ":" + number;
    }
    ~XvfbDisplay() { stop(); }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":N", for DISPLAY.
    const std::string& name() const { return name_; }

  private:
    // SIGTERM, and SIGKILL when it is still there after 5 s.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string name_;
};

// Runs a shell command line and gives its standard output and exit code.
inline std::pair<std::string, int> command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {out, -1};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace vorlen::test_support
