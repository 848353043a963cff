// What the Tor pieces (the waiting panel, the no-Tor setting and the bridges editor) ask for in
// one frame, and the lasting no-Tor choice they save.
#pragma once

#include <optional>
#include <string>

#include "app/core/window_job.hpp"

namespace vorlen::app {

struct WalletApp;
// What the bridges check hands back (app/core/bridges_check.hpp).
struct BridgesDone;

struct TorRequests {
    bool save_bridges = false;   // "Save" under the bridges editor
    bool use_bridges = false;    // "Use Tor bridges" of the waiting panel
    std::optional<bool> no_tor;  // "Send my VRL payments without Tor", ticked or not
    bool any() const { return save_bridges || use_bridges || no_tor; }
};

struct TorPieces {
    bool no_tor = false;  // as saved
    std::optional<std::string> no_tor_message;
    std::string bridges_text;
    std::optional<std::string> bridges_message;         // "Use Tor bridges" in the waiting panel
    std::optional<std::string> bridges_editor_message;  // "Save" under the bridges editor
    bool open_tor_section = false;
    WindowJob<BridgesDone> bridges_job;
    TorRequests requests;
};

// Saves the choice of the check box; the box keeps its old state, with the reason, when the file
// cannot be written.
void choose_no_tor(WalletApp& app, bool ticked);

}  // namespace vorlen::app
