// A "tor" first on PATH that counts its runs and then runs the real tor, optionally held at a gate
// until the test opens it (or for at most 60 s, or until this object is gone): so a test sees
// whether a check ran tor at all, and can look at the window while a check is under way. Made
// after a UiDriver, it goes first and lets a held check end before the driver joins its threads.
// A hostile one never answers "--verify-config": it sleeps until it is killed (10 minutes at
// most), while every other run goes on to the real tor.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/scoped_env.hpp"
#include "support/test_files.hpp"

namespace vorlen::test_support {

class TorOnPath {
  public:
    enum class Gate { Open, Closed };
    enum class Checks { Answered, NeverAnswered };

    explicit TorOnPath(Gate gate = Gate::Open, Checks checks = Checks::Answered)
        : path_("PATH", folder_.path().string() + ":" + old_path()) {
        const std::filesystem::path script = folder_.path() / "tor";
        const std::string hang =
            checks == Checks::NeverAnswered
                ? "for a in \"$@\"; do [ \"$a\" = --verify-config ] && exec sleep 600; done\n"
                : "";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "echo run >> '" << runs_file().string() << "'\n"
                              << hang << "i=0\n"
                              << "while [ ! -e '" << gate_file().string() << "' ] && [ -d '"
                              << folder_.path().string() << "' ] && [ $i -lt 3000 ]; do\n"
                              << "  sleep 0.02; i=$((i + 1))\n"
                              << "done\n"
                              << "exec '" << real_tor() << "' \"$@\"\n";
        if (::chmod(script.c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
        if (gate == Gate::Open) open();
    }

    void open() const { std::ofstream(gate_file()) << "open\n"; }
    // How many times tor was started so far (held runs included).
    std::size_t runs() const {
        std::ifstream in(runs_file());
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }

  private:
    static std::string old_path() {
        const char* path = ::getenv("PATH");
        return path ? path : "/usr/bin:/bin";
    }
    static std::string real_tor() {
        for (const char* candidate : {"/usr/bin/tor", "/usr/sbin/tor", "/usr/local/bin/tor"})
            if (std::filesystem::exists(candidate)) return candidate;
        throw std::runtime_error("no tor program (scripts/install-deps.sh installs it)");
    }
    std::filesystem::path runs_file() const { return folder_.path() / "runs"; }
    std::filesystem::path gate_file() const { return folder_.path() / "gate"; }

    TempFolder folder_;
    ScopedEnv path_;
};

}  // namespace vorlen::test_support
