// The frame step and the requests of each screen: a click only fills its screen's request, the
// step before the next frame carries it out, and only once. Wallets open without a node (an open
// routine that does nothing, or that only fills the shared record).
#include "app/core/frame.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/core/ton_state.hpp"
#include "app/core/tor_choices.hpp"
#include "app/core/wallet_app.hpp"
#include "app/gui/colours.hpp"
#include "app/gui/tor_pieces.hpp"
#include "app/gui/widgets.hpp"
#include "ledger/keys.hpp"
#include "support/chain_builder.hpp"
#include "support/fake_chain_link.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "support/ui_driver.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"
#include "wallet/records.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;
using test_support::shows;
using test_support::UiDriver;

// The wallet file is saved under this password, so the backup test gets its refusal by typing
// another.
constexpr std::string_view kPassword = "frame step password";

// With a routine that returns at once, the shared record changes through the test and the window's
// own steps, so checks of it don't race with a node. Tests that need more replace open_routine.
test_support::UiOptions idle() {
    return {.network = Network::Regtest,
            .args = {"--regtest"},
            .open_routine = [](const OpenInput&, std::stop_token) {}};
}

// The funded wallet saved as the default wallet file and opened without its key derivation on
// the window's side: the step a right password leads to.
void open_funded(UiDriver& ui, std::optional<RecordsStore> records = std::nullopt) {
    const std::filesystem::path file = test_support::default_wallet_file(ui);
    ASSERT_TRUE(create_folders(file.parent_path()));
    // A failed ASSERT leaves just this helper, not the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE before they use the session.
    ASSERT_TRUE(save_wallet_file(test_support::funded_wallet().keys, file, as_bytes(kPassword)));
    start_opening(ui.app(), test_support::funded_wallet().keys, std::move(records), std::nullopt,
                  file);
    ui.frame();
    ui.frame();
}

// The tab is longer than the window: the wheel over it brings the item into view.
void reveal(UiDriver& ui, std::string_view label) {
    // The turns are bounded, so an item that can't be brought into view ends the loop instead of
    // hanging the test.
    for (int turn = 0; turn < 60 && !ui.item(label).visible(); ++turn) {
        // The item's top against the top of its clip gives the direction: at y 100 with a clip
        // starting at 150 it lies above, so the wheel turns by +3.
        const bool above = ui.item(label).rect.y < ui.item(label).clip.y;
        ui.scroll("swap tab", above ? 3.0f : -3.0f);
    }
}

// Selects the tab directly instead of by a click, then draws it so that its items can be found by
// name.
void show_tab(UiDriver& ui, Tab tab) {
    ui.app().select_tab(tab);
    ui.frame();
    ui.frame();
}

TEST(FrameStep, AStartScreenClickMovesOnOnlyAtTheNextStep) {
    UiDriver ui(idle());
    ui.frame();
    ui.frame();
    // press_and_release stops once the request is filled. The checks up to the next ui.frame()
    // therefore see the state between the click and the step that carries it out, a pattern the
    // other tests here share.
    ui.press_and_release("Create a new wallet");
    EXPECT_EQ(ui.app().start_screens.requests.go_to, Screen::Create);
    EXPECT_EQ(ui.app().screen, Screen::Start);
    EXPECT_TRUE(requests_waiting(ui.app()));
    ui.frame();
    EXPECT_EQ(ui.app().screen, Screen::Create);
    EXPECT_FALSE(requests_waiting(ui.app()));
    // Once: back on the start screen, the next frames stay there.
    ui.app().screen = Screen::Start;
    ui.frame();
    ui.frame();
    EXPECT_EQ(ui.app().screen, Screen::Start);
}

