/*
 * Draws the form for editing the Tor bridges. The box writes straight into
 * `app.tor_pieces.bridges_text`, while Save only raises a flag in `app.tor_pieces.requests`, so no
 * check or saving happens during the draw.
 */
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

void bridges_field(std::string& text) {
    text_box(kField, text, kFieldRows, {.hint = kHint});
}

}  // namespace

void draw_bridges_editor(WalletApp& app) {
    weak_label(bridges_editor_text());
    if (local_tor_in_use()) coloured_label(kLocalTorBridgesNote, Tone::Amber);
    bridges_field(app.tor_pieces.bridges_text);
    // Read once, so that the button and the spinner agree within a frame: while the job runs, no
    // second save can be asked for here.
    const bool running = bridges_job_running(app);
    if (button("Save", !running)) app.tor_pieces.requests.save_bridges = true;
    if (running) draw_spinner_status(kCheckingBridges);
    if (app.tor_pieces.bridges_editor_message) weak_label(*app.tor_pieces.bridges_editor_message);
}

}  // namespace vorlen::app
