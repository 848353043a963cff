// The Mining tab's decisions and texts: which body it shows, when "Start mining" may be pressed,
// the status rows, the warning of a node alone, and "Connect to another computer".
//
// Connect: a literal address is dialled at once; a name is looked up on the "connect lookup"
// worker, which dials what the name gives and hands back the message through a slot.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/app_shared.hpp"
#include "app/core/window_job.hpp"
#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "util/network.hpp"

namespace vorlen::app {

struct WalletApp;

inline constexpr std::string_view kNodeStartingText = "The node is starting...";
inline constexpr std::string_view kMiningElsewhereText =
    "Another Vorlen program on this computer has the chain open, so mining is done there.";
inline constexpr std::string_view kMiningElsewhereCloseText =
    "Close it and reopen the wallet to mine from here.";
inline constexpr std::string_view kNoPeerWarningText =
    "Not connected to any other node. Blocks mined now are on a chain of your own: they are lost "
    "when this computer joins the network, and after about a day alone it cannot join without "
    "deleting its chain. Check the internet connection or the firewall.";

enum class MiningBody : std::uint8_t { NodeStarting, RunningProgram, OwnNode };
MiningBody mining_body(const ChainLink* link);

inline constexpr std::chrono::seconds kRestartPause{3};
// No stop yet, or more than 3 s since the last one.
bool start_mining_enabled(std::optional<std::chrono::steady_clock::time_point> stopped_at,
                          std::chrono::steady_clock::time_point now);

// The threads a slider offers and a start asks for: 1 up to the processor count, and never more
// than one mining call runs (256).
std::uint64_t mining_threads_limit(std::size_t processors);
std::uint64_t mining_threads_to_start(std::uint64_t chosen, std::size_t processors);
// The slider's label: "threads (this computer has {})".
std::string mining_threads_text(std::size_t processors);

// "Mining stopped: {reason}" while mining is off after it stopped by itself.
std::optional<std::string> mining_stopped_text(const AppShared& state);

struct MiningStatusRow {
    std::string_view label;
    std::string value;
    bool strong_green = false;
};
// "Status", "Speed" and "Blocks found".
std::array<MiningStatusRow, 3> mining_status_rows(const AppShared& state);

// Off the private test chain, a node without peers mines on a chain of its own.
std::optional<std::string_view> no_peer_warning(Network network, std::uint64_t peer_count);

// The text for an address the node holds as its own (the seed node's hidden address).
std::string seed_node_message(std::string_view address, const AppShared& state);

// What the connect action does to the world; the program's are the node's and the peers file's.
struct ConnectTargets {
    std::function<bool(std::string_view text)> is_own;
    std::function<void(const SocketAddress& address)> dial;
    // Handed to the node's routed connectors (Tor, I2P or the proxy).
    std::function<void(const std::string& text)> route;
    std::function<void(const std::string& text)> remember;
};
// The node's dialling, and the peers file of `network` to remember an address in.
ConnectTargets node_connect_targets(PeerDialling dialling, Network network);

struct ConnectOutcome {
    std::string message;
    bool empty_field = false;
};

// A name to look up: the completed address text, its host and port.
struct ConnectLookup {
    std::string address;
    std::string host;
    std::uint16_t port = 0;
};

// Everything but a name lookup, at once; a name comes back as the lookup to run.
std::variant<ConnectOutcome, ConnectLookup> connect_decision(Network network,
                                                             std::string_view typed,
                                                             const ConnectTargets& targets,
                                                             const AppShared& state);
// Resolves and dials; runs on the lookup worker.
ConnectOutcome finish_connect_lookup(const ConnectLookup& lookup, const ConnectTargets& targets,
                                     const Resolver& resolve);
// Both steps in one go, the lookup included.
ConnectOutcome connect_now(Network network, std::string_view typed, const ConnectTargets& targets,
                           const AppShared& state, const Resolver& resolve = system_resolve);

// "Looking up {}..." while a lookup runs.
std::string looking_up_text(std::string_view address);

// The window's "Connect": `state` is the held AppShared, whose chain link is the own node.
void connect_to_computer(WalletApp& app, const AppShared& state,
                         const Resolver& resolve = system_resolve);
bool connect_busy(const WalletApp& app);
// Takes a finished lookup's outcome; true when there was one. The frame step calls it.
bool take_connect_outcome(WalletApp& app);

// What the Mining tab asks for in one frame.
struct MiningRequests {
    bool start = false;    // "Start mining"
    bool stop = false;     // "Stop mining"
    bool connect = false;  // "Connect", or Enter in its field
    bool any() const { return start || stop || connect; }
};

struct MiningTab {
    std::uint64_t threads = 1;  // the slider's count
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    std::string peer_address_text;
    std::optional<std::string> connect_message;
    // The name lookup of "Connect to another computer".
    WindowJob<ConnectOutcome> connect_job;
    MiningRequests requests;
};

}  // namespace vorlen::app
