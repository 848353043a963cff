// The GRAM / USDT tab: balances, the TON address to receive at, and the GRAM / USDT send form
// with its review and the notes of a payment under way. Every text and decision is
// app/core/ton_tab.hpp's; this file draws them under the caller's TonState lock.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "app/gui/ton_tab.hpp"

#include "app/core/ton_tab.hpp"
#include "app/gui/colours.hpp"
#include "app/gui/recorder.hpp"
#include "app/gui/tor_pieces.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {
namespace {

// What every piece of the tab is handed.
struct TonTabContext {
    const TonState& state;
    std::string_view usdt;
    bool testnet = false;
    ImVec4 amber, red, green;
    WalletApp& app;
};

void draw_ton_balances(const TonTabContext& tab) {
    if (!begin_grid("ton balances", 5, 12, 4)) return;
    grid_cell();
    label("GRAM");
    grid_cell();
    label(ton_balance_text(tab.state.gram_balance, 9), {.face = FontFace::Bold, .size = 28});
    grid_cell();
    label("     " + std::string(tab.usdt));
    grid_cell();
    label(ton_balance_text(tab.state.usdt_balance, 6), {.face = FontFace::Bold, .size = 28});
    grid_cell();
    if (tab.state.client && button("Refresh")) tab.app.ton_tab.requests.refresh = true;
    end_grid();
}

void draw_ton_status_row(const TonTabContext& tab) {
    if (tab.state.status_text) draw_spinner_status(*tab.state.status_text);
}

void draw_ton_receive_send_switch(const TonTabContext& tab) {
    ImGui::PushFont(font(FontFace::Regular, 15));
    if (selectable("Receive", tab.app.ton_tab.mode == 0)) tab.app.ton_tab.mode = 0;
    ImGui::SameLine();
    if (selectable("Send", tab.app.ton_tab.mode == 1)) tab.app.ton_tab.mode = 1;
    ImGui::PopFont();
}

void draw_ton_receive(const TonTabContext& tab) {
    if (!tab.state.address_text) {
        weak_label("Working out the address...");
        return;
    }
    label("Give this address to whoever pays you in GRAM or USDT. It is safe to share.");
    space(4);
    mono_label(*tab.state.address_text, 15);
    draw_copy_address_button(*tab.state.address_text, tab.app.ton_tab.address_copied_at);
    space(4);
    weak_label(
        "Only GRAM and USDT on the TON network can arrive here. USDT sent on another network "
        "(Tron, Ethereum, BNB Chain) is lost.");
}

void draw_ton_coin_choice(const TonTabContext& tab) {
    if (selectable("GRAM", tab.app.ton_tab.coin == ton::Asset::Gram))
        tab.app.ton_tab.coin = ton::Asset::Gram;
    ImGui::SameLine();
    const std::string usdt(tab.usdt);
    if (selectable(usdt.c_str(), tab.app.ton_tab.coin == ton::Asset::Usdt))
        tab.app.ton_tab.coin = ton::Asset::Usdt;
}

void draw_send_all_gram(const TonTabContext& tab) {
    const bool gram = tab.app.ton_tab.coin == ton::Asset::Gram;
    ImGui::BeginDisabled(gram && tab.app.ton_tab.send_all);
    text_field(gram ? "##Amount (GRAM)" : "##Amount (USDT)", tab.app.ton_tab.amount_text,
               {.hint = "0.0", .width = 160});
    ImGui::EndDisabled();
    if (gram) {
        ImGui::SameLine();
        check_box("Send all GRAM", tab.app.ton_tab.send_all);
    }
}

// Refuses a typed or pasted character once the comment holds its most characters.
int comment_filter(ImGuiInputTextCallbackData* data) {
    const ImGuiInputTextState& edit = GImGui->InputTextState;
    const int selected = std::abs(edit.Stb.select_end - edit.Stb.select_start);
    int* pasted = static_cast<int*>(data->UserData);
    if (edit.CurLenW - selected + *pasted >= static_cast<int>(kTonCommentBytes)) return 1;
    // A paste (the only input the field takes while Ctrl is down) is filtered whole before it
    // goes in; typed characters go in one by one.
    if (ImGui::GetIO().KeyCtrl || ImGui::GetIO().KeySuper) ++*pasted;
    return 0;
}

void draw_comment_field(std::string& text) {
    int pasted = 0;
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputTextWithHint("##comment", "only if the receiver asks for one, as exchanges do",
                             &text, ImGuiInputTextFlags_CallbackCharFilter, comment_filter,
                             &pasted);
    record_item("field", "Comment (memo)", text);
}

void draw_ton_send_form(const TonTabContext& tab) {
    grid_cell();
    label("Coin");
    grid_cell();
    draw_ton_coin_choice(tab);
    grid_cell();
    label("To address");
    grid_cell();
    text_field("##To address", tab.app.ton_tab.address_text, {.hint = "UQ... or EQ..."});
    grid_cell();
    const bool gram = tab.app.ton_tab.coin == ton::Asset::Gram;
    label(gram ? "Amount (GRAM)" : "Amount (USDT)");
    grid_cell();
    draw_send_all_gram(tab);
    grid_cell();
    label("Comment (memo)");
    grid_cell();
    draw_comment_field(tab.app.ton_tab.comment_text);
}

void draw_ton_send_grid(const TonTabContext& tab) {
    ImGui::BeginDisabled(!ton_form_editable(tab.state));
    if (begin_grid("ton send", 2, 12, 10, true)) {
        draw_ton_send_form(tab);
        end_grid();
    }
    ImGui::EndDisabled();
}

void draw_ton_fee_notes(const TonTabContext& tab, const ton::TonSendRequest& request) {
    if (!begin_grid("ton confirm", 2, 12, 4, true)) return;
    grid_cell();
    label("Send");
    grid_cell();
    strong_label(request.amount_text());
    grid_cell();
    label("To");
    grid_cell();
    mono_label(request.address_text, 14);
    if (request.comment) {
        grid_cell();
        label("Comment");
        grid_cell();
        label(*request.comment);
    }
    grid_cell();
    label("TON's fee");
    grid_cell();
    label(ton_fee_note(request.asset));
    end_grid();
    (void)tab;
}

void draw_ton_confirm_buttons(bool& confirm, bool& cancel) {
    confirm = strong_button("Confirm and send");
    ImGui::SameLine();
    cancel = button("Cancel");
}

void draw_ton_payment_review(const TonTabContext& tab, const ton::TonSendRequest& request,
                             bool& confirm, bool& cancel) {
    // A framed group with a margin of 6 points: the frame is drawn around the group once its
    // size is known.
    const float margin = points(6);
    ImGui::Dummy({0, margin});
    ImGui::Indent(margin);
    ImGui::BeginGroup();
    strong_label("Check the payment");
    draw_ton_fee_notes(tab, request);
    if (auto note = ton_no_gram_left_note(request, tab.state)) label(*note, {.colour = tab.amber});
    weak_label("A payment cannot be undone.");
    draw_ton_confirm_buttons(confirm, cancel);
    ImGui::EndGroup();
    const ImVec2 from = ImGui::GetItemRectMin();
    const ImVec2 to = ImGui::GetItemRectMax();
    ImGui::Unindent(margin);
    ImGui::Dummy({0, margin});
    ImGui::GetWindowDrawList()->AddRect({from.x - margin, from.y - margin},
                                        {to.x + margin, to.y + margin},
                                        ImGui::GetColorU32(ImGuiCol_Border),
                                        ImGui::GetStyle().FrameRounding);
}

void draw_ton_sending_status(const TonTabContext& tab, const ton_send::Sending& sending) {
    draw_spinner_status(ton_sending_text(tab.state));
    if (sending.note) label(*sending.note, {.colour = tab.amber});
}

void draw_ton_waiting_status(const TonTabContext& tab, const ton_send::Waiting& waiting) {
    draw_spinner_status(
        "Waiting for the TON network to take the payment, usually under a minute...");
    if (auto note = ton_waiting_note(waiting.report.outcome)) label(*note, {.colour = tab.amber});
}

void draw_ton_send(const TonTabContext& tab) {
    draw_ton_send_grid(tab);
    space(8);
    const TonSendState& send = tab.state.send_state;
    if (std::holds_alternative<ton_send::Idle>(send) ||
        std::holds_alternative<ton_send::Taken>(send) ||
        std::holds_alternative<ton_send::Failed>(send)) {
        if (strong_button("Review payment", tab.state.client != nullptr))
            tab.app.ton_tab.requests.review = true;
    } else if (const auto* review = std::get_if<ton_send::Review>(&send)) {
        bool confirm = false;
        bool cancel = false;
        draw_ton_payment_review(tab, review->request, confirm, cancel);
        if (cancel)
            tab.app.ton_tab.requests.cancel = true;
        else if (confirm)
            tab.app.ton_tab.requests.confirm = true;
    } else if (const auto* sending = std::get_if<ton_send::Sending>(&send)) {
        draw_ton_sending_status(tab, *sending);
    } else if (const auto* waiting = std::get_if<ton_send::Waiting>(&send)) {
        draw_ton_waiting_status(tab, *waiting);
    }
    if (const auto* taken = std::get_if<ton_send::Taken>(&tab.state.send_state)) {
        label(taken->text, {.colour = tab.green});
        if (button("New payment")) tab.app.ton_tab.requests.new_payment = true;
    } else if (const auto* failed = std::get_if<ton_send::Failed>(&tab.state.send_state)) {
        label(failed->text, {.colour = tab.red});
    } else if (const auto* unknown = std::get_if<ton_send::Unknown>(&tab.state.send_state)) {
        label(unknown->text, {.colour = tab.amber});
        if (button("New payment")) tab.app.ton_tab.requests.new_payment = true;
    }
}

}  // namespace

void draw_ton_tab(const TonState& state, std::string_view usdt, bool testnet, const ImVec4& amber,
                  const ImVec4& red, const ImVec4& green, WalletApp& app) {
    const TonTabContext tab{state, usdt, testnet, amber, red, green, app};
    space(8);
    draw_ton_balances(tab);
    weak_label(ton_tab_intro_text(state));
    if (testnet) label("This is TON's test network: its GRAM and USDT have no value.", {.colour = amber});
    draw_ton_status_row(tab);
    if (state.error_text) label(*state.error_text, {.colour = red});
    if (ImGui::CollapsingHeader("Tor bridges, for networks that block Tor##tor bridges")) {
        draw_bridges_editor(app);
    }
    space(8);
    draw_ton_receive_send_switch(tab);
    ImGui::Separator();
    if (app.ton_tab.mode == 0) {
        draw_ton_receive(tab);
    } else {
        draw_ton_send(tab);
    }
}

}  // namespace vorlen::app
