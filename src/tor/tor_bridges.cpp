/*
 * Turns the bridge settings a user wrote into the options tor is started with.
 * parse_bridge_settings sorts the items of a text into bridges, transports and "auto" without
 * judging them, so errors appear only on resolving. resolve_bridge_settings then parses the
 * transports, lets "auto" fill what was not given, and checks each bridge line and the program it
 * needs, stopping at the first problem. Tor itself is not run here; only the beginning of a line
 * is judged. The item walk is shared with bridge_line_numbers, which keeps line numbers and
 * bridges in step.
 */
#include "tor/tor_bridges.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <system_error>

#include "net/socket.hpp"
#include "util/file_io.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace vorlen {

namespace fs = std::filesystem;

namespace {

// Plain ASCII ranges, independent of the locale and defined for negative char values, which
// isalnum is not.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Looser than is_c_identifier: a leading digit is allowed here.
bool is_transport_name(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_name_char(c)) return false;
    }
    return true;
}

// The whole item must be the word: "AUTO" matches, "auto x" does not and ends up as a bridge line.
bool is_auto_item(std::string_view item) {
    constexpr std::string_view word = "auto";
    if (item.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = item[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// A transport setting names its protocol before the first '='; bridge lines with key=value
// arguments never qualify, because a space comes before their first '='.
bool is_transport_item(std::string_view item) {
    const std::size_t eq = item.find('=');
    return eq != std::string_view::npos && eq > 0 && is_transport_name(item.substr(0, eq));
}

// Far beyond any bridge list Tor Browser ships; a larger file is not its "pt_config.json".
constexpr std::uint64_t kPtConfigLimit = 1024 * 1024;

// The whole file, or nothing when it is missing, cannot be read, is no regular file (a FIFO
// included) or is larger than `limit`.
std::optional<std::string> read_whole_file(const fs::path& path, std::uint64_t limit) {
    auto opened = open_whole_file(path, limit);
    if (!opened) return std::nullopt;
    std::string text(opened->length, '\0');
    auto bytes = std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    // The text was sized beforehand and filled with NULs, so a failed read must give nothing
    // rather than that filler.
    if (!opened->file.read_exact_at(0, bytes)) return std::nullopt;
    return text;
}

std::string joined_candidates() {
    std::string text;
    for (const fs::path& folder : tor_browser_candidate_folders()) {
        if (!text.empty()) text += ", ";
        text += folder.string();
    }
    return text;
}

// A name as tor takes the first word of a bridge line for a transport: a C identifier.
bool is_c_identifier(std::string_view word) {
    // Tor would not take a word starting with a digit for a transport name, so such a word is left
    // to be judged as an address.
    if (word.empty() || (word.front() >= '0' && word.front() <= '9')) return false;
    for (char c : word)
        if (!is_name_char(c)) return false;
    return true;
}

// Folds ASCII letters only; other bytes must be identical.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Settings of tor's own torrc file that people paste along with bridge lines.
constexpr std::string_view kTorrcSettings[] = {
    "UseBridges",    "ClientTransportPlugin", "SocksPort",  "ControlPort", "DataDirectory",
    "CacheDirectory", "EntryNodes",           "ExitNodes",  "StrictNodes", "Log",
    "RunAsDaemon",   "CookieAuthentication",  "HashedControlPassword",     "ORPort",
    "ExitPolicy",    "BridgeRelay",           "ServerTransportPlugin",     "DNSPort"};

// The address of a bridge line as tor reads it: an IPv4 address or a bracketed IPv6 address,
// each with an optional port (443 when none is given), or a bare IPv6 address.
struct BridgeAddress {
    IpAddress ip;
    // Empty when no port was written, which differs from a written port 0: bridge_line_problem
    // refuses only the latter.
    std::optional<std::uint16_t> port;
};
std::optional<BridgeAddress> parse_bridge_address(std::string_view text) {
    // An address with a scope id is not accepted in this form.
    if (auto address = SocketAddress::parse(text); address && address->scope_id() == 0)
        return BridgeAddress{address->ip(), address->port()};
    std::string_view host = text;
    // The size test also keeps front() and back() off an empty text.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto ip = IpAddress::parse(host.substr(1, host.size() - 2));
        if (ip && ip->is_v6()) return BridgeAddress{*ip, std::nullopt};
        return std::nullopt;
    }
    if (auto ip = IpAddress::parse(host)) return BridgeAddress{*ip, std::nullopt};
    return std::nullopt;
}

// The name must match in case as well. With two programs of one name the first wins. The pointer
// goes into `programs` and is valid only while that vector is unchanged.
const TransportProgram* program_for(const std::vector<TransportProgram>& programs,
                                    std::string_view name) {
    for (const auto& program : programs) {
        if (program.name == name) return &program;
    }
    return nullptr;
}

}  // namespace

// This object's entries stay ahead of the other's, which matters for transports: program_for takes
// the first of a name. Duplicates are kept.
BridgeSettings BridgeSettings::merge(const BridgeSettings& other) const {
    BridgeSettings merged = *this;
    merged.bridges.insert(merged.bridges.end(), other.bridges.begin(), other.bridges.end());
    merged.transports.insert(merged.transports.end(), other.transports.begin(),
                             other.transports.end());
    merged.auto_ = auto_ || other.auto_;
    return merged;
}

bool BridgeSettings::is_empty() const { return !auto_ && bridges.empty() && transports.empty(); }

// Built on the first call and kept for the rest of the process, so the reference stays valid.
// Adjacent literals are joined into one line: the space that ends a piece separates two words, and
// the pieces of the ice list end in a comma without a space because a space would split that
// argument.
const std::vector<std::string>& builtin_snowflake_bridges() {
    // The Tor Project's published snowflake lines, as Tor Browser ships them.
    static const std::vector<std::string> lines = {
        "snowflake 192.0.2.3:80 2B280B23E1107BB62ABFC40DDCC8824814F80A72 "
        "fingerprint=2B280B23E1107BB62ABFC40DDCC8824814F80A72 "
        "url=https://1098762253.rsc.cdn77.org/ "
        "fronts=app.datapacket.com,www.datapacket.com "
        "ice=stun:stun.epygi.com:3478,stun:stun.uls.co.za:3478,stun:stun.voipgate.com:3478,"
        "stun:stun.mixvoip.com:3478,stun:stun.telnyx.com:3478,stun:stun.hot-chilli.net:3478,"
        "stun:stun.fitauto.ru:3478,stun:stun.m-online.net:3478 utls-imitate=hellorandomizedalpn",
        "snowflake 192.0.2.4:80 8838024498816A039FCBBAB14E6F40A0843051FA "
        "fingerprint=8838024498816A039FCBBAB14E6F40A0843051FA "
        "url=https://1098762253.rsc.cdn77.org/ "
        "fronts=app.datapacket.com,www.datapacket.com "
        "ice=stun:stun.epygi.com:3478,stun:stun.uls.co.za:3478,stun:stun.voipgate.com:3478,"
        "stun:stun.mixvoip.com:3478,stun:stun.telnyx.com:3478,stun:stun.hot-chilli.net:3478,"
        "stun:stun.fitauto.ru:3478,stun:stun.m-online.net:3478 utls-imitate=hellorandomizedalpn",
    };
    return lines;
}

namespace {

enum class ItemKind : std::uint8_t { Auto, Transport, Bridge };

// Calls `each(kind, text, line_number)` for every item that is not blank or a comment; a bridge
// item's text comes without its leading "Bridge ".
template <class Each>
void for_each_item(std::string_view text, Each each) {
    std::size_t start = 0;
    std::size_t line_number = 1;
    // `<=` lets an empty last item through, which is then skipped as blank. After the last item
    // `start` is one past the size, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(";\n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view item = trim_white_space(text.substr(start, end - start));
        const std::size_t item_line = line_number;
        if (end < text.size() && text[end] == '\n') ++line_number;
        start = end + 1;

        // A '#' hides its own item only, up to the next ';' or line feed: "# old; auto" still
        // turns "auto" on.
        if (item.empty() || item.front() == '#') continue;
        if (is_auto_item(item)) {
            each(ItemKind::Auto, item, item_line);
        } else if (is_transport_item(item)) {
            each(ItemKind::Transport, item, item_line);
        } else {
            constexpr std::string_view prefix = "Bridge ";
            each(ItemKind::Bridge, item.starts_with(prefix) ? item.substr(prefix.size()) : item,
                 item_line);
        }
    }
}

}  // namespace

