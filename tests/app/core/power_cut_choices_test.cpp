// A power cut at every point of saving the window's small choice files, from a home without a data
// folder on: each image reads the choices before or after the save under way, never a mix, and
// every save that had returned is there.
#include <gtest/gtest.h>

#ifdef VORLEN_TEST_HOOKS

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/core/options.hpp"
#include "app/core/peers_file.hpp"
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

using Saves = std::vector<std::function<void()>>;

// Records `saves` (each one save, marked after it) and checks that they end on `last`, then replays
// every cut of the recording: each image must read what `read_choice` gave before or after the
// save under way.
template <typename Read, typename Describe>
void expect_every_cut_reads_a_saved_state(const char* what, const Saves& saves, Read read_choice,
                                          const decltype(std::declval<Read>()())& last,
                                          Describe describe) {
    const test_support::TemporaryHome home;
    using Choice = std::decay_t<decltype(read_choice())>;
    // The choice read after each save; the first entry is the one before any.
    std::vector<Choice> read{read_choice()};
    Recording recording = Recording::begin(home.path());
    for (const auto& save : saves) {
        save();
        recording.mark();
        read.push_back(read_choice());
    }
    recording.end();
    ASSERT_EQ(read.back(), last) << what;

    const test_support::TempFolder scratch{test_support::fast_temp_base()};
    const test_support::ScopedEnv scratch_home("HOME", scratch.path().string());
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), kSubsets, kSeed, [&](const CutImage& image, std::size_t done) {
            const Choice got = read_choice();
            const Choice& before = read[done];
            const Choice& after = read[std::min(done + 1, read.size() - 1)];
            EXPECT_TRUE(got == before || got == after)
                << what << ": crash point " << image.crash_point << ", "
                << test_support::fate_name(image.fate) << " (seed " << image.seed << "), " << done
                << " saves done: read " << describe(got);
        });
    std::printf("%s: %zu crash points, %zu images\n", what, counts.crash_points, counts.images);
}

TEST(PowerCutChoices, TheNetworkChoiceKeepsEverySaveThatReturned) {
    Saves saves;
    for (const Network network : {Network::Test, Network::Main, Network::Test})
        saves.emplace_back([network] { write_network_choice(network); });
    expect_every_cut_reads_a_saved_state(
        "network choice", saves, [] { return read_network_choice(); }, Network::Test,
        [](Network got) { return static_cast<int>(got); });
}

// Through a ninth address that drops the oldest and a re-added one that moves.
TEST(PowerCutChoices, ThePeersFileKeepsEverySaveThatReturned) {
    Saves saves;
    for (const char* address : {"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p4"})
        saves.emplace_back([address] { write_peers_file(Network::Test, address); });
    expect_every_cut_reads_a_saved_state(
        "peers file", saves, [] { return read_peers_file(Network::Test); },
        std::vector<std::string>{"p2", "p3", "p5", "p6", "p7", "p8", "p9", "p4"},
        [](const std::vector<std::string>& got) { return fmt::format("{} lines", got.size()); });
}

TEST(PowerCutChoices, TheBridgesAndNoTorFilesKeepEverySaveThatReturned) {
    using Choices = std::pair<std::string, bool>;
    const std::vector<std::string> texts = {
        "auto\n", "obfs4=/usr/bin/obfs4proxy\n" + std::string(700, '#') + "\n", ""};
    Saves saves;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        saves.emplace_back([&texts, i] { ASSERT_TRUE(write_bridges_file(texts[i])); });
        saves.emplace_back([i] { ASSERT_TRUE(save_no_tor_choice(i % 2 == 0)); });
    }
    expect_every_cut_reads_a_saved_state(
        "Tor choices", saves, [] { return Choices{read_bridges_text(), read_no_tor_file()}; },
        Choices{"", true},
        [](const Choices& got) {
            return fmt::format("{} bytes, no-Tor {}", got.first.size(), got.second);
        });
}

}  // namespace
}  // namespace vorlen::app

#endif
