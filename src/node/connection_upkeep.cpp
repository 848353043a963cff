/*
 * Decides from a copied picture of the current connections what to dial next. Each tick
 * keep_connections takes the picture, lets top_up_ordinary dial from the main book, and then, with
 * a route proxy, gives the same picture to keep_routes, which dials from the learned book, and to
 * collect_addresses. The order matters: the top-up enters its choices in the picture, so the
 * routes avoid the addresses and groups just taken. The minute pass works from the configured
 * texts and the peer table instead. Both start their dials through the Connectors they are given.
 */
#include "node/connection_upkeep.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "node/maintenance.hpp"
#include "p2p/addrman.hpp"
#include "p2p/lan.hpp"
#include "p2p/outbound.hpp"
#include "util/log.hpp"

namespace vorlen {
namespace {

using AddressSet = std::unordered_set<SocketAddress>;

// The sets of known, recorded and excluded addresses are keyed by this form, and a lookup must use
// it too, or an IP written another way would be missed. Port, scope and flow label stay part of
// the key.
SocketAddress canonical(const SocketAddress& address) {
    return SocketAddress(address.ip().canonical(), address.port(), address.scope_id(),
                         address.flowinfo());
}

// The group of an IP when it is public. The public test wants a port; any non-zero one does.
std::optional<Bytes> public_group(const IpAddress& ip) {
    if (!is_public_address(SocketAddress(ip, 1))) return std::nullopt;
    return address_group(ip);
}

// A copy of a pending attempt, so that its group is worked out after the pending lock is released.
struct Attempt {
    SocketAddress address;
    bool route = false;
};

// What one tick knows about the connections, copied under their locks.
struct ConnectionPicture {
    std::size_t ordinary_outbound = 0;  // O
    std::size_t route_outbound = 0;     // Ro
    std::size_t ordinary_pending = 0;   // P
    std::size_t route_pending = 0;      // Rp
    bool some_outbound_direct = false;  // an outbound peer not reached through a proxy
    // Connection time of the newest outbound peer without a proxy, none when there is no such
    // peer; collect_addresses holds off while it is recent.
    std::optional<Clock::Instant> latest_direct_outbound;
    // Groups of outbound peers and of pending attempts; the ordinary top-up picks outside them.
    // Addresses that are not public add no group.
    AddressGroups outbound_groups;  // G1
    // The same groups plus those of inbound peers, for the stricter choice of routes.
    AddressGroups all_groups;       // G2
    AddressSet known;                 // U, canonical
};

// Reads the pending attempts before the peers, so that an attempt which becomes a peer between the
// two locks is counted twice rather than missed. The error then goes towards too few dials in this
// tick, not too many.
ConnectionPicture take_picture(Node& node) {
    ConnectionPicture picture;
    std::vector<Attempt> attempts;
    {
        auto pending = node.pending_outbound.lock();
        for (const auto& [address, entry] : *pending) {
            // A greeted attempt is a connected peer now; only its address still counts.
            picture.known.insert(canonical(address));
            if (!entry.greeted) attempts.push_back({address, entry.route});
        }
    }
    {
        auto peers = node.peers.lock();
        for (const auto& [id, peer] : *peers) {
            if (peer->outbound) {
                if (peer->own_tx_route)
                    ++picture.route_outbound;
                else
                    ++picture.ordinary_outbound;
                if (!peer->anonymous) {
                    picture.some_outbound_direct = true;
                    if (!picture.latest_direct_outbound ||
                        peer->connected_at > *picture.latest_direct_outbound)
                        picture.latest_direct_outbound = peer->connected_at;
                }
            }
            // A node we dialled that kept its own connection to us is as direct a choice.
            if (!peer->outbound && !peer->anonymous && peer->we_dialled.load())
                picture.some_outbound_direct = true;
            if (peer->connection_ip) {
                if (auto group = public_group(*peer->connection_ip)) {
                    // Inserted as a copy, because the next line moves the group away.
                    if (peer->outbound) picture.outbound_groups.insert(*group);
                    picture.all_groups.insert(std::move(*group));
                }
            }
            // An inbound peer is known by the address it announces, so that the node does not dial
            // it a second time.
            if (peer->announced_address) picture.known.insert(canonical(*peer->announced_address));
        }
    }
    // Attempts of both kinds claim their group before they connect; otherwise the next tick could
    // pick a second address of the same group.
    for (const Attempt& attempt : attempts) {
        if (attempt.route)
            ++picture.route_pending;
        else
            ++picture.ordinary_pending;
        picture.known.insert(canonical(attempt.address));
        if (auto group = public_group(attempt.address.ip())) {
            picture.outbound_groups.insert(*group);
            picture.all_groups.insert(std::move(*group));
        }
    }
    // Keeps the node from picking its own listen address.
    picture.known.insert(canonical(node.listen_address));
    return picture;
}

// The canonical addresses of the book's entries that record an attempt or a success.
AddressSet recorded_addresses(Guarded<AddrMan>& book) {
    AddressSet recorded;
    auto held = book.lock();
    for (const auto& [address, entry] : held->entries())
        if (has_connection_record(entry)) recorded.insert(canonical(address));
    return recorded;
}

// `known` plus every entry of the book that one of the tests names.
template <class Leaves>
AddressSet avoid_set(const AddrMan& book, const AddressSet& known, Leaves leaves_out) {
    AddressSet avoid = known;
    for (const auto& [address, entry] : book.entries()) {
        const SocketAddress key = canonical(address);
        // The test uses the canonical key, but the entry goes in as the book spells it, so the
        // result holds both forms of a known address.
        if (known.contains(key) || leaves_out(key)) avoid.insert(address);
    }
    return avoid;
}

// Texts that do not parse as a socket address, such as host names, are passed over.
void add_parsed_texts(Guarded<std::set<std::string>>& texts, AddressSet& into) {
    auto held = texts.lock();
    for (const std::string& text : *held)
        if (auto address = SocketAddress::parse(text)) into.insert(canonical(*address));
}

void top_up_ordinary(Node& node, ConnectionPicture& picture, const Connectors& connectors) {
    // Pending attempts count as used places: 5 connected and 1 pending leave 2 to pick. The return
    // at 8 or more also keeps the unsigned subtraction below from wrapping.
    const std::size_t in_use = picture.ordinary_outbound + picture.ordinary_pending;
    if (in_use >= kOrdinaryOutboundTarget) return;
    // Nodes with a connection record in the learned book are not dialled as ordinary peers, and
    // keep_routes leaves out those recorded in the main book, which keeps the two kinds of
    // connection on different nodes. The set is built before the main book is locked, so the two
    // book locks are not held together.
    const AddressSet learned_recorded = recorded_addresses(node.learned_book);
    const std::set<IpAddress> stalled = p2p::prune_stalled_peer_ips(node);
    std::vector<SocketAddress> candidates;
    {
        auto book = node.main_book.lock();
        const AddressSet avoid = avoid_set(*book, picture.known, [&](const SocketAddress& key) {
            return learned_recorded.contains(key) || stalled.contains(key.ip());
        });
        candidates = book->pick_candidates(kOrdinaryOutboundTarget - in_use, avoid,
                                           picture.outbound_groups, node.clock.unix_now());
    }
    for (const SocketAddress& candidate : candidates) {
        // Entered before the dial, since keep_routes works from this picture and does not look at
        // the pending table again.
        picture.known.insert(canonical(candidate));
        if (is_public_address(candidate)) {
            const Bytes group = address_group(candidate.ip());
            picture.outbound_groups.insert(group);
            picture.all_groups.insert(group);
        }
        connectors.to_address(node, candidate, std::nullopt, true);
    }
}

// Looks for route candidates on every call but dials only while routes are short, and then at most
// two. The wider search serves collect_addresses, which needs to know whether candidates are left.
void keep_routes(Node& node, const ConnectionPicture& picture, const SocketAddress& proxy,
                 const Connectors& connectors) {
    AddressSet excluded;
    add_parsed_texts(node.self_route_texts, excluded);
    const AddressSet main_recorded = recorded_addresses(node.main_book);
    excluded.insert(main_recorded.begin(), main_recorded.end());
    add_parsed_texts(node.redundant_route_texts, excluded);

    std::vector<SocketAddress> candidates;
    {
        auto book = node.learned_book.lock();
        const AddressSet avoid = avoid_set(
            *book, picture.known, [&](const SocketAddress& key) { return excluded.contains(key); });
        candidates = book->pick_candidates(kRouteCandidatesLooked, avoid, picture.all_groups,
                                           node.clock.unix_now());
    }
    // Stored ahead of the return below, so that the count is fresh even when no route is wanted.
    // collect_addresses reads it later in the same tick to choose its pause.
    node.route_candidates.store(candidates.size());

    const std::size_t routes = picture.route_pending + picture.route_outbound;
    // Routes wait until a direct connection exists. Pending routes count like connected ones, so a
    // slow attempt is not doubled on the next tick.
    if (!picture.some_outbound_direct || routes >= kRouteTarget || candidates.empty()) return;
    connectors.to_address(node, candidates[0], proxy, true);
    // With no route at all, both places are filled at once; with one route, the dial above already
    // reaches the target of 2.
    if (routes == 0 && candidates.size() >= 2) connectors.to_address(node, candidates[1], proxy, true);
}

Clock::Instant seconds_from(Clock::Instant now, Network network, std::uint64_t seconds) {
    return now + std::chrono::seconds(scale_delay(network, seconds));
}

// Starts at most one collection per call and moves the deadline on every path past the first test,
// so that a tick without a usable source does not lead to a new try on the next one.
void collect_addresses(Node& node, Network network, const ConnectionPicture& picture,
                       Clock::Instant& deadline, const Connectors& connectors) {
    const Clock::Instant now = node.clock.now();
    if (now < deadline) return;
    const auto recent = std::chrono::seconds(scale_delay(network, kRecentOutboundSeconds));
    // A direct outbound connection younger than 120 s puts the collection off by another 120 to
    // 240 s, both scaled to the network.
    if (picture.latest_direct_outbound && now - *picture.latest_direct_outbound < recent) {
        deadline = seconds_from(now, network, uniform_seconds(node.random, 120, 240));
        return;
    }

    std::vector<p2p::CollectionJob> items;
    {
        // Copied, so that the lock is not held while the seeds are tested.
        std::set<std::string> self_routes = *node.self_route_texts.lock();
        for (const std::string& text : node.seed_texts) {
            if (self_routes.contains(text)) continue;
            auto proxy = proxy_for_address(text);
            // Two tests in one: the seed can be dialled at all, and the dial would go through a
            // proxy. Seeds that would be dialled directly are left out.
            if (proxy && proxy->has_value()) items.emplace_back(text);
        }
    }
    {
        auto peers = node.peers.lock();
        // Peers on dedicated routes are sources too; the job is given the shared pointer, so the
        // peer outlives the table lock.
        for (const auto& [id, peer] : *peers)
            if (peer->own_tx_route) items.emplace_back(peer);
    }
    // This return also protects the draw below, where size() - 1 would wrap for an empty list.
    if (items.empty()) {
        deadline = seconds_from(now, network, uniform_seconds(node.random, 300, 900));
        return;
    }
    // Both ends of the draw are included, so 3 items give an index from 0 to 2, and seeds and
    // route peers have equal chances.
    const std::size_t chosen = uniform_seconds(node.random, 0, items.size() - 1);
    (void)connectors.collect(node, std::move(items[chosen]), network);
    // With route candidates at hand the next collection comes after 30 to 60 minutes, without them
    // after 5 to 15. The wait is the same when the collector could not start.
    const std::uint64_t wait = node.route_candidates.load() != 0
                                   ? uniform_seconds(node.random, 1800, 3600)
                                   : uniform_seconds(node.random, 300, 900);
    deadline = seconds_from(now, network, wait);
}

// A text this node can dial with the proxies it has.
bool routable(const std::string& text) { return proxy_for_address(text).has_value(); }

}  // namespace

const Connectors& real_connectors() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for threads that hold it.
    static const Connectors connectors{
        [](Node& node, const SocketAddress& address, std::optional<SocketAddress> proxy,
           bool automatic) { p2p::connect_to_address(node, address, proxy, automatic); },
        [](Node& node, const std::string& text) { p2p::connect_to_address_text(node, text); },
        [](Node& node, const std::vector<std::string>& texts) {
            p2p::connect_to_addresses(node, texts);
        },
        [](Node& node, p2p::CollectionJob job, Network network) {
            return p2p::start_address_collector(node, std::move(job), network);
        },
    };
    return connectors;
}

