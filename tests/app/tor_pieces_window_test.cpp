// The Tor pieces as the real renderer draws them: the test-only window of tests/gui on a private
// Xvfb display, and a screenshot of it for the developer to look at.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_files.hpp"
#include "support/xvfb.hpp"
#include "test_locations.hpp"

namespace vorlen::test_support {
namespace {

using namespace std::chrono_literals;

// Runs the test window with `extra` arguments until it says it is ready, then leaves the
// screenshot `name` of its display for people to look at.
void screenshot_of_the_window(const std::vector<std::string>& extra, std::string_view name) {
    XvfbDisplay x;
    TempFolder home;
    const std::filesystem::path ready = home.path() / "ready";
    std::vector<std::string> arguments{VORLEN_TOR_PIECES_WINDOW, ready.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ChildProgram window(arguments, {{"HOME", home.path().string()}, {"DISPLAY", x.name()}},
                        home.path() / "stderr.txt");
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
    }
    ASSERT_TRUE(std::filesystem::exists(ready)) << window.standard_error();

    const std::filesystem::path shots = VORLEN_SCREENSHOT_DIR;
    std::filesystem::create_directories(shots);
    const std::filesystem::path shot = shots / name;
    auto [ignored, import_code] =
        command_output(fmt::format("DISPLAY={} import -window root '{}'", x.name(), shot.string()));
    ASSERT_EQ(import_code, 0);
    auto [colours, identify_code] =
        command_output(fmt::format("identify -format %k '{}'", shot.string()));
    ASSERT_EQ(identify_code, 0);
    EXPECT_GT(std::stoi(colours), 16);
    EXPECT_FALSE(window.wait_for_exit(0ms)) << window.standard_error();
}

TEST(TorPiecesWindow, DrawsTheWaitingCasesTheNoTorSettingAndTheBridgesEditor) {
    screenshot_of_the_window({}, "tor-pieces.png");
}

// A tor that runs as the real one once; every later start of it waits, never opening its control
// port, so that the window goes on showing that Tor is being started again.
std::filesystem::path tor_run_once(const std::filesystem::path& folder) {
    std::string real;
    for (const char* candidate : {"/usr/bin/tor", "/usr/sbin/tor", "/usr/local/bin/tor"})
        if (std::filesystem::exists(candidate)) real = candidate;
    const std::filesystem::path script = folder / "tor-once";
    const std::filesystem::path ran = folder / "tor-ran";
    write_text(script, fmt::format("#!/bin/sh\n"
                                   "for a in \"$@\"; do [ \"$a\" = --verify-config ] && exec '{0}' \"$@\"; done\n"
                                   "[ -e '{1}' ] && exec sleep 120\n"
                                   "touch '{1}'\n"
                                   "exec '{0}' \"$@\"\n",
                                   real, ran.string()));
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

TEST(TorPiecesWindow, ShowsTheStatusLineWhileTorIsStartedAgain) {
    const TempFolder programs;
    screenshot_of_the_window({"--restarting", tor_run_once(programs.path()).string()},
                             "tor-restarting-status-line.png");
}

}  // namespace
}  // namespace vorlen::test_support
