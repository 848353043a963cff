/*
 * Checks how opening a wallet moves the app from the start screens to the wallet window, and how
 * the logo and the recovery words grid are produced. The opening tests run start_opening inside a
 * UiDriver whose open routine is replaced, so no real opening work takes place. In the main one,
 * the replacement reports through a promise what it was given and on which thread, and the test
 * compares that with the session start_opening left behind. The routine has to be set in the
 * options before the driver is built.
 */
#include "app/core/wallet_app.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/core/logo.hpp"
#include "app/core/secret_field.hpp"
#include "app/core/ton_state.hpp"
#include "support/test_files.hpp"
#include "support/ui_driver.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app {
namespace {

using test_support::UiDriver;
using test_support::UiOptions;

bool all_zero(SecretField& field) {
    // Reads the whole capacity, not just up to the first zero byte. A field holding "0123abcd"
    // with only its first byte cleared would look empty as text but still fail here.
    const char* data = field.data();
    for (std::size_t i = 0; i < field.capacity(); ++i)
        if (data[i] != 0) return false;
    return true;
}

WalletKeys seed_keys() {
    std::array<std::uint8_t, kSeedBytes> entropy{};
    // Fixed entropy makes each call return the same keys. The view-only case depends on that, as
    // it takes the address and the view key from two separate calls.
    entropy.fill(7);
    return keys_from_seed_entropy(entropy);
}

WalletKeys spend_key_keys() {
    WalletKeys keys = seed_keys();
    // Without the seed the spend key remains, which is the case where no TON wallet is expected.
    keys.seed.reset();
    return keys;
}

// What the replaced open routine saw, and on which thread.
struct OpenSeen {
    std::string thread_name;
    // Starts as Main, while the test runs on Regtest, so a value that was not passed on would
    // show.
    Network network = Network::Main;
    // This pointer and the next are only compared with the session's own, not followed.
    const OpenedWallet* wallet = nullptr;
    const Guarded<AppShared>* shared = nullptr;
};

// For each kind of wallet, the session's parts must match the keys, the typed secrets must be
// wiped, and the worker must receive the session's own objects.
TEST(StartOpening, OpensTheWalletWindowStartsOpenAndClearsTheStartScreens) {
    test_support::TempFolder folder;
    const auto wallet_file = folder.path() / "wallet.json";
    auto file_keys = create_wallet_file(wallet_file, as_bytes("password 1"));
    ASSERT_TRUE(file_keys) << file_keys.error().full_text();
    auto read_back = load_wallet_file(wallet_file, as_bytes("password 1"));
    ASSERT_TRUE(read_back) << read_back.error().full_text();
    const SecretText view_key = view_key_text(seed_keys());
    auto view_only = parse_view_key(address_text(wallet_public_keys(seed_keys())), view_key.view());
    ASSERT_TRUE(view_only) << view_only.error().full_text();

    struct Case {
        const char* name;
        OpenedWallet wallet;
        // Says both whether a records store is passed in and whether the session must hold one
        // afterwards.
        bool records;
        TonAvailability ton;
    };
    // The spend-key row is the seed row minus its seed, so the difference between None and
    // NotStarted comes from the seed alone.
    Case cases[] = {
        {"a real wallet file's keys", *read_back, true, TonAvailability::NotStarted},
        {"view-only", *view_only, false, TonAvailability::None},
        {"spend-key keys", spend_key_keys(), true, TonAvailability::None},
        {"seed keys", seed_keys(), true, TonAvailability::NotStarted},
    };
    for (Case& c : cases) {
        // A promise can be fulfilled only once, so each case needs its own. It is declared before
        // the driver and therefore outlives it, which matters because the routine holds a
        // reference to it.
        std::promise<OpenSeen> seen;
        auto seen_future = seen.get_future();
        UiOptions options{.network = Network::Regtest};
        options.open_routine = [&seen](const OpenInput& input, std::stop_token) {
            OpenSeen what;
            // Linux limits thread names to 16 bytes including the terminator, so this buffer fits
            // whatever name is set.
            std::array<char, 16> name{};
            ::pthread_getname_np(::pthread_self(), name.data(), name.size());
            what.thread_name = name.data();
            what.network = input.network;
            what.wallet = input.wallet.get();
            what.shared = input.shared.get();
            // Comes last, because it makes the future ready and the test thread then reads the
            // result.
            seen.set_value(what);
        };
        UiDriver ui(options);
        WalletApp& app = ui.app();
        // The umlauts take two bytes each in UTF-8, so these 10 characters fill 12 bytes, and
        // wiping by character count would leave some behind.
        app.start_screens.password_text.assign("pässwörd 1");
        app.start_screens.password_again_text.assign("pässwörd 1");
        app.start_screens.words_text.assign("abandon abandon ability");
        app.start_screens.view_key_text.assign("0123abcd");
        app.start_screens.message.emplace("That password is not right.");
        // Seeded so that the check for empty drafts below proves they were cleared.
        app.overview_tab.note_drafts[Bytes32{}] = "a note";

        std::optional<RecordsStore> records;
        if (c.records) records.emplace();
        start_opening(app, c.wallet, std::move(records), std::nullopt);

        EXPECT_EQ(app.screen, Screen::WalletWindow) << c.name;
        // Stops the test here if there is no session, since the following checks dereference it.
        ASSERT_TRUE(app.session) << c.name;
        EXPECT_EQ(app.session->ton_availability, c.ton) << c.name;
        // The TonState exists exactly for a wallet that will have a TON wallet, and its worker
        // starts only when the window first asks for it.
        EXPECT_EQ(app.session->ton_state != nullptr, c.ton == TonAvailability::NotStarted)
            << c.name;
        EXPECT_EQ(app.session->records != nullptr, c.records) << c.name;
        EXPECT_FALSE(app.session->shared->lock()->status_text) << c.name;
        EXPECT_EQ(app.session->address_text.size(), kAddressTextLength) << c.name;
        EXPECT_TRUE(all_zero(app.start_screens.password_text)) << c.name;
        EXPECT_TRUE(all_zero(app.start_screens.password_again_text)) << c.name;
        EXPECT_TRUE(all_zero(app.start_screens.words_text)) << c.name;
        EXPECT_TRUE(all_zero(app.start_screens.view_key_text)) << c.name;
        EXPECT_FALSE(app.start_screens.message) << c.name;
        EXPECT_TRUE(app.overview_tab.note_drafts.empty()) << c.name;

        // The limit turns a routine that is not run into a failure instead of a test that hangs.
        ASSERT_EQ(seen_future.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << c.name;
        OpenSeen what = seen_future.get();
        EXPECT_EQ(what.thread_name, "open") << c.name;
        EXPECT_EQ(what.network, Network::Regtest) << c.name;
        // Equal addresses show that the worker uses the very wallet and shared record the window
        // holds, not copies.
        EXPECT_EQ(what.wallet, app.session->wallet.get()) << c.name;
        EXPECT_EQ(what.shared, app.session->shared.get()) << c.name;
        // The private test chain never writes the window's network choice.
        EXPECT_FALSE(std::filesystem::exists(ui.home() / ".vorlen" / "wallet-app-network.txt"))
            << c.name;
    }
}

TEST(StartOpening, SavesTheNetworkChoiceOfTheMainAndTestNetworks) {
    struct Case {
        Network network;
        const char* text;
    };
    for (auto [network, text] : {Case{Network::Main, "main"}, Case{Network::Test, "testnet"}}) {
        UiDriver ui({.network = network, .open_routine = [](const OpenInput&, std::stop_token) {}});
        start_opening(ui.app(), seed_keys(), std::nullopt, std::nullopt);
        // Read right after start_opening returns, without waiting for the worker, so the choice
        // must be on disk by then. The comparison is exact: a trailing line break would fail it.
        EXPECT_EQ(as_string(test_support::read_whole_file(ui.home() / ".vorlen" /
                                                          "wallet-app-network.txt")),
                  text);
    }
}

TEST(Logo, DecodesToA512By512RgbaImageAndACutCopyToNothing) {
    auto logo = decode_logo();
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->width, 512);
    EXPECT_EQ(logo->height, 512);
    // Four bytes per pixel, so 512 × 512 × 4 = 1,048,576 bytes.
    EXPECT_EQ(logo->pixels.size(), 512u * 512u * 4u);
    // Truncated or empty data must give no image at all, not a partly filled one.
    EXPECT_FALSE(decode_png(logo_png().substr(0, logo_png().size() / 2)));
    EXPECT_FALSE(decode_png(""));
}

// The recovery words grid's cells: each written into the drawer's fixed buffer, never past it, and
// wiped after drawing.
TEST(WordsGridCell, NumberRightAlignedThenTheWordCutAtTheCell) {
    struct Case {
        std::size_t cell_size;
        std::size_t number;
        std::string_view word;
        std::string_view shown;
    };
    // Numbers are padded to two places, and 123 simply takes three. In 8 bytes, " 3. " uses four
    // and leaves four for "aban", so no byte is kept for a terminator.
    for (const auto& [cell_size, number, word, shown] : std::initializer_list<Case>{
             {64, 1, "abandon", " 1. abandon"},
             {64, 24, "zoo", "24. zoo"},
             {64, 123, "zoo", "123. zoo"},
             {8, 3, "abandon", " 3. aban"},
             {2, 3, "abandon", " 3"}}) {
        // A guard byte after the cell shows a write past its end.
        std::array<char, 65> buffer;
        buffer.fill('#');
        const std::span<char> cell(buffer.data(), cell_size);
        const std::size_t written = write_words_grid_cell(cell, number, word);
        // The view is built from the returned length because a full cell has no terminator to stop
        // at.
        EXPECT_EQ(std::string_view(cell.data(), written), shown) << word << " in " << cell_size;
        EXPECT_EQ(buffer[cell_size], '#') << word << " in " << cell_size;
        wipe_words_grid_cell(cell);
        // The whole cell must be zero, including bytes the text did not reach: "24. zoo" fills 7
        // of 64, and the other 57 still held '#' before the wipe.
        EXPECT_TRUE(std::all_of(cell.begin(), cell.end(), [](char c) { return c == '\0'; }))
            << word << " in " << cell_size;
    }
}

}  // namespace
}  // namespace vorlen::app
