// Frame tests of the Tor choices: the waiting-payment panel, the no-Tor setting, the bridges
// editor with its check on the worker thread, and the payment review's buttons.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/bridges_check.hpp"
#include "app/core/tor_choices.hpp"
#include "app/core/tor_start.hpp"
#include "app/core/tor_texts.hpp"
#include "app/gui/colours.hpp"
#include "app/gui/tor_pieces.hpp"
#include "app/gui/widgets.hpp"
#include "support/microsocks.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "support/tor_browser_env.hpp"
#include "support/tor_on_path.hpp"
#include "support/tor_start_seams.hpp"
#include "support/ui_driver.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;
using test_support::TorOnPath;
using test_support::UiDriver;

// Draws the Tor widgets through a UiDriver and reads back the items and texts that the last frame
// recorded. A helper hands the driver a draw function, which later frames run again, so a test
// changes the app's fields or the shared state, draws once more and looks at the result. The
// editor cases put a TorOnPath in place before Save is clicked; with its gate closed, the state
// during the check can be looked at. Cases that start the process's Tor sit in a fixture of their
// own, because that start happens once per process and its outcome stays.
constexpr std::string_view kTorWaitExplanation =
    "A payment waits 5 minutes for a node reached through Tor.";
// The label serves both as the expected text and as the key by which the driver finds and clicks
// the button, so it must match the widget's text exactly.
constexpr const char* kTorSendWithout = "Send without Tor...";
constexpr const char* kTorNoTorBox = "Send my VRL payments without Tor";
// Stands for a line that the check accepts. The refusal test types a line with the same transport
// and address but "nonsense" for the rest.
constexpr std::string_view kTorGoodLine =
    "obfs4 192.0.2.7:443 0123456789ABCDEF0123456789ABCDEF01234567 "
    "cert=ssH+9rP8dG2NLDN2XuFw63hIO/9MNNinLmxQDpVa+7kTOa9/m+tGWT1SmSYpQ9uTBGa6Hw iat-mode=0";

