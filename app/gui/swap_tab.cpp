// The Swap tab's frame, page and offer form, the paste box and the review of a pasted offer.
#include "app/gui/swap_tab.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/core/swap_form.hpp"
#include "app/gui/fonts.hpp"
#include "app/gui/recorder.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {
namespace {

constexpr float kPageWidth = 480;
constexpr float kFrameMargin = 14;

// What the page's pieces are handed besides the ui.
struct SwapPage {
    WalletApp& app;
    SwapTab& tab;
    SwapRequests& requests;
    const SharedState& shared;
    const SwapBalances& balances;
    std::uint64_t now = 0;
};

// A taker's answer that went to the clipboard: to be marked in its swap, so that its worker may
// pay.
void note_copied(const SwapPage& page, const std::optional<std::string>& id) {
    if (id) page.requests.answers_copied.push_back(*id);
}

void draw_coin_badge(SwapCoin coin, float size) {
    const SwapCoinInfo& info = swap_coin_info(coin);
    const float s = points(size);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy({s, s});
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 centre{at.x + s / 2, at.y + s / 2};
    draw->AddCircleFilled(centre, s / 2, ImGui::GetColorU32(swap_colour(info.badge)));
    ImFont* letter_font = font(FontFace::Bold, size * 0.55f);
    const float letter_size = points(size * 0.55f);
    const char letter[2] = {info.name[0], '\0'};
    const ImVec2 extent = letter_font->CalcTextSizeA(letter_size, FLT_MAX, 0, letter);
    // Through the font stack, which also sets the painter's texture to the font's atlas.
    ImGui::PushFont(letter_font);
    draw->AddText(letter_font, letter_size, {centre.x - extent.x / 2, centre.y - extent.y / 2},
                  IM_COL32_WHITE, letter);
    ImGui::PopFont();
}

// The coin menu of one row: VRL, GRAM and USDT, each with its badge.
void draw_coin_choice(SwapTab& tab, SwapRow row, SwapCoin current) {
    const char* id = row == SwapRow::From ? "##from coin" : "##to coin";
    const std::string preview(swap_coin_info(current).name);
    ImGui::SetNextItemWidth(points(80));
    ImGui::PushFont(font(FontFace::Bold, 17));
    const bool open = ImGui::BeginCombo(id, preview.c_str());
    record_item("combo", row == SwapRow::From ? "from coin" : "to coin", preview, "strong");
    ImGui::PopFont();
    if (!open) return;
    for (std::size_t i = 0; i < kSwapCoinCount; ++i) {
        const auto coin = static_cast<SwapCoin>(i);
        ImGui::PushID(static_cast<int>(i));
        draw_coin_badge(coin, 18);
        ImGui::SameLine();
        ImGui::PushFont(font(FontFace::Regular, 16));
        const std::string name(swap_coin_info(coin).name);
        if (selectable(name.c_str(), coin == current) && coin != current) choose_coin(tab, row, coin);
        ImGui::PopFont();
        ImGui::PopID();
    }
    ImGui::EndCombo();
}

void draw_amount_field(SwapTab& tab, SwapCoin coin, const SwapUi& ui) {
    const bool vrl = coin == SwapCoin::Vrl;
    const std::string id = "##" + std::string(swap_coin_info(coin).name) + " amount";
    const float room = ui.width / ui_scale();
    ImGui::PushFont(font(FontFace::Bold, 18));
    if (text_field(id.c_str(), vrl ? tab.vrl_text : tab.ton_text,
                   {.hint = "0", .width = std::max(room - 150, 80.0f)}))
        sync_swap_amounts(tab, vrl ? AmountEdit::VrlEdited : AmountEdit::TonEdited);
    ImGui::PopFont();
}

void draw_swap_coin_row(const SwapPage& page, SwapRow row, SwapCoin coin, const SwapUi& ui) {
    ImGui::PushID(row == SwapRow::From ? "from" : "to");
    label(row == SwapRow::From ? "From" : "To", {.size = 15, .weak = true});
    draw_amount_field(page.tab, coin, ui);
    ImGui::SameLine();
    draw_coin_badge(coin, 28);
    ImGui::SameLine();
    draw_coin_choice(page.tab, row, coin);
    label(swap_balance_text(coin, page.balances), {.size = 14, .weak = true});
    ImGui::PopID();
}

// A round button with two opposite arrows, in the middle of the page.
void draw_turn_swap_around(SwapTab& tab, const SwapUi& ui) {
    const float size = points(38);
    const float room = ui.width;
    if (room > size) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (room - size) / 2);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool pressed = ImGui::InvisibleButton("##turn the swap around", {size, size});
    record_item("button", "Turn the swap around", "Turn the swap around");
    hover_text("Turn the swap around");
    const ImGuiCol fill = ImGui::IsItemActive()    ? ImGuiCol_ButtonActive
                          : ImGui::IsItemHovered() ? ImGuiCol_ButtonHovered
                                                   : ImGuiCol_Button;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 centre{at.x + size / 2, at.y + size / 2};
    draw->AddCircleFilled(centre, size / 2, ImGui::GetColorU32(fill));
    const ImU32 ink = ImGui::GetColorU32(ImGuiCol_Text);
    const float reach = size * 0.26f;
    const float gap = size * 0.13f;
    const float head = size * 0.1f;
    const float thick = points(2);
    // Up on the left, down on the right.
    draw->AddLine({centre.x - gap, centre.y + reach}, {centre.x - gap, centre.y - reach}, ink, thick);
    draw->AddTriangleFilled({centre.x - gap, centre.y - reach - head},
                            {centre.x - gap - head, centre.y - reach + head * 0.5f},
                            {centre.x - gap + head, centre.y - reach + head * 0.5f}, ink);
    draw->AddLine({centre.x + gap, centre.y - reach}, {centre.x + gap, centre.y + reach}, ink, thick);
    draw->AddTriangleFilled({centre.x + gap, centre.y + reach + head},
                            {centre.x + gap + head, centre.y + reach - head * 0.5f},
                            {centre.x + gap - head, centre.y + reach - head * 0.5f}, ink);
    if (pressed) tab.giving_vrl = !tab.giving_vrl;
}

