/*
 * Builds the messages about the Tor choices from plain values. Nothing here reads a file or asks
 * Tor for its state: callers pass in what they found, and the same input gives the same text.
 * use_bridges_answer also steers its caller, because an empty answer means that no case applied
 * and the caller should go on.
 */
#include "app/core/tor_texts.hpp"

#include <fmt/format.h>

namespace vorlen::app {

// The last three flags count only with an I2P proxy. With that proxy and a Tor that failed, the
// answer is still "Tor or I2P"; with the proxy alone it is "I2P".
std::string_view tor_route_word(bool i2p_proxy_set, bool tor_in_use, bool proxy_set,
                                bool tor_failed) {
    if (!i2p_proxy_set) return "Tor";
    if (tor_in_use || proxy_set || tor_failed) return "Tor or I2P";
    return "I2P";
}

std::string tor_not_started_text(const std::optional<std::string>& start_error,
                                 std::string_view route_word) {
    return fmt::format(
        "Tor did not start ({}). VRL payments leave only through {}, so a payment made now waits "
        "on this computer until it can.",
        start_error.value_or("unknown error"), route_word);
}

std::string no_tor_saved_message(bool ticked, bool run_choice) {
    // The saved choice is what this run already does, so reopening changes nothing. In a run that
    // uses Tor, ticking gives the long text below, and unticking again gives just "Saved."
    if (ticked == run_choice) return "Saved.";
    if (ticked)
        return "Saved. Once the wallet is reopened, VRL payments leave without Tor. So do those "
               "made in the day and a half before, if the network has not seen them yet.";
    return "Saved. Once the wallet is reopened, VRL payments leave through Tor again. So do those "
           "made in the day and a half before, if the network has not seen them yet.";
}

std::string could_not_save(const Error& error) {
    return fmt::format("Could not save: {}", error.full_text());
}

std::string bridges_editor_text() {
    return fmt::format(
        "Write auto to go through Tor Browser's snowflake bridges (Tor Browser must be installed "
        "on this computer; it need not be open), or paste bridge lines from {}, one per line. A "
        "bridge's program can be given as NAME=PATH, e.g. obfs4=/usr/bin/obfs4proxy. Tor then "
        "reaches the Tor network only through them.",
        kBridgesHost);
}

std::string bridges_saved_message(bool settings_empty, bool local_tor_in_use) {
    if (settings_empty)
        return "Saved: no bridges. Close and reopen the wallet for it to take effect.";
    // Comes before the reopening advice, because reopening alone would not bring the bridges into
    // use while that Tor is running.
    if (local_tor_in_use) return fmt::format("Saved. {}", kLocalTorBridgesNote);
    return fmt::format("Saved. Close and reopen the wallet: {}", kBridgesThen);
}

std::string bridges_not_saved(const Error& error) {
    return fmt::format("Not saved: {}", error.full_text());
}

std::string bridge_line_not_saved(std::size_t line_number, std::string_view line,
                                  std::string_view why) {
    std::string text = fmt::format("Not saved. Line {} is not a bridge line: {}: {}", line_number,
                                   torrc_line_shown(line), why);
    // `why` may or may not end in a full stop, so one is added only when it is missing: "bad port"
    // and "bad port." both end in one.
    if (!text.ends_with('.')) text += '.';
    return text;
}

// Only words the refusal; comparing `count` with the limit is the caller's part. For 101 lines it
// says to keep at most 100.
std::string too_many_bridge_lines(std::size_t count) {
    return fmt::format(
        "Not saved: these are {} bridge lines, more than Tor can use; keep at most {}. Tor asks "
        "every bridge it is given for its details, so more lines only slow it down.",
        count, kBridgeLinesLimit);
}

std::optional<std::string> use_bridges_answer(const BridgeSettings& saved,
                                              const std::optional<BridgeSettings>& in_force,
                                              const std::optional<std::string>& status_bridges,
                                              const std::optional<std::string>& start_error) {
    // Without settings in force, no built-in Tor has read the file yet, so saved bridges still
    // need a reopening. Past this test, `saved` is either empty or exactly what the start read.
    if (!saved.is_empty() && (!in_force || saved != *in_force))
        return fmt::format("Bridges are saved. Close and reopen the wallet: {}", kBridgesThen);
    // Can hold with nothing saved too, since bridges may come from the command line or the
    // environment.
    if (status_bridges && !status_bridges->empty())
        return fmt::format(
            "Tor already goes through bridges, and they do not get through either. Paste others "
            "from {} in the Tor section below and save them, then close and reopen the wallet: {}",
            kBridgesHost, kBridgesThen);
    // Here the saved bridges are the ones the start read, yet the status names none, so the text
    // blames them and gives the start's error.
    if (!saved.is_empty())
        return fmt::format(
            "Tor did not start with the saved bridges ({}). Correct them in the Tor section below "
            "and save them, then close and reopen the wallet: {}",
            start_error.value_or("unknown error"), kBridgesThen);
    return std::nullopt;
}

std::string auto_not_found_text() {
    return fmt::format(
        "auto, Tor Browser's snowflake bridges, needs Tor Browser installed on this computer (it "
        "need not be open), and none was found. Install Tor Browser, or paste bridge lines from "
        "{} in the Tor section below and save them; then close and reopen the wallet: {}",
        kBridgesHost, kBridgesThen);
}

std::string auto_saved_text() {
    return fmt::format(
        "Saved: auto, Tor Browser's snowflake bridges (they need the Tor Browser found on this "
        "computer, which need not be open). Close and reopen the wallet: {}",
        kBridgesThen);
}

std::string bridges_write_failed(const Error& error) {
    return fmt::format("Could not save the bridges: {}", error.full_text());
}

}  // namespace vorlen::app
