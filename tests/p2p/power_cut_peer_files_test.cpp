// A power cut at every point of rewriting "peers.txt" and "bans.txt": each image holds the list
// of a save that had returned, or of the one under way.
#include <gtest/gtest.h>

#ifdef VORLEN_TEST_HOOKS

#include <map>
#include <string>
#include <vector>

#include "p2p/addrman.hpp"
#include "p2p/ban.hpp"
#include "support/power_cut.hpp"
#include "support/test_files.hpp"

namespace vorlen {
namespace {

using test_support::CutImage;
using test_support::Recording;
using test_support::TempFolder;

// Saving and loading use this fixed time instead of the real clock, so no entry can age between a
// save and the check of its images.
constexpr std::uint64_t kNow = 1'700'000'000;

std::string image_label(const CutImage& image) {
    return "crash point " + std::to_string(image.crash_point) + ", " +
           test_support::fate_name(image.fate) + " (seed " + std::to_string(image.seed) + ")";
}

SocketAddress address_of(std::size_t n) {
    auto parsed = SocketAddress::parse("1." + std::to_string(n % 200 + 1) + "." +
                                       std::to_string(n / 200) + ".9:24080");
    if (!parsed) throw std::invalid_argument("address");
    return *parsed;
}

// The tried entries a fresh book takes from the file at `path`, as the book would save them.
std::string peers_as_loaded(const std::filesystem::path& path) {
    // A new book for each call makes the result depend on the file alone, not on what an earlier
    // load left behind.
    Guarded<AddrMan> book(std::in_place, false, system_random_below);
    load_peers_file(book, path, kNow);
    return book.lock()->sorted_entries();
}

TEST(PowerCutPeers, EightRewritesKeepEverySavedBook) {
    TempFolder live;
    const auto path = live.path() / "peers.txt";
    Guarded<AddrMan> book(std::in_place, false, system_random_below);

    Recording recording = Recording::begin(live.path());
    // Element i is what the file yields after i saves, so the first one, taken before any save,
    // stands for the folder without a file.
    std::vector<std::string> saved{peers_as_loaded(path)};
    for (std::size_t round = 0; round < 8; ++round) {
        {
            // The guard ends with this block, because save_peers gets the guarded book and has to
            // lock it itself.
            auto locked = book.lock();
            for (std::size_t n = 0; n < 6; ++n) {
                locked->insert_if_absent(address_of(round * 6 + n), kNow);
                // The comparison covers tried entries, so an address that was merely inserted
                // would not show up in it.
                locked->mark_good(address_of(round * 6 + n), kNow);
            }
            // Rounds 2 and 5 also drop the first address of the round before, numbers 6 and 24, so
            // some rewrites remove an entry as well as adding six.
            if (round % 3 == 2) locked->remove(address_of(round * 6 - 6));
        }
        ASSERT_TRUE(save_peers(book, path));
        // The mark has to follow the successful save: it is what lets the replay count that save
        // as done at a later cut.
        recording.mark();
        saved.push_back(peers_as_loaded(path));
    }
    recording.end();

    TempFolder scratch;
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), 2, 0x70bee5, [&](const CutImage& image, std::size_t done) {
            const std::string got = peers_as_loaded(scratch.path() / "peers.txt");
            // After the eighth save there is no next list; the index stays at 8, the last of the
            // nine elements, and both alternatives are then the same list.
            const auto& after = saved[std::min(done + 1, saved.size() - 1)];
            EXPECT_TRUE(got == saved[done] || got == after) << image_label(image) << ":\n" << got;
        });
    std::printf("peers.txt: %zu crash points, %zu images\n", counts.crash_points, counts.images);
}

// The map keeps the end time next to each address, so an image with the right addresses but a
// wrong end time counts as a mismatch.
std::map<std::string, std::uint64_t> bans_as_loaded(const std::filesystem::path& path) {
    BanList list;
    list.load_text(as_string(test_support::read_whole_file(path)), kNow);
    std::map<std::string, std::uint64_t> bans;
    for (const auto& [ip, until] : list.bans) bans[ip.to_string()] = until;
    return bans;
}

