/*
 * Checks how an unexpected error becomes a text that names its place, and how that text reaches
 * the user. An internal error carries its source location through the thread wrappers to the
 * handler, and the report goes to standard error and to a file under the home folder. While a
 * drawer exists, reports from other threads also wait in a queue until they are acknowledged or
 * the drawer goes. The handlers are global to the process, so each test that sets them puts them
 * back.
 */
#include "app/core/fatal_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "support/regtest_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "util/internal_error.hpp"
#include "util/thread.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;
using test_support::TemporaryHome;
using test_support::wait_until;

// Must be spelled as the compiler is given the path of this source, since file_name() is compared
// with it; moving the file means changing it.
constexpr std::string_view kThisFile = "tests/app/core/fatal_report_test.cpp";

using test_support::read_text;

// The handler of unexpected errors for one scope: each description, in arrival order.
class RecordedErrors {
  public:
    RecordedErrors() {
        // The handler holds a pointer to this object, so it is cleared in the destructor. It may
        // be called from several threads at once, hence the lock.
        set_unexpected_error_handler([this](std::string_view text, ErrorPlace where) {
            std::lock_guard lock(mutex_);
            descriptions_.push_back(describe_unexpected_error(text, where));
        });
    }
    ~RecordedErrors() { set_unexpected_error_handler({}); }
    // Threads end in no fixed order, so the texts are sorted before they are compared by index.
    std::vector<std::string> sorted() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> copy = descriptions_;
        std::sort(copy.begin(), copy.end());
        return copy;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> descriptions_;
};

TEST(InternalError, NamesThePlaceItWasRaisedAt) {
    // The offset counts the lines down to the raise, so nothing may be put between here and there
    // without changing it.
    const unsigned line = __LINE__ + 2;
    try {
        internal_error("boom");
    } catch (const InternalError& error) {
        EXPECT_EQ(error.where().file_name(), kThisFile);
        EXPECT_EQ(error.where().line(), line);
        EXPECT_EQ(describe_unexpected_error(error.what(), error.where()),
                  fmt::format("panicked at {}:{}:{}:\nboom", kThisFile, line,
                              error.where().column()));
        // An empty text still leaves the colon and the line break after the place.
        EXPECT_EQ(describe_unexpected_error("", error.where()),
                  fmt::format("panicked at {}:{}:{}:\n", kThisFile, line, error.where().column()));
        return;
    }
    FAIL() << "nothing thrown";
}

TEST(InternalError, ThreadsHandOnThePlaceOfAnInternalErrorOnly) {
    RecordedErrors errors;
    // Counts down to the first spawn, and the second must follow on the very next line, because
    // the checks expect its place at one line more.
    const unsigned line = __LINE__ + 3;
    {
        ThreadSet threads;
        threads.spawn("boom", [](std::stop_token) { internal_error("boom"); });
        threads.spawn("empty", [](std::stop_token) { internal_error(""); });
        threads.spawn("other", [](std::stop_token) { throw std::runtime_error("x"); });
        auto single = spawned_thread_or_exit("single", [](std::stop_token) {
            throw std::logic_error("y");
        });
        threads.stop_and_join();
    }
    // Read after the block, once its threads are done. Sorting puts "an unknown location" before
    // the path of this file, as "a" comes before "t", then x before y, and the earlier line before
    // the next one. The standard exceptions carry no place, so theirs is unknown.
    const std::vector<std::string> got = errors.sorted();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "panicked at an unknown location:\nx");
    EXPECT_EQ(got[1], "panicked at an unknown location:\ny");
    const std::string place = fmt::format("panicked at {}:{}:", kThisFile, line);
    EXPECT_TRUE(got[2].starts_with(place) && got[2].ends_with(":\nboom")) << got[2];
    const std::string next = fmt::format("panicked at {}:{}:", kThisFile, line + 1);
    EXPECT_TRUE(got[3].starts_with(next) && got[3].ends_with(":\n")) << got[3];
}

TEST(FatalReport, WithoutADrawerWritesTheFileAndStandardError) {
    const TemporaryHome home;
    EXPECT_EQ(fatal_report_path(), home.vorlen() / "vorlen-wallet-error.txt");
    const std::string text = "Vorlen Wallet stopped because of an error:\n\nline two é";
    testing::internal::CaptureStderr();
    report_fatal_error(text);  // returns: nobody draws frames
    // Standard error gets a line break after the text; the file holds the text alone.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), text + "\n");
    EXPECT_EQ(read_text(fatal_report_path()), text);
    // The last writer's text stays whole.
    testing::internal::CaptureStderr();
    // Much shorter than the text before it, so any rest of the old file would show behind it.
    report_fatal_error("short");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(fatal_report_path()), "short");
}

