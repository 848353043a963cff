// The texts of the Tor choices: why a payment waits while Tor did not start, what saving the
// no-Tor choice means, and the answers of the bridges editor's "Save" and of "Use Tor bridges".
// Plain functions over their inputs; the file and Tor work is in bridges_check.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tor/tor_bridges.hpp"
#include "util/error.hpp"

namespace vorlen::app {

// The host of the Tor Project's bridge distribution site.
inline constexpr std::string_view kBridgesHost = "bridges.torproject.org";

// The end of every message about saved bridges: what happens after the wallet is reopened.
inline constexpr std::string_view kBridgesThen =
    "Tor then starts through the bridges, and a VRL payment still waiting leaves through Tor as "
    "soon as a node is reached through it, if that is within a day and a half of making it.";

// The editor's explanation above its field: "auto", bridge lines from kBridgesHost, NAME=PATH.
std::string bridges_editor_text();

// The editor's amber note while the Tor on this computer is in use.
inline constexpr std::string_view kLocalTorBridgesNote =
    "This wallet uses the Tor already running on this computer (Tor Browser or the tor "
    "service), so it does not use the bridges saved here: they are only for the Tor built into "
    "this wallet. Give that Tor the bridges instead (in Tor Browser's connection settings, or in "
    "the tor service's torrc file), or close it and reopen the wallet: the built-in Tor then "
    "starts through the bridges saved here.";

// The longest editor text "Save" writes: a longer file would read back as unreadable.
inline constexpr std::size_t kBridgesTextLimit = 64 * 1024;
inline constexpr std::string_view kBridgesTooLong =
    "Not saved: the bridges text is longer than 64 KiB.";

// The most bridge lines "Save" keeps: tor asks every bridge it is given for its descriptor, so
// a long list only slows its start and makes it stand out, and a few dozen are more than it
// ever uses at once.
inline constexpr std::size_t kBridgeLinesLimit = 100;

// The three cases of the waiting-payment panel; its caller chooses one.
enum class WaitingCase : std::uint8_t {
    TorNotStarted,      // no payment waits long, but Tor did not start
    WaitingWithoutTor,  // a payment to leave without Tor waits for a direct peer
    WaitingForTor,      // a payment waits for a node reached through Tor or I2P
};

// ---- The waiting panel's TorNotStarted case

// "Tor"; with an I2P proxy "Tor or I2P" when Tor is in use, a proxy is set or Tor failed, else
// "I2P".
std::string_view tor_route_word(bool i2p_proxy_set, bool tor_in_use, bool proxy_set,
                                bool tor_failed);
// "Tor did not start ({error or "unknown error"}). VRL payments leave only through {route}, …"
std::string tor_not_started_text(const std::optional<std::string>& start_error,
                                 std::string_view route_word);

// ---- The no-Tor setting

// The message after a saved change of the check box to `ticked`, `run_choice` being this run's
// process-wide decision.
std::string no_tor_saved_message(bool ticked, bool run_choice);
// "Could not save: {full text}".
std::string could_not_save(const Error& error);

// ---- The editor's "Save"

// After a successful write: no bridges, the Tor on this computer in use, or otherwise.
std::string bridges_saved_message(bool settings_empty, bool local_tor_in_use);
// "Not saved: {full text}": a check refused the settings.
std::string bridges_not_saved(const Error& error);
// "Not saved. Line {n} is not a bridge line: {line}: {why}." The line as the field shows it,
// `line_number` counted in the editor's text.
std::string bridge_line_not_saved(std::size_t line_number, std::string_view line,
                                  std::string_view why);
// More than kBridgeLinesLimit lines.
std::string too_many_bridge_lines(std::size_t count);

// ---- "Use Tor bridges"

// Steps 3 to 5: the answer when something is saved, or when Tor already goes through bridges;
// none when nothing is saved and Tor has no bridges, so that "auto" is to be tried.
std::optional<std::string> use_bridges_answer(const BridgeSettings& saved,
                                              const std::optional<BridgeSettings>& in_force,
                                              const std::optional<std::string>& status_bridges,
                                              const std::optional<std::string>& start_error);
// "auto" could not be resolved: the install advice.
std::string auto_not_found_text();
// "auto" was saved.
std::string auto_saved_text();
// "Could not save the bridges: {full text}".
std::string bridges_write_failed(const Error& error);

}  // namespace vorlen::app
