// A power cut at every point of rewriting the unsent list while own payments come and go: each
// image reads as the list of a write that had returned, or of the one under way, never damaged.
#include <gtest/gtest.h>

#ifdef VORLEN_TEST_HOOKS

#include <algorithm>
#include <string>
#include <vector>

#include "node/unsent_list.hpp"
#include "support/power_cut.hpp"
#include "support/test_files.hpp"

namespace vorlen {
namespace {

using test_support::CutImage;
using test_support::Recording;
using test_support::TempFolder;

Hash32 payment(std::uint8_t n) {
    Hash32 id{};
    id.fill(0x33);
    id[0] = n;
    return id;
}

TEST(PowerCutUnsentList, FivePaymentsComingAndGoingKeepEveryWrittenList) {
    TempFolder live;
    const auto path = live.path() / "unsent-transactions.txt";
    // Each payment is listed as never left, then as maybe left, and goes once it is mined.
    std::vector<std::vector<UnsentEntry>> lists;
    std::vector<UnsentEntry> list;
    auto change = [&](auto edit) {
        edit();
        std::sort(list.begin(), list.end(),
                  [](const UnsentEntry& a, const UnsentEntry& b) { return a.id < b.id; });
        lists.push_back(list);
    };
    for (std::uint8_t n = 1; n <= 5; ++n) {
        change([&] { list.push_back({payment(n), false}); });
        change([&] {
            for (UnsentEntry& entry : list) {
                if (entry.id == payment(n)) entry.left = true;
            }
        });
        if (n % 2 == 0) {
            change([&] { std::erase_if(list, [&](auto& e) { return e.id == payment(n - 1); }); });
        }
    }
    change([&] { list.clear(); });

    Recording recording = Recording::begin(live.path());
    for (const auto& written : lists) {
        ASSERT_TRUE(write_unsent_file(path, written));
        recording.mark();
    }
    recording.end();
    lists.insert(lists.begin(), std::vector<UnsentEntry>{});

    TempFolder scratch;
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), 2, 0x70c0de, [&](const CutImage& image, std::size_t done) {
            const std::string label = "crash point " + std::to_string(image.crash_point) + ", " +
                                      test_support::fate_name(image.fate);
            const LoadedUnsentList loaded = load_unsent_list(scratch.path() / path.filename());
            EXPECT_FALSE(loaded.damage) << label << ": " << *loaded.damage;
            const auto& after = lists[std::min(done + 1, lists.size() - 1)];
            EXPECT_TRUE(loaded.entries == lists[done] || loaded.entries == after)
                << label << ": " << loaded.entries.size() << " entries after " << done
                << " writes";
        });
    std::printf("unsent list: %zu crash points, %zu images\n", counts.crash_points, counts.images);
}

}  // namespace
}  // namespace vorlen

#endif
