// The Send tab: the form, the review, the job's progress and outcome, the Tor notices, and the
// modal "Send without Tor?". Drawn with "app shared" held as `state` for the whole body; the
// clicks go into the tab's requests.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/app_shared.hpp"
#include "app/core/wallet_app.hpp"

namespace vorlen::app {

void draw_send_tab(WalletApp& app, const AppShared& state);

// Grid "send": the address, the amount and the fee priority, read-only unless `editable`.
void draw_send_form(bool editable, std::string& address_text, std::string& amount_text,
                    std::uint8_t& fee_priority);
// The four choices of the drop-down "priority"; the one picked is stored.
void fee_priority_label(std::uint8_t& fee_priority);
// The review of a prepared payment; the flags tell which button was clicked.
void draw_payment_review(std::uint64_t amount, std::uint64_t fee, std::string_view to_text,
                         const AppShared& state, const ImVec4& note_colour, bool ready,
                         bool& confirm, bool& cancel);
void draw_preparing_line();
void draw_sending_line();

// While `send_without_tor_open` is set: the modal, closed by either button, a click beside it or
// Escape.
void draw_send_without_tor_modal(WalletApp& app, const AppShared& state);
void draw_send_without_tor_dialog(const AppShared& state);
void draw_send_without_tor_buttons(bool& send, bool& cancel);

}  // namespace vorlen::app
