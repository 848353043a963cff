// The seams of the process's Tor start as the tests set them: never the usual local Tor ports,
// never a real start unless a test asks for one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "app/core/tor_start.hpp"

namespace vorlen::test_support {

// Probes only `probe_ports`; a built-in start fails at once, for want of a tor program.
inline app::TorStartSeams seams_without_tor(std::vector<std::uint16_t> probe_ports,
                                            std::function<void(std::string_view)> print = {}) {
    app::TorStartSeams seams;
    seams.probe_ports = std::move(probe_ports);
    seams.launch.program = "/nonexistent/tor";
    seams.print = std::move(print);
    return seams;
}

// For the SetUp of a suite whose cases start the process's Tor: one start per process.
#define VORLEN_SKIP_AFTER_A_TOR_START()                                                        \
    do {                                                                                       \
        if (::vorlen::app::tor_start_has_run() || !::vorlen::app::set_tor_start_seams({}))     \
            GTEST_SKIP() << "this process asked for its Tor already; ctest runs each case of " \
                            "this suite in a process of its own";                              \
    } while (false)

}  // namespace vorlen::test_support