TEST(FrameStep, SendRequestsAreCarriedOutOnceWithTheSharedRecordHeld) {
    UiDriver ui(idle());
    ASSERT_NO_FATAL_FAILURE(open_funded(ui));
    show_tab(ui, Tab::Send);
    const SharedState shared = ui.app().session->shared;
    // Copies the text out under the lock, because the pointer from get_if points into the guarded
    // record. Any state other than Failed gives an empty string.
    const auto job_text = [&]() -> std::string {
        auto state = shared->lock();
        const auto* failed = std::get_if<send_job::Failed>(&state->send_job);
        return failed != nullptr ? failed->text : std::string();
    };

    // The amount is fine and the address is not, so the refusal below can come from the address
    // alone.
    ui.app().send_tab.address_text = "not an address";
    ui.app().send_tab.amount_text = "1";
    ui.frame();
    ui.press_and_release("Review payment");
    EXPECT_TRUE(ui.app().send_tab.requests.review);
    // The click itself leaves the shared record alone; the job changes at the step.
    EXPECT_TRUE(std::holds_alternative<send_job::Idle>(shared->lock()->send_job));
    ui.frame();
    EXPECT_EQ(job_text(), "This is not a valid Vorlen address.");
    EXPECT_FALSE(ui.app().send_tab.requests.any());
    // A second step finds nothing to do: a new check would now refuse the amount instead.
    ui.app().send_tab.address_text = address_text(test_support::funded_payee().address);
    ui.app().send_tab.amount_text = "not a number";
    ui.frame();
    ui.frame();
    EXPECT_EQ(job_text(), "This is not a valid Vorlen address.");

    // "New payment" after an outcome empties the form, once.
    shared->lock()->send_job = send_job::HandedOn{"Handed on.", std::nullopt};
    // Draws the outcome just set, which brings up the "New payment" button.
    ui.frame();
    ui.press_and_release("New payment");
    EXPECT_TRUE(ui.app().send_tab.requests.new_payment);
    EXPECT_FALSE(ui.app().send_tab.address_text.empty());
    ui.frame();
    EXPECT_TRUE(ui.app().send_tab.address_text.empty());
    EXPECT_TRUE(std::holds_alternative<send_job::Idle>(shared->lock()->send_job));
    // A request still set would empty this text again at the next step.
    ui.app().send_tab.address_text = "typed again";
    ui.frame();
    EXPECT_EQ(ui.app().send_tab.address_text, "typed again");
}

// No node: a link of the test's own stands behind the window.
TEST(FrameStep, MiningRequestsReachTheChainLinkOnceAtTheNextStep) {
    const auto link = test_support::fake_link();
    test_support::UiOptions options = idle();
    // The link is captured by value, so the routine hands out the same object whose calls the test
    // reads afterwards.
    options.open_routine = [link](const OpenInput& input, std::stop_token) {
        input.shared->lock()->chain_link = link;
    };
    UiDriver ui(options);
    ASSERT_NO_FATAL_FAILURE(open_funded(ui));
    show_tab(ui, Tab::Mining);
    // The link arrives when the open routine has run, so this waits for the button rather than
    // counting frames.
    ui.run_until([&] { return ui.has_item("Start mining"); }, 10s, "the Mining tab over the link");
    ui.app().mining_tab.threads = 1;
    ui.press_and_release("Start mining");
    EXPECT_TRUE(ui.app().mining_tab.requests.start);
    EXPECT_TRUE(link->mining_starts().empty());
    ui.frame();
    // An ASSERT, because the next line reads element 0.
    ASSERT_EQ(link->mining_starts().size(), 1u);
    EXPECT_EQ(link->mining_starts()[0].threads, 1u);
    EXPECT_FALSE(ui.app().mining_tab.requests.any());
    ui.frame();
    ui.frame();
    EXPECT_EQ(link->mining_starts().size(), 1u);

    // The link's next status says it mines.
    ui.app().session->shared->lock()->mining = true;
    // The tab goes by the shared `mining` flag: "Stop mining" appears once the record says so, not
    // because a start was asked for.
    ui.frame();
    ui.press_and_release("Stop mining");
    EXPECT_TRUE(ui.app().mining_tab.requests.stop);
    EXPECT_EQ(link->mining_stops(), 0u);
    ui.frame();
    EXPECT_EQ(link->mining_stops(), 1u);
    ui.frame();
    ui.frame();
    EXPECT_EQ(link->mining_stops(), 1u);
    // The stop must not have caused another start.
    EXPECT_EQ(link->mining_starts().size(), 1u);
}