// The items are views into `text`; emplace_back copies them, so the settings do not depend on it
// afterwards.
BridgeSettings parse_bridge_settings(std::string_view text) {
    BridgeSettings settings;
    for_each_item(text, [&](ItemKind kind, std::string_view item, std::size_t) {
        switch (kind) {
            case ItemKind::Auto: settings.auto_ = true; break;
            case ItemKind::Transport: settings.transports.emplace_back(item); break;
            case ItemKind::Bridge: settings.bridges.emplace_back(item); break;
        }
    });
    return settings;
}

// Entry i belongs to bridges[i] of parse_bridge_settings for the same text, since both use
// for_each_item; any change to the item rules must stay in that function. Numbers repeat when
// bridges share a line: "auto\nA;B" gives 2, 2.
std::vector<std::size_t> bridge_line_numbers(std::string_view text) {
    std::vector<std::size_t> numbers;
    for_each_item(text, [&](ItemKind kind, std::string_view, std::size_t line_number) {
        if (kind == ItemKind::Bridge) numbers.push_back(line_number);
    });
    return numbers;
}

Result<TransportProgram> parse_transport_setting(std::string_view text) {
    // The first '=' separates the parts, so the path may contain more of them.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        return fail(
            "a transport program is given as NAME=PATH, e.g. snowflake=C:\\\u2026\\lyrebird.exe");
    }
    const std::string_view name = trim_white_space(text.substr(0, eq));
    if (!is_transport_name(name)) return fail("\"{}\" is not a transport name", name);
    // Trimmed before the quotes come off, so spaces inside the quotes remain part of the path.
    std::string_view path = trim_white_space(text.substr(eq + 1));
    while (!path.empty() && path.front() == '"') path.remove_prefix(1);
    while (!path.empty() && path.back() == '"') path.remove_suffix(1);
    // Tested after the quotes are removed, so NAME="" fails here too.
    if (path.empty()) return fail("no program given for {}", name);
    if (breaks_torrc_line(path))
        return fail("the program given for {} holds a line break or a NUL byte", name);
    return TransportProgram{std::string(name), fs::path(path)};
}

