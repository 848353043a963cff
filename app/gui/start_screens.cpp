/*
 * Draws the screens shown before a wallet window is open: start, create, restore, writing down the
 * words, and view-only. draw_start_screen picks one by app.screen, and the screen's function draws
 * its fields and records clicks in app.start_screens.requests. Moving to another screen is a
 * request as well, so app.screen stays the same while a frame is drawn. While the wallet file is
 * being worked on, the whole screen is disabled and a spinner appears under it.
 */
#include "app/gui/start_screens.hpp"

#include <imgui.h>

#include "app/gui/start_heading.hpp"
#include "app/gui/start_pieces.hpp"
#include "app/gui/widgets.hpp"
#include "app/gui/words_grid.hpp"

namespace vorlen::app {
namespace {

void heading(const char* text) { strong_label(text, 18); }

void draw_message(const WalletApp& app) {
    if (app.start_screens.message) coloured_label(app.start_screens.message->view(), Tone::Red);
}

// What the last look at the wallet file found decides the middle part: with no file it offers to
// create or restore a wallet, otherwise it shows the form that opens one. The network and path
// rows above and the view-only link below stay in both cases.
void draw_start(WalletApp& app, StartRequests& requests) {
    if (begin_grid("start", 2, 12, 10, true)) {
        draw_network_menu(app.network, app.start_screens.wallet_path_text, requests.network);
        end_grid();
    }
    space(12);
    const WalletFileState state = app.start_screens.wallet_file_look.state;
    bool open = false;
    if (state == WalletFileState::None) {
        label("There is no wallet in this file yet.");
        draw_create_or_restore_choice(requests);
    } else {
        draw_open_wallet_form(state, app, open);
        // The state is tested first, so the link is drawn only for an encrypted file. A file
        // without a password has none to forget.
        if (state == WalletFileState::Encrypted &&
            link("Forgot the password? Restore this wallet from its 24 words"))
            requests.go_to = Screen::Restore;
    }
    if (open) requests.open = true;
    space(8);
    if (link("Open a view-only wallet (an address and its view key)"))
        requests.go_to = Screen::ViewOnly;
}

// The password rows write into the shared start-screen state, and the form below adds only the
// buttons. The passwords are therefore not passed along with the request.
void draw_create(WalletApp& app, StartRequests& requests) {
    heading("Create a new wallet");
    space(8);
    draw_password_hint(app);
    space(12);
    draw_create_wallet_form(requests);
}

void draw_restore(WalletApp& app, StartRequests& requests) {
    heading("Restore a wallet");
    label(
        "Type or paste the 24 words in order. Spaces, line breaks and the numbers of the list "
        "are fine.");
    // The warning appears only when the last look found a file at the chosen path, since restoring
    // then rewrites something that exists.
    if (app.start_screens.wallet_file_look.file_there())
        weak_label(
            "The wallet file is rewritten with the new password below. Words of a different "
            "wallet are refused, so this file is never replaced by another wallet.");
    secret_text_box("##Recovery words", app.start_screens.words_text, 5);
    space(8);
    draw_password_hint(app);
    space(12);
    draw_restore_wallet_form(requests);
}

// "Continue" stays disabled until the box is ticked. The box is drawn before the button, so a tick
// takes effect in the same frame.
void draw_write_down_words(WalletApp& app, StartRequests& requests) {
    heading("Write down your recovery words");
    label(
        "These 24 words are the only backup of your coins. Anyone who has them can take your "
        "coins.");
    label(
        "Write them on paper, in order, and keep the paper safe. Do not take a photo or store "
        "them online.");
    space(12);
    // The words are held in an optional; when it is empty the grid is left out but the rest of the
    // screen still appears.
    if (app.start_screens.shown_words)
        draw_recovery_words_grid("phrase", app.start_screens.shown_words->view());
    space(12);
    check_box("I have written the 24 words on paper", app.start_screens.words_written);
    if (strong_button("Continue", app.start_screens.words_written))
        requests.continue_after_words = true;
}

void draw_view_only(WalletApp& app, StartRequests& requests) {
    heading("Open a view-only wallet");
    label(
        "Shows the coins that came in to an address. It cannot send, and it does not see the "
        "coins that address has spent, so its total is what came in, not what is left.");
    space(8);
    // Starts as false in each frame and collects two triggers, Enter in the view key field and the
    // "Open" button, so both lead to the same request.
    bool open = false;
    if (begin_grid("watch", 2, 12, 8, true)) {
        draw_view_only_address_field(app.start_screens.watch_address_text,
                                     app.start_screens.view_key_text, open);
        end_grid();
    }
    space(8);
    draw_view_only_form(open, requests);
    if (open) requests.open_view_only = true;
}

}  // namespace

void draw_start_screen(WalletApp& app) {
    // The wallet window is left to other code. Because of this return, its case in the switch
    // below does nothing and only completes the list of screens.
    if (app.screen == Screen::WalletWindow) return;
    const bool busy = wallet_file_busy(app);
    StartRequests& requests = app.start_screens.requests;
    // Only the first screen shows the logo and version, drawn before the disabled part so that
    // they keep their look while work is running.
    if (app.screen == Screen::Start) {
        begin_centred();
        draw_start_heading(app);
        end_centred();
    }
    // Nothing may change what the worker was started with: its screen, the network, the fields.
    ImGui::BeginDisabled(busy);
    switch (app.screen) {
        case Screen::Start:
            draw_start(app, requests);
            break;
        case Screen::Create:
            draw_create(app, requests);
            break;
        case Screen::Restore:
            draw_restore(app, requests);
            break;
        case Screen::WriteDownWords:
            draw_write_down_words(app, requests);
            break;
        case Screen::ViewOnly:
            draw_view_only(app, requests);
            break;
        case Screen::WalletWindow:
            break;
    }
    // The disabled part ends before the spinner and the message, so these are drawn at full
    // strength while the fields above are greyed out.
    ImGui::EndDisabled();
    if (busy) {
        spinner();
        ImGui::SameLine();
        label("Working on the wallet file...");
    }
    // The screen with the recovery words leaves the message out; the other start screens show it
    // at the bottom, busy or not.
    if (app.screen != Screen::WriteDownWords) draw_message(app);
}

// A file without a password gets two rows to choose one, where Enter does not submit; any other
// state gets one password field, where it does. `open` is only ever raised here, so the caller
// must start it as false.
void draw_open_wallet_form(WalletFileState state, WalletApp& app, bool& open) {
    if (state == WalletFileState::WithoutPassword) {
        weak_label(
            "This wallet file has no password yet. Choose one: the file is saved again, "
            "encrypted, when it opens.");
        if (begin_grid("passwords", 2, 12, 8)) {
            draw_password_rows(app.start_screens.password_text,
                               app.start_screens.password_again_text);
            end_grid();
        }
    } else {
        ImGui::AlignTextToFramePadding();
        label("Password");
        ImGui::SameLine();
        if (secret_field("##Password", app.start_screens.password_text,
                         {.width = 240, .enter_returns = true}))
            open = true;
        // Keeps the "Open wallet" button beside the password field. In the other branch the button
        // goes on its own line under the grid.
        ImGui::SameLine();
    }
    if (strong_button("Open wallet")) open = true;
}

// Neither button starts any work on a file: each just names the screen to show next.
void draw_create_or_restore_choice(StartRequests& requests) {
    if (strong_button("Create a new wallet")) requests.go_to = Screen::Create;
    ImGui::SameLine();
    if (button("Restore a wallet from its 24 words")) requests.go_to = Screen::Restore;
}

// "Create wallet" asks for the work itself, while "Back" only asks for the first screen. Both are
// dead while the file is busy, because the caller draws this inside its disabled part.
void draw_create_wallet_form(StartRequests& requests) {
    if (strong_button("Create wallet")) requests.create = true;
    ImGui::SameLine();
    if (button("Back")) requests.go_to = Screen::Start;
}

void draw_restore_wallet_form(StartRequests& requests) {
    if (strong_button("Restore wallet")) requests.restore = true;
    ImGui::SameLine();
    if (button("Back")) requests.go_to = Screen::Start;
}

// `open` may already be true from Enter in the field above, so this adds the button's click and
// does not overwrite it. The caller turns the result into the request.
void draw_view_only_form(bool& open, StartRequests& requests) {
    if (strong_button("Open")) open = true;
    ImGui::SameLine();
    if (button("Back")) requests.go_to = Screen::Start;
}

}  // namespace vorlen::app