TEST(FrameStep, TheNoTorChoiceIsSavedOnceAtTheNextStep) {
    UiDriver ui(idle());
    // Draws the setting alone in a panel of its own, so no wallet has to be opened.
    ui.draw([&ui] {
        begin_central_panel("test");
        draw_no_tor_setting(ui.app(), tone_colour(Tone::Amber));
        end_panel();
    });
    ui.frame();
    const std::filesystem::path file = no_tor_file_path();
    ui.press_and_release("Send my VRL payments without Tor");
    EXPECT_EQ(ui.app().tor_pieces.requests.no_tor, true);
    // Until the step, neither the setting in memory nor the file has changed.
    EXPECT_FALSE(ui.app().tor_pieces.no_tor);
    EXPECT_FALSE(std::filesystem::exists(file));
    ui.frame();
    EXPECT_TRUE(ui.app().tor_pieces.no_tor);
    EXPECT_EQ(as_string(test_support::read_whole_file(file)), "yes\n");
    EXPECT_TRUE(ui.app().tor_pieces.no_tor_message);
    // The setting is already on, so a repeated save could not be seen in it. With the file
    // removed, a second save would show by bringing the file back.
    std::filesystem::remove(file);
    ui.frame();
    ui.frame();
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(FrameStep, ABackupRequestStartsOneCheck) {
    UiDriver ui(idle());
    ASSERT_NO_FATAL_FAILURE(open_funded(ui));
    show_tab(ui, Tab::Backup);
    // Holds the worker back so that the busy state can be seen for certain, however quick the
    // check is. Declared after `ui`, the promise is destroyed first: if an ASSERT ends the test
    // early, the broken promise lets the worker go before the driver is torn down.
    std::promise<void> release;
    ui.app().backup_tab.job.hold([held = release.get_future().share()] { held.wait(); });
    ui.type("Password", "not the password");
    ui.press_and_release("Show recovery words");
    EXPECT_EQ(ui.app().backup_tab.requests.show, BackupRequest::RecoveryWords);
    // The click has filled the request, but the job starts no earlier than the step.
    EXPECT_FALSE(ui.app().backup_tab.job.busy());
    ui.frame();
    EXPECT_TRUE(ui.app().backup_tab.job.busy());
    EXPECT_FALSE(ui.app().backup_tab.requests.any());
    release.set_value();
    ui.run_until([&] { return shows(ui, "Wrong password."); }, 60s, "the refusal");
    ui.frame();
    ui.frame();
    // A request left set would have started another check in these frames.
    EXPECT_FALSE(ui.app().backup_tab.job.busy());
}

TEST(FrameStep, ASwapPasteIsReadOnceAtTheNextStep) {
    // The proxy address is a loopback port that was free, so what goes through it stays on this
    // machine. Declared before `ui`, it remains in force until the driver is gone.
    test_support::ScopedProxy proxy(
        SocketAddress(IpAddress::loopback_v4(), test_support::free_loopback_ports(1)[0]));
    UiDriver ui(idle());
    ASSERT_NO_FATAL_FAILURE(open_funded(ui));
    show_tab(ui, Tab::Swap);
    // Starts like a swap text but has no valid body, so accepting it has to end in an error
    // message.
    ui.app().swap_tab.paste_text = "vorlen-swap-1:neither an offer nor an answer";
    ui.frame();
    // "Accept" can lie outside the visible part of the tab, and the press needs it on the screen.
    reveal(ui, "Accept");
    ui.press_and_release("Accept");
    EXPECT_TRUE(ui.app().swap_tab.requests.accept);
    EXPECT_FALSE(ui.app().swap_tab.message);
    ui.frame();
    ASSERT_TRUE(ui.app().swap_tab.message);
    EXPECT_TRUE(ui.app().swap_tab.message->is_error);
    EXPECT_FALSE(ui.app().swap_tab.requests.any());
    // A copy, because another reading would replace the message in place.
    const std::string first = ui.app().swap_tab.message->text;
    ui.app().swap_tab.paste_text = "something else";
    ui.frame();
    ui.frame();
    EXPECT_EQ(ui.app().swap_tab.message->text, first);
}

TEST(FrameStep, ATonNewPaymentEmptiesTheFormOnce) {
    UiDriver ui(idle());
    ASSERT_NO_FATAL_FAILURE(open_funded(ui));
    // No worker: the tab is drawn over a state the test fills.
    WalletSession& session = *ui.app().session;
    ASSERT_TRUE(session.ton_state);
    // Set by hand together with a finished payment, so that the tab draws its outcome and the "New
    // payment" button with no worker running.
    session.ton_availability = TonAvailability::Started;
    session.ton_state->lock()->send_state = ton_send::Taken{"Sent 1 GRAM."};
    ui.app().ton_tab.mode = 1;
    ui.app().ton_tab.address_text = "UQ...";
    show_tab(ui, Tab::GramUsdt);
    ui.press_and_release("New payment");
    EXPECT_TRUE(ui.app().ton_tab.requests.new_payment);
    // The form is still filled after the click; the step empties it and sets the state back to
    // Idle together.
    EXPECT_EQ(ui.app().ton_tab.address_text, "UQ...");
    ui.frame();
    EXPECT_TRUE(ui.app().ton_tab.address_text.empty());
    EXPECT_TRUE(std::holds_alternative<ton_send::Idle>(session.ton_state->lock()->send_state));
    EXPECT_FALSE(ui.app().ton_tab.requests.any());
    ui.app().ton_tab.address_text = "typed again";
    ui.frame();
    EXPECT_EQ(ui.app().ton_tab.address_text, "typed again");
}

TEST(FrameStep, ATypedNoteIsSavedOnceAtTheNextStep) {
    // The one history row that the open routine publishes. Its id is also what ties together the
    // field's label and the key of the saved note.
    HistoryRow row;
    row.height = 3;
    row.time = 1'700'000'000;
    row.amount = 5;
    row.id.fill(7);
    row.kind = kHistoryReceived;
    UiDriver ui({.network = Network::Regtest,
                 .args = {"--regtest"},
                 .open_routine = [row](const OpenInput& input, std::stop_token) {
                     {
                         // The inner block lets the lock go before the repaint is asked for, so
                         // the frame that follows can read the record.
                         auto state = input.shared->lock();
                         state->history = {row};
                         // Raised along with the rows, as refresh_wallet_view does for each
                         // history it publishes.
                         ++state->history_generation;
                     }
                     input.repaint.request();
                 }});
    const WalletKeys& keys = test_support::funded_wallet().keys;
    const std::filesystem::path records =
        records_path(test_support::default_wallet_file(ui));
    ASSERT_TRUE(create_folders(records.parent_path()));
    auto store = records_load(records, keys);
    ASSERT_TRUE(store) << store.error().full_text();
    // The store moves into the session here; from now on the test reaches it through
    // session->records, under its lock.
    ASSERT_NO_FATAL_FAILURE(open_funded(ui, std::move(*store)));
    // Each id byte is 7, so the label reads "note " followed by "07" repeated.
    const std::string field = "note " + hex_encode(row.id);
    ui.run_until([&] { return ui.has_item(field); }, 60s, "the row's note field");
    // The table settles its columns in the frame after the row first shows.
    ui.frame();
    ui.type(field, "rent");
    // Enter ends the edit; the frame that sees the field let go asks for the note.
    ImGuiIO& io = ImGui::GetIO();
    // Down for one frame and up again makes a single key press; left down, Enter would count as
    // held in the frames after.
    io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = true;
    ui.frame();
    io.KeysDown[io.KeyMap[ImGuiKey_Enter]] = false;
    ASSERT_EQ(ui.app().overview_tab.requests.notes.size(), 1u);
    EXPECT_EQ(ui.app().overview_tab.requests.notes[0].text, "rent");
    // The edit has ended, but the note is still just a request and the store doesn't have it.
    EXPECT_FALSE(ui.app().session->records->lock()->data.notes.contains(hex_encode(row.id)));
    ui.frame();
    EXPECT_FALSE(ui.app().overview_tab.requests.any());
    {
        // Loaded afresh from the file rather than read from the session's store, so this shows
        // that the note was saved and not just kept in memory.
        auto loaded = records_load(records, keys);
        ASSERT_TRUE(loaded) << loaded.error().full_text();
        EXPECT_EQ(loaded->data.notes.at(hex_encode(row.id)), "rent");
    }
    // Changed by hand in the store: no second save writes "rent" over it.
    ASSERT_TRUE(records_set_note(*ui.app().session->records->lock(), row.id, "by hand"));
    ui.frame();
    ui.frame();
    auto loaded = records_load(records, keys);
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(loaded->data.notes.at(hex_encode(row.id)), "by hand");
}

TEST(FrameStep, TheChainOpenReportGoesAtTheStepAfterOk) {
    UiDriver ui(idle());
    ASSERT_NO_FATAL_FAILURE(open_funded(ui));
    const SharedState shared = ui.app().session->shared;
    shared->lock()->chain_open_report = {"The chain file was converted"};
    ui.frame();
    ui.frame();
    ui.press_and_release("OK");
    EXPECT_TRUE(ui.app().chain_open_report_requests.ok);
    // "OK" fills the request and leaves the report in the shared record until the step.
    EXPECT_FALSE(shared->lock()->chain_open_report.empty());
    ui.frame();
    EXPECT_TRUE(shared->lock()->chain_open_report.empty());
    // A report that comes later stays until its own "OK".
    shared->lock()->chain_open_report = {"The chain was checked once"};
    ui.frame();
    ui.frame();
    // An `ok` request left over from the first report would have emptied this one unread.
    EXPECT_FALSE(shared->lock()->chain_open_report.empty());
}

}  // namespace
}  // namespace vorlen::app
