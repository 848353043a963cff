// Frame tests of the start screens: clicks and typing through the headless ui driver, real wallet
// files in the driver's temporary HOME, and an open routine that only records that it ran.
#include "app/gui/start_screens.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/start_screens.hpp"
#include "support/test_files.hpp"
#include "support/ui_driver.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;
using test_support::holds;
using test_support::read_whole_file;
using test_support::UiDriver;
using test_support::UiOptions;

// Ten characters but twelve bytes in UTF-8, as ä and ö take two each. The masked field is expected
// to show ten stars, so this tells a mask that counts characters from one that counts bytes.
constexpr std::string_view kPassword = "pässwörd 1";

// Options for a window whose open routine does nothing, so that opening a wallet gives a session
// without starting any node work. Passing `home` lets a second driver find the files of an earlier
// one.
UiOptions quiet(Network network = Network::Regtest,
                std::optional<std::filesystem::path> home = std::nullopt) {
    return {.network = network,
            .home = std::move(home),
            .open_routine = [](const OpenInput&, std::stop_token) {}};
}

bool contains(const std::vector<std::string>& texts, std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Entropy made of one repeated byte: the same `fill` gives the same keys on each call, so a test
// can compare wallets, and tests that need two wallets use two values.
WalletKeys keys_of(std::uint8_t fill) {
    std::array<std::uint8_t, kSeedBytes> entropy{};
    entropy.fill(fill);
    return keys_from_seed_entropy(entropy);
}

// Puts an encrypted wallet at the path the start screen offers by default. The folder is created
// first, because a new HOME need not have it.
void save_default(UiDriver& ui, const WalletKeys& keys, std::string_view password) {
    ASSERT_TRUE(create_folders(ui.home() / ".vorlen"));
    auto saved = save_wallet_file(keys, ui.home() / ".vorlen" / "wallet.json", as_bytes(password));
    ASSERT_TRUE(saved) << saved.error().full_text();
}

// Looks at the whole capacity rather than the current text, so characters left behind by a longer
// text that was since shortened are found too.
bool all_zero(SecretField& field) {
    return std::all_of(field.data(), field.data() + field.capacity(),
                       [](char c) { return c == 0; });
}

// No copy of `secret` in the window state, ImGui's edit state or its input queue.
void expect_no_copy_left(UiDriver& ui, std::string_view secret, std::string_view what) {
    WalletApp& app = ui.app();
    for (SecretField* field :
         {&app.start_screens.password_text, &app.start_screens.password_again_text,
          &app.start_screens.words_text, &app.start_screens.view_key_text,
          &app.backup_tab.password_text})
        EXPECT_TRUE(all_zero(*field)) << what;
    EXPECT_FALSE(app.start_screens.shown_words) << what;
    EXPECT_FALSE(app.start_screens.new_keys) << what;
    EXPECT_FALSE(app.start_screens.message) << what;
    EXPECT_FALSE(app.start_screens.wallet_file_job.busy()) << what;
    // ImGui keeps its own copies of what is typed, apart from the window's fields. The vectors
    // below are searched up to Capacity, not Size, since shrinking an ImVector leaves the old
    // elements in its memory.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiInputTextState& state = g.InputTextState;
    EXPECT_FALSE(holds(state.TextW.Data, state.TextW.Capacity * sizeof(ImWchar), secret)) << what;
    EXPECT_FALSE(holds(state.TextA.Data, state.TextA.Capacity, secret)) << what;
    EXPECT_FALSE(holds(state.InitialTextA.Data, state.InitialTextA.Capacity, secret)) << what;
    // The undo history stores characters that were deleted from the field, so it can hold a secret
    // after the text itself is gone.
    EXPECT_FALSE(holds(&state.Stb.undostate, sizeof(state.Stb.undostate), secret)) << what;
    EXPECT_FALSE(holds(g.TempBuffer, sizeof(g.TempBuffer), secret)) << what;
    // Typed characters pass through this queue on their way to the field, and emptying it does not
    // clear its memory.
    const ImVector<ImWchar>& queue = ImGui::GetIO().InputQueueCharacters;
    EXPECT_FALSE(holds(queue.Data, queue.Capacity * sizeof(ImWchar), secret)) << what;
}

// Holds the wallet-file worker until released, so that a test sees the frames drawn meanwhile.
// Declared after the driver, so that a failed test lets the worker go before the driver joins it.
class HeldWorker {
  public:
    // The job gets its own copy of the shared future and blocks on it, so the hold must be set
    // before the click that starts the work.
    explicit HeldWorker(WalletApp& app) {
        app.start_screens.wallet_file_job.hold([gate = gate_] { gate.wait(); });
    }
    ~HeldWorker() { let_go(); }
    HeldWorker(const HeldWorker&) = delete;
    HeldWorker& operator=(const HeldWorker&) = delete;

    void let_go() {
        // Both a test and the destructor may call this. The flag lets the first call through
        // alone, because a second set_value on the same promise would throw.
        if (!std::exchange(let_go_, true)) release_.set_value();
    }

  private:
    std::promise<void> release_;
    // Built from release_, which therefore has to be declared before it.
    std::shared_future<void> gate_ = release_.get_future().share();
    bool let_go_ = false;
};

// The first frames of a screen: its grids take their column widths from the frame before.
void settle(UiDriver& ui) {
    ui.frame();
    ui.frame();
}

// Draws frames until the worker is done, so the window can take up the result, and then settles
// whatever screen that result has led to.
void await_worker(UiDriver& ui) {
    ui.run_until([&] { return !wallet_file_busy(ui.app()); }, 60s, "the wallet file's work");
    settle(ui);
}

TEST(StartScreenFrames, StartWithoutAFileOffersCreateRestoreAndViewOnly) {
    UiDriver ui(quiet());
    settle(ui);
    const auto texts = ui.texts();
    EXPECT_TRUE(contains(texts, "There is no wallet in this file yet."))
        << fmt::format("{}", fmt::join(texts, " | "));
    EXPECT_EQ(ui.item("Create a new wallet").kind, "button");
    EXPECT_EQ(ui.item("Create a new wallet").style, "strong");
    EXPECT_EQ(ui.item("Restore a wallet from its 24 words").kind, "button");
    EXPECT_EQ(ui.item("Open a view-only wallet (an address and its view key)").kind, "link");
    EXPECT_TRUE(contains(texts, "Private test chain (regtest)"));
    EXPECT_FALSE(ui.has_item("Main network"));
    EXPECT_FALSE(ui.has_item("Test network (coins have no value)"));
    EXPECT_EQ(ui.field("Wallet file").value, (ui.home() / ".vorlen" / "wallet.json").string());
    // The heading is one centred block.
    const auto middle = [](const RecordedItem& item) { return item.rect.x + item.rect.w / 2; };
    EXPECT_NEAR(middle(ui.item("logo")), middle(ui.item("Vorlen Wallet")), 1);
    EXPECT_NEAR(middle(ui.item("version 0.9.0")), middle(ui.item("Vorlen Wallet")), 1);
    EXPECT_GT(ui.item("logo").rect.x, ui.field("Wallet file").rect.x);
    // With no wallet file work going on, no spinner may be drawn.
    EXPECT_TRUE(std::none_of(ui.items().begin(), ui.items().end(),
                             [](const RecordedItem& item) { return item.kind == "spinner"; }));
}

TEST(StartScreenFrames, TheNetworkChosenOnTheMainNetworkIsSavedOnOpening) {
    UiDriver ui(quiet(Network::Main));
    settle(ui);
    EXPECT_EQ(ui.item("Main network").kind, "selectable");
    EXPECT_EQ(ui.item("Main network").value, "1");
    EXPECT_EQ(ui.item("Test network (coins have no value)").value, "0");
    EXPECT_FALSE(ui.has_item("Private test chain (regtest)"));
    ui.click("Test network (coins have no value)");
    // The click changes the app's network at once, but the recorded items still come from a frame
    // drawn earlier, so one more frame is needed before the selected value can be read as "1".
    EXPECT_EQ(ui.app().network, Network::Test);
    ui.frame();
    EXPECT_EQ(ui.item("Test network (coins have no value)").value, "1");

    // View-only is the short way to a session here: it needs no password and no wallet file, and
    // the session exists right after the click, without waiting for a worker.
    const WalletKeys keys = keys_of(9);
    ui.click("Open a view-only wallet (an address and its view key)");
    ui.type("Address", address_text(wallet_public_keys(keys)));
    ui.type("View key", view_key_text(keys).view());
    ui.click("Open");
    ASSERT_TRUE(ui.app().session);
    // The choice is written as the network's name, "testnet", into a file of its own beside the
    // default wallet path.
    EXPECT_EQ(as_string(read_whole_file(ui.home() / ".vorlen" / "wallet-app-network.txt")),
              "testnet");
}

TEST(StartScreenFrames, CreateByClicksAndTypingShowsTheWordsAndHandsOverTheKeys) {
    // The folder is owned by the test and not by a driver, so the wallet file outlives the first
    // window and the second one at the end finds it.
    const auto home = std::make_unique<test_support::TempFolder>();
    const auto wallet = home->path() / ".vorlen" / "wallet.json";
    std::string words;
    {
        UiDriver ui(quiet(Network::Regtest, home->path()));
        // In place before "Create wallet" is pressed, so the worker cannot finish before the busy
        // frames have been looked at.
        HeldWorker held(ui.app());
        settle(ui);
        ui.click("Create a new wallet");
        EXPECT_EQ(ui.app().screen, Screen::Create);
        EXPECT_EQ(ui.item("Create a new wallet").size, 18);
        EXPECT_EQ(ui.item("Create a new wallet").style, "strong");
        ui.type("Password", kPassword);
        ui.type("Repeat password", kPassword);
        ui.frame();
        EXPECT_EQ(ui.field("Password").value, "**********");
        EXPECT_EQ(ui.field("Repeat password").value, "**********");
        EXPECT_EQ(ui.field("Password").rect.w, 260);
        ui.click("Create wallet");

        // The worker waits; the window goes on drawing, everything that would change its work
        // disabled.
        for (int frame = 0; frame < 3; ++frame) {
            ui.frame();
            EXPECT_TRUE(
                std::any_of(ui.items().begin(), ui.items().end(),
                            [](const RecordedItem& item) { return item.kind == "spinner"; }));
            EXPECT_TRUE(contains(ui.texts(), "Working on the wallet file..."));
            EXPECT_FALSE(ui.item("Create wallet").enabled);
            EXPECT_FALSE(ui.item("Back").enabled);
            EXPECT_FALSE(ui.field("Password").enabled);
        }
        // The screen must not move on while the file is still unwritten.
        EXPECT_EQ(ui.app().screen, Screen::Create);
        held.let_go();
        await_worker(ui);
        ASSERT_EQ(ui.app().screen, Screen::WriteDownWords)
            << fmt::format("{}", fmt::join(ui.texts(), " | "));

        // The file is read back from disk while the words are on the screen: it is already
        // complete and opens with the password before the user has confirmed anything. Its words
        // are what the screen is compared with.
        auto loaded = load_wallet_file(wallet, as_bytes(kPassword));
        ASSERT_TRUE(loaded) << loaded.error().full_text();
        words = std::string(recovery_words_text(*loaded)->view());
        std::vector<std::string> expected;
        // Cuts the text at each single space and numbers the words, padded to two places: the
        // first becomes " 1. " and its word, the last "24. " and its word. After the last word
        // find gives npos and `rest` becomes empty, which ends the loop.
        for (std::string_view rest = words; !rest.empty();) {
            const auto space = rest.find(' ');
            expected.push_back(
                fmt::format("{:>2}. {}", expected.size() + 1, rest.substr(0, space)));
            rest = space == std::string_view::npos ? "" : rest.substr(space + 1);
        }
        ASSERT_EQ(expected.size(), 24u);
        std::vector<std::string> shown;
        // Counts the word items by their vertical position, so each distinct y is one row of the
        // grid: 24 words must give 6 rows of 4.
        std::map<float, int> per_row;
        for (const RecordedItem& item : ui.items())
            if (item.style == "mono" && item.size == 16) {
                shown.push_back(item.value);
                ++per_row[item.rect.y];
            }
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(shown.front().substr(0, 4), " 1. ");
        EXPECT_EQ(shown.back().substr(0, 4), "24. ");
        EXPECT_EQ(per_row.size(), 6u);
        for (auto [y, count] : per_row) EXPECT_EQ(count, 4) << y;

        EXPECT_FALSE(ui.item("Continue").enabled);
        // The box is ticked, unticked and ticked again, to show that "Continue" follows its
        // present state and is not unlocked for good by the first click.
        ui.click("I have written the 24 words on paper");
        EXPECT_TRUE(ui.item("Continue").enabled);
        ui.click("I have written the 24 words on paper");
        EXPECT_FALSE(ui.item("Continue").enabled);
        ui.click("I have written the 24 words on paper");
        ui.click("Continue");
        ASSERT_TRUE(ui.app().session);
        EXPECT_EQ(ui.app().screen, Screen::WalletWindow);
        const auto& keys = std::get<WalletKeys>(*ui.app().session->wallet);
        // The keys handed to the session are the ones in the file, and they still carry the seed
        // from which the 24 words can be shown.
        EXPECT_EQ(keys, *loaded);
        EXPECT_TRUE(keys.seed);
        // A new wallet has its records object from the start, with no notes and no payments in it.
        ASSERT_NE(ui.app().session->records, nullptr);
        EXPECT_TRUE(ui.app().session->records->lock()->data.notes.empty());
        EXPECT_TRUE(ui.app().session->records->lock()->data.payments.empty());
        // One frame of the wallet window is drawn before the search, so the checks look at the
        // state after the create screens have been left.
        ui.frame();
        expect_no_copy_left(ui, kPassword, "the password");
        // The words are looked for as one text and also as single numbered lines, the form in
        // which they were drawn. The first and last line stand for the rest.
        for (const std::string& word : {words, expected.front(), expected.back()})
            expect_no_copy_left(ui, word, "the words");
    }
    // As after quitting on the write-down screen: the next start offers to open that file.
    UiDriver again(quiet(Network::Regtest, home->path()));
    again.frame();
    again.frame();
    EXPECT_EQ(again.field("Password").kind, "field");
    EXPECT_EQ(again.field("Password").rect.w, 240);
    EXPECT_TRUE(again.has_item("Open wallet"));
    EXPECT_TRUE(again.has_item("Forgot the password? Restore this wallet from its 24 words"));
    EXPECT_FALSE(again.has_item("Create a new wallet"));
}

// A folder where no new file can be made: the window shows the whole error, the system's reason
// after the path, inside the window.
TEST(StartScreenFrames, ACreateThatCannotWriteShowsTheWholeReason) {
    UiDriver ui(quiet());
    settle(ui);
    ui.click("Create a new wallet");
    ui.type("Password", kPassword);
    ui.type("Repeat password", kPassword);
    ui.frame();
    // Makes opening the temporary files for wallet.json fail with EACCES, which stops the save
    // before there is anything to put in the wallet's place. It is set after the screens are
    // drawn, right before the click, and removed as soon as the worker is done.
    set_file_fault(FileFault{.op = FileOp::Open,
                             .file_name = test_support::temporaries_of("wallet.json"),
                             .fail = 1000,
                             .error = EACCES});
    ui.click("Create wallet");
    await_worker(ui);
    set_file_fault(std::nullopt);
    EXPECT_EQ(ui.app().screen, Screen::Create);
    // The operation, the full path and then the system's text for EACCES, all in one label.
    const std::string text =
        "writing " + (ui.home() / ".vorlen" / "wallet.json").string() + ": Permission denied";
    ASSERT_TRUE(ui.has_item(text)) << fmt::format("{}", fmt::join(ui.texts(), " | "));
    const RecordedItem& red = ui.item(text);
    EXPECT_TRUE(red.visible());
    // Both edges of the label must lie inside its clip rectangle: a long path could otherwise push
    // the reason, which comes last, out of sight.
    EXPECT_GE(red.rect.x, red.clip.x);
    EXPECT_LE(red.rect.x + red.rect.w, red.clip.x + red.clip.w);
    // A failed create leaves nothing under the final name, so the next start would not take it for
    // a wallet.
    EXPECT_FALSE(std::filesystem::exists(ui.home() / ".vorlen" / "wallet.json"));
}

TEST(StartScreenFrames, OpenWithEnterInTheMaskedPassword) {
    UiDriver ui(quiet());
    const WalletKeys mine = keys_of(10);
    save_default(ui, mine, kPassword);
    settle(ui);
    ui.type("Password", "wrong password");
    // Fourteen characters typed, fourteen stars shown.
    EXPECT_EQ(ui.field("Password").value, "**************");
    ui.press_enter();
    await_worker(ui);
    EXPECT_EQ(ui.app().screen, Screen::Start);
    const RecordedItem& red = ui.item(std::string(kWrongPasswordText));
    ASSERT_TRUE(red.colour);
    // ImGui colours run from 0 to 1, so the red part is scaled back to the 0 to 255 range before
    // it is compared.
    EXPECT_FLOAT_EQ(red.colour->x * 255, 220);
    // Compares addresses, not contents: the message must be the very last item drawn in the frame.
    EXPECT_EQ(&red, &ui.items().back());

    // Typing adds to what is in the field, so the wrong password is removed first; otherwise both
    // would be joined into one.
    ui.app().start_screens.password_text.wipe();
    ui.type("Password", kPassword);
    ui.press_enter();
    await_worker(ui);
    ASSERT_TRUE(ui.app().session);
    EXPECT_EQ(std::get<WalletKeys>(*ui.app().session->wallet), mine);
    expect_no_copy_left(ui, kPassword, "the password");
}

// A red message is about the file it was made for: naming another file drops it.
TEST(StartScreenFrames, AMessageGoesWhenThePathNamesAnotherFile) {
    UiDriver ui(quiet());
    save_default(ui, keys_of(15), kPassword);
    settle(ui);
    ui.type("Password", "wrong password");
    ui.press_enter();
    await_worker(ui);
    const std::string wrong(kWrongPasswordText);
    ASSERT_TRUE(ui.has_item(wrong));

    // The same file with a space after its name: the message stays.
    ui.type("Wallet file", " ");
    settle(ui);
    EXPECT_TRUE(ui.has_item(wrong));
    // The path now ends in "wallet.json x", as the space typed before is still there. Inside the
    // name it counts, while at the end it was ignored, so this is another file and none exists
    // there.
    ui.type("Wallet file", "x");
    settle(ui);
    EXPECT_TRUE(contains(ui.texts(), "There is no wallet in this file yet."));
    EXPECT_FALSE(ui.has_item(wrong));
    EXPECT_FALSE(ui.app().start_screens.message);
}

TEST(StartScreenFrames, AFileWithoutAPasswordAsksForOneAndOpens) {
    UiDriver ui(quiet());
    const WalletKeys mine = keys_of(13);
    ASSERT_TRUE(create_folders(ui.home() / ".vorlen"));
    const auto wallet = ui.home() / ".vorlen" / "wallet.json";
    // A wallet file in its plain form: JSON with nothing but the spend key in hex. The doubled
    // braces are fmt's way of writing single ones.
    test_support::write_whole_file(wallet, as_bytes(fmt::format("{{\"spend_secret\": \"{}\"}}",
                                                                hex_encode(mine.spend.encode()))));
    settle(ui);
    const std::string line =
        "This wallet file has no password yet. Choose one: the file is saved "
        "again, encrypted, when it opens.";
    EXPECT_EQ(ui.item(line).style, "weak");
    EXPECT_FALSE(ui.has_item("Forgot the password? Restore this wallet from its 24 words"));
    EXPECT_EQ(ui.field("Repeat password").rect.w, 260);
    ui.type("Password", kPassword);
    ui.type("Repeat password", kPassword);
    ui.click("Open wallet");
    await_worker(ui);
    ASSERT_TRUE(ui.app().session) << fmt::format("{}", fmt::join(ui.texts(), " | "));
    // Opening has rewritten the same path: the key is no longer kept in clear, and the password
    // chosen a moment ago opens the file.
    EXPECT_EQ(wallet_file_state(wallet), WalletFileState::Encrypted);
    EXPECT_TRUE(load_wallet_file(wallet, as_bytes(kPassword)));
    expect_no_copy_left(ui, kPassword, "the password");
}

#ifdef VORLEN_TEST_HOOKS
TEST(StartScreenFrames, TheWalletFileIsReadAgainOnlyWhenThePathOrTheFileChanges) {
    UiDriver ui(quiet());
    save_default(ui, keys_of(12), kPassword);
    const auto wallet = ui.home() / ".vorlen" / "wallet.json";
    // Returns how many times the wallet file was looked at during `count` frames. The counter
    // belongs to the thread and keeps growing, so the value from before is subtracted. The frames
    // are drawn on this same thread.
    const auto frames = [&](int count) {
        const std::size_t before = wallet_file_looks_on_this_thread();
        for (int i = 0; i < count; ++i) ui.frame();
        return wallet_file_looks_on_this_thread() - before;
    };
    // Ten frames, one look: the first frame reads the file and the other nine use what it found.
    EXPECT_EQ(frames(10), 1u);
    EXPECT_TRUE(ui.has_item("Open wallet"));

    // Replaced by a file that keeps its keys in clear: read once.
    const WalletKeys plain = keys_of(14);
    const auto staged = ui.home() / "staged.json";
    test_support::write_whole_file(staged, as_bytes(fmt::format("{{\"spend_secret\": \"{}\"}}",
                                                                hex_encode(plain.spend.encode()))));
    // The replacement is written elsewhere and moved over the wallet in one step, so no frame can
    // meet a half-written file and count an extra look.
    std::filesystem::rename(staged, wallet);
    EXPECT_EQ(frames(10), 1u);
    EXPECT_TRUE(ui.has_item("Repeat password"));

    // Another path where nothing lies reads nothing; the first path again, with spaces around
    // it, is read once.
    ui.app().start_screens.wallet_path_text = (ui.home() / "nothing.json").string();
    EXPECT_EQ(frames(10), 0u);
    EXPECT_TRUE(contains(ui.texts(), "There is no wallet in this file yet."));
    // Spaces before and a tab after the path are ignored. It is still read once more, because the
    // path looked at just before was a different one.
    ui.app().start_screens.wallet_path_text = "  " + wallet.string() + "\t";
    EXPECT_EQ(frames(10), 1u);
    EXPECT_TRUE(ui.has_item("Repeat password"));
}
#endif

TEST(StartScreenFrames, RestoreFromPastedNumberedWords) {
    UiDriver ui(quiet());
    const WalletKeys mine = keys_of(11);
    std::string pasted;
    {
        // The secret text lives in this inner block and is gone before the window is used. What
        // the test keeps is `pasted`, one numbered word on each line, such as "1. " and the first
        // word.
        const SecretText words = *recovery_words_text(mine);
        std::string_view rest = words.view();
        for (int n = 1; !rest.empty(); ++n) {
            const auto space = rest.find(' ');
            pasted += fmt::format("{}. {}\n", n, rest.substr(0, space));
            rest = space == std::string_view::npos ? "" : rest.substr(space + 1);
        }
    }
    constexpr std::string_view kRewritten =
        "The wallet file is rewritten with the new password "
        "below. Words of a different wallet are refused, so "
        "this file is never replaced by another wallet.";
    settle(ui);
    // With no wallet file yet there is nothing to rewrite, so the note must be absent. Going back
    // and saving a file then makes the same screen show it.
    ui.click("Restore a wallet from its 24 words");
    EXPECT_FALSE(ui.has_item(kRewritten));
    ui.click("Back");

    // The file holds the same wallet under another password. The words match it, so the restore
    // may replace the file.
    save_default(ui, mine, "an old password");
    settle(ui);
    ui.click("Forgot the password? Restore this wallet from its 24 words");
    EXPECT_EQ(ui.app().screen, Screen::Restore);
    EXPECT_EQ(ui.item(kRewritten).style, "weak");
    EXPECT_LT(ui.item(kRewritten).rect.y, ui.field("Recovery words").rect.y);
    ui.type("Recovery words", pasted);
    // The field keeps the paste exactly as it came, numbers and line breaks included; they are
    // dealt with when the wallet is restored.
    EXPECT_EQ(ui.app().start_screens.words_text.view(), pasted);
    ui.type("Password", kPassword);
    ui.type("Repeat password", kPassword);
    ui.click("Restore wallet");
    await_worker(ui);
    ASSERT_TRUE(ui.app().session) << fmt::format("{}", fmt::join(ui.texts(), " | "));
    EXPECT_EQ(std::get<WalletKeys>(*ui.app().session->wallet), mine);
    EXPECT_TRUE(load_wallet_file(ui.home() / ".vorlen" / "wallet.json", as_bytes(kPassword)));
    expect_no_copy_left(ui, kPassword, "the password");
    // Skips the three characters "1. " and takes six from where the first word starts, so the
    // search is for a piece of the words and not for the numbering.
    expect_no_copy_left(ui, pasted.substr(3, 6), "the words");
}

TEST(StartScreenFrames, ViewOnlyOpensWithEnterInTheMaskedViewKey) {
    UiDriver ui(quiet());
    const WalletKeys keys = keys_of(12);
    const std::string key(view_key_text(keys).view());
    settle(ui);
    ui.click("Open a view-only wallet (an address and its view key)");
    EXPECT_EQ(ui.item("Open a view-only wallet").size, 18);
    ui.type("Address", address_text(wallet_public_keys(keys)));
    ui.type("View key", key);
    // The view key's text has 64 characters, and none of them is shown.
    EXPECT_EQ(ui.field("View key").value, std::string(64, '*'));
    ui.press_enter();
    // No waiting here: a view-only wallet is opened within the key press, without the wallet-file
    // worker.
    ASSERT_TRUE(ui.app().session);
    EXPECT_TRUE(ui.app().session->view_only());
    expect_no_copy_left(ui, key, "the view key");
}

}  // namespace
}  // namespace vorlen::app
