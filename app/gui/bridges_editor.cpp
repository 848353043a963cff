#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <cfloat>
#include <string>

#include "app/core/bridges_check.hpp"
#include "app/core/tone.hpp"
#include "app/core/tor_start.hpp"
#include "app/core/tor_texts.hpp"
#include "app/gui/colours.hpp"
#include "app/gui/recorder.hpp"
#include "app/gui/tor_pieces.hpp"
#include "app/gui/widgets.hpp"

namespace vorlen::app {
namespace {

constexpr const char* kField = "##Tor bridges";
constexpr const char* kHint = "auto";
constexpr float kFieldRows = 3;

// ImGui's multi-line field has no hint of its own: the hint is drawn in the weak colour inside
// the empty field.
void bridges_field(std::string& text) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float height = ImGui::GetTextLineHeight() * kFieldRows + style.FramePadding.y * 2;
    ImGui::InputTextMultiline(kField, &text, {-FLT_MIN, height});
    record_item("field", "Tor bridges", text);
    if (!text.empty()) return;
    const ImVec2 corner = ImGui::GetItemRectMin();
    ImGui::GetWindowDrawList()->AddText(
        {corner.x + style.FramePadding.x, corner.y + style.FramePadding.y},
        ImGui::GetColorU32(ImGuiCol_TextDisabled), kHint);
    record_item("hint", kHint, kHint, "weak");
}

}  // namespace

void draw_bridges_editor(WalletApp& app) {
    apply_bridges_result(app);
    ImGui::PushTextWrapPos(0.0f);
    weak_label(fmt::format(
        "Write auto to go through Tor Browser's snowflake bridges (Tor Browser must be installed "
        "on this computer; it need not be open), or paste bridge lines from {}, one per line. A "
        "bridge's program can be given as NAME=PATH, e.g. obfs4=/usr/bin/obfs4proxy. Tor then "
        "reaches the Tor network only through them.",
        kBridgesHost));
    if (local_tor_in_use()) coloured_label(kLocalTorBridgesNote, Tone::Amber);
    bridges_field(app.bridges_text);
    const bool running = bridges_job_running(app);
    if (button("Save", !running)) start_bridges_save(app);
    if (running) draw_spinner_status(kCheckingBridges);
    if (app.bridges_editor_message) weak_label(*app.bridges_editor_message);
    ImGui::PopTextWrapPos();
}

}  // namespace vorlen::app
