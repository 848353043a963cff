// The fatal report: what the user sees when something went wrong that nobody expected, or the
// window cannot open. Each report is written whole to HOME/.vorlen/vorlen-wallet-error.txt (the
// last writer's text stays), printed with a line feed on standard error, and shown by the window
// as a modal "Vorlen Wallet" box with "OK" while frames are being drawn.
//
// Showing it: whoever draws frames (the window's loop, a test's ui driver) holds a
// FatalReportDrawer for as long as it does. A report made on another thread is then queued, the
// drawer's repaint function is called, and that thread waits until the report is acknowledged
// ("OK") or the last drawer goes. The drawer's own thread never waits: its reports are only
// written and printed, and it shows them itself. With no drawer every report returns once the file
// and standard error are written. Every failure of the report itself is ignored.
//
// Each frame the drawer asks oldest_fatal_report(); when it gives one, the frame ends with the
// modal box of its text, and "OK" calls acknowledge_fatal_report(report.id).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace vorlen::app {

// "vorlen-wallet-error.txt" beside the default wallet file.
std::filesystem::path fatal_report_path();

// "Vorlen Wallet stopped because of an error:\n\n{description}".
std::string stopped_because_text(std::string_view description);

// Writes, prints and shows `text` as described above; returns to the caller.
void report_fatal_error(std::string_view text);

// The handler of unexpected internal errors: the standard description of the error
// (describe_unexpected_error) in stopped_because_text, to report_fatal_error. It only reports;
// the thread that raised the error then ends.
void report_panic(std::string_view message, std::optional<std::source_location> where);

// Installs report_panic as the process's unexpected-error handler, and a terminate handler that
// reports the exception in flight the same way and then ends the process with exit code 1.
void install_fatal_report();

// ---- For the drawer of frames

struct WaitingFatalReport {
    std::uint64_t id = 0;
    std::string text;  // UTF-8 as given; the drawer replaces invalid bytes
};

// The oldest report still waiting for "OK", if any.
std::optional<WaitingFatalReport> oldest_fatal_report();
// The report's text as its box shows it: each invalid UTF-8 byte replaced.
std::string fatal_report_shown_text(const WaitingFatalReport& report);
// "OK" on the report `id`: its thread goes on. An id already gone is ignored.
void acknowledge_fatal_report(std::uint64_t id);
// Whether a drawer is attached.
bool fatal_reports_drawn();

// Attached while it lives, on the thread that draws the frames. `repaint` is called (from any
// thread) when a report arrives. The destructor lets every waiting report go on when it is the
// last drawer.
class FatalReportDrawer {
  public:
    explicit FatalReportDrawer(std::function<void()> repaint);
    ~FatalReportDrawer();
    FatalReportDrawer(const FatalReportDrawer&) = delete;
    FatalReportDrawer& operator=(const FatalReportDrawer&) = delete;

  private:
    std::uint64_t id_;
};

}  // namespace vorlen::app
