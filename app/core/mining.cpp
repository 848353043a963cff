/*
 * Prepares what the Mining tab shows and carries out its request to connect to another computer.
 * connect_decision settles a typed address at once or returns a ConnectLookup for a name that must
 * be resolved first. connect_to_computer runs that lookup as a background job, and
 * take_connect_outcome later brings its result to the tab; connect_now does both steps in one
 * blocking call. The dialling itself goes through the callbacks of ConnectTargets, so the decision
 * code needs no node of its own.
 */
#include "app/core/mining.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "app/core/options.hpp"
#include "app/core/peers_file.hpp"
#include "app/core/wallet_app.hpp"
#include "chain/miner.hpp"

namespace vorlen::app {
namespace {

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char may hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string remembered_text(std::string_view address) {
    return fmt::format(
        "Connecting to {}. It is remembered and tried again each time the wallet opens.", address);
}

}  // namespace

MiningBody mining_body(const ChainLink* link) {
    if (link == nullptr) return MiningBody::NodeStarting;
    switch (link->keeper()) {
        case ChainKeeper::ThisComputer:
            return MiningBody::OwnNode;
        case ChainKeeper::RunningProgram:
            return MiningBody::RunningProgram;
    }
    // Reached only if keeper() returns a value outside the cases above; the tab then acts as if
    // the node were still starting.
    return MiningBody::NodeStarting;
}

bool start_mining_enabled(std::optional<std::chrono::steady_clock::time_point> stopped_at,
                          std::chrono::steady_clock::time_point now) {
    // The comparison is strict: at exactly kRestartPause after the stop the button is still
    // disabled. Without an earlier stop it is enabled.
    return !stopped_at || now - *stopped_at > kRestartPause;
}

std::string mining_threads_text(std::size_t processors) {
    return fmt::format("threads (this computer has {})", processors);
}

std::uint64_t mining_threads_limit(std::size_t processors) {
    // A processor count of 0, which the standard library may report when it does not know, still
    // allows one thread.
    return std::clamp<std::uint64_t>(processors, 1, kMaxMiningThreads);
}

std::uint64_t mining_threads_to_start(std::uint64_t chosen, std::size_t processors) {
    // A choice of 0 becomes 1, and a choice above the limit becomes the limit.
    return std::clamp<std::uint64_t>(chosen, 1, mining_threads_limit(processors));
}

std::optional<std::string> mining_stopped_text(const AppShared& state) {
    // An old reason stays hidden while mining runs, even if it is still stored.
    if (state.mining || !state.mining_stopped_reason) return std::nullopt;
    return fmt::format("Mining stopped: {}", *state.mining_stopped_reason);
}

std::array<MiningStatusRow, 3> mining_status_rows(const AppShared& state) {
    std::string speed = "-";
    if (state.mining)
        speed = state.hash_rate ? fmt::format("{:.1f} H/s", *state.hash_rate) : "measuring...";
    return {{
        {"Status", state.mining ? "mining" : "stopped", state.mining},
        {"Speed", std::move(speed)},
        {"Blocks found",
         fmt::format("{} accepted, {} rejected", state.mined_accepted, state.mined_rejected)},
    }};
}

std::optional<std::string_view> no_peer_warning(Network network, std::uint64_t peer_count) {
    // A Regtest network is left out, as it commonly runs with no peers at all.
    if (network == Network::Regtest || peer_count != 0) return std::nullopt;
    return kNoPeerWarningText;
}

std::string seed_node_message(std::string_view address, const AppShared& state) {
    // The search includes the colon, so it expects an address with its port, and it ignores case.
    // Anything that does not match is described as a Tor address.
    const bool i2p = lower_ascii(address).find(".i2p:") != std::string::npos;
    const std::string_view route = i2p ? "I2P" : "Tor";
    const bool off = i2p ? !state.i2p_proxy_set : (state.no_tor || state.tor_failed);
    if (off)
        return fmt::format(
            "This is the seed node's {0} address. {0} is off, so it is not used at all; your "
            "node reaches the seed directly.",
            route);
    return fmt::format(
        "This is the seed node's {} address. Your node only asks it which other nodes exist; your "
        "payments never go to it, because your node also reaches the seed directly.",
        route);
}

ConnectTargets node_connect_targets(PeerDialling dialling, Network network) {
    ConnectTargets targets;
    targets.is_own = std::move(dialling.is_own);
    targets.dial = std::move(dialling.dial);
    targets.route = std::move(dialling.route);
    // The network is captured by value, so the callback stays valid when the targets move into a
    // background job.
    targets.remember = [network](const std::string& text) { write_peers_file(network, text); };
    return targets;
}

// Returns a finished outcome, or a lookup still to be done. An outcome's flag tells the caller to
// empty the field: failures leave it false, so that the typed text can be corrected.
std::variant<ConnectOutcome, ConnectLookup> connect_decision(Network network,
                                                             std::string_view typed,
                                                             const ConnectTargets& targets,
                                                             const AppShared& state) {
    auto parsed = parse_peer_address(typed, network);
    if (!parsed) return ConnectOutcome{parsed.error().message(), false};
    const std::string& address = *parsed;
    // This comes before any dialling, so a seed's own address is neither dialled nor written to
    // the peers file.
    if (targets.is_own(address)) return ConnectOutcome{seed_node_message(address, state), true};
    // A numeric address needs no name lookup, so it is dialled right here.
    if (auto literal = SocketAddress::parse(address)) {
        targets.dial(*literal);
        targets.remember(address);
        return ConnectOutcome{remembered_text(address), true};
    }
    // Onion and I2P names cannot be found by ordinary DNS, and with a proxy set other names go the
    // same way. The name is passed on unresolved, so no lookup is made here.
    if (is_onion_or_i2p(address) || state.proxy_set) {
        targets.route(address);
        targets.remember(address);
        return ConnectOutcome{
            fmt::format("Connecting to {} through Tor or I2P. It is remembered and tried again "
                        "each time the wallet opens.",
                        address),
            true};
    }
    auto split = split_host_port(address);
    if (!split)
        return ConnectOutcome{fmt::format("Cannot find {}: {}", address, split.error().message()),
                              false};
    // Nothing is remembered yet: finish_connect_lookup does that once the name has been resolved.
    return ConnectLookup{address, std::string(split->host), split->port};
}

ConnectOutcome finish_connect_lookup(const ConnectLookup& lookup, const ConnectTargets& targets,
                                     const Resolver& resolve) {
    auto resolved = resolve(lookup.host, lookup.port);
    if (!resolved)
        return {fmt::format("Cannot find {}: {}", lookup.address, resolved.error().full_text()),
                false};
    if (resolved->empty())
        return {fmt::format("Cannot find {}: no address", lookup.address), false};
    // Every address found is dialled, but the name is remembered rather than the addresses. A name
    // with three addresses means three dials and one remembered entry.
    for (const SocketAddress& address : *resolved) targets.dial(address);
    targets.remember(lookup.address);
    return {remembered_text(lookup.address), true};
}

ConnectOutcome connect_now(Network network, std::string_view typed, const ConnectTargets& targets,
                           const AppShared& state, const Resolver& resolve) {
    auto decision = connect_decision(network, typed, targets, state);
    if (auto* outcome = std::get_if<ConnectOutcome>(&decision)) return std::move(*outcome);
    return finish_connect_lookup(std::get<ConnectLookup>(decision), targets, resolve);
}

std::string looking_up_text(std::string_view address) {
    return fmt::format("Looking up {}...", address);
}

// Does nothing while an earlier lookup runs, or before there is a chain link that offers dialling.
// The state is read only during this call and is not handed to the job.
void connect_to_computer(WalletApp& app, const AppShared& state, const Resolver& resolve) {
    if (app.mining_tab.connect_job.busy()) return;
    if (!state.chain_link) return;
    std::optional<PeerDialling> dialling = state.chain_link->peer_dialling();
    if (!dialling) return;
    ConnectTargets targets = node_connect_targets(std::move(*dialling), app.network);
    auto decision = connect_decision(app.network, app.mining_tab.peer_address_text, targets, state);
    if (auto* outcome = std::get_if<ConnectOutcome>(&decision)) {
        app.mining_tab.connect_message = std::move(outcome->message);
        if (outcome->empty_field) app.mining_tab.peer_address_text.clear();
        return;
    }
    ConnectLookup lookup = std::get<ConnectLookup>(std::move(decision));
    // The job gets its own copies of the lookup and the resolver and takes over the targets,
    // because this function returns before the job is done. The dial and remember callbacks
    // therefore run on the job's thread.
    const bool started =
        app.mining_tab.connect_job.spawn(app.threads, "connect lookup", app.repaint,
                                         [lookup, targets = std::move(targets), resolve] {
                                             return finish_connect_lookup(lookup, targets, resolve);
                                         });
    // Shown only if the job really started, as no outcome would come to replace the text
    // otherwise.
    if (started) app.mining_tab.connect_message = looking_up_text(lookup.address);
}

bool connect_busy(const WalletApp& app) { return app.mining_tab.connect_job.busy(); }

// Returns true only when a finished lookup changed the tab. Until then the "Looking up" text
// stays, and a failed lookup leaves the typed address in the field.
bool take_connect_outcome(WalletApp& app) {
    std::optional<ConnectOutcome> outcome = app.mining_tab.connect_job.take();
    if (!outcome) return false;
    app.mining_tab.connect_message = std::move(outcome->message);
    if (outcome->empty_field) app.mining_tab.peer_address_text.clear();
    return true;
}

}  // namespace vorlen::app
