/*
 * Checks the log formatter with a fixed time and the logging functions by capturing what reaches
 * standard output. Two scope guards change process-wide state, the environment and descriptor 1,
 * and put it back when they are destroyed. The capture helpers build on them: one reads through a
 * pipe, the other through a pseudo-terminal, since whether colours appear depends on the kind of
 * output and on TERM. Because that state is shared by the whole process, threads started by a
 * printing callback have to be joined before it returns.
 */
#include "util/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorlen {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
  public:
    // The old value is copied because the pointer from getenv may be invalidated by the setenv
    // that follows. A null value removes the variable. tzset makes a changed TZ take effect on
    // local time conversions, and the destructor repeats it after restoring.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
        ::tzset();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
        ::tzset();
    }

  private:
    // Not copied, so the string has to outlive the guard; string literals do.
    const char* name_;
    // Empty if the variable was not set, which differs from being set to an empty string: the
    // destructor then removes it again.
    std::optional<std::string> old_;
};

// Points standard output at `fd` until destroyed.
class StdoutRedirect {
  public:
    explicit StdoutRedirect(int fd) {
        // Text still buffered belongs to the old output and has to leave before the descriptor is
        // switched.
        std::fflush(stdout);
        // Keeps the old output open under another number, since dup2 closes what descriptor 1
        // referred to. The caller still owns fd and may close it once the guard exists.
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fd, STDOUT_FILENO);
    }
    // A copy would restore and close the saved descriptor a second time.
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;
    ~StdoutRedirect() {
        // Without this flush, text buffered during the redirection would appear on the restored
        // output and be missing from the capture.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

  private:
    int saved_ = -1;
};

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        // Reads until end of file or an error. On a pipe the end comes only once each copy of the
        // write end is closed, so callers have to see to that. A read interrupted by a signal is
        // repeated.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// Everything printed by `print`, read through a pipe by a second thread so that the pipe never
// fills up.
template <class Print>
std::string captured_through_pipe(Print print) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    std::string out;
    // Started before anything is printed, as a writer would block on a full pipe with nobody
    // reading.
    std::thread reader([&] { out = read_all(fds[0]); });
    {
        // From here standard output is a second write end, so the original is closed at once.
        // Leaving the scope restores standard output and thereby closes the last one. Only then
        // does the reader see end of file; if either stayed open, the join below would wait
        // forever.
        StdoutRedirect redirect(fds[1]);
        ::close(fds[1]);
        print();
    }
    // Text is complete, and may be touched by this thread, only after the join.
    reader.join();
    ::close(fds[0]);
    return out;
}

std::string without_escapes(std::string_view text) {
    // Matches colour and style sequences only. Any other escape sequence stays in the text and
    // makes a later comparison fail.
    static const std::regex sgr("\x1b\\[[0-9;]*m");
    return std::regex_replace(std::string(text), sgr, "");
}

bool is_plain_line(const std::string& line, std::string_view tag, std::string_view text) {
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
    const std::string rest = std::string(tag) + " " + std::string(text) + "\n";
    // The stamp takes 22 characters: a bracket, 19 for date and time, a bracket and a space. The
    // size is compared first, so a shorter line yields false before substr could throw. The time
    // comes from the real clock, so only its shape is checked.
    return line.size() == 22 + rest.size() && std::regex_match(line.substr(0, 22), stamp) &&
           line.substr(22) == rest;
}

// This is UTC: 1735689600 is the start of 2025, and the remaining 97445 seconds are one day, 3
// hours, 4 minutes and 5 seconds. Tests that print it have to fix TZ first.
const auto kTime = std::chrono::system_clock::time_point{} + 1735787045s;  // 2025-01-02 03:04:05

TEST(LogTopic, TagsAreSevenCharacters) {
    // Names are padded to five characters between two spaces, so the text behind the tag lines up
    // for each topic.
    EXPECT_EQ(log_tag(LogTopic::Net), " net   ");
    EXPECT_EQ(log_tag(LogTopic::Chain), " chain ");
    EXPECT_EQ(log_tag(LogTopic::Miner), " miner ");
}

