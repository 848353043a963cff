// The user's bridge settings as written, and their resolution into what the built-in Tor starts
// with: bridge lines, and the pluggable-transport program for every transport they go through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tor/tor_browser.hpp"
#include "util/error.hpp"

namespace vorlen {

struct BridgeSettings {
    std::vector<std::string> bridges;     // bridge lines, in the order given
    std::vector<std::string> transports;  // "NAME=PATH" as written, checked only when resolved
    bool auto_ = false;                   // "auto" was given at least once

    // This with `other`'s lines and transports appended; "auto" when either has it.
    BridgeSettings merge(const BridgeSettings& other) const;
    // No "auto", no line and no transport: Tor starts without bridges.
    bool is_empty() const;

    bool operator==(const BridgeSettings&) const = default;
};

// What the built-in Tor starts with. No bridges means a direct start.
struct TorOptions {
    std::vector<std::string> bridges;
    std::vector<TransportProgram> transports;

    bool operator==(const TorOptions&) const = default;
};

// The snowflake lines used with "auto" when no Tor Browser supplies its own.
const std::vector<std::string>& builtin_snowflake_bridges();

// Items separated by ';' or line feeds, each trimmed: blank and '#' items are skipped, "auto" in
// any ASCII case sets auto_, "NAME=PATH" with a plain NAME is a transport, anything else a bridge
// line (a leading "Bridge " removed). Never fails.
BridgeSettings parse_bridge_settings(std::string_view text);

// For each bridge line that parse_bridge_settings finds in `text`, in its order, the number of the
// text's line (1 for the first; lines end at line feeds) it stands on.
std::vector<std::size_t> bridge_line_numbers(std::string_view text);

// Whom the texts of resolving speak to: one who gave the settings on the command line
// ("--tor-bridge", "--tor-pt", "--tor-bridges auto"), or one who wrote a settings text (the
// window's editor, its saved file, "VORLEN_TOR_BRIDGES"), where the forms are a bridge line,
// NAME=PATH and "auto".
enum class BridgeWording : std::uint8_t { CommandLine, SettingsText };

// Empty settings give empty options; anything else is resolved.
Result<TorOptions> tor_options_from_settings(const BridgeSettings& settings,
                                             BridgeWording wording = BridgeWording::CommandLine);

// Checks every transport text, fills in "auto" from Tor Browser or the built-in lines, and checks
// that every bridge has a bridge line's beginning and an executable program for its transport.
// Explains what is missing; a line that cannot be one is "not a bridge line: {line}: {why}".
Result<TorOptions> resolve_bridge_settings(const BridgeSettings& settings,
                                           BridgeWording wording = BridgeWording::CommandLine);

// Why `line` cannot be a bridge line, judged by its beginning as tor reads it (a transport name
// that is a C identifier, then an IP address with an optional port; or the address alone): none
// when it may be one. The fingerprint and the arguments are tor's to check.
std::optional<std::string> bridge_line_problem(std::string_view line);

// "NAME=PATH", both parts trimmed and double quotes around the path removed. The program is not
// looked for.
Result<TransportProgram> parse_transport_setting(std::string_view text);

// The first word of the line, unless it holds ':' or '.' (a plain bridge that starts with its
// address) or the line has no words. A view into `line`.
std::optional<std::string_view> bridge_transport_name(std::string_view line);

// The first two words of the line and an ellipsis, for messages: "obfs4 192.0.2.7:443 …".
std::string bridge_line_short_form(std::string_view line);

// Whether the text holds a carriage return, a line feed or a NUL byte: in a torrc these would end
// the line early and start an option of the text's own choosing.
bool breaks_torrc_line(std::string_view text);

// The text with those three bytes written as \r, \n and \0, for messages.
std::string torrc_line_shown(std::string_view text);

// The string elements of "bridges"."snowflake" in the text of a Tor Browser "pt_config.json";
// empty for anything else.
std::vector<std::string> pt_config_snowflake_bridges(std::string_view text);

}  // namespace vorlen
