/*
 * Draws the mining page for an open wallet, reading the shared state under its lock and turning
 * clicks into request flags. draw_mining_tab takes the lock first, then lets mining_body choose
 * between a short notice and the full page. The full page hands its helpers either the locked
 * state or plain values from it, so they take no lock themselves. The thread slider writes its
 * count straight into the tab's state, while start, stop and connect set flags in
 * app.mining_tab.requests and do no work here.
 */
#include <imgui.h>

#include <chrono>
#include <string>

#include "app/core/mining.hpp"
#include "app/core/options.hpp"
#include "app/gui/colours.hpp"
#include "app/gui/recorder.hpp"
#include "app/gui/wallet_tabs.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {

// Fills the grid the caller has begun: each row takes two cells, label then value, which matches
// the two columns of the "mining" grid.
void draw_mining_status(const AppShared& state) {
    for (const MiningStatusRow& row : mining_status_rows(state)) {
        grid_cell();
        label(row.label);
        grid_cell();
        if (row.strong_green)
            label(row.value, {.face = FontFace::Bold, .colour = tone_colour(Tone::Green)});
        else
            label(row.value);
    }
}

// The slider runs from 1 to mining_threads_limit(processors) and can be moved only while mining is
// off. The count is edited in place through the reference, so the caller's variable is the setting
// itself.
void draw_mining_threads_row(bool mining_off, std::uint64_t& threads, std::size_t processors) {
    const std::string text = mining_threads_text(processors);
    const std::uint64_t low = 1;
    const std::uint64_t high = mining_threads_limit(processors);
    ImGui::BeginDisabled(!mining_off);
    ImGui::SetNextItemWidth(points(200));
    // A count typed after Ctrl+click is clamped too, not only a dragged one.
    ImGui::SliderScalar(("##" + text).c_str(), ImGuiDataType_U64, &threads, &low, &high, nullptr,
                        ImGuiSliderFlags_AlwaysClamp);
    // This runs every frame, also when the slider is disabled or untouched, so a count that was
    // stored earlier is brought in line with this computer's processors before anything reads it.
    threads = mining_threads_to_start(threads, processors);
    // record_item describes the item ImGui submitted last, so this has to stay after the slider
    // and before the label. It also has to come before EndDisabled for the disabled state to be
    // recorded.
    record_item("slider", text, std::to_string(threads));
    ImGui::SameLine();
    label(text);
    ImGui::EndDisabled();
}

void draw_connect_to_computer(WalletApp& app) {
    ImGui::AlignTextToFramePadding();
    label("Connect to another computer");
    ImGui::SameLine();
    const bool busy = connect_busy(app);
    const bool entered =
        text_field("##Connect to another computer", app.mining_tab.peer_address_text,
                   {.hint = "IP address, e.g. 192.168.1.20", .width = 220, .enter_returns = true});
    ImGui::SameLine();
    const bool clicked = button("Connect", !busy);
    // Enter in the field is reported even while a connection attempt is running, because only the
    // button is greyed out. The busy test is therefore repeated here: entered with busy set makes
    // no request.
    if ((clicked || entered) && !busy) app.mining_tab.requests.connect = true;
}

void draw_mining_tab(WalletApp& app, const SharedState& shared) {
    if (!app.session) return;
    // The lock object lives until the function returns, so the early returns in the switch release
    // it as well.
    auto state = shared->lock();
    space(8);
    strong_label("Mining", 18);
    // Both notices return at once, which leaves out the slider, the start and stop buttons and the
    // connect row. Only OwnNode goes on to the page below.
    switch (mining_body(state->chain_link.get())) {
        case MiningBody::NodeStarting:
            label(kNodeStartingText);
            return;
        case MiningBody::RunningProgram:
            label(kMiningElsewhereText);
            label(kMiningElsewhereCloseText);
            return;
        case MiningBody::OwnNode:
            break;
    }
    label(
        "Mining uses this computer's processor to secure the network. Rewards go to this "
        "wallet.");
    space(8);
    draw_mining_threads_row(!state->mining, app.mining_tab.threads, processor_count());
    space(8);
    // The steady clock does not jump when the system time is changed, so the comparison with
    // stopped_at inside start_mining_enabled measures real elapsed time.
    const auto now = std::chrono::steady_clock::now();
    // One button is drawn per frame, chosen by the shared mining flag and not by the last click.
    // After a click the old button therefore stays until that flag changes.
    if (state->mining) {
        if (strong_button("Stop mining", true, 18)) app.mining_tab.requests.stop = true;
    } else if (strong_button("Start mining", start_mining_enabled(app.mining_tab.stopped_at, now),
                             18)) {
        app.mining_tab.requests.start = true;
    }
    if (const auto stopped = mining_stopped_text(*state)) {
        space(8);
        coloured_label(*stopped, Tone::Red);
    }
    if (const auto warning = no_peer_warning(app.network, state->peer_count)) {
        space(8);
        coloured_label(*warning, Tone::Amber);
    }
    space(8);
    draw_connect_to_computer(app);
    if (app.mining_tab.connect_message) weak_label(*app.mining_tab.connect_message);
    space(12);
    if (begin_grid("mining", 2, 24, 8)) {
        draw_mining_status(*state);
        end_grid();
    }
    space(8);
    weak_label(
        "Mined coins can be spent after 60 blocks (about 30 minutes). Mining stops when the window "
        "is closed.");
}

}  // namespace vorlen::app