// Compares whole texts, so a label with anything added before or after does not count. Texts with
// a varying tail go through tor_shows_prefix instead.
bool tor_shows(const UiDriver& ui, std::string_view text) {
    const std::vector<std::string> texts = ui.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool tor_shows_prefix(const UiDriver& ui, std::string_view prefix) {
    for (const std::string& text : ui.texts())
        if (text.starts_with(prefix)) return true;
    return false;
}

ImVec4 tor_amber() { return tone_colour(Tone::Amber); }

// Draws the panel over `shared`, locked as the Send tab locks it.
void draw_tor_panel(UiDriver& ui, const SharedState& shared, WaitingCase waiting,
                    bool bridges_may_help = false) {
    // The state pointer and both choices are captured by value, because the driver runs this
    // function again in later frames, after the helper has returned. The driver itself outlives
    // the function and is taken by reference.
    ui.draw([&ui, shared, waiting, bridges_may_help] {
        begin_central_panel("test");
        // Held to the end of the draw function. The tests therefore change the state in single
        // statements such as shared->lock()->..., which give the lock back before the next frame
        // takes it here.
        auto state = shared->lock();
        draw_waiting_payment(waiting, tor_amber(), kTorWaitExplanation, bridges_may_help, *state,
                             ui.app());
        end_panel();
    });
}

void draw_tor_editor(UiDriver& ui) {
    ui.draw([&ui] {
        begin_central_panel("test");
        draw_bridges_editor(ui.app());
        end_panel();
    });
}

// Where Save is expected to write, below the driver's own home. The refusal test fills this file
// first to prove that it stays as it was.
std::filesystem::path tor_bridges_file(const UiDriver& ui) {
    return ui.home() / ".vorlen" / "wallet-app-tor-bridges.txt";
}

TEST(TorPieces, WaitingForTorWithTheUnsentListUnsavedOffersNoChoice) {
    UiDriver ui;
    const SharedState shared = make_app_shared();
    // This path is what takes the choices away: bridges_may_help is true below, yet neither button
    // shows. The next test leaves the path unset and gets them.
    shared->lock()->unsent_list_path = ui.home() / "unsent-transactions.txt";
    draw_tor_panel(ui, shared, WaitingCase::WaitingForTor, true);
    const RecordedItem& title = ui.item("A payment has not left this computer yet");
    EXPECT_EQ(title.style, "strong");
    EXPECT_EQ(title.size, 16);
    EXPECT_TRUE(tor_shows(ui, kTorWaitExplanation));
    EXPECT_FALSE(ui.has_item("Use Tor bridges"));
    EXPECT_FALSE(ui.has_item(kTorSendWithout));
    EXPECT_FALSE(tor_shows_prefix(ui, "It waits rather than leave without Tor"));
}

// Goes through three states of one panel: no peer, so the button is drawn but disabled with its
// reason as hover text; one outbound peer, so it can be clicked; and bridges_may_help set, which
// puts the bridges button before it.
TEST(TorPieces, WaitingForTorOffersSendingWithoutTorOnceAPeerIsConnected) {
    UiDriver ui;
    const SharedState shared = make_app_shared();
    draw_tor_panel(ui, shared, WaitingCase::WaitingForTor, false);
    EXPECT_TRUE(tor_shows(ui, kTorWaitExplanation));
    EXPECT_TRUE(tor_shows(ui,
                          "It waits rather than leave without Tor, where this computer's IP "
                          "address would show. Choose how it goes on:"));
    EXPECT_FALSE(ui.has_item("Use Tor bridges"));
    // Describes the frame just drawn. After the next frame the test looks the button up again
    // instead of reading this reference.
    const RecordedItem& disabled = ui.item(kTorSendWithout);
    EXPECT_FALSE(disabled.enabled);
    EXPECT_EQ(disabled.hover,
              "This computer has not connected to another node itself yet, so it cannot leave "
              "without Tor either.");

    // The draw function holds the same shared state, so one more frame is enough for the new count
    // to reach the button; the panel need not be set up again.
    shared->lock()->outbound_peer_count = 1;
    ui.frame();
    EXPECT_TRUE(ui.item(kTorSendWithout).enabled);
    EXPECT_EQ(ui.item(kTorSendWithout).hover, "");
    // Checked before the click, so that the true value afterwards can only come from the click.
    EXPECT_FALSE(ui.app().send_tab.send_without_tor_open);
    ui.click(kTorSendWithout);
    EXPECT_TRUE(ui.app().send_tab.send_without_tor_open);

    draw_tor_panel(ui, shared, WaitingCase::WaitingForTor, true);
    const RecordedItem& bridges = ui.item("Use Tor bridges");
    EXPECT_EQ(bridges.style, "strong");
    EXPECT_LT(bridges.rect.x, ui.item(kTorSendWithout).rect.x);
    EXPECT_EQ(bridges.rect.y, ui.item(kTorSendWithout).rect.y);  // one row
}

TEST(TorPieces, WaitingWithoutTorShowsItsTitleAndTheGivenText) {
    UiDriver ui;
    const SharedState shared = make_app_shared();
    // Set before the first frame, to show that the answer of an earlier bridges check is still
    // drawn in a case that offers no button of its own.
    ui.app().tor_pieces.bridges_message = "an older answer";
    draw_tor_panel(ui, shared, WaitingCase::WaitingWithoutTor);
    const RecordedItem& title = ui.item("A payment has not left this computer yet");
    // An assertion that ends the test, because the next line dereferences the optional colour.
    ASSERT_TRUE(title.colour);
    EXPECT_EQ(title.colour->x, tor_amber().x);
    EXPECT_TRUE(tor_shows(ui, kTorWaitExplanation));
    EXPECT_FALSE(ui.has_item(kTorSendWithout));
    EXPECT_EQ(ui.item("an older answer").style, "weak");
}

void draw_tor_setting(UiDriver& ui) {
    ui.draw([&ui] {
        begin_central_panel("test");
        draw_no_tor_setting(ui.app(), tor_amber());
        end_panel();
    });
}

// Finds the explanation by its beginning, so that style, colour and ending can be checked apart.
// Returns null when it is not drawn, and points into the driver's items, so the test calls it anew
// after each click.
const RecordedItem* no_tor_explanation_item(const UiDriver& ui) {
    for (const RecordedItem& item : ui.items())
        if (item.kind == "label" && item.value.starts_with("Without Tor, the nodes")) return &item;
    return nullptr;
}

// Ticking writes "yes" and unticking removes the file, each at the click itself without the
// editor's Save button. The explanation changes along with the box, from weak text to amber.
TEST(TorPieces, TheNoTorBoxSavesAtEveryChange) {
    UiDriver ui;
    // no_tor_flag() takes no argument, so its value belongs to the process and not to this driver.
    // Forgetting it at both ends keeps one test's choice out of the next.
    forget_no_tor_flag_for_tests();
    ASSERT_FALSE(no_tor_flag());  // this run's choice, made before the window opens
    const std::filesystem::path file = ui.home() / ".vorlen" / "wallet-app-no-tor.txt";
    draw_tor_setting(ui);
    EXPECT_FALSE(ui.has_item(
        "The wallet was started with --no-tor, so VRL payments leave without Tor this time "
        "anyway."));
    ASSERT_NE(no_tor_explanation_item(ui), nullptr);
    EXPECT_EQ(no_tor_explanation_item(ui)->style, "weak");
    EXPECT_TRUE(no_tor_explanation_item(ui)->value.ends_with(
        "guess which coins are yours. Use it only where Tor is blocked and bridges do not help."));
    EXPECT_EQ(ui.item("Tor bridges, for networks that block Tor").style, "strong");
    EXPECT_TRUE(ui.has_item("Save"));  // the editor follows

    ui.click(kTorNoTorBox);
    EXPECT_EQ(test_support::read_text(file), "yes\n");
    EXPECT_TRUE(tor_shows(ui,
                          "Saved. Once the wallet is reopened, VRL payments leave without Tor. So "
                          "do those made in the day and a half before, if the network has not "
                          "seen them yet."))
        << fmt::format("{}", fmt::join(ui.texts(), " | "));
    ASSERT_TRUE(no_tor_explanation_item(ui)->colour);
    EXPECT_EQ(no_tor_explanation_item(ui)->colour->y, tor_amber().y);

    ui.click(kTorNoTorBox);
    // Off is stored as the absence of the file, not as a "no" in it.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(tor_shows(ui, "Saved."));
    EXPECT_EQ(ui.item(kTorNoTorBox).value, "0");
    forget_no_tor_flag_for_tests();
}

TEST(TorPieces, ANoTorBoxThatCannotSaveGoesBack) {
    UiDriver ui;
    forget_no_tor_flag_for_tests();
    // A plain file stands where the folder belongs, so creating the folder fails whatever rights
    // the user running the test has.
    test_support::write_text(ui.home() / ".vorlen", "a plain file");
    draw_tor_setting(ui);
    ui.click(kTorNoTorBox);
    EXPECT_TRUE(tor_shows_prefix(ui, "Could not save: creating "));
    // Both the field and the drawn box must return to off; otherwise the window would claim a
    // choice that was not stored.
    EXPECT_FALSE(ui.app().tor_pieces.no_tor);
    EXPECT_EQ(ui.item(kTorNoTorBox).value, "0");
    forget_no_tor_flag_for_tests();
}

TEST(TorPieces, ARunWithNoTorSaysSo) {
    // The option comes in as a command-line argument and nothing is saved, so the note belongs to
    // this run alone. The box test above checks that the note is absent without it.
    UiDriver ui({.args = {"--no-tor"}});
    forget_no_tor_flag_for_tests();
    draw_tor_setting(ui);
    EXPECT_EQ(ui.item("The wallet was started with --no-tor, so VRL payments leave without Tor "
                      "this time anyway.")
                  .style,
              "weak");
    forget_no_tor_flag_for_tests();
}

TEST(TorPieces, TheConfirmButtonsSetTheirFlagsForOneFrame) {
    UiDriver ui;
    bool blocked = true;
    int confirms = 0;
    int cancels = 0;
    // Captured by reference, so that the counters survive from frame to frame and the later change
    // of "blocked" reaches the next frame.
    ui.draw([&] {
        begin_central_panel("test");
        // Both flags start as true, so the function has to write false in frames without a click.
        // If it left them alone, the very first frame would already count one confirm and one
        // cancel.
        bool confirm = true;
        bool cancel = true;
        draw_send_confirm_buttons(confirm, blocked, cancel);
        confirms += confirm ? 1 : 0;
        cancels += cancel ? 1 : 0;
        end_panel();
    });
    EXPECT_FALSE(ui.item("Confirm and send").enabled);
    EXPECT_EQ(ui.item("Confirm and send").style, "strong");
    EXPECT_TRUE(ui.item("Cancel").enabled);
    ui.click("Cancel");
    // The counters add up over all frames drawn so far, so exactly 1 shows that the flag was up in
    // a single frame.
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(confirms, 0);
    blocked = false;
    ui.frame();
    ui.click("Confirm and send");
    EXPECT_EQ(confirms, 1);
    EXPECT_EQ(cancels, 1);
}

// ---- The bridges editor

TEST(BridgesEditor, SavesAWellFormedLineAfterTheCheck) {
    UiDriver ui;
    // The closed gate holds tor, and with it the check, until tor.open(). Without it the answer
    // could arrive before the test has seen the message and the disabled button.
    const TorOnPath tor(TorOnPath::Gate::Closed);
    draw_tor_editor(ui);
    EXPECT_TRUE(ui.has_item("auto"));
    // Two lines: the first names the program for the obfs4 transport, the second is the bridge
    // that uses it.
    const std::string typed = "obfs4=/usr/bin/obfs4proxy\n" + std::string(kTorGoodLine);
    ui.type("Tor bridges", typed);
    EXPECT_EQ(ui.app().tor_pieces.bridges_text, typed);
    EXPECT_FALSE(ui.has_item("auto"));
    ui.click("Save");
    ui.run_until([&] { return tor.runs() >= 1; }, 20s, "the check starts tor");
    ui.frame();
    EXPECT_TRUE(tor_shows(ui, "Checking the bridges..."));
    EXPECT_FALSE(ui.item("Save").enabled);
    tor.open();
    ui.run_until([&] { return ui.app().tor_pieces.bridges_editor_message.has_value(); }, 60s,
                 "the answer");
    // The wait above watches the app's field, not the window, so one more frame is drawn before
    // the recorded items are compared with it.
    ui.frame();
    EXPECT_EQ(*ui.app().tor_pieces.bridges_editor_message,
              "Saved. Close and reopen the wallet: " + std::string(kBridgesThen));
    EXPECT_EQ(ui.item(*ui.app().tor_pieces.bridges_editor_message).style, "weak");
    EXPECT_FALSE(tor_shows(ui, "Checking the bridges..."));
    EXPECT_TRUE(ui.item("Save").enabled);
    // The typed text is stored byte for byte: it has no newline at its end, and none is added.
    EXPECT_EQ(test_support::read_text(tor_bridges_file(ui)), typed);
}

TEST(BridgesEditor, RefusesABadLineWhileTheWindowKeepsDrawing) {
    UiDriver ui;
    const TorOnPath tor(TorOnPath::Gate::Closed);
    std::filesystem::create_directories(ui.home() / ".vorlen");
    // Earlier content, so that the last check can tell a refused save from one that emptied or
    // replaced the file.
    test_support::write_text(tor_bridges_file(ui), "old\n");
    draw_tor_editor(ui);
    // Its beginning is a bridge line's, so that only tor can refuse it.
    ui.type("Tor bridges", "obfs4=/usr/bin/obfs4proxy\nobfs4 192.0.2.7:443 nonsense");
    ui.click("Save");
    ui.run_until([&] { return tor.runs() >= 1; }, 20s, "the check starts tor");
    // The check is held inside tor: the window draws frame after frame meanwhile.
    for (int i = 0; i < 5; ++i) {
        ui.frame();
        EXPECT_TRUE(tor_shows(ui, "Checking the bridges..."));
    }
    tor.open();
    ui.run_until([&] { return ui.app().tor_pieces.bridges_editor_message.has_value(); }, 60s,
                 "the answer");
    EXPECT_TRUE(ui.app().tor_pieces.bridges_editor_message->starts_with(
        "Not saved. Line 2 is not a bridge line: obfs4 192.0.2.7:443 nonsense: "))
        << *ui.app().tor_pieces.bridges_editor_message;
    EXPECT_EQ(test_support::read_text(tor_bridges_file(ui)), "old\n");
}

TEST(BridgesEditor, AnEmptyFieldShowsTheHintAndSavesNoBridgesWithoutTor) {
    UiDriver ui;
    const TorOnPath tor;
    draw_tor_editor(ui);
    // The hint is recorded as an item of its own while the field's value stays empty. It is a
    // suggestion, not input: saving now stores no bridges and not "auto".
    const RecordedItem& hint = ui.item("auto");
    EXPECT_EQ(hint.style, "weak");
    EXPECT_EQ(ui.field("Tor bridges").value, "");
    ui.click("Save");
    ui.run_until([&] { return ui.app().tor_pieces.bridges_editor_message.has_value(); }, 20s,
                 "the answer");
    EXPECT_EQ(*ui.app().tor_pieces.bridges_editor_message,
              "Saved: no bridges. Close and reopen the wallet for it to take effect.");
    // An empty text has nothing for tor to check, so the save must finish without running it,
    // although one is on PATH.
    EXPECT_EQ(tor.runs(), 0u);
    EXPECT_EQ(test_support::read_text(tor_bridges_file(ui)), "");
    // Existence is checked as well, so that the empty text read above stands for a file written
    // empty and not for a missing one.
    EXPECT_TRUE(std::filesystem::exists(tor_bridges_file(ui)));
}

// ---- After a start of the process's Tor: each case in a process of its own

class TorPiecesStarted : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so a case never builds on the outcome of a
    // start that an earlier case made in the same process.
    void SetUp() override { VORLEN_SKIP_AFTER_A_TOR_START(); }
};

