// The vector lane a benchmark ran on (ifma, avx2 or portable), in its row and in the header of
// the run, so that runs forced with VORLEN_CPU_LANES can be told apart.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "crypto/cpu_lanes.hpp"

namespace vorlen::bench {

inline std::string lane_name() { return std::string(cpu_lanes::name(cpu_lanes::active())); }

inline void label_lane(benchmark::State& state) { state.SetLabel("lanes=" + lane_name()); }

}  // namespace vorlen::bench
