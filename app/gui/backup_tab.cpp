/*
 * Draws the Backup tab: either one revealed secret with a button to hide it, or the password menu
 * that asks for one. Drawing changes no secret itself; clicks are left in backup_tab.requests,
 * which the frame step carries out before the next frame. The tab therefore shows a secret only
 * once a later frame finds it in the state. While a password check runs, the menu is disabled and
 * a spinner takes the place of the last error.
 */
#include <imgui.h>

#include <cstring>
#include <string_view>

#include "app/core/backup.hpp"
#include "app/gui/wallet_tabs.hpp"
#include "app/gui/widgets.hpp"
#include "app/gui/words_grid.hpp"

namespace vorlen::app {
// Pressing Enter in the password field counts as a click on "Show recovery words". The caller owns
// the clicks and starts them all false, as this only ever sets them to true.
void draw_backup_menu(SecretField& password, BackupClicks& clicks, bool has_ton, bool busy) {
    ImGui::AlignTextToFramePadding();
    label("Password");
    ImGui::SameLine();
    // ImGui keeps disabled blocks on a stack, so each begin needs its end. The buttons below stand
    // outside this block and get the busy state themselves.
    ImGui::BeginDisabled(busy);
    if (secret_field("##Password", password, {.width = 240, .enter_returns = true}))
        clicks.words = true;
    ImGui::EndDisabled();
    same_row_if_room("Show recovery words");
    if (button("Show recovery words", !busy)) clicks.words = true;
    same_row_if_room("Show view key");
    if (button("Show view key", !busy)) clicks.view_key = true;
    hover_text("Lets someone see your incoming payments, never spend");
    if (has_ton) {
        same_row_if_room("Show TON words");
        if (button("Show TON words", !busy)) clicks.ton_words = true;
        hover_text("Opens the GRAM / USDT wallet in another TON wallet app");
    }
}

// Both flags are overwritten on each call and hold true only in the frame of the click.
void draw_view_key(bool& copy, bool& hide) {
    copy = button("Copy view key");
    ImGui::SameLine();
    hide = button("Hide the view key");
}

void draw_backup_tab(WalletApp& app) {
    space(8);
    strong_label("Backup", 18);
    label("The 24 recovery words restore this wallet on any computer. Never give them to anyone.");
    space(8);
    // Each revealed secret returns early, so at most one is drawn and the password menu never
    // appears beside it. That also lets both word grids use the same "phrase" id.
    if (app.backup_tab.shown_words) {
        draw_recovery_words_grid("phrase", app.backup_tab.shown_words->view());
        space(8);
        if (button("Hide the words")) app.backup_tab.requests.hide = true;
        return;
    }
    if (app.backup_tab.shown_view_key) {
        strong_label("View key", 18);
        coloured_label(
            "Whoever has this key and your address sees every payment you receive. It cannot "
            "spend. Give it only to someone who should see your payments, e.g. an accountant.",
            Tone::Amber);
        mono_label(app.backup_tab.shown_view_key->view());
        bool copy = false;
        bool hide = false;
        draw_view_key(copy, hide);
        if (hide) app.backup_tab.requests.hide = true;
        if (copy) {
            // A terminated copy that wipes itself, so no stray string keeps the key.
            const std::string_view key = app.backup_tab.shown_view_key->view();
            // ImGui reads clipboard text up to a null byte, which a string_view does not promise,
            // hence one byte more than the key.
            SecretText terminated(key.size() + 1);
            std::memcpy(terminated.data(), key.data(), key.size());
            ImGui::SetClipboardText(terminated.data());
        }
        return;
    }
    if (app.backup_tab.shown_ton_words) {
        strong_label("TON words", 18);
        coloured_label(
            "These 24 words open this wallet's GRAM / USDT wallet in other TON wallet apps, such "
            "as Tonkeeper. There is no need to write them down: the 24 recovery words bring back "
            "both wallets. Whoever has the TON words can take the GRAM and USDT, but not the VRL. "
            "Another TON app may not go through Tor, so TON's servers would see that computer's "
            "address.",
            Tone::Amber);
        space(8);
        draw_recovery_words_grid("phrase", app.backup_tab.shown_ton_words->view());
        space(8);
        if (button("Hide the TON words")) app.backup_tab.requests.hide = true;
        return;
    }

    // Without a session there is no TON wallet to show; the check also guards the access to the
    // session.
    const bool has_ton = app.session && app.session->ton_availability != TonAvailability::None;
    // Read once, so the menu, the spinner and the check below agree within this frame even if the
    // job ends meanwhile.
    const bool busy = backup_busy(app);
    BackupClicks clicks;
    draw_backup_menu(app.backup_tab.password_text, clicks, has_ton, busy);
    if (busy)
        draw_spinner_status(kCheckingPasswordText);
    else if (app.backup_tab.message)
        coloured_label(app.backup_tab.message->view(), Tone::Red);
    // No request is left while a check runs, so a second one cannot pile up behind it.
    if (busy) return;
    // One request per frame at most; should several clicks fall together, the recovery words win,
    // then the view key.
    if (clicks.words)
        app.backup_tab.requests.show = BackupRequest::RecoveryWords;
    else if (clicks.view_key)
        app.backup_tab.requests.show = BackupRequest::ViewKey;
    else if (clicks.ton_words)
        app.backup_tab.requests.show = BackupRequest::TonWords;
}

}  // namespace vorlen::app