TEST(FatalReport, EightThreadsAtOnceLeaveOneWholeText) {
    const TemporaryHome home;
    std::vector<std::string> texts;
    // Each text is one letter repeated 200,000 times, so a file mixed from two writers would equal
    // none of them.
    for (int i = 0; i < 8; ++i) texts.push_back(std::string(200'000, static_cast<char>('a' + i)));
    testing::internal::CaptureStderr();
    {
        // Lets the eight threads go only when all have arrived, and is declared before them so
        // that it outlives them.
        std::latch start(8);
        std::vector<std::jthread> threads;
        for (const std::string& text : texts) {
            threads.emplace_back([&start, &text] {
                start.arrive_and_wait();
                report_fatal_error(text);
            });
        }
    }
    // The closing block has joined the threads, so both outputs are complete here.
    const std::string printed = testing::internal::GetCapturedStderr();
    const std::string written = read_text(fatal_report_path());
    EXPECT_NE(std::find(texts.begin(), texts.end(), written), texts.end())
        << "the file holds " << written.size() << " bytes";
    // Eight texts with a line break each make 1,600,008 bytes; the search below adds that none was
    // cut up by another.
    EXPECT_EQ(printed.size(), 8 * 200'001u);
    for (const std::string& text : texts) EXPECT_NE(printed.find(text + "\n"), std::string::npos);
}

TEST(FatalReport, ADataFolderThatIsAFileStillReachesStandardError) {
    const TemporaryHome home;
    // With a regular file where the folder belongs, the report file cannot be made inside it. That
    // file must also come through unchanged.
    test_support::write_whole_file(home.vorlen(), as_bytes("a regular file"));
    testing::internal::CaptureStderr();
    report_fatal_error("still shown");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "still shown\n");
    EXPECT_EQ(read_text(home.vorlen()), "a regular file");
}

// Reports from another thread while a drawer draws frames wait for "OK"; those of the drawer's
// own thread never wait; a drawer that goes lets them go on.
TEST(FatalReport, ADrawerShowsReportsOfOtherThreadsUntilOk) {
    const TemporaryHome home;
    testing::internal::CaptureStderr();
    std::atomic<int> repaints{0};
    std::atomic<bool> returned{false};
    // Kept in an optional so that the test can end the drawer while a report is still waiting.
    std::optional<FatalReportDrawer> drawer;
    drawer.emplace([&] { repaints.fetch_add(1); });
    EXPECT_TRUE(fatal_reports_drawn());
    // Must return at once: this thread is the one that would give the "OK", so waiting here would
    // never end.
    report_fatal_error("on the drawing thread");
    EXPECT_FALSE(oldest_fatal_report());

    std::jthread reporter([&] {
        report_fatal_error("from a thread");
        returned = true;
    });
    std::optional<WaitingFatalReport> shown;
    wait_until(10s, "the report is queued", [&] {
        shown = oldest_fatal_report();
        return shown.has_value();
    });
    EXPECT_EQ(shown->text, "from a thread");
    // Only the queued report asked for a repaint; the one from the drawing thread did not.
    EXPECT_EQ(repaints.load(), 1);
    EXPECT_EQ(read_text(fatal_report_path()), "from a thread");  // written before it waits
    EXPECT_FALSE(returned.load());
    acknowledge_fatal_report(shown->id);
    reporter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(oldest_fatal_report());

    std::jthread left([&] { report_fatal_error("left waiting"); });
    wait_until(10s, "the second report is queued", [&] { return oldest_fatal_report().has_value(); });
    acknowledge_fatal_report(shown->id);  // an id already gone changes nothing
    EXPECT_EQ(oldest_fatal_report()->text, "left waiting");
    // Has to come before the join, since the waiting thread goes on only once the drawer is gone.
    drawer.reset();
    left.join();  // returns without "OK" once nobody draws
    EXPECT_FALSE(fatal_reports_drawn());
    EXPECT_FALSE(oldest_fatal_report());
    testing::internal::GetCapturedStderr();
}

TEST(FatalReport, TheHandlerReportsAThreadsInternalError) {
    const TemporaryHome home;
    // Kept because installing the report replaces the terminate handler for the whole process; it
    // is put back after the check, and the error handler is cleared.
    const std::terminate_handler previous = std::get_terminate();
    install_fatal_report();
    testing::internal::CaptureStderr();
    // The offset leads to the raise inside the spawned thread, so the lines between must stay as
    // many as they are.
    const unsigned line = __LINE__ + 3;
    {
        ThreadSet threads;
        threads.spawn("boom", [](std::stop_token) { internal_error("boom"); });
        threads.stop_and_join();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    set_unexpected_error_handler({});
    std::set_terminate(previous);
    const std::string start = fmt::format(
        "Vorlen Wallet stopped because of an error:\n\npanicked at {}:{}:", kThisFile, line);
    const std::string written = read_text(fatal_report_path());
    EXPECT_TRUE(written.starts_with(start) && written.ends_with(":\nboom")) << written;
    EXPECT_EQ(printed, written + "\n");
}

TEST(FatalReport, AnExceptionLeftToTerminateIsReportedWithExitCodeOne) {
    // A forked child without a new start, so that it shares the test's HOME.
    GTEST_FLAG_SET(death_test_style, "fast");
    const TemporaryHome home;
    // An exception that leaves a std::thread calls std::terminate, and the installed handler
    // writes the report and exits with code 1. All this happens in the child, whose standard error
    // is matched against the pattern.
    EXPECT_EXIT(
        {
            install_fatal_report();
            std::thread([] { internal_error("left alone"); }).join();
        },
        testing::ExitedWithCode(1),
        "Vorlen Wallet stopped because of an error:\n\npanicked at "
        "tests/app/core/fatal_report_test.cpp:[0-9]+:[0-9]+:\nleft alone\n");
    // The parent reads the file that the child wrote, which works because both use the same home
    // folder.
    EXPECT_TRUE(read_text(fatal_report_path()).ends_with(":\nleft alone"));
}

}  // namespace
}  // namespace vorlen::app