TEST_F(TorPiecesStarted, TheEditorNotesTheTorOnThisComputer) {
    test_support::MicrosocksRunner socks;
    ASSERT_TRUE(socks.ok()) << socks.error();
    // The seams must be in place before start_tor_once. The one port to probe is that of the
    // test's SOCKS proxy, which the start then takes for a Tor already running on this computer.
    ASSERT_TRUE(set_tor_start_seams(test_support::seams_without_tor({socks.address().port()})));
    UiDriver ui;
    ASSERT_TRUE(start_tor_once(Network::Test));
    ASSERT_TRUE(local_tor_in_use());

    draw_tor_editor(ui);
    const RecordedItem& note = ui.item(kLocalTorBridgesNote);
    ASSERT_TRUE(note.colour);
    EXPECT_EQ(note.colour->x, tor_amber().x);
    EXPECT_LT(note.rect.y, ui.field("Tor bridges").rect.y);

    // Made only after the start, which has by then settled on the local proxy. The editor's check
    // still needs a tor program to run.
    const TorOnPath tor;
    ui.type("Tor bridges", "obfs4=/usr/bin/obfs4proxy\n" + std::string(kTorGoodLine));
    ui.click("Save");
    ui.run_until([&] { return ui.app().tor_pieces.bridges_editor_message.has_value(); }, 60s,
                 "the answer");
    // With a local Tor in use the usual advice to close and reopen the wallet gives way to the
    // same note that stands above the field.
    EXPECT_EQ(*ui.app().tor_pieces.bridges_editor_message,
              "Saved. " + std::string(kLocalTorBridgesNote));
}

