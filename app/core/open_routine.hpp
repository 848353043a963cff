// The background thread that brings an opened wallet to life: the chain, the node or the program
// already running on this computer, Tor and the wallet interface; then a pass every 2 s that
// samples the node, rescans the wallet when the chain changed and publishes it all for the
// window.
//
// Locks: the node's locks and "app shared" are never held together. The node is asked through its
// chain link, under its own locks, before "app shared" is locked to publish the answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_shared.hpp"
#include "app/core/options.hpp"
#include "app/core/repaint_request.hpp"
#include "app/core/tor_and_interface.hpp"
#include "chain/difficulty.hpp"
#include "net/socket.hpp"
#include "node/node.hpp"
#include "node/node_start.hpp"
#include "util/clock.hpp"
#include "util/network.hpp"
#include "util/thread.hpp"
#include "wallet_interface/messages.hpp"

namespace vorlen::app {

// What the program leaves empty and tests fill: other ports, another listen address, the node's
// seams, a clock and a sink for the lines meant for standard error.
struct OpenSeams {
    std::optional<std::uint16_t> p2p_port{};     // none: the network's
    std::optional<std::uint16_t> wallet_port{};  // none: the network's
    IpAddress listen_ip = IpAddress::v4(0, 0, 0, 0);
    NodeSeams node{};
    std::shared_ptr<Clock> clock{};  // none: system_clock()
    PrintLine print{};               // none: standard error
    // The whole follower probe, in real time; none: 10 s.
    std::optional<std::chrono::milliseconds> probe_limit{};
    // Replaces the network's built-in bootstrap nodes; none: the network's.
    std::optional<std::vector<std::string>> bootstrap_nodes{};
};

#ifdef VORLEN_TEST_HOOKS
// A value "P2P,WALLET" of two decimal ports sets both ports and listens on 127.0.0.1, so that
// window tests running side by side never reach each other's node; any other value changes
// nothing.
void apply_test_ports(OpenSeams& seams, std::string_view value);
#endif

// What start_opening hands the thread.
struct OpenInput {
    Network network = Network::Main;
    std::shared_ptr<const OpenedWallet> wallet;
    SharedState shared;
    RepaintRequest repaint;
    OpenSeams seams{};
    // Where the bootstrap sync's threads start: the window's set, which also runs the routine.
    // None: no bootstrap sync.
    ThreadSet* threads = nullptr;
    // The wallet's records; at open, the own payments the node holds get one when they have none.
    SharedRecords records{};
};

// The thread body started as "open"; it ends what it started once `stop` is requested.
void open_thread_main(const OpenInput& input, std::stop_token stop);

// Returns only when opening fails or stop is requested; then it stops its own node.
void open_wallet_and_node(const OpenInput& input, std::stop_token stop);

// ---- Pieces of the routine

std::uint16_t open_p2p_port(Network network, const OpenSeams& seams);
std::uint16_t open_wallet_port(Network network, const OpenSeams& seams);
// "127.0.0.1:{wallet port}": where the copy already running on this computer answers.
std::string follower_address(Network network, const OpenSeams& seams);

// Every value given after "--peer", in order.
std::vector<std::string> peer_values(Arguments arguments = program_arguments());
// The saved lines as they are, then the values through parse_peer_address; refused values and
// texts already listed are left out.
std::vector<std::string> peer_list(const std::vector<std::string>& saved,
                                   const std::vector<std::string>& values, Network network);

// The running program's "info", asked over a connection on which it proved, with the owner
// cookie in `cookie_folder`, that it holds that folder; none when there is no cookie, the proof
// or the exchange fails, it answers something else or is not done by `deadline` (the connect,
// the proofs and the answer together, however slowly the program sends).
std::optional<wi::Info> query_running_program(const std::string& address,
                                              const std::filesystem::path& cookie_folder,
                                              std::chrono::steady_clock::time_point deadline);
// The folder, when the owner cookie in it can be read.
std::optional<std::filesystem::path> readable_cookie_folder(const std::filesystem::path& folder);
// What the window says while another program holds the chain folder and no program has proved
// that it is the copy keeping it.
std::string folder_held_text(const std::filesystem::path& folder);

struct FollowerSync {
    std::uint64_t blocks_behind = 0;
    bool behind_unknown = false;
    bool not_synced = false;
    bool operator==(const FollowerSync&) const = default;
};
// The running program's status: with "behind" it is the lead and its peers count as synced ones;
// without it, there is no lead. No answer at all is neither behind nor unknown.
FollowerSync follower_sync_state(Network network, const std::optional<LinkStatus>& status,
                                 std::uint64_t tip_time, std::uint64_t now);

// A follower syncs on its first pass, on request, and when more than 20 s passed.
bool follower_sync_due(bool first_pass, bool refresh_requested, Clock::Duration since_last_sync);

// Whether the own chain counts as not caught up: sync_state with a lead of 0.
bool own_chain_not_synced(Network network, std::uint64_t blocks, std::uint64_t tip_time,
                          std::size_t synced_peers, std::uint64_t now);
// Not synced, or more than 100 blocks behind.
bool own_node_catching_up(bool not_synced, std::uint64_t blocks_behind);

enum class RescanChoice : std::uint8_t { None, FromOwnChain, LocalViewOnly };
struct RescanInputs {
    bool catching_up_shown = false;
    bool use_bootstrap_view = false;
    bool bootstrap_view_taken = false;  // in this pass
    bool refresh_requested = false;
    bool scanned = false;
    bool chain_changed = false;  // blocks or pool size differ from the last scan
    Clock::Duration since_last_scan{};
};
RescanChoice rescan_choice(const RescanInputs& inputs);

// Since when Tor has been usable with outbound peers but no route peer.
class TorRouteTimer {
  public:
    // The wait so far, or none (and the timer stops) when the condition does not hold.
    std::optional<Clock::Duration> update(bool tor_ready, std::size_t outbound, std::size_t route,
                                          Clock::Instant now);

  private:
    std::optional<Clock::Instant> since_;
};

// Ahead → true, Behind → false, None → none.
std::optional<bool> clock_warning_shown(ClockVerdict verdict);

struct RouteFlags {
    bool proxy_set = false;
    bool i2p_proxy_set = false;
    bool tor_failed = false;
    bool no_tor = false;
};
RouteFlags read_route_flags();
// The built-in Tor's ready flag; false while it has no status.
bool tor_is_ready();

}  // namespace vorlen::app
