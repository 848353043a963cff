// The torrc of the built-in Tor and of its checks: the configuration, the text written for it,
// and the grouping of pluggable transports by program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tor/tor_bridges.hpp"

namespace vorlen {

// The transport names of the bridge lines ("plain" for a line without one), sorted, once each.
std::vector<std::string> distinct_transport_names(const TorOptions& options);

// The transports that run one program: names in the order given, the program as given.
struct TransportGroup {
    std::vector<std::string> names;
    std::filesystem::path program;

    bool operator==(const TransportGroup&) const = default;
};

// Groups (name, program) pairs by program, the paths compared by their non-empty components.
std::vector<TransportGroup> group_transports(const std::vector<TransportProgram>& transports);

// A tor configuration under construction.
struct TorConfig {
    std::filesystem::path state_dir;
    std::filesystem::path cache_dir;
    // Where the links to the transport programs are, "<link_dir>/<n>" for group n. tor splits
    // the plugin line at spaces, so this folder never holds a space.
    std::filesystem::path link_dir;
    // Socket paths that fit a unix socket address; else tor listens on loopback ports.
    bool unix_sockets = true;
    bool control_port = false;  // a ControlPort, with its cookie and our pid as its owner
    long owner_pid = 0;
    bool disable_network = true;
    std::vector<std::string> bridges;
    std::vector<TransportGroup> transports;
    bool use_bridges = false;
    std::vector<std::string> extra_lines;  // appended as they are
};

// Bridge lines, transport groups and UseBridges, without asking tor about them.
void add_bridges(TorConfig& config, const TorOptions& options);

// The torrc text of `config`.
std::string torrc_text(const TorConfig& config);

// A value in a torrc: in double quotes, backslashes and double quotes escaped.
std::string torrc_quoted(std::string_view value);

// The unix socket files of a start in `state_dir`.
std::filesystem::path socks_socket_path(const std::filesystem::path& state_dir);
std::filesystem::path control_socket_path(const std::filesystem::path& state_dir);
// Whether a path fits the address of a unix socket.
bool fits_unix_socket(const std::filesystem::path& path);

}  // namespace vorlen