TEST_F(TorPiecesStarted, TorNotStartedShowsTheErrorAndUseTorBridgesSavesAuto) {
    const test_support::TorBrowserEnv browsers;
    // A free port has no proxy behind it, so the probe finds nothing and the start fails. The
    // empty print function keeps the error out of the test's output.
    ASSERT_TRUE(set_tor_start_seams(test_support::seams_without_tor(
        {test_support::free_loopback_ports(1)[0]}, [](std::string_view) {})));
    UiDriver ui;
    ASSERT_FALSE(start_tor_once(Network::Test));
    const std::optional<std::string> error = tor_start_error();
    ASSERT_TRUE(error);

    const SharedState shared = make_app_shared();
    // Set by hand, because this state was made by the test and no open routine has passed the
    // failed start on to it.
    shared->lock()->tor_failed = true;
    draw_tor_panel(ui, shared, WaitingCase::TorNotStarted);
    const RecordedItem& title = ui.item("Tor did not start");
    EXPECT_EQ(title.style, "strong");
    EXPECT_EQ(title.size, 16);
    EXPECT_TRUE(tor_shows(ui, tor_not_started_text(error, "Tor")));
    // The check above compares the panel with the function that builds its text; this one spells
    // out the beginning, so that a mistake in that function shows too.
    EXPECT_TRUE(tor_shows_prefix(ui, "Tor did not start (" + *error + ")."));
    EXPECT_TRUE(tor_shows(ui, "Where Tor is blocked, Tor bridges may help:"));
    EXPECT_EQ(ui.item("Use Tor bridges").style, "strong");

    // A Tor Browser with its snowflake program: "auto" is checked, saved and shown.
    const std::filesystem::path browser = browsers.dir() / "tor-browser";
    test_support::TorBrowserEnv::make_program(browser / "snowflake-client");
    // The browser is announced only after the failed start, so that it serves the check behind the
    // button and could not have helped the start.
    test_support::TorBrowserEnv::set("VORLEN_TOR_BROWSER", browser.string());
    // A message left in the editor would contradict the new answer, so the button has to clear it,
    // as checked further down.
    ui.app().tor_pieces.bridges_editor_message = "an older editor message";
    ui.click("Use Tor bridges");
    EXPECT_TRUE(ui.app().tor_pieces.open_tor_section);
    ui.run_until([&] { return ui.app().tor_pieces.bridges_message.has_value(); }, 60s,
                 "the answer");
    ui.frame();
    EXPECT_EQ(*ui.app().tor_pieces.bridges_message, auto_saved_text());
    EXPECT_EQ(ui.item(auto_saved_text()).style, "weak");
    // The button fills the editor's field with the same text that it writes to the file, so a
    // later Save does not put older text back.
    EXPECT_EQ(ui.app().tor_pieces.bridges_text, "auto\n");
    EXPECT_FALSE(ui.app().tor_pieces.bridges_editor_message);
    EXPECT_EQ(test_support::read_text(tor_bridges_file(ui)), "auto\n");
}

}  // namespace
}  // namespace vorlen::app