TEST(ConsoleText, RendersStylesAsSgrSpans) {
    struct Case {
        std::string_view name;
        ConsoleText text;
        std::string plain;
        std::string coloured;
    };
    // Each styled piece opens its own sequence and ends with a reset, so styles do not leak into
    // the plain text joined to it. Without colours the result equals plain_text, and an empty text
    // yields no sequences at all.
    for (const auto& c : std::vector<Case>{
             {"plain", ConsoleText("hello"), "hello", "hello"},
             {"dim", colored_text("x"), "x", "\x1b[2mx\x1b[0m"},
             {"label", colored_label("peer"), "peer", "\x1b[1;36mpeer\x1b[0m"},
             {"number", colored_number(18446744073709551615u), "18446744073709551615",
              "\x1b[1;36m18446744073709551615\x1b[0m"},
             {"bold red", colored_bold_red("banned"), "banned", "\x1b[1;31mbanned\x1b[0m"},
             {"mixed", colored_bold_red("banned") + " " + colored_label("a peer") + " for a day",
              "banned a peer for a day",
              "\x1b[1;31mbanned\x1b[0m \x1b[1;36ma peer\x1b[0m for a day"},
             {"empty", ConsoleText(), "", ""},
         }) {
        EXPECT_EQ(c.text.plain_text(), c.plain) << c.name;
        EXPECT_EQ(c.text.render(false), c.plain) << c.name;
        EXPECT_EQ(c.text.render(true), c.coloured) << c.name;
    }
}

TEST(FormatLogLine, TimeTagAndText) {
    ScopedEnv tz("TZ", "UTC");
    struct Case {
        std::string_view name;
        LogTopic topic;
        ConsoleText text;
        bool colours;
        std::string line;
    };
    // The tag brings its own padding and is set off by one more space on each side, hence four
    // spaces between net and hello. With colours those separators stay outside the sequences, so
    // the tag's background does not spread.
    for (const auto& c : std::vector<Case>{
             {"net plain", LogTopic::Net, ConsoleText("hello"), false,
              "[2025-01-02 03:04:05]  net    hello\n"},
             {"chain plain", LogTopic::Chain, colored_number(7), false,
              "[2025-01-02 03:04:05]  chain  7\n"},
             {"net coloured", LogTopic::Net, ConsoleText("hello"), true,
              "\x1b[2m[2025-01-02 03:04:05]\x1b[0m \x1b[1;37;44m net   \x1b[0m hello\n"},
             {"chain coloured", LogTopic::Chain, colored_label("x"), true,
              "\x1b[2m[2025-01-02 03:04:05]\x1b[0m \x1b[1;37;45m chain \x1b[0m "
              "\x1b[1;36mx\x1b[0m\n"},
             {"miner coloured", LogTopic::Miner, ConsoleText("found"), true,
              "\x1b[2m[2025-01-02 03:04:05]\x1b[0m \x1b[1;30;46m miner \x1b[0m found\n"},
         }) {
        EXPECT_EQ(format_log_line(kTime, c.topic, c.text, c.colours), c.line) << c.name;
    }
}

TEST(FormatLogLine, UsesTheLocalTimeZone) {
    ScopedEnv tz("TZ", "UTC-2");  // POSIX sign: two hours east
    EXPECT_EQ(format_log_line(kTime, LogTopic::Net, "x", false),
              "[2025-01-02 05:04:05]  net    x\n");
}

TEST(LogLine, PipeGetsNoEscapes) {
    // A terminal type that would allow colours, so their absence can only come from the output
    // being a pipe.
    ScopedEnv term("TERM", "xterm-256color");
    const std::string out = captured_through_pipe([] {
        log_line(LogTopic::Net, "plain");
        log_line_colored(LogTopic::Miner, colored_bold_red("red") + " and " + colored_number(3));
    });
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    const auto newline = out.find('\n');
    ASSERT_NE(newline, std::string::npos) << out;
    EXPECT_TRUE(is_plain_line(out.substr(0, newline + 1), " net   ", "plain")) << out;
    // Takes everything behind the first line, so any extra output would fail the check too.
    EXPECT_TRUE(is_plain_line(out.substr(newline + 1), " miner ", "red and 3")) << out;
}

