/*
 * Builds one frame from the current screen and session, then adds the fatal report box and clears
 * typed secrets from the input queue. The wiper is installed before anything is drawn, and the
 * queue is cleared last, because drawing a secret field is what marks it for clearing.
 */
#include "app/gui/update.hpp"

#include <imgui.h>

#include "app/core/fatal_report.hpp"
#include "app/gui/start_screens.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {

void update(WalletApp& app) {
    install_secret_copies_wiper();
    if (app.screen != Screen::WalletWindow) {
        begin_central_panel("central");
        begin_scroll_area("start screens");
        draw_start_screen(app);
        end_scroll_area();
        end_panel();
    } else if (app.session) {
        const WalletSession& session = *app.session;
        const bool has_ton = session.ton_availability != TonAvailability::None;
        {
            // This block releases the header's lock before draw_wallet_window() locks the same
            // state itself.
            auto shared = session.shared->lock();
            begin_top_panel("top");
            draw_header(app, session.view_only(), *shared, has_ton);
            end_panel();
        }
        // Begun after the top panel has ended, since its place and height come from the height
        // that end_panel() added up.
        begin_central_panel("central");
        draw_wallet_window(session.shared, has_ton, app);
        end_panel();
    }
    draw_fatal_report();
    wipe_input_queue_after_secret();
}

void draw_fatal_report() {
    constexpr const char* kTitle = "Vorlen Wallet";
    auto report = oldest_fatal_report();
    if (!report) return;
    // Opened again whenever it is closed while a report waits, so after "OK" the next report gets
    // its own box.
    if (!ImGui::IsPopupOpen(kTitle)) ImGui::OpenPopup(kTitle);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, {0.5f, 0.5f});
    if (!ImGui::BeginPopupModal(kTitle, nullptr,
                                ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove))
        return;
    ImGui::PushTextWrapPos(points(480));
    label(fatal_report_shown_text(*report));
    ImGui::PopTextWrapPos();
    space(8);
    if (button("OK")) {
        acknowledge_fatal_report(report->id);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace vorlen::app