void terms_label(std::string_view text) { label(text, {.size = 15}); }

void draw_price_per_vrl(SwapTab& tab, const SwapTermsTexts& texts) {
    label("1 VRL =");
    ImGui::SameLine();
    if (text_field("##price", tab.price_text, {.hint = "0", .width = 110}))
        sync_swap_amounts(tab, AmountEdit::CoinOrPrice);
    ImGui::SameLine();
    label(texts.price_coin, {.size = 15});
}

void draw_hours_slider(SwapTab& tab) {
    int hours = static_cast<int>(std::clamp<std::uint64_t>(tab.hours, 2, 48));
    ImGui::SetNextItemWidth(points(200));
    if (ImGui::SliderInt("##hours", &hours, 2, 48, "%d hours", ImGuiSliderFlags_AlwaysClamp))
        tab.hours = static_cast<std::uint64_t>(std::clamp(hours, 2, 48));
    record_item("slider", "Time for the swap", std::to_string(hours));
}

void draw_swap_terms(SwapTab& tab, std::uint64_t now) {
    const SwapTermsTexts texts = swap_terms_texts(tab, now);
    if (!begin_grid("swap details", 2, 16, 10)) return;
    grid_cell();
    // Columns are at least 130 points wide.
    ImGui::Dummy({points(130), 0});
    terms_label("Price");
    grid_cell();
    ImGui::Dummy({points(130), 0});
    draw_price_per_vrl(tab, texts);
    grid_cell();
    terms_label("Time for the swap");
    grid_cell();
    draw_hours_slider(tab);
    grid_cell();
    terms_label("Deadlines");
    grid_cell();
    label(texts.deadlines);
    hover_text(kDeadlinesHover);
    grid_cell();
    terms_label("Network fee");
    grid_cell();
    label(texts.network_fee);
    hover_text(kNetworkFeeHover);
    end_grid();
}

