/*
 * Shows a centred modal that asks whether to send without Tor. The flag send_without_tor_open
 * drives it: while it is set the popup is opened if needed and drawn, and each way of closing
 * clears it. The send button also sets a request in the tab; the other ways out only close the
 * dialog.
 */
#include <imgui.h>

#include "app/core/without_tor.hpp"
#include "app/gui/recorder.hpp"
#include "app/gui/send_tab.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {
namespace {

// ImGui finds the popup by this string, so the open test, the opening and the drawing must use the
// same one.
constexpr const char* kModalId = "send without tor";

}  // namespace

void draw_send_without_tor_modal(WalletApp& app, const AppShared& state) {
    if (!app.send_tab.send_without_tor_open) return;
    // Opening is skipped while the popup is already open, since this function runs again each
    // frame.
    if (!ImGui::IsPopupOpen(kModalId)) ImGui::OpenPopup(kModalId);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The pivot of one half puts the window's middle on the viewport's centre: in an 800 by 600
    // viewport, a 440 by 200 window lands at (180, 200). Doing so every frame keeps it centred
    // when its size changes.
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, {0.5f, 0.5f});
    ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, ImVec4(0, 0, 0, 100.0f / 255.0f));
    const bool shown = ImGui::BeginPopupModal(
        kModalId, nullptr,
        ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoTitleBar);
    ImGui::PopStyleColor();
    // ImGui wants EndPopup only after a true result, so this path returns without it. Clearing the
    // flag keeps the next frame from opening the popup again.
    if (!shown) {
        app.send_tab.send_without_tor_open = false;
        return;
    }
    draw_send_without_tor_dialog(state);
    bool send = false;
    bool cancel = false;
    draw_send_without_tor_buttons(send, cancel);
    // A modal of the toolkit ignores clicks beside it and Escape: both dismiss this one.
    const bool clicked_beside =
        ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
        !ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows |
                                ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    // The false turns off key repeat, so holding Escape down counts as one press.
    const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    if (send) app.send_tab.requests.send_without_tor = true;
    if (send || cancel || clicked_beside || escape) {
        app.send_tab.send_without_tor_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void draw_send_without_tor_dialog(const AppShared& state) {
    // The empty item of 440 points gives the self-sizing window its width, and the text wraps at
    // that same width.
    ImGui::Dummy({points(440), 0});
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + points(440));
    strong_label("Send without Tor?", 18);
    space(4);
    label(without_tor_dialog_text(state));
    space(4);
    weak_label(without_tor_route_line(state));
    ImGui::PopTextWrapPos();
    space(12);
}

void draw_send_without_tor_buttons(bool& send, bool& cancel) {
    send = strong_button("Send without Tor");
    ImGui::SameLine();
    cancel = button("Cancel");
}

}  // namespace vorlen::app
