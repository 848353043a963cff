// A power cut at every point of saving the window's network choice, from a home without a data
// folder on: each image reads the choice before or after the save under way, never a mix, and
// every save that had returned is there.
#include <gtest/gtest.h>

#ifdef VORLEN_TEST_HOOKS

#include <cstdio>
#include <string>
#include <vector>

#include "app/core/options.hpp"
#include "app/core/peers_file.hpp"
#include "support/power_cut.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"

namespace vorlen::app {
namespace {

using test_support::CutImage;
using test_support::Recording;

constexpr std::uint64_t kSeed = 0x70c401;
constexpr std::size_t kSubsets = 3;

TEST(PowerCutChoices, TheNetworkChoiceKeepsEverySaveThatReturned) {
    const test_support::TemporaryHome home;
    // The choice read after each save; the first entry is the one before any.
    std::vector<Network> read{read_network_choice()};
    Recording recording = Recording::begin(home.path());
    for (const Network network : {Network::Test, Network::Main, Network::Test}) {
        write_network_choice(network);
        recording.mark();
        read.push_back(network);
    }
    recording.end();
    ASSERT_EQ(read_network_choice(), Network::Test);

    const test_support::TempFolder scratch{test_support::fast_temp_base()};
    const test_support::ScopedEnv scratch_home("HOME", scratch.path().string());
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), kSubsets, kSeed, [&](const CutImage& image, std::size_t done) {
            const Network got = read_network_choice();
            const Network before = read[done];
            const Network after = read[std::min(done + 1, read.size() - 1)];
            EXPECT_TRUE(got == before || got == after)
                << "crash point " << image.crash_point << ", "
                << test_support::fate_name(image.fate) << " (seed " << image.seed << "), " << done
                << " saves done: read " << static_cast<int>(got);
        });
    std::printf("network choice: %zu crash points, %zu images\n", counts.crash_points,
                counts.images);
}

// The peers file, from a home without a data folder on, through a ninth address that drops the
// oldest and a re-added one that moves: each image reads the list before or after the save.
TEST(PowerCutChoices, ThePeersFileKeepsEverySaveThatReturned) {
    const test_support::TemporaryHome home;
    std::vector<std::vector<std::string>> read{read_peers_file(Network::Test)};
    Recording recording = Recording::begin(home.path());
    for (const char* address : {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p4"}) {
        write_peers_file(Network::Test, address);
        recording.mark();
        read.push_back(read_peers_file(Network::Test));
    }
    recording.end();
    ASSERT_EQ(read.back(),
              (std::vector<std::string>{"p2", "p3", "p5", "p6", "p7", "p8", "p9", "p4"}));

    const test_support::TempFolder scratch{test_support::fast_temp_base()};
    const test_support::ScopedEnv scratch_home("HOME", scratch.path().string());
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), kSubsets, kSeed, [&](const CutImage& image, std::size_t done) {
            const std::vector<std::string> got = read_peers_file(Network::Test);
            const auto& before = read[done];
            const auto& after = read[std::min(done + 1, read.size() - 1)];
            EXPECT_TRUE(got == before || got == after)
                << "crash point " << image.crash_point << ", "
                << test_support::fate_name(image.fate) << " (seed " << image.seed << "), " << done
                << " saves done: read " << got.size() << " lines";
        });
    std::printf("peers file: %zu crash points, %zu images\n", counts.crash_points, counts.images);
}

}  // namespace
}  // namespace vorlen::app

#endif
