/*
 * Draws the panel for a VRL payment that has not gone out, the buttons that choose how it goes on,
 * the lasting no-Tor setting and the button row of the payment review. A click here starts nothing
 * by itself: it leaves a request or an open flag in WalletApp, or sets the caller's bool. The
 * panel hands over to the choices in one of its three cases, and both use the same bridges button.
 * What they show of the network comes from the AppShared the caller passes in.
 */
#include "app/gui/tor_pieces.hpp"

#include <imgui.h>

#include <string>

#include "app/core/bridges_check.hpp"
#include "app/core/options.hpp"
#include "app/core/tor_choices.hpp"
#include "app/core/tor_start.hpp"
#include "app/gui/recorder.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {
namespace {

constexpr const char* kWaitingTitle = "A payment has not left this computer yet";
constexpr std::string_view kNoPeerYet =
    "This computer has not connected to another node itself yet, so it cannot leave without Tor "
    "either.";
constexpr std::string_view kNoTorLead =
    "Normally VRL payments leave through Tor, so the nodes they reach do not learn this "
    "computer's IP address; the status line says how they leave now.";
constexpr std::string_view kNoTorExplanation =
    "Without Tor, the nodes a payment first reaches, and anyone watching the network, may tell "
    "that it came from this computer's IP address. The amount and the receiver stay hidden, and "
    "ring signatures still hide which coins a payment spends. But payments sent this way can be "
    "tied to each other by that IP address, and that can help an observer guess which coins are "
    "yours. Use it only where Tor is blocked and bridges do not help.";
constexpr std::string_view kNoTorWhen =
    "It takes effect when the wallet is reopened. It then also holds for a payment the network "
    "has not seen yet, such as one still waiting, if it was made in the day and a half before. "
    "Only for VRL: the GRAM / USDT wallet always goes through Tor.";
constexpr std::string_view kStartedWithNoTor =
    "The wallet was started with --no-tor, so VRL payments leave without Tor this time anyway.";

void title(std::string_view text, const ImVec4& colour) {
    label(text, {.face = FontFace::Bold, .size = 16, .colour = colour});
}

// Disabled while a bridges job runs, so a second click cannot ask for another one meanwhile.
void use_bridges_button(WalletApp& app) {
    if (strong_button("Use Tor bridges", !bridges_job_running(app)))
        app.tor_pieces.requests.use_bridges = true;
}

}  // namespace

void draw_waiting_payment(WaitingCase waiting, const ImVec4& title_colour,
                          std::string_view explanation, bool bridges_may_help,
                          const AppShared& shared, WalletApp& app) {
    // The group makes the whole panel one item for the caller's layout, and the dummy without
    // height stretches it to the full width even when its texts are short.
    ImGui::BeginGroup();
    ImGui::Dummy({ImGui::GetContentRegionAvail().x, 0});
    switch (waiting) {
        case WaitingCase::TorNotStarted:
            title("Tor did not start", title_colour);
            label(tor_not_started_text(
                tor_start_error(),
                tor_route_word(shared.i2p_proxy_set, shared.tor_in_use.has_value(),
                               shared.proxy_set, shared.tor_failed)));
            label("Where Tor is blocked, Tor bridges may help:");
            use_bridges_button(app);
            break;
        case WaitingCase::WaitingWithoutTor:
            title(kWaitingTitle, title_colour);
            label(explanation);
            break;
        case WaitingCase::WaitingForTor:
            title(kWaitingTitle, title_colour);
            label(explanation);
            // With an unsent list path set, the panel ends with the explanation and offers no
            // choices. The break leaves only the switch, so the bridges lines below are still
            // drawn.
            if (shared.unsent_list_path) break;
            label(
                "It waits rather than leave without Tor, where this computer's IP address would "
                "show. Choose how it goes on:");
            draw_waiting_payment_choices(bridges_may_help, app, shared);
            break;
    }
    // Placed after the switch because the bridges button can be clicked in two of the cases, and
    // its progress and result belong under either.
    if (bridges_job_running(app)) draw_spinner_status(kCheckingBridges);
    if (app.tor_pieces.bridges_message) weak_label(*app.tor_pieces.bridges_message);
    ImGui::EndGroup();
}

void draw_waiting_payment_choices(bool bridges_may_help, WalletApp& app, const AppShared& shared) {
    if (bridges_may_help) {
        use_bridges_button(app);
        ImGui::SameLine();
    }
    // Without Tor the payment needs a node this computer has reached itself, so zero outbound
    // peers disable the button and the tooltip gives the reason.
    const bool can_leave = shared.outbound_peer_count > 0;
    if (button("Send without Tor...", can_leave)) app.send_tab.send_without_tor_open = true;
    if (!can_leave) {
        // Recorded in every frame with the button disabled, not only while the mouse is over it.
        record_hover(kNoPeerYet);
        // ImGui reports a disabled item as not hovered unless this flag is given, so hover_text(),
        // which tests without it, would never show this tooltip.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
            ImGui::BeginTooltip();
            ImGui::PushTextWrapPos(points(360));
            ImGui::TextUnformatted(kNoPeerYet.data(), kNoPeerYet.data() + kNoPeerYet.size());
            ImGui::PopTextWrapPos();
            ImGui::EndTooltip();
        }
    }
}

void draw_no_tor_setting(WalletApp& app, const ImVec4& on_colour) {
    weak_label(kNoTorLead);
    space(4);
    // The box edits a copy. With no_tor false, a click makes `ticked` true and requests.no_tor
    // true, while no_tor itself stays false here, so the next frame shows whatever no_tor holds by
    // then.
    bool ticked = app.tor_pieces.no_tor;
    if (check_box("Send my VRL payments without Tor", ticked))
        app.tor_pieces.requests.no_tor = ticked;
    if (ticked)
        label(kNoTorExplanation, {.colour = on_colour});
    else
        weak_label(kNoTorExplanation);
    weak_label(kNoTorWhen);
    if (has_flag("--no-tor")) weak_label(kStartedWithNoTor);
    if (app.tor_pieces.no_tor_message) weak_label(*app.tor_pieces.no_tor_message);
    space(8);
    strong_label("Tor bridges, for networks that block Tor");
    draw_bridges_editor(app);
}

void draw_send_confirm_buttons(bool& confirm, bool blocked, bool& cancel) {
    // `confirm` cannot become true while `blocked`, since the button helper returns a press only
    // when enabled.
    confirm = strong_button("Confirm and send", !blocked);
    ImGui::SameLine();
    cancel = button("Cancel");
}

}  // namespace vorlen::app
