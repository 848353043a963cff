#include <csignal>

#include <gtest/gtest.h>

#include "net/proxy.hpp"

namespace {

// Many tests of one program run in one process. What a test sets for the whole process is put
// back before the next one starts, so no test depends on which ran before it.
class ProcessStateReset : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { vorlen::reset_proxy_settings_for_tests(); }
};

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes its end must give a write error, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateReset);
    return RUN_ALL_TESTS();
}