bool breaks_torrc_line(std::string_view text) {
    // The length 3 is needed: without it the view would stop at the NUL and that byte would not be
    // searched for.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// For reading only: a backslash already in the text is not doubled, so the result cannot be turned
// back into the original with certainty.
std::string torrc_line_shown(std::string_view text) {
    std::string shown;
    for (char c : text) {
        if (c == '\r')
            shown += "\\r";
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    return shown;
}

std::optional<std::string_view> bridge_transport_name(std::string_view line) {
    const auto words = split_white_space(line);
    if (words.empty()) return std::nullopt;
    const std::string_view first = words.front();
    // An address has a '.' (IPv4) or a ':' (IPv6), whether or not a port follows; a transport name
    // that tor accepts has neither.
    if (first.find_first_of(":.") != std::string_view::npos) return std::nullopt;
    return first;
}

std::string bridge_line_short_form(std::string_view line) {
    const auto words = split_white_space(line);
    std::string text;
    for (std::size_t i = 0; i < words.size() && i < 2; ++i) {
        if (i > 0) text += ' ';
        text += words[i];
    }
    // Added even when nothing was cut off, so a line of one word shows as that word and the
    // ellipsis.
    text += " \u2026";
    return text;
}

std::vector<std::string> pt_config_snowflake_bridges(std::string_view text) {
    // The parser refuses a byte-order mark and ill-formed UTF-8, so neither yields lines.
    std::vector<std::string> lines;
    // The pointers found below lead into `document`, so the strings are copied out before it goes
    // away at return.
    auto document = json_parse(text);
    if (!document) return lines;
    const JsonValue* bridges = document->find("bridges");
    if (!bridges || bridges->kind() != JsonValue::Kind::Object) return lines;
    const JsonValue* snowflake = bridges->find("snowflake");
    if (!snowflake || snowflake->kind() != JsonValue::Kind::Array) return lines;
    for (const JsonValue& item : snowflake->items()) {
        // Elements that are not strings are passed over; the others still count.
        if (item.kind() == JsonValue::Kind::String) lines.push_back(item.as_string());
    }
    return lines;
}

// The checks run from the specific to the general. "Bridge" and torrc setting names are C
// identifiers too, so they have to be caught before the first word is taken for a transport name
// and the user gets a misleading message about an address.
std::optional<std::string> bridge_line_problem(std::string_view line) {
    const auto words = split_white_space(line);
    if (words.empty()) return std::string("it is empty");
    const std::string_view first = words.front();
    if (equals_ignoring_case(first, "Bridge"))
        return fmt::format("leave out the word {} at its beginning", first);
    for (std::string_view setting : kTorrcSettings) {
        if (equals_ignoring_case(first, setting))
            return fmt::format("{} is a setting of tor's own torrc file, not a bridge", first);
    }
    std::string_view address_text = first;
    if (is_c_identifier(first)) {
        if (words.size() < 2)
            return fmt::format("an IP address and port must follow the transport name {}", first);
        address_text = words[1];
    }
    const std::optional<BridgeAddress> address = parse_bridge_address(address_text);
    if (!address) {
        if (address_text == first)
            return std::string(
                "it begins with neither a transport name (such as obfs4) nor an IP address and "
                "port");
        return fmt::format("{} after the transport name {} is not an IP address and port",
                           address_text, first);
    }
    const auto bytes = address->ip.bytes();
    const bool unspecified =
        std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
    // An empty port does not equal 0, so an address without a port passes.
    if (unspecified || address->port == std::uint16_t{0})
        return fmt::format("{} is no address a bridge can have", address_text);
    return std::nullopt;
}

// The order matters: the user's own transports and lines come first, "auto" fills the gaps, and
// only the final set is checked. `wording` changes the texts of errors, not what is accepted.
Result<TorOptions> resolve_bridge_settings(const BridgeSettings& settings, BridgeWording wording) {
    const bool command_line = wording == BridgeWording::CommandLine;
    TorOptions options;
    // Each transport text must parse, even one that no bridge goes through; whether its program
    // exists is tested further down, for those in use.
    for (const std::string& text : settings.transports) {
        auto program = parse_transport_setting(text);
        if (!program) return std::unexpected(std::move(program.error()));
        options.transports.push_back(std::move(*program));
    }
    options.bridges = settings.bridges;

    if (settings.auto_) {
        // Looked up even when the user gave a program, because the browser's folder may still
        // supply the bridge lines.
        const std::optional<TorBrowser> browser = find_tor_browser();
        // One transport from the user is enough to leave the browser's programs out altogether;
        // the two sets are not mixed.
        if (options.transports.empty()) {
            if (!browser) {
                if (command_line)
                    return fail(
                        "--tor-bridges auto needs Tor Browser on this computer (it has the "
                        "snowflake program), or the program given with --tor-pt snowflake=PATH. "
                        "Tor Browser was looked for in: {}",
                        joined_candidates());
                return fail(
                    "auto needs Tor Browser on this computer (it has the snowflake program), or "
                    "the program given as snowflake=PATH. Tor Browser was looked for in: {}",
                    joined_candidates());
            }
            // `browser` holds a value here, since the branch above returns when it does not.
            options.transports = browser->transports;
        }
        // Lines the user gave are kept as they are, and "auto" then adds none.
        if (options.bridges.empty()) {
            if (browser) {
                if (auto text = read_whole_file(browser->folder / "pt_config.json", kPtConfigLimit)) {
                    options.bridges = pt_config_snowflake_bridges(*text);
                }
            }
            // Also reached when the browser's file cannot be read or has no snowflake lines.
            if (options.bridges.empty()) options.bridges = builtin_snowflake_bridges();
        }
    }

    // Happens without "auto", when only transports were given; "auto" has at least the built-in
    // lines by now.
    if (options.bridges.empty()) {
        if (command_line)
            return fail("no bridges were given: add --tor-bridge LINE, or use --tor-bridges auto");
        return fail("no bridges were given: add a bridge line, or write auto");
    }

    for (const std::string& line : options.bridges) {
        // Before its first word is taken for a transport that wants a program.
        if (auto problem = bridge_line_problem(line))
            return fail("not a bridge line: {}: {}", line, *problem);
        const auto name = bridge_transport_name(line);
        // A line that starts with its address is a plain bridge and needs no program.
        if (!name) continue;
        // The lookup respects case, so a bridge through "Obfs4" does not find a program given as
        // "obfs4".
        const TransportProgram* program = program_for(options.transports, *name);
        if (!program) {
            if (command_line)
                return fail(
                    "the bridge \"{}\" goes through {}, but no program for {} was given: add "
                    "--tor-pt {}=PATH (Tor Browser's lyrebird speaks snowflake, obfs4, webtunnel "
                    "and meek_lite), or use --tor-bridges auto with Tor Browser installed",
                    bridge_line_short_form(line), *name, *name, *name);
            return fail(
                "the bridge \"{}\" goes through {}, but no program for {} was given: add {}=PATH "
                "(Tor Browser's lyrebird speaks snowflake, obfs4, webtunnel and meek_lite), or "
                "write auto with Tor Browser installed",
                bridge_line_short_form(line), *name, *name, *name);
        }
        std::error_code ec;
        // With the error code, a failed lookup is told by the returned status instead of an
        // exception.
        if (!fs::exists(fs::status(program->program, ec))) {
            return fail("the {} program {} does not exist", *name, program->program.string());
        }
        // Something that tor cannot start would only show as a bootstrap that never finishes.
        if (!is_executable_file(program->program)) {
            return fail("the {} program {} is not an executable file", *name,
                        program->program.string());
        }
    }
    return options;
}

Result<TorOptions> tor_options_from_settings(const BridgeSettings& settings,
                                             BridgeWording wording) {
    // Must come before resolving, which would refuse empty settings with "no bridges were given",
    // although they mean a direct start.
    if (settings.is_empty()) return TorOptions{};
    return resolve_bridge_settings(settings, wording);
}

}  // namespace vorlen
