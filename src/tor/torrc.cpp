/*
 * Turns a tor configuration into torrc text, one directive per line. Bridges and transports from
 * the options are first merged into the configuration by add_bridges, which groups transports that
 * share a program; torrc_text then only reads the result. A group's position in the list decides
 * the number of its program link, so the links on disk must follow the same order. Nothing here
 * touches the disk.
 */
#include "tor/torrc.hpp"

#include <sys/un.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/core.h>
#include <fmt/ranges.h>

namespace vorlen {

namespace {

namespace fs = std::filesystem;

// A trailing slash yields an empty last component, so dropping those makes "/opt/pt/" and
// "/opt/pt" equal. "." and ".." are kept and links are not resolved.
std::vector<std::string> nonempty_components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        if (!part.empty()) parts.push_back(part.string());
    }
    return parts;
}

}  // namespace

std::vector<std::string> distinct_transport_names(const TorOptions& options) {
    std::vector<std::string> names;
    for (const auto& line : options.bridges) {
        auto name = bridge_transport_name(line);
        names.emplace_back(name ? std::string(*name) : std::string("plain"));
    }
    // std::unique drops only adjacent duplicates, hence the sort: obfs4, plain, obfs4 becomes
    // obfs4, plain.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<TransportGroup> group_transports(const std::vector<TransportProgram>& transports) {
    std::vector<TransportGroup> groups;
    // keys[i] belongs to groups[i]; both grow together, so an index found in one is valid in the
    // other.
    std::vector<std::vector<std::string>> keys;
    for (const auto& transport : transports) {
        auto key = nonempty_components(transport.program);
        auto found = std::find(keys.begin(), keys.end(), key);
        if (found != keys.end()) {
            groups[static_cast<std::size_t>(found - keys.begin())].names.push_back(transport.name);
            continue;
        }
        keys.push_back(std::move(key));
        groups.push_back(TransportGroup{{transport.name}, transport.program});
    }
    return groups;
}

// Appends, so a second call adds to the first and does not merge groups across calls.
void add_bridges(TorConfig& config, const TorOptions& options) {
    config.bridges.insert(config.bridges.end(), options.bridges.begin(), options.bridges.end());
    auto groups = group_transports(options.transports);
    config.transports.insert(config.transports.end(), groups.begin(), groups.end());
    config.use_bridges = true;
}

std::string torrc_quoted(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

fs::path socks_socket_path(const fs::path& state_dir) { return state_dir / "socks"; }
fs::path control_socket_path(const fs::path& state_dir) { return state_dir / "control"; }

bool fits_unix_socket(const fs::path& path) {
    // Strictly less, to leave room for the terminating NUL: with a 108-byte sun_path, 107 bytes
    // fit.
    return path.native().size() < sizeof(sockaddr_un::sun_path);
}

std::string torrc_text(const TorConfig& config) {
    std::string text;
    auto line = [&text](std::string_view l) {
        // Callers check what reaches a torrc; a value that could start a line of its own here is
        // a fault of the program, never written.
        if (breaks_torrc_line(l))
            throw std::logic_error("torrc value holds a line break or a NUL byte: " +
                                   torrc_line_shown(l));
        text += l;
        text += '\n';
    };
    line("DataDirectory " + torrc_quoted(config.state_dir.native()));
    line("CacheDirectory " + torrc_quoted(config.cache_dir.native()));
    if (config.disable_network) line("DisableNetwork 1");
    if (config.control_port) {
        if (config.unix_sockets) {
            // IsolateSOCKSAuth keeps streams with different SOCKS logins on separate circuits.
            line("SocksPort unix:" + torrc_quoted(socks_socket_path(config.state_dir).native()) +
                 " IsolateSOCKSAuth");
            line("ControlPort unix:" +
                 torrc_quoted(control_socket_path(config.state_dir).native()));
        } else {
            line("SocksPort 127.0.0.1:auto IsolateSOCKSAuth");
            line("ControlPort auto");
            // With an automatic port, this file is how the chosen control port can be learned.
            line("ControlPortWriteToFile " +
                 torrc_quoted((config.state_dir / "control-port").native()));
        }
        line("CookieAuthentication 1");
        // tor exits once this process is gone.
        line(fmt::format("__OwningControllerProcess {}", config.owner_pid));
    } else {
        line("SocksPort 0");
    }
    // tor rejects UseBridges without a Bridge line, so an empty list leaves it out.
    if (config.use_bridges && !config.bridges.empty()) line("UseBridges 1");
    for (const auto& bridge : config.bridges) line("Bridge " + bridge);
    for (std::size_t i = 0; i < config.transports.size(); ++i) {
        // The first group, with names a and b, gives "a,b exec <link_dir>/1".
        line(fmt::format("ClientTransportPlugin {} exec {}",
                         fmt::join(config.transports[i].names, ","),
                         (config.link_dir / std::to_string(i + 1)).native()));
    }
    for (const auto& extra : config.extra_lines) line(extra);
    return text;
}

}  // namespace vorlen
