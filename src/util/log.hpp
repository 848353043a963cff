// Node log lines on standard output: "[local time] tag text", one write per line so that lines of
// different threads never interleave. Whether a line is printed at all is the node's decision;
// these functions print whenever they are called.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlen {

enum class LogTopic : std::uint8_t {
    Net = 0,    // peer connections
    Chain = 1,  // block acceptance and the chain
    Miner = 2,  // mining
};

// Exactly 7 characters: " net   ", " chain ", " miner ".
std::string_view log_tag(LogTopic topic);

enum class TextStyle : std::uint8_t {
    Plain,
    Dim,
    BoldCyan,
    BoldRed,
    Red,
    Green,
    Cyan,
    TagNet,    // bold white on blue
    TagChain,  // bold white on magenta
    TagMiner,  // bold black on cyan
};

struct TextSpan {
    std::string text;
    TextStyle style = TextStyle::Plain;
};

// Text made of styled spans. Rendered with escape sequences on a console that shows colours and
// as the bare text everywhere else.
class ConsoleText {
  public:
    ConsoleText() = default;
    // Plain text; implicit, so that plain and styled texts join with +.
    // clang-format off
    template <class S>
        requires std::convertible_to<const S&, std::string_view>
    ConsoleText(const S& text) { append(std::string_view(text), TextStyle::Plain); }
    // clang-format on
    ConsoleText(std::string_view text, TextStyle style) { append(text, style); }

    ConsoleText& operator+=(const ConsoleText& other);
    friend ConsoleText operator+(ConsoleText left, const ConsoleText& right) {
        left += right;
        return left;
    }

    const std::vector<TextSpan>& spans() const { return spans_; }
    // The text without any styling.
    std::string plain_text() const;
    // With `colours`, each styled span is wrapped in its SGR code and a reset.
    std::string render(bool colours) const;

  private:
    void append(std::string_view text, TextStyle style);

    std::vector<TextSpan> spans_;
};

ConsoleText colored_text(std::string_view text);   // dimmed
ConsoleText colored_label(std::string_view text);  // bold cyan
ConsoleText colored_number(std::uint64_t number);  // its decimal digits, bold cyan
ConsoleText colored_bold_red(std::string_view text);
ConsoleText colored_red(std::string_view text);
ConsoleText colored_green(std::string_view text);
ConsoleText colored_cyan(std::string_view text);

// Where callers that may log hand their lines; the node passes its own switch-aware printer.
using LogSink = std::function<void(LogTopic, const ConsoleText&)>;

// True when standard output is a terminal, TERM is set and it is not "dumb". Asked afresh for
// every line, so a redirected output is honoured at once.
bool stdout_shows_colours();

// The whole line with its final line feed; the time is shown in the local time zone.
std::string format_log_line(std::chrono::system_clock::time_point time, LogTopic topic,
                            const ConsoleText& text, bool colours);

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of ending the process
// (`vorlen ... | tee log` after tee ended). Process-wide, once; only a signal left at its default
// is changed. Every log line calls it first, and so does the program's entry.
void ignore_broken_pipes();

// Print one line now on standard output, in a single write. A line that cannot be written is lost.
void log_line(LogTopic topic, std::string_view text);
void log_line_colored(LogTopic topic, const ConsoleText& text);

}  // namespace vorlen
