// A power cut at every point of saving the wallet file and the records file: each image opens,
// holds every change whose save had returned, and holds the file before or after the save that was
// under way.
#include <gtest/gtest.h>

#ifdef VORLEN_TEST_HOOKS

#include <array>
#include <map>
#include <string>
#include <vector>

#include "support/power_cut.hpp"
#include "support/test_files.hpp"
#include "support/wallet_view_fixture.hpp"
#include "ledger/keys.hpp"
#include "util/hex.hpp"
#include "wallet/records.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen {
namespace {

using test_support::CutImage;
using test_support::Recording;
using test_support::TempFolder;

// Names the crash point, the fate and the seed, which together tell a failing image from the
// others of the same replay.
std::string image_label(const CutImage& image) {
    return "crash point " + std::to_string(image.crash_point) + ", " +
           test_support::fate_name(image.fate) + " (seed " + std::to_string(image.seed) + ")";
}

TEST(PowerCutWalletFile, APasswordChangeLeavesAWalletThatOneOfThePasswordsOpens) {
    TempFolder live;
    const auto path = live.path() / "wallet.json";
    const std::string old_password = "old password";
    const std::string new_password = "new password";
    auto keys = create_wallet_file(path, as_bytes(old_password));
    ASSERT_TRUE(keys) << keys.error().full_text();
    const WalletAddress address = public_keys_from_secrets(*keys);

    // Recording starts once the wallet exists under the old password, so the cuts fall within the
    // password change and not within the creation of the file.
    Recording recording = Recording::begin(live.path());
    ASSERT_TRUE(save_wallet_file(*keys, path, as_bytes(new_password)));
    // The mark follows the return of the save. In the replay `done == 1` means that the cut came
    // after it, and from then on the new password has to work.
    recording.mark();
    recording.end();

    // Each distinct file is opened once: the key derivation costs seconds under the sanitizers.
    struct Opens {
        bool old_one = false;
        bool new_one = false;
    };
    // Keyed by the bytes of the file: try_emplace reports `fresh` only for contents not met
    // before, and later images with the same bytes reuse the stored answer.
    std::map<Bytes, Opens> opens;
    TempFolder scratch;
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), 2, 0x70a11e, [&](const CutImage& image, std::size_t done) {
            const auto file = image.folder.files.find("wallet.json");
            ASSERT_NE(file, image.folder.files.end()) << image_label(image) << ": no wallet file";
            auto [known, fresh] = opens.try_emplace(file->second);
            if (fresh) {
                const auto at = scratch.path() / "wallet.json";
                // The pointers lead into the map's own node, so the results are stored there for
                // later images. Nodes of a std::map do not move when others are added.
                for (auto [password, works] : {std::pair{&old_password, &known->second.old_one},
                                               std::pair{&new_password, &known->second.new_one}}) {
                    auto loaded = load_wallet_file(at, as_bytes(*password));
                    *works = loaded && addresses_equal(public_keys_from_secrets(*loaded), address);
                }
            }
            const Opens& result = known->second;
            // Once the save has returned, the old password no longer counts. Before that the file
            // may be the old or the new one, so either password will do.
            if (done == 1) {
                EXPECT_TRUE(result.new_one) << image_label(image) << ": the new password fails";
            } else {
                EXPECT_TRUE(result.old_one || result.new_one)
                    << image_label(image) << ": neither password opens the file";
            }
        });
    std::printf("wallet file: %zu crash points, %zu images, %zu distinct files\n",
                counts.crash_points, counts.images, opens.size());
}

// The number goes into the first byte. The test uses 0 to 19 for ids and 100 to 119 for
// transactions, so the two never meet and none exceeds one byte.
std::array<std::uint8_t, 32> row(std::size_t n) {
    std::array<std::uint8_t, 32> id{};
    id[0] = static_cast<std::uint8_t>(n);
    id[31] = 0x5a;
    return id;
}

TEST(PowerCutRecords, TwentyPaymentsAndNotesKeepEverySavedOne) {
    TempFolder live;
    const auto path = live.path() / "wallet.records";
    const WalletKeys keys = test_support::make_test_wallet(3).keys;
    auto store = records_load(path, keys);
    ASSERT_TRUE(store) << store.error().full_text();

    Recording recording = Recording::begin(live.path());
    // The records after each save; the first entry is the store before the first.
    std::vector<RecordsData> saved{store->data};
    // Twenty payments, and a note after n = 0, 3, 6, 9, 12, 15 and 18, make 27 saves; with the
    // starting state `saved` ends with 28 entries. Each mark is paired with one entry, which is
    // what lets the replay use `done` as an index.
    for (std::size_t n = 0; n < 20; ++n) {
        const auto id = row(n);
        auto added = records_add_payment(
            *store, Payment{.txid = hex_encode(row(n + 100)), .id = hex_encode(id), .to = "addr",
                            .amount = 1000 * (n + 1), .fee = 10, .time = 1700000000 + n});
        ASSERT_TRUE(added) << added.error().full_text();
        recording.mark();
        saved.push_back(store->data);
        if (n % 3 == 0) {
            ASSERT_TRUE(records_set_note(*store, id, "note " + std::to_string(n)));
            recording.mark();
            saved.push_back(store->data);
        }
    }
    recording.end();

    TempFolder scratch;
    const auto counts = test_support::replay_every_cut(
        recording, scratch.path(), 2, 0x70bec0, [&](const CutImage& image, std::size_t done) {
            // A cut before the first file is in place leaves nothing to read; that loads as an
            // empty store and matches saved[0].
            auto loaded = records_load(scratch.path() / "wallet.records", keys);
            ASSERT_TRUE(loaded) << image_label(image) << ": " << loaded.error().full_text();
            const RecordsData& before = saved[done];
            // After the last save there is no later state: with done = 27 the index 28 would be
            // past the end, so `after` falls back to the same entry as `before`.
            const RecordsData& after = saved[std::min(done + 1, saved.size() - 1)];
            EXPECT_TRUE(loaded->data == before || loaded->data == after)
                << image_label(image) << ": " << loaded->data.payments.size() << " payments after "
                << done << " saves";
        });
    std::printf("records: %zu crash points, %zu images\n", counts.crash_points, counts.images);
}

}  // namespace
}  // namespace vorlen

#endif
