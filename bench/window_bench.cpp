// The real vorlen-wallet under an Xvfb display of its own: the processor time of an idle window
// (the start screen, and a wallet opened over the private test chain's base chain, on its
// Overview, with no peer and not mining), and the time from the start of the program until its
// window first shows a picture.
//
// Both are bounds of a Release build with test hooks (the wallet variant opens the wallet through
// the layout file): cpu_percent under 1.0 (1 % of one core), first_frame_ms under 1000.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/chain_builder.hpp"
#include "support/regtest_harness.hpp"
#include "support/test_files.hpp"
#include "support/window_driver.hpp"
#include "support/xvfb.hpp"
#include "test_locations.hpp"
#include "util/bytes.hpp"
#include "wallet/wallet_file.hpp"

extern char** environ;

namespace {

using namespace vorlen;
using namespace vorlen::test_support;
using namespace std::chrono_literals;

// The message to skip with when a program the measures need is missing; none when all are there.
std::optional<std::string> missing_x_tools() {
    for (const char* tool : {"Xvfb", "xdotool", "import", "identify"}) {
        const auto [path, code] = command_output(fmt::format("command -v {}", tool));
        if (code != 0 || path.empty())
            return fmt::format("{} is missing (scripts/install-deps.sh installs it)", tool);
    }
    return std::nullopt;
}

// User plus system clock ticks of every thread of `pid` so far.
long cpu_ticks(pid_t pid) {
    std::ifstream file(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stol(field);
        if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

enum class Idle { StartScreen, RegtestWallet };

// After 3 s of settling, the program's processor time over 10 s of wall time, in percent of one
// core.
void BM_IdleWindowCpu(benchmark::State& state, Idle idle) {
    if (auto missing = missing_x_tools()) {
        state.SkipWithError(missing->c_str());
        return;
    }
    for (auto _ : state) {
        try {
            WindowCase run("bench-idle", std::chrono::seconds(120));
            const std::filesystem::path home = run.make_home("home");
            std::filesystem::path wallet_file;
            if (idle == Idle::RegtestWallet) {
                base_chain(80).copy_to(home / ".vorlen" / "regtest");
                wallet_file = home / "w41.json";
                if (!save_wallet_file(funded_wallet().keys, wallet_file,
                                      as_bytes("idle bench 1"))) {
                    state.SkipWithError("the wallet file could not be written");
                    return;
                }
            }
            WalletProgram& program =
                run.start({.name = "idle", .home = home, .ports = free_port_pair()});
            program.window();
            if (idle == Idle::RegtestWallet) {
                if (!program.poll_for(30s, [](const Layout&) { return true; })) {
                    state.SkipWithError(
                        "the program wrote no layout file: a build without test hooks");
                    return;
                }
                program.type_into("Wallet file", wallet_file.string());
                program.type_into("Password", "idle bench 1");
                program.click("Open wallet", "button");
                program.wait_for(120s, "the Overview over the base chain", [](const Layout& l) {
                    const LayoutItem* line = l.find_text_starting("Block 79 - 0 peers - ");
                    return line != nullptr && l.find("Balance", "label") != nullptr;
                });
                // The pointer leaves the window, so that no hover keeps it drawing.
                program.move_pointer(program.geometry().width + 20, 10);
            }
            std::this_thread::sleep_for(3s);
            const long before = cpu_ticks(program.pid());
            std::this_thread::sleep_for(10s);
            const long after = cpu_ticks(program.pid());
            state.counters["cpu_percent"] = 100.0 * static_cast<double>(after - before) /
                                            static_cast<double>(::sysconf(_SC_CLK_TCK)) / 10.0;
            run.end_programs();
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
}
BENCHMARK_CAPTURE(BM_IdleWindowCpu, start_screen, Idle::StartScreen)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_IdleWindowCpu, regtest_wallet, Idle::RegtestWallet)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

bool more_than_one_colour(std::string_view rgb) {
    for (std::size_t at = 3; at + 3 <= rgb.size(); at += 3)
        if (rgb.compare(at, 3, rgb.substr(0, 3)) != 0) return true;
    return false;
}

// Milliseconds from posix_spawn of the program until `import -window` first gives a picture of
// more than one colour; none when that takes more than 30 s.
std::optional<double> first_frame_ms(const XvfbDisplay& x) {
    TempFolder home(fast_temp_base());
    std::vector<std::string> variables = {"HOME=" + home.path().string(), "DISPLAY=" + x.name(),
                                          "LP_NUM_THREADS=1"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        if (!text.starts_with("HOME=") && !text.starts_with("DISPLAY=") &&
            !text.starts_with("LP_NUM_THREADS=") && !text.starts_with("VORLEN_UI_LAYOUT_FILE="))
            variables.emplace_back(text);
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = VORLEN_WALLET_PROGRAM, regtest = "--regtest";
    char* argv[] = {program.data(), regtest.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (home.path() / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);

    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    std::optional<double> shown;
    std::string window;
    const std::string display = "DISPLAY=" + x.name();
    while (!shown && std::chrono::steady_clock::now() - started < 30s) {
        if (window.empty()) {
            auto [found, code] =
                command_output(fmt::format("{} xdotool search --pid {}", display, pid));
            if (code == 0 && !found.empty()) window = found.substr(0, found.find('\n'));
            continue;
        }
        // Raw pixels, counted here: a PNG to encode and a second program to read it would make
        // each try slower than the frame it waits for.
        auto [pixels, code] = command_output(
            fmt::format("{} import -window {} -depth 8 rgb:- 2>/dev/null", display, window));
        if (code == 0 && more_than_one_colour(pixels))
            shown = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              started)
                        .count();
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return shown;
}

// The median of 5 starts, each with a HOME of its own.
void BM_FirstFrame(benchmark::State& state) {
    if (auto missing = missing_x_tools()) {
        state.SkipWithError(missing->c_str());
        return;
    }
    for (auto _ : state) {
        XvfbDisplay x;
        std::vector<double> times;
        for (int start = 0; start < 5; ++start) {
            const std::optional<double> ms = first_frame_ms(x);
            if (!ms) {
                state.SkipWithError("the window showed no picture within 30 s");
                return;
            }
            times.push_back(*ms);
        }
        std::sort(times.begin(), times.end());
        state.counters["first_frame_ms"] = times[2];
    }
}
BENCHMARK(BM_FirstFrame)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