void draw_make_offer(const SwapPage& page, const SwapUi& ui) {
    SwapTab& tab = page.tab;
    draw_swap_coin_row(page, SwapRow::From, tab.from_coin(), ui);
    draw_turn_swap_around(tab, ui);
    draw_swap_coin_row(page, SwapRow::To, tab.to_coin(), ui);
    space(8);
    draw_swap_terms(tab, page.now);
    space(10);
    const OfferButton offer = offer_button(tab, page.app.network, page.balances, page.now);
    if (draw_big_button(ui, offer.label.c_str(), 50, offer.enabled, swap_colour(kSwapGold),
                        swap_colour(kSwapGoldText)))
        page.requests.make_offer = true;
}

void draw_swap_review(const swap::Offer& offer) {
    const auto lines = swap_review_lines(offer);
    strong_label(lines[0]);
    label(lines[1]);
    label(lines[2]);
    weak_label(lines[3]);
}

struct ConfirmClicks {
    bool confirm = false;
    bool cancel = false;
};
ConfirmClicks draw_swap_confirm_buttons() {
    ConfirmClicks clicks;
    clicks.confirm = strong_button("Confirm and start the swap");
    ImGui::SameLine();
    clicks.cancel = button("Cancel");
    return clicks;
}

void draw_paste_box(const SwapPage& page, const SwapUi& ui) {
    SwapTab& tab = page.tab;
    space(16);
    strong_label("Got an offer, or the answer to yours?", 17);
    text_box("##paste", tab.paste_text, 3,
             {.hint = "Paste it here: vorlen-swap-1:...", .width = ui.width / ui_scale()},
             kSwapPasteBytes);
    const bool ready = accept_enabled(tab);
    const ImGuiStyle& style = ImGui::GetStyle();
    if (draw_big_button(ui, "Accept", 40, ready, style.Colors[ImGuiCol_Button],
                        style.Colors[ImGuiCol_Text]))
        page.requests.accept = true;
    if (!tab.review) return;
    begin_framed_group(ui);
    draw_swap_review(*tab.review);
    const ConfirmClicks clicks = draw_swap_confirm_buttons();
    end_framed_group();
    if (clicks.confirm)
        page.requests.confirm = true;
    else if (clicks.cancel)
        page.requests.cancel_review = true;
}

void draw_swap_page(const SwapPage& page, const SwapUi& ui) {
    SwapTab& tab = page.tab;
    label("Swap", {.face = FontFace::Bold, .size = 24});
    weak_label(
        "A swap is with one other person, directly: you send them an offer, they send back an "
        "answer, then both wallets do the rest. Neither side can take the other's coins.");
    label("Test network: VRL, GRAM and USDT here have no value.", {.colour = ui.warning});
    std::optional<std::string> catching_up;
    {
        auto shared = page.shared->lock();
        catching_up = swap_catching_up_line(*shared, page.now);
    }
    if (catching_up) label(*catching_up, {.colour = ui.warning});
    space(8);
    draw_make_offer(page, ui);
    if (tab.message) label(tab.message->text, {.colour = tab.message->is_error ? ui.red : ui.green});
    if (tab.handoff) {
        const SwapUi inside = begin_framed_group(ui);
        const bool copied = draw_swap_message_text(*tab.handoff, inside);
        end_framed_group();
        // Copied before the page goes on: the paste below may replace the box.
        if (copied) note_copied(page, tab.handoff->answer_of);
    }
    draw_paste_box(page, ui);
    space(16);
    draw_swap_prices(tab, ui);
    space(16);
    note_copied(page, draw_your_swaps(tab, ui, page.app.network));
}

float luminance(const ImVec4& colour) {
    return 0.2126f * colour.x + 0.7152f * colour.y + 0.0722f * colour.z;
}

// Framed groups nest: each remembers where its border goes.
struct Frame {
    float margin = 0;
    float width = 0;
};
std::vector<Frame>& frames() {
    static std::vector<Frame> open;
    return open;
}

}  // namespace

ImVec4 swap_colour(Rgb rgb) {
    return {static_cast<float>(rgb.r) / 255.0f, static_cast<float>(rgb.g) / 255.0f,
            static_cast<float>(rgb.b) / 255.0f, 1.0f};
}

SwapUi swap_ui(float width) {
    SwapUi ui;
    ui.width = width;
    ui.dark = luminance(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]) <= 0.5f;
    ui.warning = swap_colour(swap_warning_colour(ui.dark));
    ui.green = swap_colour(kSwapGreen);
    ui.red = swap_colour(kSwapRed);
    return ui;
}

