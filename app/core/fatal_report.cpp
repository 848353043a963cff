/*
 * Delivers a fatal error to a file, to standard error and, while a drawer is attached, to the
 * window. Panics and terminate calls pass through report_panic to report_fatal_error, which writes
 * first and only then queues the text and waits. Reporting threads and drawers meet in one
 * ReportState: its mutex guards the queue and the drawers, and its condition variable wakes
 * waiting threads after an acknowledgement or a drawer's end.
 */
#include "app/core/fatal_report.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/options.hpp"
#include "util/atomic_file.hpp"
#include "util/bytes.hpp"
#include "util/file_io.hpp"
#include "util/internal_error.hpp"
#include "util/thread.hpp"
#include "util/utf8.hpp"

namespace vorlen::app {
namespace {

struct Drawer {
    std::thread::id thread;
    std::function<void()> repaint;
};

struct ReportState {
    std::mutex output_mutex;  // one report at a time in the file and on standard error

    // Apart from output_mutex, so that a frame asking for the oldest report does not wait for a
    // file write.
    std::mutex mutex;
    std::condition_variable changed;
    std::list<WaitingFatalReport> waiting;        // oldest first; guarded by mutex
    std::map<std::uint64_t, Drawer> drawers;      // guarded by mutex
    // Reports and drawers draw from the same counter: if the first drawer takes 1, a report after
    // it gets 2.
    std::uint64_t next_id = 1;                    // guarded by mutex
};

// Never destroyed: a report may come while the process ends.
ReportState& state() {
    static auto* reports = new ReportState();
    return *reports;
}

void write_and_print(std::string_view text) {
    ReportState& reports = state();
    std::lock_guard lock(reports.output_mutex);
    try {
        const std::filesystem::path path = fatal_report_path();
        // Result ignored on purpose: a failed file write must not keep the text from standard
        // error.
        if (create_folders(path.parent_path())) (void)write_file_atomically(path, as_bytes(text));
    } catch (...) {
    }
    try {
        std::string line(text);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
        // Building `line` may fail for lack of memory; this path prints the same bytes without
        // allocating.
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
}

// Queues the report for the drawers and waits for its "OK", unless nobody draws or this thread
// is the one that draws.
void show_and_wait(std::string_view text) {
    ReportState& reports = state();
    std::vector<std::function<void()>> repaints;
    std::uint64_t id = 0;
    {
        // The look at the drawers and the queueing happen under one lock, so the last drawer
        // cannot leave in between and strand a report that nobody would show.
        std::lock_guard lock(reports.mutex);
        if (reports.drawers.empty()) return;
        for (const auto& [drawer_id, drawer] : reports.drawers) {
            // Waiting here would block the very thread that has to draw the box and take the "OK".
            if (drawer.thread == std::this_thread::get_id()) return;
            repaints.push_back(drawer.repaint);
        }
        id = reports.next_id++;
        reports.waiting.push_back({id, std::string(text)});
    }
    // Called with the mutex released: a repaint that came back into oldest_fatal_report() would
    // otherwise lock it twice. One that throws does not stop the others.
    for (const auto& repaint : repaints) {
        try {
            if (repaint) repaint();
        } catch (...) {
        }
    }
    std::unique_lock lock(reports.mutex);
    const auto still_waiting = [&] {
        for (const WaitingFatalReport& report : reports.waiting)
            if (report.id == id) return true;
        return false;
    };
    // The condition is tested under the lock before sleeping, so an "OK" given during the repaint
    // calls is not missed.
    reports.changed.wait(lock, [&] { return !still_waiting() || reports.drawers.empty(); });
    std::erase_if(reports.waiting, [&](const WaitingFatalReport& report) { return report.id == id; });
}

void report_exception_in_flight() {
    const std::exception_ptr error = std::current_exception();
    if (!error) {
        // std::terminate can also be called with no exception, for example when a joinable
        // std::thread is destroyed.
        report_panic("the program was ended without an error in flight", std::nullopt);
        return;
    }
    try {
        // Rethrown only to learn its type. InternalError is caught first because it alone brings
        // the place of the error along.
        std::rethrow_exception(error);
    } catch (const InternalError& internal) {
        report_panic(internal.what(), internal.where());
    } catch (const std::exception& other) {
        report_panic(other.what(), std::nullopt);
    } catch (...) {
        report_panic("unknown exception", std::nullopt);
    }
}

}  // namespace

std::filesystem::path fatal_report_path() {
    return default_wallet_path().replace_filename("vorlen-wallet-error.txt");
}

std::string stopped_because_text(std::string_view description) {
    std::string text = "Vorlen Wallet stopped because of an error:\n\n";
    text += description;
    return text;
}

void report_fatal_error(std::string_view text) {
    write_and_print(text);
    try {
        // The file and standard error are done by now, so a failure to queue costs only the box.
        show_and_wait(text);
    } catch (...) {
    }
}

void report_panic(std::string_view message, std::optional<std::source_location> where) {
    try {
        report_fatal_error(stopped_because_text(describe_unexpected_error(message, where)));
    } catch (...) {
        // Reached when the full text could not be built or written; the bare message is then
        // written and printed, without a box.
        write_and_print(message);
    }
}

void install_fatal_report() {
    set_unexpected_error_handler(
        [](std::string_view message, ErrorPlace where) { report_panic(message, where); });
    std::set_terminate([] {
        report_exception_in_flight();
        // A terminate handler must not return. _Exit ends the process without running static
        // destructors or atexit handlers, which other threads may still depend on.
        std::_Exit(1);
    });
}

std::string fatal_report_shown_text(const WaitingFatalReport& report) {
    return utf8_lossy(report.text);
}

std::optional<WaitingFatalReport> oldest_fatal_report() {
    ReportState& reports = state();
    std::lock_guard lock(reports.mutex);
    if (reports.waiting.empty()) return std::nullopt;
    // Returns a copy, so the drawer can use it after the lock is gone and the report has been
    // erased.
    return reports.waiting.front();
}

void acknowledge_fatal_report(std::uint64_t id) {
    ReportState& reports = state();
    {
        std::lock_guard lock(reports.mutex);
        std::erase_if(reports.waiting,
                      [&](const WaitingFatalReport& report) { return report.id == id; });
    }
    // Several threads may wait, each for its own id; waking just one could pick a thread whose
    // report is still queued.
    reports.changed.notify_all();
}

bool fatal_reports_drawn() {
    ReportState& reports = state();
    std::lock_guard lock(reports.mutex);
    return !reports.drawers.empty();
}

FatalReportDrawer::FatalReportDrawer(std::function<void()> repaint) {
    ReportState& reports = state();
    std::lock_guard lock(reports.mutex);
    id_ = reports.next_id++;
    reports.drawers.emplace(id_, Drawer{std::this_thread::get_id(), std::move(repaint)});
}

FatalReportDrawer::~FatalReportDrawer() {
    ReportState& reports = state();
    {
        std::lock_guard lock(reports.mutex);
        reports.drawers.erase(id_);
        // With another drawer still attached the reports stay queued for it; only the last one to
        // go clears them, which releases their threads.
        if (reports.drawers.empty()) reports.waiting.clear();
    }
    reports.changed.notify_all();
}

}  // namespace vorlen::app