TEST(PowerCutBans, BansAddedAndEndedKeepEverySavedList) {
    TempFolder live;
    const auto path = live.path() / kBansFileName;
    Guarded<BanList> list;
    std::vector<std::string> logged;
    // The test notices a failed save through this sink, which therefore has to stay empty after
    // each round.
    const LogSink log = [&](LogTopic, const ConsoleText& text) {
        logged.push_back(text.plain_text());
    };

    Recording recording = Recording::begin(live.path());
    std::vector<std::map<std::string, std::uint64_t>> saved{{}};
    for (std::size_t n = 0; n < 8; ++n) {
        {
            auto locked = list.lock();
            auto ip = IpAddress::parse("203.0.113." + std::to_string(n + 1));
            ASSERT_TRUE(ip);
            // A hundred points ban the address at once, and each ban starts a second later than
            // the one before.
            locked->add_points(*ip, 100, kNow + n);
            // The sixth round clears its own ban along with the five earlier ones, so the saved
            // lists grow to five bans, fall to none and then grow to one and two.
            if (n == 5) locked->bans.clear();
        }
        save_bans(list, path, log);
        ASSERT_TRUE(logged.empty()) << logged.front();
        recording.mark();
        saved.push_back(bans_as_loaded(path));
    }
    recording.end();

    TempFolder scratch;
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), 2, 0x70ba25, [&](const CutImage& image, std::size_t done) {
            const auto got = bans_as_loaded(scratch.path() / kBansFileName);
            // As with the peers, the index is held at the last list once the final save is done.
            const auto& after = saved[std::min(done + 1, saved.size() - 1)];
            EXPECT_TRUE(got == saved[done] || got == after)
                << image_label(image) << ": " << got.size() << " bans after " << done
                << " saves";
        });
    std::printf("bans.txt: %zu crash points, %zu images\n", counts.crash_points, counts.images);
}

// The two images that lost bans when "bans.txt" was written in place: the old file cut to nothing
// with the new text not yet on the disk, and a deleted file brought back by an unflushed folder.
TEST(PowerCutBans, NeitherACutOldFileNorAnUndoneDeleteComesBack) {
    TempFolder live;
    const auto path = live.path() / kBansFileName;
    Guarded<BanList> list;
    const LogSink log = [](LogTopic, const ConsoleText& text) { FAIL() << text.plain_text(); };
    for (const char* address : {"203.0.113.1", "203.0.113.2"}) {
        list.lock()->add_points(*IpAddress::parse(address), 100, kNow);
    }
    // Saved before the recording begins, so the file with two bans belongs to the start state that
    // each cut builds on.
    save_bans(list, path, log);
    const auto two = bans_as_loaded(path);
    ASSERT_EQ(two.size(), 2u);

    // The first pass rewrites the file with a third ban, the second empties the list. The list in
    // memory carries over between them, but the folder is put back to two bans, so `two` is the
    // old state both times.
    for (const bool deleting : {false, true}) {
        Recording recording = Recording::begin(live.path());
        if (deleting) {
            list.lock()->bans.clear();
        } else {
            list.lock()->add_points(*IpAddress::parse("203.0.113.3"), 100, kNow);
        }
        save_bans(list, path, log);
        recording.mark();
        recording.end();
        // Has to be read before the loops below, which write their images over this same folder.
        const auto saved = bans_as_loaded(path);
        const test_support::PowerCut cut(recording.root, recording.start, recording.trace);
        for (std::size_t k = 0; k < cut.crash_points(); ++k) {
            for (std::uint64_t seed = 0; seed < 16; ++seed) {
                for (auto fate : {test_support::CutFate::NothingUnsynced,
                                  test_support::CutFate::RandomSubset}) {
                    const auto image = cut.image(k, fate, seed);
                    ASSERT_TRUE(image);
                    test_support::write_folder(*image, live.path());
                    const auto got = bans_as_loaded(path);
                    // The recording has a single mark. Before it, the old and the new list are
                    // both acceptable; once the save had returned, only the new one is.
                    const bool returned = recording.done_before(k) == 1;
                    EXPECT_TRUE(returned ? got == saved : got == two || got == saved)
                        << (deleting ? "delete" : "rewrite") << " at crash point " << k << ", "
                        << test_support::fate_name(fate) << ": " << got.size() << " bans";
                }
            }
        }
        // The last image is still in the folder; without this the next recording would start from
        // it instead of from the two bans.
        test_support::write_folder(recording.start, live.path());
    }
}

}  // namespace
}  // namespace vorlen

#endif
