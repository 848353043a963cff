// The Swap tab: the offer form, the paste box with its review, the prices of finished swaps and
// the list of this wallet's swaps. Every text and decision is app/core's (swap_form, swap_texts,
// swap_workers); these files only draw them and call the actions on clicks.
#pragma once

#include <span>
#include <string_view>

#include <imgui.h>

#include "app/core/app_shared.hpp"
#include "app/core/swap_tab_state.hpp"
#include "app/core/swap_texts.hpp"
#include "app/core/wallet_app.hpp"

namespace vorlen::app {

// What every piece of the tab is drawn with: the width it may take (pixels) and the colours of
// the theme in use.
struct SwapUi {
    float width = 0;
    bool dark = true;
    ImVec4 warning{};
    ImVec4 green{};
    ImVec4 red{};
};
// The tab's colours for the current ImGui theme.
SwapUi swap_ui(float width);
ImVec4 swap_colour(Rgb rgb);

// The tab's frame, on the window thread every frame it shows. On the main network only the
// heading and the notice; otherwise the workers are started and the page drawn, centred, at most
// 480 points wide.
void draw_swap_tab(WalletApp& app, const SharedState& shared, const SwapBalances& balances);

// A group drawn with a border around it, 14 points inside; gives the ui of its inside.
SwapUi begin_framed_group(const SwapUi& ui);
void end_framed_group();

// A large full-width button, rounded, its label centred at 18 points; disabled it takes the
// theme's inactive colours and never fires.
bool draw_big_button(const SwapUi& ui, const char* label, float height, bool enabled,
                     const ImVec4& fill, const ImVec4& text);

// The box with the text to send: the note, the text in monospace, "Copy". True when "Copy" was
// clicked (the text is on the clipboard then).
bool draw_swap_message_text(const Handoff& handoff, const SwapUi& ui);

// ---- Prices (app/gui/swap_prices.cpp)
void draw_swap_prices(SwapTab& tab, const SwapUi& ui);
void draw_vrl_price_row(ton::Asset& chart_asset, const SwapUi& ui);
void draw_prices_board(std::span<const PricePoint> points, ton::Asset asset, const SwapUi& ui);

// ---- Your swaps (app/gui/your_swaps.cpp)
// The id of the swap whose answer "Copy the answer again" put on the clipboard this frame.
std::optional<std::string> draw_your_swaps(SwapTab& tab, const SwapUi& ui, Network network);
// Sets `clicked` to the swap's id when its details button was clicked, and `copied_answer` when
// its answer was copied.
void draw_swap_row(const swap::Swap& swap, const SwapUi& ui, SwapTab& tab,
                   std::optional<std::string>& clicked, std::optional<std::string>& copied_answer,
                   Network network);
void draw_swap_row_header(const SwapRowTexts& texts, const SwapUi& ui);
void draw_swap_status(std::string_view text, const SwapUi& ui);

}  // namespace vorlen::app
