// The bootstrap node: while the own node is far behind, the open routine shows the wallet scanned
// against a view of the chain fetched from another node's wallet interface. This chooses that
// node, names it for the window without showing addresses learned from peers, and runs the fetch
// on a thread of its own.
//
// Everything but the fetch runs on the open routine's thread with no lock held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/core/options.hpp"
#include "ledger/chain_view.hpp"
#include "net/proxy.hpp"
#include "node/node.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/network.hpp"
#include "util/thread.hpp"

namespace vorlen::app {

// The test network's bootstrap nodes, tried when nothing is configured: the hosts of its seeds
// at the wallet-interface port. Like the seeds, they are placeholders no node answers yet. The
// main network and the private test chain have none.
inline constexpr std::array<std::string_view, 2> kTestNetworkBootstrapNodes = {
    "192.0.2.1:44081",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.onion:44081",
};

// The network's list: kTestNetworkBootstrapNodes on the test network, else none.
std::vector<std::string> built_in_bootstrap_nodes(Network network);

// Hashes every byte of the text under the process's own key: the texts may come from peers.
struct KeyedTextHash {
    std::size_t operator()(const std::string& text) const noexcept;
};
using KeyedTextSet = std::unordered_set<std::string, KeyedTextHash>;

// Owned by the open routine.
struct BootstrapState {
    std::optional<std::string> configured;  // "--bootstrap" / VORLEN_BOOTSTRAP, but not "none"
    std::optional<std::string> current;     // kept until an attempt with it fails
    std::optional<Clock::Instant> last_start;
    KeyedTextSet tried;     // failed while they were current
    bool disabled = false;  // the value was exactly "none"
};

// "--bootstrap", else VORLEN_BOOTSTRAP; exactly "none" disables the bootstrap sync.
BootstrapState bootstrap_option(Arguments arguments = program_arguments());

// A general proxy, a Tor SOCKS address or "Tor did not start": only onion and I2P bootstrap nodes
// may then be used, and no connected peer.
bool route_limited(const ProxySettings& settings);

// What the choice of candidates reads, gathered by pick_bootstrap_node.
struct CandidateInputs {
    std::vector<std::string> built_in{};  // the network's list, in order
    bool route_limited = false;
    std::vector<std::string> connected{};  // the connected peers' wallet interfaces, as texts
    // Whether a connection to the text has a route; none: every text has one.
    std::function<bool(const std::string&)> has_route{};
};

// Disabled: none. A current node: only it. A configured node: only it. Otherwise the built-in
// entries (onion and I2P ones only when route-limited), then, when not route-limited, the
// connected texts that have a route; each text once, at its first place.
std::vector<std::string> bootstrap_candidates(const BootstrapState& state,
                                              const CandidateInputs& inputs);

// The thread's generator, seeded from the operating system; the pick is no secret.
std::mt19937_64& bootstrap_random();

// The pick among the candidates: when every candidate was tried (or there are none but something
// was tried), `tried` is emptied; of those not tried one is taken at random (the next value of
// `random` modulo their count) and becomes `current`.
std::optional<std::string> pick_from_candidates(BootstrapState& state,
                                                const std::vector<std::string>& candidates,
                                                std::mt19937_64& random = bootstrap_random());

// The current node, else a new pick over the node's connected peers and the proxy settings as
// they are now. `listed` replaces the network's built-in list (tests).
std::optional<std::string> pick_bootstrap_node(
    BootstrapState& state, Network network, Node& node,
    const std::optional<std::vector<std::string>>& listed = std::nullopt,
    std::mt19937_64& random = bootstrap_random());

// The text itself for a local or private numeric address (a mapped IPv6 address judged as the
// IPv4 address it carries), the configured node and an entry of the list in use; "a public node
// on the internet" for any other node.
std::string bootstrap_node_label(
    const BootstrapState& state, Network network, std::string_view address,
    const std::optional<std::vector<std::string>>& listed = std::nullopt);

// Every occurrence of the address, then of its host (brackets removed), becomes "it".
std::string hide_address_in_text(std::string_view text, std::string_view address);

// "bootstrap node {label}: {error}\n"; the address is hidden in the error unless the label is
// the address itself.
std::string bootstrap_failure_line(std::string_view label, std::string_view address,
                                   std::string_view error_text);

// The fetch: the node's view of its chain through the wallet interface, without the owner
// cookie (a port on this computer may be another program's). Routes are the client's.
Result<ChainViewPtr> bootstrap_sync_thread(const std::string& address, Network network);

using BootstrapSync = std::function<Result<ChainViewPtr>(const std::string&, Network)>;

// One running fetch: the node, its label and the thread's result box.
class BootstrapJob {
  public:
    // What the thread left: its result, or none when the thread failed (its exception went to
    // the fatal report).
    using Outcome = std::optional<Result<ChainViewPtr>>;

    // Starts the thread "bootstrap" in `threads`; none when the set refuses or cannot start it
    // (a failure to start is reported by the set).
    static std::optional<BootstrapJob> start(ThreadSet& threads, std::string address,
                                             std::string label, Network network,
                                             BootstrapSync sync = bootstrap_sync_thread);

    const std::string& address() const { return address_; }
    const std::string& label() const { return label_; }
    // Whether the thread has left its body, by any way.
    bool finished() const;
    // The result once finished; none while the thread runs. Never waits.
    std::optional<Outcome> collect();

  private:
    struct Box {
        std::atomic<bool> done{false};
        Outcome result;  // written by the thread alone, read after `done`
    };

    BootstrapJob(std::string address, std::string label, std::shared_ptr<Box> box)
        : address_(std::move(address)), label_(std::move(label)), box_(std::move(box)) {}

    std::string address_;
    std::string label_;
    std::shared_ptr<Box> box_;
};

// Whether the open routine starts a job this pass: none running; more than 100 blocks behind, or
// a bootstrap view shown while the chain is not synced; and never started, a refresh requested,
// or more than 30 s since the last start.
struct BootstrapStartInputs {
    bool job_running = false;
    std::uint64_t blocks_behind = 0;
    bool catching_up_shown = false;
    bool not_synced = false;
    bool refresh_requested = false;
    std::optional<Clock::Duration> since_last_start{};  // none: never started
};
bool bootstrap_start_due(const BootstrapStartInputs& inputs);

// What a finished job's result means for the pass: its view is shown only while the node is
// catching up and the view has more blocks than the own chain; a failed fetch gives the
// standard-error line; any other result while catching up marks the node tried.
enum class BootstrapUse : std::uint8_t { ShowView, Tried, Dropped };
struct BootstrapCollected {
    BootstrapUse use = BootstrapUse::Dropped;
    std::optional<std::string> line{};  // for standard error
};
BootstrapCollected bootstrap_collect_outcome(bool catching_up, const BootstrapJob::Outcome& result,
                                             std::uint64_t own_blocks, std::string_view address,
                                             std::string_view label);

}  // namespace vorlen::app
