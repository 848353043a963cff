// The Swap tab's list of this wallet's swaps, newest first, with their states, their workers'
// status lines and, for one swap at a time, its details.
#include <string>

#include <imgui.h>

#include "app/core/swap_texts.hpp"
#include "app/core/swap_workers.hpp"
#include "app/gui/fonts.hpp"
#include "app/gui/swap_tab.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {
namespace {

// Green and the warning colour come from the caller's `ui`, grey from the fixed `kSwapGrey`.
// Warning leaves the switch for the last return, so a value outside the listed cases is drawn as a
// warning too.
ImVec4 state_colour(SwapTextColour colour, const SwapUi& ui) {
    switch (colour) {
        case SwapTextColour::Green:
            return ui.green;
        case SwapTextColour::Grey:
            return swap_colour(kSwapGrey);
        case SwapTextColour::Warning:
            break;
    }
    return ui.warning;
}

}  // namespace

void draw_swap_row_header(const SwapRowTexts& texts, const SwapUi& ui) {
    (void)ui;
    mono_label(texts.id, 15);
    ImGui::SameLine();
    strong_label(texts.summary);
}

void draw_swap_status(std::string_view text, const SwapUi& ui) {
    (void)ui;
    spinner();
    ImGui::SameLine();
    weak_label(text);
}

// Draws one swap and reports clicks through `clicked` and `copied_answer` instead of changing
// `tab.open_details` itself, so each row of a frame is drawn against the same open swap.
void draw_swap_row(const swap::Swap& swap, const SwapUi& ui, SwapTab& tab,
                   std::optional<std::string>& clicked, std::optional<std::string>& copied_answer,
                   Network network) {
    // The buttons have the same text in every row; the swap's id on ImGui's ID stack keeps them
    // apart. It needs the PopID() at the end, so an early return in between would unbalance the
    // stack.
    ImGui::PushID(swap.id.c_str());
    const bool open = tab.open_details == swap.id;
    const SwapRowTexts& texts = swap_row_texts(tab, swap, network, open);
    draw_swap_row_header(texts, ui);
    const SwapStateText state = swap_state_text(swap);
    label(state.text, {.colour = state_colour(state.colour, ui)});
    const SwapRowShows shows = swap_row_shows(swap);
    if (shows.status) {
        if (auto worker = tab.workers.find(swap.id); worker != tab.workers.end()) {
            // Copied under its lock, drawn after it is released.
            const std::string status = swap_status_copy(worker->second);
            // An empty status draws no spinner either, and so asks for no animation wakes.
            if (!status.empty()) draw_swap_status(status, ui);
        }
    }
    if (small_button(open ? "Hide details" : "Details")) clicked = swap.id;
    if (open) {
        if (texts.contract) label(*texts.contract);
        if (texts.shared_address) weak_label(*texts.shared_address);
        if (shows.copy_offer && small_button("Copy the offer again"))
            ImGui::SetClipboardText(swap.mine.c_str());
        if (shows.copy_answer && small_button("Copy the answer again")) {
            ImGui::SetClipboardText(swap.mine.c_str());
            // Both copy buttons take `swap.mine`; only the answer's is reported to the caller.
            copied_answer = swap.id;
        }
        for (const swap::LogEntry& entry : swap.log.entries)
            label(swap_log_line(entry), {.size = 12, .weak = true});
    }
    ImGui::PopID();
}

// Returns the id of the swap whose answer was copied in this frame, or none.
std::optional<std::string> draw_your_swaps(SwapTab& tab, const SwapUi& ui, Network network) {
    strong_label("Your swaps", 17);
    label(
        "Keep this wallet open, or open it again, well before each deadline of a running swap: a "
        "swap only moves on while the wallet runs. If it is closed past a deadline, the coins come "
        "back to each side but stay locked until then.",
        {.colour = ui.warning});
    if (tab.swaps.empty()) {
        weak_label("None yet.");
        return std::nullopt;
    }
    std::optional<std::string> clicked;
    std::optional<std::string> copied_answer;
    // Walks from the back, where the newest swap is.
    for (auto swap = tab.swaps.rbegin(); swap != tab.swaps.rend(); ++swap) {
        const SwapUi inside = begin_framed_group(ui);
        draw_swap_row(*swap, inside, tab, clicked, copied_answer, network);
        end_framed_group();
        space(4);
    }
    // Applied after the loop, and at most one swap stays open: with "a" open, a click on "a"
    // closes it, while a click on "b" puts "b" in its place.
    if (clicked) {
        if (tab.open_details == *clicked) {
            tab.open_details.reset();
        } else {
            tab.open_details = std::move(clicked);
        }
    }
    return copied_answer;
}

}  // namespace vorlen::app
