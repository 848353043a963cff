// A test suite run once per vector lane of the curve arithmetic: `ifma`, `avx2` and `portable`.
// Each case forces its lane for its whole body; a lane the processor lacks skips with a reason, so
// a machine that prefers IFMA still checks the AVX2 and portable paths. Builds without test hooks
// cannot force a lane: there only the lane the processor picks runs.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "crypto/cpu_lanes.hpp"

namespace vorlen::test_support {

class LaneTest : public ::testing::TestWithParam<cpu_lanes::Lane> {
  protected:
    void SetUp() override {
        const cpu_lanes::Lane lane = GetParam();
        if (!cpu_lanes::offered(lane)) {
            GTEST_SKIP() << "the processor does not offer the lane " << cpu_lanes::name(lane);
        }
#ifdef VORLEN_TEST_HOOKS
        forced_.emplace(lane);
#else
        if (cpu_lanes::active() != lane) GTEST_SKIP() << "lanes are forced only in test-hook builds";
#endif
    }

  private:
#ifdef VORLEN_TEST_HOOKS
    std::optional<cpu_lanes::ScopedLane> forced_;
#endif
};

inline std::string lane_test_name(const ::testing::TestParamInfo<cpu_lanes::Lane>& info) {
    return std::string(cpu_lanes::name(info.param));
}

}  // namespace vorlen::test_support

#define VORLEN_INSTANTIATE_LANES(Suite)                                                          \
    INSTANTIATE_TEST_SUITE_P(Lanes, Suite,                                                       \
                             ::testing::Values(::vorlen::cpu_lanes::Lane::ifma,                  \
                                               ::vorlen::cpu_lanes::Lane::avx2,                  \
                                               ::vorlen::cpu_lanes::Lane::portable),             \
                             ::vorlen::test_support::lane_test_name)
