// Turning an opened chain into a running node: bind the p2p listener, read the node's files in
// the chain folder, build the node, start its threads and dial the configured peers (and, when
// nothing else is known, the test network's seed). node_stop ends it again, for tests and the
// benchmarks; the desktop program never stops its node.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain.hpp"
#include "chain/pow.hpp"
#include "crypto/random_source.hpp"
#include "ledger/keys.hpp"
#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "node/node.hpp"
#include "p2p/peer_layer.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace vorlen {

struct NodeOptions {
    std::optional<WalletAddress> mine{};  // mine to this address from the start
    std::vector<std::string> peers{};     // "host:port" texts
    SocketAddress listen{};
    std::uint64_t mining_threads = 1;
    std::uint16_t wallet_port = 0;  // announced in greetings; 0 announces none
    bool log = false;
    bool lan = false;
};

// What tests put in place of the real thing; the desktop program passes none of it.
struct NodeSeams {
    std::shared_ptr<Clock> clock{};          // none: the system clock
    std::shared_ptr<RandomSource> random{};  // none: the operating system's randomness
    std::optional<p2p::PeerTimings> timings{};
    std::optional<std::vector<std::string>> seeds{};  // replaces the test network's seed table
    bool without_maintenance = false;
    bool without_delayed_sender = false;
    std::shared_ptr<const PowEngine> mining_engine{};  // none: RandomX
    LogSink printer{};  // none: enabled log lines go to standard output
};

// The project's own seed node of the test network, as an IPv4 address and a Tor address. No
// such node runs yet: the first is a documentation address that is never routed, the second a
// service that does not exist.
inline constexpr std::array<std::string_view, 2> kTestNetworkSeeds = {
    "192.0.2.1:44080",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.onion:44080",
};

// "cannot listen on {listen}: {the system's text}".
Error listen_failed_error(const SocketAddress& listen, const Error& system_error);

// LAN discovery runs only when asked for, with no general or I2P proxy, on a fixed port.
bool lan_discovery_wanted(const NodeOptions& options, const ProxySettings& settings);

// The chain is the node's from here on; on failure it is dropped (its folder lock with it) and
// no thread has started.
Result<std::shared_ptr<Node>> node_start(Chain chain, NodeOptions options, NodeSeams seams = {});

// Ends every thread of the node and lets go of what refers to it, so that the last shared_ptr
// frees the node and the chain gives up its folder.
void node_stop(Node& node);

}  // namespace vorlen
