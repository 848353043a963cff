/*
 * Builds log lines out of styled pieces of text and writes them to standard output.
 * format_log_line puts time, topic tag and message into one ConsoleText, whose render() turns the
 * pieces into bytes, with or without terminal colour codes. log_line_colored first sees to broken
 * pipes, then asks afresh for each line whether colours fit, and has the line complete before the
 * first byte is written.
 */
#include "util/log.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vorlen {
namespace {

// Gives what stands between "\x1b[" and "m" in a terminal's style sequence; "1;31" is bold and
// red. An empty result tells render() to write the text bare.
std::string_view sgr_code(TextStyle style) {
    switch (style) {
        case TextStyle::Plain:
            return {};
        case TextStyle::Dim:
            return "2";
        case TextStyle::BoldCyan:
            return "1;36";
        case TextStyle::BoldRed:
            return "1;31";
        case TextStyle::Red:
            return "31";
        case TextStyle::Green:
            return "32";
        case TextStyle::Cyan:
            return "36";
        case TextStyle::TagNet:
            return "1;37;44";
        case TextStyle::TagChain:
            return "1;37;45";
        case TextStyle::TagMiner:
            return "1;30;46";
    }
    return {};
}

TextStyle tag_style(LogTopic topic) {
    switch (topic) {
        case LogTopic::Net:
            return TextStyle::TagNet;
        case LogTopic::Chain:
            return TextStyle::TagChain;
        case LogTopic::Miner:
            return TextStyle::TagMiner;
    }
    return TextStyle::TagNet;
}

std::string local_time_text(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return "0000-00-00 00:00:00";
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, length);
}

// A line that cannot be written is lost: there is nobody to tell.
void write_stdout(std::string_view bytes) {
    while (!bytes.empty()) {
        // write() may take only part of the bytes: of 100 it may accept 60, and the loop goes on
        // with the other 40.
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0) {
            // A signal came before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void ignore_broken_pipes() {
    // The initializer of a local static runs once, even when several threads arrive together;
    // later calls do nothing more.
    static const bool done = [] {
        struct sigaction current {};
        // Only the default action, which ends the process, is replaced; a handler set elsewhere
        // stays. With the signal ignored, a write to a closed pipe fails with EPIPE, and
        // write_stdout gives up on that line.
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGPIPE, &ignore, nullptr);
        }
        return true;
    }();
    (void)done;
}

// Each tag is padded to seven characters, so messages start in the same column whatever the topic.
std::string_view log_tag(LogTopic topic) {
    switch (topic) {
        case LogTopic::Net:
            return " net   ";
        case LogTopic::Chain:
            return " chain ";
        case LogTopic::Miner:
            return " miner ";
    }
    return " net   ";
}

void ConsoleText::append(std::string_view text, TextStyle style) {
    if (text.empty()) return;
    // Neighbours of one style share a span, and render() then writes a single pair of codes for
    // them.
    if (!spans_.empty() && spans_.back().style == style)
        spans_.back().text += text;
    else
        spans_.push_back({std::string(text), style});
}

ConsoleText& ConsoleText::operator+=(const ConsoleText& other) {
    if (this == &other) {
        // Appending to itself would grow spans_ while the loop below walks over it, so a copy is
        // walked instead.
        const ConsoleText copy = other;
        return *this += copy;
    }
    for (const auto& span : other.spans_) append(span.text, span.style);
    return *this;
}

std::string ConsoleText::plain_text() const {
    std::string text;
    for (const auto& span : spans_) text += span.text;
    return text;
}

std::string ConsoleText::render(bool colours) const {
    if (!colours) return plain_text();
    std::string text;
    for (const auto& span : spans_) {
        const std::string_view code = sgr_code(span.style);
        if (code.empty()) {
            text += span.text;
            continue;
        }
        text += "\x1b[";
        text += code;
        text += 'm';
        text += span.text;
        // Every styled span ends with a reset, so its style cannot run into the next one. Red "no"
        // becomes "\x1b[31mno\x1b[0m".
        text += "\x1b[0m";
    }
    return text;
}

ConsoleText colored_text(std::string_view text) { return ConsoleText(text, TextStyle::Dim); }
ConsoleText colored_label(std::string_view text) { return ConsoleText(text, TextStyle::BoldCyan); }
ConsoleText colored_number(std::uint64_t number) {
    return ConsoleText(fmt::format("{}", number), TextStyle::BoldCyan);
}
ConsoleText colored_bold_red(std::string_view text) {
    return ConsoleText(text, TextStyle::BoldRed);
}
ConsoleText colored_red(std::string_view text) { return ConsoleText(text, TextStyle::Red); }
ConsoleText colored_green(std::string_view text) { return ConsoleText(text, TextStyle::Green); }
ConsoleText colored_cyan(std::string_view text) { return ConsoleText(text, TextStyle::Cyan); }

bool stdout_shows_colours() {
    // Output sent to a file or a pipe gets no codes, whatever TERM says.
    if (::isatty(STDOUT_FILENO) != 1) return false;
    const char* term = std::getenv("TERM");
    return term != nullptr && std::strcmp(term, "dumb") != 0;
}

std::string format_log_line(std::chrono::system_clock::time_point time, LogTopic topic,
                            const ConsoleText& text, bool colours) {
    ConsoleText line = colored_text(fmt::format("[{}]", local_time_text(time)));
    line += ConsoleText(" ");
    line += ConsoleText(log_tag(topic), tag_style(topic));
    line += ConsoleText(" ");
    line += text;
    std::string rendered = line.render(colours);
    // Added after rendering, so the line feed stands behind the last reset code.
    rendered += '\n';
    return rendered;
}

void log_line(LogTopic topic, std::string_view text) { log_line_colored(topic, ConsoleText(text)); }

void log_line_colored(LogTopic topic, const ConsoleText& text) {
    // Has to come before the write, or a closed pipe could end the process.
    ignore_broken_pipes();
    write_stdout(
        format_log_line(std::chrono::system_clock::now(), topic, text, stdout_shows_colours()));
}

}  // namespace vorlen