// What `print` writes to a pseudo-terminal with TERM set to `term` (none: unset).
template <class Print>
std::string captured_through_pty(const char* term, Print print) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return {};
    }
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);  // no "\n" to "\r\n" translation
    ::tcsetattr(slave, TCSANOW, &raw);
    {
        // A null term unsets the variable. The guards end in reverse order, so output is flushed
        // and restored while TERM still has the test's value.
        ScopedEnv env("TERM", term);
        StdoutRedirect redirect(slave);
        // Nobody reads the master side yet, so the output has to fit into the terminal's buffer.
        // That holds for the single short line printed here.
        print();
    }
    ::close(slave);
    std::string out;
    char buffer[4096];
    // Stops at the first chunk that ends in a line break, which suits one line of output. If
    // nothing arrives, poll gives up after five seconds and the test fails on the text instead of
    // hanging.
    while (out.empty() || out.back() != '\n') {
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) <= 0) break;
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    return out;
}

TEST(LogLine, TerminalGetsColoursUnlessTermSaysOtherwise) {
    const auto print = [] {
        log_line_colored(LogTopic::Chain, colored_label("block") + " " + colored_number(12));
    };
    const std::string coloured = captured_through_pty("xterm", print);
    EXPECT_NE(coloured.find("\x1b[1;37;45m chain \x1b[0m"), std::string::npos) << coloured;
    EXPECT_NE(coloured.find("\x1b[1;36m12\x1b[0m"), std::string::npos) << coloured;
    EXPECT_TRUE(is_plain_line(without_escapes(coloured), " chain ", "block 12")) << coloured;

    // Colour was already used in this process, so the decision cannot be made once and kept; it
    // has to follow TERM as it is now.
    for (const char* term : {"dumb", static_cast<const char*>(nullptr)}) {
        const std::string plain = captured_through_pty(term, print);
        EXPECT_EQ(plain.find('\x1b'), std::string::npos) << (term ? term : "unset");
        EXPECT_TRUE(is_plain_line(plain, " chain ", "block 12")) << plain;
    }
}

TEST(LogLine, LinesOfManyThreadsStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    const std::string out = captured_through_pipe([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i)
                    log_line(LogTopic::Net, "thread " + std::to_string(t) + " line " +
                                                std::to_string(i) + " " + std::string(40, 'x'));
            });
        }
        // Has to happen inside the callback, while standard output still leads to the pipe.
        for (auto& thread : threads) thread.join();
    });
    const std::string kPrefix = " net    thread ";
    const std::string kTail = " " + std::string(40, 'x') + "\n";
    std::set<std::string> seen;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated tail";
        const std::string line = out.substr(start, end + 1 - start);
        start = end + 1;
        // "[" 19-character time "] ", the tag, then the text as written.
        ASSERT_GT(line.size(), 22 + kPrefix.size() + kTail.size()) << line;
        ASSERT_TRUE(line[0] == '[' && line[20] == ']' && line[21] == ' ') << line;
        ASSERT_EQ(line.substr(22, kPrefix.size()), kPrefix) << line;
        ASSERT_TRUE(line.ends_with(kTail)) << line;
        const std::size_t id_at = 22 + kPrefix.size();
        EXPECT_TRUE(seen.insert(line.substr(id_at, line.size() - id_at - kTail.size())).second)
            << line;
    }
    // With each line whole and distinct, 8000 entries show that none was lost.
    EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
}

// `vorlen ... | tee log` after tee has ended: the line is lost and the process goes on. The child
// is a fresh process (threadsafe style), so that nothing before it has touched SIGPIPE.
TEST(LogLine, AClosedPipeOnStandardOutputDoesNotEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With SIGPIPE at its default, a plain write to the pipe without a reader would kill the child
    // by signal, so exit code 0 shows that logging handles it. The second line checks that logging
    // still works after the first one failed. Code 2 marks a pipe that could not be created.
    EXPECT_EXIT(
        {
            std::signal(SIGPIPE, SIG_DFL);
            int fds[2];
            if (::pipe(fds) != 0) std::_Exit(2);
            ::close(fds[0]);
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[1]);
            log_line(LogTopic::Chain, "nobody reads this");
            log_line(LogTopic::Net, "nor this");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vorlen