SwapUi begin_framed_group(const SwapUi& ui) {
    const float margin = points(kFrameMargin);
    ImGui::Dummy({0, margin});
    ImGui::Indent(margin);
    ImGui::BeginGroup();
    SwapUi inside = ui;
    inside.width = std::max(ui.width - 2 * margin, points(40));
    frames().push_back({margin, inside.width});
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inside.width);
    return inside;
}

void end_framed_group() {
    const Frame frame = frames().back();
    frames().pop_back();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const ImVec2 from = ImGui::GetItemRectMin();
    const ImVec2 to = ImGui::GetItemRectMax();
    ImGui::Unindent(frame.margin);
    ImGui::Dummy({0, frame.margin});
    ImGui::GetWindowDrawList()->AddRect(
        {from.x - frame.margin, from.y - frame.margin},
        {std::max(to.x, from.x + frame.width) + frame.margin, to.y + frame.margin},
        ImGui::GetColorU32(ImGuiCol_Border), ImGui::GetStyle().FrameRounding);
}

bool draw_big_button(const SwapUi& ui, const char* text, float height, bool enabled,
                     const ImVec4& fill, const ImVec4& ink) {
    const ImVec2 size{ui.width, points(height)};
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::BeginDisabled(!enabled);
    const bool pressed = ImGui::InvisibleButton(text, size);
    record_item("button", text, visible_label(text), "strong");
    ImGui::EndDisabled();
    ImVec4 colour = enabled ? fill : ImGui::GetStyle().Colors[ImGuiCol_FrameBg];
    if (enabled && ImGui::IsItemHovered()) {
        // Darker under the pointer: each channel × 0.85, rounded to a byte.
        const auto darker = [](float channel) { return std::round(channel * 255 * 0.85f) / 255; };
        colour = {darker(colour.x), darker(colour.y), darker(colour.z), darker(colour.w)};
    }
    const ImVec4 letters = enabled ? ink : ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(at, {at.x + size.x, at.y + size.y}, ImGui::GetColorU32(colour),
                        points(12));
    ImFont* face = font(FontFace::Bold, 18);
    const float letter_size = points(18);
    const std::string_view shown = visible_label(text);
    const ImVec2 extent =
        face->CalcTextSizeA(letter_size, FLT_MAX, size.x, shown.data(), shown.data() + shown.size());
    const ImVec2 corner{at.x + std::max(0.0f, (size.x - extent.x) / 2), at.y + (size.y - extent.y) / 2};
    ImGui::PushFont(face);
    draw->AddText(face, letter_size, corner, ImGui::GetColorU32(letters), shown.data(),
                  shown.data() + shown.size(), size.x);
    ImGui::PopFont();
    return pressed && enabled;
}

bool draw_swap_message_text(const Handoff& handoff, const SwapUi& ui) {
    (void)ui;
    strong_label(handoff.note);
    mono_label(handoff.text, 15);
    if (!button("Copy")) return false;
    ImGui::SetClipboardText(handoff.text.c_str());
    return true;
}


void draw_swap_tab(WalletApp& app, const SharedState& shared, const SwapBalances& balances) {
    space(8);
    if (app.network == Network::Main) {
        const SwapUi ui = swap_ui(ImGui::GetContentRegionAvail().x);
        label("Swap", {.face = FontFace::Bold, .size = 24});
        label("Swaps run only on the test networks until they have been independently reviewed.",
              {.colour = ui.warning});
        return;
    }
    begin_scroll_area("swap tab");
    const float room = ImGui::GetContentRegionAvail().x;
    const float width = std::min(room, points(kPageWidth));
    const float left = std::max(0.0f, (room - points(kPageWidth)) / 2);
    if (left > 0) ImGui::Indent(left);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    const SwapPage page{app,    app.swap_tab, app.swap_tab.requests,
                        shared, balances,     app.ton_seams.clock()};
    draw_swap_page(page, swap_ui(width));
    ImGui::PopTextWrapPos();
    if (left > 0) ImGui::Unindent(left);
    end_scroll_area();
    record_item("scroll", "swap tab", "");
}

}  // namespace vorlen::app
