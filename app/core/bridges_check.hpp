// The bridges editor's "Save" and the waiting panel's "Use Tor bridges": both check bridge lines
// with tor itself ("tor --verify-config", each run given up after 30 s), so they run on the
// worker thread "bridges" of the window's thread set, one job at a time. The worker gives back a result and never touches
// WalletApp; the window thread applies it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tor/tor_bridges.hpp"

namespace vorlen::app {

struct WalletApp;

// "Save": parses `text`; settings that are not empty are refused when a line cannot be a bridge
// line ("Not saved. Line 3 is not a bridge line: …", also when tor refuses it), when they hold
// more than kBridgeLinesLimit lines, or when resolving or tor's check fails ("Not saved: …");
// then the text is written as typed. Blocks for the checks.
std::string save_bridges_text(std::string_view text, bool local_tor_in_use);

// What "Use Tor bridges" reads of this process's Tor start.
struct UseBridgesInputs {
    std::optional<BridgeSettings> in_force{};
    std::optional<std::string> status_bridges{};  // the bridge kinds the built-in Tor runs with
    std::optional<std::string> start_error{};
};
UseBridgesInputs use_bridges_inputs_now();

struct UseBridgesOutcome {
    std::string text;
    bool saved_auto = false;  // "auto\n" was written: the editor shows it, its message goes
};
// "Use Tor bridges" after the click: reads the saved choice and answers; with nothing saved and
// no bridges in use it checks "auto" and saves it. Blocks for the checks. A refused "auto" also
// goes to standard error as "Tor bridges: {full text}".
UseBridgesOutcome use_tor_bridges(const UseBridgesInputs& inputs);

// ---- The worker

inline constexpr std::string_view kCheckingBridges = "Checking the bridges...";

enum class BridgesWork : std::uint8_t { Save, UseBridges };

struct BridgesDone {
    BridgesWork work = BridgesWork::Save;
    UseBridgesOutcome outcome;
};

// Whether a job runs now: "Save" and "Use Tor bridges" are disabled meanwhile.
bool bridges_job_running(const WalletApp& app);
// Starts "Save" of app.tor_pieces.bridges_text; false while a job runs.
bool start_bridges_save(WalletApp& app);
// Sets the open-Tor-section flag and starts "Use Tor bridges"; false while a job runs.
bool start_use_bridges(WalletApp& app);
// On the window thread: a finished job's result into the app. "Save" sets the editor's message;
// "Use Tor bridges" sets `bridges_message`, and after a saved "auto" the editor text "auto\n"
// and no editor message.
// True when a result was applied. The frame step calls it.
bool apply_bridges_result(WalletApp& app);

}  // namespace vorlen::app
