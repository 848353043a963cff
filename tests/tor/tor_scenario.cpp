// A process that starts the built-in Tor once and reports on standard output, for the tests of
// tor_test.cpp: "started ADDRESS PID" or "error TEXT", then a line "status|..." whenever the
// status or the number of threads "tor" changes: percent, ready, blockage, label, why tor stopped
// ("-" for none of these texts) and the threads. SIGUSR1 stops the local SOCKS5 port.
//
//   tor-scenario TOR_DIR [--program P] [--no-bootstrap] [--extra-lines FILE] [--bridge LINE]...
//                [--transport NAME=PATH]... [--on-thread]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tor/tor.hpp"
#include "tor/tor_socks.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_usr1(int) { stop_requested = 1; }

int tor_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        if (name == "tor") ++count;
    }
    return count;
}

std::string status_line() {
    auto status = vorlen::tor_status();
    std::string line = "status|";
    if (!status) {
        line += "none";
    } else {
        line += std::to_string(status->percent) + "|" + (status->ready ? "1" : "0") + "|" +
                status->blockage.value_or("-") + "|" + vorlen::tor_label(*status) + "|" +
                status->stopped.value_or("-");
    }
    return line + "|" + std::to_string(tor_threads());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tor-scenario TOR_DIR [options]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGUSR1, on_usr1);
    std::filesystem::path tor_dir = argv[1];
    vorlen::TorOptions options;
    vorlen::TorLaunch launch;
    bool on_thread = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--program") {
            launch.program = next();
        } else if (arg == "--no-bootstrap") {
            launch.bootstrap = false;
        } else if (arg == "--extra-lines") {
            std::ifstream in(next());
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty()) launch.extra_lines.push_back(line);
            }
        } else if (arg == "--bridge") {
            options.bridges.push_back(next());
        } else if (arg == "--transport") {
            std::string text = next();
            auto eq = text.find('=');
            options.transports.push_back({text.substr(0, eq), text.substr(eq + 1)});
        } else if (arg == "--on-thread") {
            on_thread = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return 2;
        }
    }

    vorlen::Result<vorlen::TorStarted> started = vorlen::fail("not started");
    if (on_thread) {
        std::thread([&] { started = vorlen::start_tor_with(tor_dir, options, launch); }).join();
    } else {
        started = vorlen::start_tor_with(tor_dir, options, launch);
    }
    if (!started) {
        std::printf("error %s\n", started.error().full_text().c_str());
    } else {
        std::printf("started %s %d\n", started->address.to_string().c_str(),
                    static_cast<int>(started->tor_pid));
    }
    std::string last;
    bool stopped = false;
    for (;;) {
        if (stop_requested && !stopped && started) {
            stopped = true;
            started->front_end->stop();
        }
        std::string line = status_line();
        if (line != last) {
            std::printf("%s\n", line.c_str());
            last = line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
