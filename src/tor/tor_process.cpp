/*
 * Starts child processes, waits for them under a deadline, and supplies the descriptors and
 * folders they work with. A caller resolves a name with find_program(), passes the result to
 * spawn(), then calls wait_within() and, if that gives no status, kill_and_reap(). The pid from
 * spawn() belongs to the caller until one of these two has reaped it. Failures of system calls
 * travel as Error values made by os_error().
 */
#include "tor/tor_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "tor/tor_browser.hpp"

namespace vorlen::tor_process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Error os_error(int error) { return Error(std::system_category().message(error)); }

Result<fs::path> find_program(const fs::path& program) {
    // A path is not tested here; a wrong one shows up as the exec failure that spawn() reports.
    if (program.native().find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The `<=` lets an empty last entry count. For "/bin:" (5 characters) the second round starts
    // at 5, finds an empty entry, and searches the current folder.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string_view::npos) end = dirs.size();
        fs::path dir(dirs.substr(start, end - start));
        if (dir.empty()) dir = ".";
        fs::path candidate = dir / program;
        // Folders carry execute bits too and pass access(), so the file type is tested as well.
        if (::access(candidate.c_str(), X_OK) == 0 && vorlen::is_executable_file(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return std::unexpected(os_error(ENOENT).wrap(fmt::format("cannot start {}", program.string())));
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
    return fmt::format("status {}", status);
}

Result<pid_t> spawn(const SpawnSpec& spec) {
    // Built before the fork, because allocating memory is not allowed in the child. `argv` points
    // into these strings, so they must not change afterwards.
    std::vector<std::string> argv_text;
    argv_text.push_back(spec.resolved.native());
    argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    Fd devnull;
    int stdin_fd = spec.stdin_fd;
    if (stdin_fd < 0) {
        devnull = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (devnull.get() < 0) return std::unexpected(os_error(errno));
        stdin_fd = devnull.get();
    }
    int report[2];
    // Close-on-exec makes a successful exec visible: the write end vanishes and the parent reads
    // an end of stream. A failed one sends its errno instead.
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    Fd report_read(report[0]);
    Fd report_write(report[1]);
    const pid_t parent = ::getpid();
    const int output_fd = spec.output_fd;
    const int write_fd = report_write.get();

    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(os_error(errno));
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have ended before prctl() took effect, and then no death signal would
        // come.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask survives exec; a SIGTERM blocked in the forking thread would stay
        // blocked in the program.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int fail_code = 0;
        int report_fd = write_fd;
        if (::dup2(stdin_fd, 0) < 0 || ::dup2(output_fd, 1) < 0 || ::dup2(output_fd, 2) < 0) {
            fail_code = errno;
        }
        // Moving the pipe to 3 lets one close_range() from 4 up drop the rest. dup2() clears
        // close-on-exec, so the flag is set again; without it the parent's read would last as long
        // as the program.
        if (fail_code == 0 && report_fd != 3) {
            if (::dup2(report_fd, 3) < 0) {
                fail_code = errno;
            } else {
                report_fd = 3;
                ::fcntl(3, F_SETFD, FD_CLOEXEC);
            }
        }
        if (fail_code == 0) {
            ::close_range(4, ~0U, 0);
            ::execv(argv[0], argv.data());
            fail_code = errno;
        }
        [[maybe_unused]] auto ignored = ::write(report_fd, &fail_code, sizeof fail_code);
        ::_exit(127);
    }
    // The assignment swaps, and the temporary then closes the parent's write end. While that is
    // open, the read below would not see an end of stream.
    report_write = Fd();
    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    // The child has failed and is about to exit, so it is reaped here and no pid is handed out.
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return std::unexpected(
            os_error(child_error).wrap(fmt::format("cannot start {}", spec.program.string())));
    }
    return pid;
}

std::optional<int> wait_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A descriptor that turns readable when the child ends; polled by time where there is none.
    Fd ending(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        int status = 0;
        pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) return status;
        if (reaped < 0 && errno != EINTR) return std::nullopt;
        // Rounded up, so that 0.4 ms left counts as 1 ms and does not end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        if (ending.get() >= 0) {
            pollfd wanted{ending.get(), POLLIN, 0};
            ::poll(&wanted, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, 1s).count()));
        } else {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 10ms));
        }
    }
}

void kill_and_reap(pid_t pid) {
    // To kill(), zero or a negative number would mean a whole group of processes.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string read_all(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the text like an end of file; what came before it is returned.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

Result<Fd> memory_file(const char* name) {
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    return Fd(fd);
}

Result<TempDir> TempDir::make(const fs::path& parent, const char* prefix) {
    // mkdtemp() replaces the X's in place, so afterwards `pattern` is the real path.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(os_error(errno).wrap(fmt::format("making {}", pattern)));
    }
    return TempDir(pattern);
}

TempDir::~TempDir() {
    // Empty after a move or release(): the folder is no longer this object's to remove.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace vorlen::tor_process
