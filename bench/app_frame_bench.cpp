// The window's cost: one frame of the start screen and of the wallet window (over an empty
// AppShared, the open routine replaced) through the headless driver; and the processor time of
// the real program idling under Xvfb, in CPU seconds per second, from /proc/PID/stat over 5 s.
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/core/wallet_app.hpp"
#include "support/test_files.hpp"
#include "support/ui_driver.hpp"
#include "support/xvfb.hpp"
#include "test_locations.hpp"

namespace {

using namespace vorlen;
using namespace vorlen::test_support;

void BM_StartScreenFrame(benchmark::State& state) {
    UiDriver ui;
    for (auto _ : state) ui.frame();
}
BENCHMARK(BM_StartScreenFrame)->Unit(benchmark::kMicrosecond);

void BM_WalletWindowFrame(benchmark::State& state) {
    UiDriver ui({.open_routine = [](const app::OpenInput&, std::stop_token) {}});
    std::array<std::uint8_t, kSeedBytes> entropy{};
    app::start_opening(ui.app(), keys_from_seed_entropy(entropy), std::nullopt, std::nullopt);
    for (auto _ : state) ui.frame();
}
BENCHMARK(BM_WalletWindowFrame)->Unit(benchmark::kMicrosecond);

// User plus system clock ticks of `pid` so far.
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

void BM_IdleWindowCpu(benchmark::State& state) {
    for (auto _ : state) {
        XvfbDisplay x;
        TempFolder home;
        ChildProgram wallet({VORLEN_WALLET_PROGRAM, "--regtest"},
                            {{"HOME", home.path().string()}, {"DISPLAY", x.name()}},
                            home.path() / "stderr.txt");
        auto [found, code] = command_output(fmt::format(
            "DISPLAY={} timeout 60 xdotool search --sync --name '^Vorlen Wallet$'", x.name()));
        if (code != 0) {
            state.SkipWithError("the window did not appear");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long before = cpu_ticks(wallet.pid());
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const long after = cpu_ticks(wallet.pid());
        state.counters["cpu_s_per_s"] =
            static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / 5.0;
    }
}
BENCHMARK(BM_IdleWindowCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
