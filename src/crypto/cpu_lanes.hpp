// Which vector lanes the curve arithmetic dispatches to: AVX-512 IFMA, AVX2, or the portable
// code. The fastest lane that the processor and the operating system offer is taken.
//
// Test-hook builds read VORLEN_CPU_LANES (`ifma`, `avx2` or `portable`) once at start-up to force
// a lane below the best one, so that each path can be measured and checked on one machine. A lane
// the processor lacks, or an unknown name, stops the program at start-up with an error on stderr.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::cpu_lanes {

enum class Lane { portable, avx2, ifma };

std::string_view name(Lane lane);

// Whether the processor and the operating system offer the lane; portable is always offered.
bool offered(Lane lane);

// Every offered lane, best first.
std::vector<Lane> offered_lanes();

// The lane the arithmetic uses now.
Lane active();

namespace detail {
// The lane that VORLEN_CPU_LANES=`wanted` forces (the best one when empty), or the text of its
// refusal: an unknown name, or a lane the processor lacks.
std::expected<Lane, std::string> lane_for_setting(std::string_view wanted);
}  // namespace detail

#ifdef VORLEN_TEST_HOOKS
// Makes `lane` the active one for the life of the object, for tests that run each path in turn.
// A lane that is not offered throws std::invalid_argument. Not for use while other threads compute.
class ScopedLane {
  public:
    explicit ScopedLane(Lane lane);
    ~ScopedLane();
    ScopedLane(const ScopedLane&) = delete;
    ScopedLane& operator=(const ScopedLane&) = delete;

  private:
    Lane previous_;
};
#endif

}  // namespace vorlen::cpu_lanes
