// A power cut at every point of saving the window's network choice, from a home without a data
// folder on: each image reads the choice before or after the save under way, never a mix, and
// every save that had returned is there.
#include <gtest/gtest.h>

#ifdef VORLEN_TEST_HOOKS

#include <cstdio>
#include <string>
#include <vector>

#include "app/core/options.hpp"
#include "app/core/tor_choices.hpp"
#include "app/core/tor_start.hpp"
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


TEST(PowerCutChoices, TheBridgesAndNoTorFilesKeepEverySaveThatReturned) {
    const test_support::TemporaryHome home;
    // Both choices read after each save; the first entry is the one before any.
    using Choices = std::pair<std::string, bool>;
    const auto read_both = [] { return Choices{read_bridges_text(), read_no_tor_file()}; };
    std::vector<Choices> read{read_both()};
    Recording recording = Recording::begin(home.path());
    const std::vector<std::string> texts = {"auto\n", "obfs4=/usr/bin/obfs4proxy\n" +
                                                            std::string(700, '#') + "\n",
                                            ""};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(write_bridges_file(texts[i]));
        recording.mark();
        read.push_back(read_both());
        ASSERT_TRUE(save_no_tor_choice(i % 2 == 0));
        recording.mark();
        read.push_back(read_both());
    }
    recording.end();
    ASSERT_EQ(read.back(), (Choices{"", true}));

    const test_support::TempFolder scratch{test_support::fast_temp_base()};
    const test_support::ScopedEnv scratch_home("HOME", scratch.path().string());
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), kSubsets, kSeed, [&](const CutImage& image, std::size_t done) {
            const Choices got = read_both();
            const Choices& before = read[done];
            const Choices& after = read[std::min(done + 1, read.size() - 1)];
            EXPECT_TRUE(got == before || got == after)
                << "crash point " << image.crash_point << ", "
                << test_support::fate_name(image.fate) << " (seed " << image.seed << "), " << done
                << " saves done: read " << got.first.size() << " bytes, no-Tor " << got.second;
        });
    std::printf("Tor choices: %zu crash points, %zu images\n", counts.crash_points,
                counts.images);
}

}  // namespace
}  // namespace vorlen::app

#endif