std::optional<SocketAddress> route_proxy(const ProxySettings& settings) {
    if (settings.proxy) return std::nullopt;
    return settings.tor_socks;
}

void keep_connections(Node& node, Network network, Clock::Instant& collection_deadline,
                      const Connectors& connectors) {
    const std::optional<SocketAddress> proxy = route_proxy(proxy_settings());
    // One picture serves the whole tick; connections that change meanwhile are seen on the next
    // one.
    ConnectionPicture picture = take_picture(node);
    top_up_ordinary(node, picture, connectors);
    {
        auto reference = node.route_reference_time.lock();
        // Set by the first call and then kept. It comes before the proxy test, so the time also
        // exists while no route proxy is configured.
        if (!*reference) *reference = node.clock.now();
    }
    if (!proxy) return;
    keep_routes(node, picture, *proxy, connectors);
    collect_addresses(node, network, picture, collection_deadline, connectors);
}

void minute_connection_upkeep(Node& node, Network network, const Connectors& connectors) {
    const bool general_proxy = proxy_settings().proxy.has_value();
    for (const std::string& text : node.configured_texts) {
        // Onion and I2P texts need a proxy in any case; a text that is not a plain socket address,
        // such as a host name, needs one only under a general proxy. Plain socket addresses are
        // not dialled here but below, once no ordinary peer is left.
        const bool needs_proxy =
            is_onion_or_i2p(text) || (general_proxy && !SocketAddress::parse(text));
        if (needs_proxy && routable(text)) connectors.to_address_text(node, text);
    }

    // The peers are copied out so that a slow write does not hold the table's lock.
    std::vector<std::shared_ptr<p2p::Peer>> ordinary;
    {
        auto peers = node.peers.lock();
        for (const auto& [id, peer] : *peers)
            if (!peer->own_tx_route) ordinary.push_back(peer);
    }
    if (!ordinary.empty()) {
        // Set before the request goes out, so that a fast answer finds it set.
        auto frame = p2p::encode_frame(p2p::Message{p2p::GetPeers{}});
        for (const auto& peer : ordinary) {
            peer->addresses_requested.store(true);
            if (frame) (void)peer->send_bytes(*frame);
        }
    }

    // Saving happens only with an ordinary peer connected. A node that is alone leaves the file as
    // it was and goes on to dial all configured texts it has a way to reach.
    if (node.count_ordinary_peers() != 0) {
        if (auto saved = save_peers(node); !saved) {
            node.log_colored(LogTopic::Net,
                             colored_bold_red(fmt::format("cannot save peers: {}",
                                                          saved.error().full_text())));
        }
        return;
    }
    std::vector<std::string> texts;
    for (const std::string& text : node.configured_texts)
        if (routable(text)) texts.push_back(text);
    connectors.to_addresses(node, texts);
    // Reached only without ordinary peers, so the warning repeats each minute while the node mines
    // alone. Regtest gets none.
    if (network != Network::Regtest && node.mining_on.load()) {
        node.log_colored(LogTopic::Net,
                         colored_bold_red("mining alone: no other node sends this node blocks. "
                                          "Blocks found now are lost when it joins the network"));
    }
}

// Covers the main book only; the learned book is not written here.
Result<void> save_peers(Node& node) { return save_peers(node.main_book, node.peers_path); }

}  // namespace vorlen
