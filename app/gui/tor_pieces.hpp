// The Tor choices the Send tab and the GRAM / USDT tab place: the panel that explains a waiting
// payment with its choices, the lasting no-Tor setting, the bridges editor, and the button pair
// of the payment review. Each reads AppShared under its caller's lock.
#pragma once

#include <imgui.h>

#include <string_view>

#include "app/core/app_shared.hpp"
#include "app/core/tor_texts.hpp"
#include "app/core/wallet_app.hpp"

namespace vorlen::app {

// As wide as the space available. `explanation` and `bridges_may_help` are the caller's text of
// the wait (unused in the TorNotStarted case, whose text is made here).
void draw_waiting_payment(WaitingCase waiting, const ImVec4& title_colour,
                          std::string_view explanation, bool bridges_may_help,
                          const AppShared& shared, WalletApp& app);
// In one row: "Use Tor bridges" when bridges may help, then "Send without Tor...".
void draw_waiting_payment_choices(bool bridges_may_help, WalletApp& app, const AppShared& shared);
// The check box with its explanation (in `on_colour` while ticked), then the bridges editor.
void draw_no_tor_setting(WalletApp& app, const ImVec4& on_colour);
// "Confirm and send" (disabled while `blocked`) and "Cancel"; each flag is set to whether its
// button was clicked in this frame.
void draw_send_confirm_buttons(bool& confirm, bool blocked, bool& cancel);

// The editor of the saved bridges text, with "Save" and its message.
void draw_bridges_editor(WalletApp& app);

}  // namespace vorlen::app
