#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // A peer that closes its end must give a write error, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
