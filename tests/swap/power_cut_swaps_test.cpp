// A power cut at every point of saving the swaps file through three steps of a swap: each image
// opens, and holds the step that had been saved, or the one under way.
#include <gtest/gtest.h>

#ifdef VORLEN_TEST_HOOKS

#include <array>
#include <string>
#include <vector>

#include "support/power_cut.hpp"
#include "support/swap_samples.hpp"
#include "support/test_files.hpp"
#include "swap/swap_store.hpp"

namespace vorlen::swap {
namespace {

using test_support::CutImage;
using test_support::Recording;
using test_support::TempFolder;

using test_support::sample_swap;

// Keeps the order and number of swaps, so comparing two results also catches a swap that was lost
// or added, not just a wrong step.
std::vector<SwapState::Kind> states_of(const std::vector<Swap>& swaps) {
    std::vector<SwapState::Kind> states;
    for (const Swap& swap : swaps) states.push_back(swap.state.kind);
    return states;
}

TEST(PowerCutSwaps, ThreeStepsOfTwoSwapsKeepEverySavedStep) {
    TempFolder live;
    const auto path = live.path() / "wallet.swaps";
    std::array<std::uint8_t, kSeedBytes> entropy{};
    entropy.fill(9);
    const WalletKeys keys = keys_from_seed_entropy(entropy);
    auto store = swap_store_open(path, keys);
    ASSERT_TRUE(store) << store.error().full_text();
    // An older swap in the file already, which every save must keep.
    Swap older = sample_swap("aaaa0000");
    older.state = SwapState::WaitClaim;
    // Saved before the recording begins, so even an image cut ahead of the first recorded save has
    // to hold this swap.
    ASSERT_TRUE(swap_store_save(*store, older));

    Recording recording = Recording::begin(live.path());
    // saved[n] holds the kinds after n recorded saves. Entry 0 is the older swap alone, so three
    // saves give four entries.
    std::vector<std::vector<SwapState::Kind>> saved{states_of(store->swaps)};
    Swap swap = sample_swap("bbbb1111");
    for (SwapState::Kind step : {SwapState::Funding, SwapState::WaitLock, SwapState::WaitClaim}) {
        swap.state = step;
        auto written = swap_store_save(*store, swap);
        ASSERT_TRUE(written) << written.error().full_text();
        // Marked only once the save has returned success; from here on a cut may no longer lose
        // this step. The mark and the push below must stay paired, since the replay's count
        // indexes saved.
        recording.mark();
        saved.push_back(states_of(store->swaps));
    }
    recording.end();

    TempFolder scratch;
    const WipedBytes key = swap_store_key(keys);
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), 2, 0x70a5a9, [&](const CutImage& image, std::size_t done) {
            const std::string label = "crash point " + std::to_string(image.crash_point) + ", " +
                                      test_support::fate_name(image.fate);
            // A failed ASSERT inside this lambda returns from the lambda alone, so it ends the
            // check of this image and not the test body.
            auto loaded = swap_store_load(scratch.path() / "wallet.swaps", key.span());
            ASSERT_TRUE(loaded) << label << ": " << loaded.error().full_text();
            const auto got = states_of(*loaded);
            // With done = 1 the save under way is saved[2]. With done = 3 the index is capped at
            // 3, so both candidates are the last entry and nothing is read past the end.
            const auto& after = saved[std::min(done + 1, saved.size() - 1)];
            EXPECT_TRUE(got == saved[done] || got == after)
                << label << ": " << got.size() << " swaps after " << done << " saves";
        });
    std::printf("swaps file: %zu crash points, %zu images\n", counts.crash_points, counts.images);
}

}  // namespace
}  // namespace vorlen::swap

#endif
