/*
 * Runs one peer connection from the open socket to its end. handle_connection owns the stream and
 * calls Connection::run, which exchanges greetings under a deadline, checks who answered, builds
 * the Peer and decides under the peer table's lock whether it gets a place. The same thread then
 * stays in peer_reader_loop until a read, a wait or a handler fails, and clean_up takes the peer
 * out again. The Ending that run returns tells handle_connection what to log and whether the
 * dialled address failed.
 */
#include "p2p/connection.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <utility>
#include <variant>
#include <vector>

#include "net/proxy.hpp"
#include "p2p/address_exchange.hpp"
#include "p2p/ban.hpp"
#include "p2p/inbound_slots.hpp"
#include "p2p/peer_identity.hpp"
#include "p2p/penalty.hpp"
#include "p2p/rate_limits.hpp"

namespace vorlen::p2p {
namespace {

using std::chrono::milliseconds;

// How a connection ended; it decides the final log line and the book entry. A duplicate is
// refused as a second connection to a node already connected: its address did not fail.
enum class Outcome { early, refused, duplicate, quiet, ended };

// Without an error the connection ends silently: handle_connection closes the socket and neither
// logs nor touches the address book.
struct Ending {
    Outcome outcome;
    std::optional<Error> error;
};

Ending ending(Outcome outcome, Error error) { return {outcome, std::move(error)}; }
Ending ending(Outcome outcome, std::string_view text) {
    return {outcome, Error(std::string(text))};
}

// Two unknown addresses do not count as the same one.
bool same_ip(const std::optional<IpAddress>& a, const std::optional<IpAddress>& b) {
    return a && b && a->canonical() == b->canonical();
}

// Rounds up, so that a rest of 0.4 ms becomes 1 ms and not a timeout of zero.
milliseconds whole_ms(Clock::Duration duration) {
    return std::chrono::ceil<milliseconds>(duration);
}

// The key under which self_route_texts and redundant_route_texts remember a route, so both places
// that insert must build it here.
std::string address_text(const std::optional<std::string>& name,
                         const std::optional<SocketAddress>& remote) {
    if (name) return *name;
    if (remote) return remote->to_string();
    return {};
}

// Holds references to the stream, `remote` and `name` in handle_connection's frame, so it must not
// outlive that call. The members with initializers are computed in the order they are declared,
// each from those above it; moving one up would make it read a value not yet set.
struct Connection {
    PeerLayer& node;
    TcpStream& stream;
    bool outbound;
    const std::optional<SocketAddress>& remote;
    const std::optional<std::string>& name;
    bool via_proxy;
    PeerLabel label;
    std::shared_ptr<const void> keep_alive;
    // The flags depend only on the caller's facts, so they hold even for a connection that fails
    // before its greeting.
    ProxySettings settings = proxy_settings();
    std::optional<IpAddress> ip = remote ? std::optional<IpAddress>(remote->ip()) : std::nullopt;
    // An inbound connection from loopback while one of these proxies is set is taken as forwarded
    // by it, so `ip` is then not the peer's own address.
    bool loopback_through_proxy =
        !outbound && (settings.proxy || settings.i2p_proxy) && ip && is_loopback_ip(*ip);
    bool anonymous = via_proxy || loopback_through_proxy;
    // With the general `proxy` set, an outbound connection is an ordinary peer even though it is
    // anonymous.
    bool own_tx_route = outbound && anonymous && !settings.proxy;

    Ending run();
    void clean_up(const std::shared_ptr<Peer>& peer);
};

Ending Connection::run() {
    if (auto set = stream.set_no_delay(true); !set) return ending(Outcome::early, set.error());
    if (auto set = stream.set_write_timeout(whole_ms(node.timings.write)); !set)
        return ending(Outcome::early, set.error());
    // The time starts before our greeting is written, so whatever the write takes is missing from
    // the time left to read theirs.
    const Clock::Instant deadline = node.clock.now() + node.timings.greeting;

    // An anonymous connection shows a fresh number, since own_nonce would tie it to this node's
    // other connections.
    const std::uint64_t nonce = anonymous ? node.random() : node.own_nonce;
    // Registered before the greeting goes out: if the far end is this node, the thread there must
    // find the nonce as soon as it reads our greeting. The guard lives until run returns.
    NonceRegistry::Guard nonce_guard = node.nonces.register_nonce(nonce, anonymous);

    std::optional<SocketAddress> local_end, remote_end;
    // A failed lookup just leaves that end empty, and the connection goes on.
    if (auto got = stream.local_address()) local_end = *got;
    if (auto got = stream.peer_address()) remote_end = *got;
    AddressPairRegistry::Guard pair_guard = node.address_pairs.register_pair(local_end, remote_end);

    auto frame = encode_frame(Message{build_hello(node, anonymous, own_tx_route, nonce)});
    if (!frame) return ending(Outcome::early, frame.error());
    // The greeting has one deadline however slowly the other side takes it.
    stream.set_deadline(std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            node.timings.greeting));
    auto sent = stream.write_all(*frame);
    // Later writes fall under the write timeout set above, no longer under the greeting's
    // deadline.
    stream.set_deadline(std::nullopt);
    if (!sent) return ending(Outcome::early, sent.error());

    DeadlineReader reader(stream, node.clock, deadline);
    auto first = read_frame(reader, kGreetingFrameLimit);
    if (!first) return ending(Outcome::early, first.error());
    // Points into `first`, which must stay alive and unmoved, as run_loop still reads the greeting
    // through it.
    const Hello* hello = std::get_if<Hello>(&first->message.value);
    if (hello == nullptr) return ending(Outcome::early, "expected a greeting");
    if (hello->version != kProtocolVersion)
        return ending(Outcome::refused,
                      Error(fmt::format("unsupported protocol version {}", hello->version)));
    const ChainFacts facts = node.chain_facts();
    if (hello->genesis != facts.genesis)
        return ending(Outcome::refused, "peer is on a different network");
    // Either sign is enough: the two socket ends match a registered pair, or the nonce in the
    // greeting is one this node gave out. Only the dialling side has an address worth remembering
    // as our own.
    if (node.address_pairs.is_self_connection(pair_guard) ||
        node.nonces.contains(hello->nonce, anonymous)) {
        if (outbound) node.remember_own_address(remote, name);
        return ending(Outcome::refused, "connected to ourselves");
    }
    // Uses the settings taken at the start, so the ban check and the flags judge the same proxy
    // state.
    if (ip && is_banned(node.ban_list, *ip, node.clock.unix_now(), settings))
        return ending(Outcome::refused, "banned");
    // DeadlineReader left the socket with a timeout of whatever remained for the greeting; this
    // puts the idle timeout in its place.
    if (auto set = stream.set_read_timeout(whole_ms(node.timings.idle_read)); !set)
        return ending(Outcome::refused, set.error());

    // Our side sent a random nonce on this route, yet the answer carries own_nonce: the route ends
    // at this node.
    const bool leads_back = own_tx_route && hello->nonce == node.own_nonce;

    // A second handle on the same socket lets other threads send through the peer while this one
    // reads.
    auto writer = stream.duplicate();
    if (!writer) return ending(Outcome::refused, writer.error());
    // The plain fields are filled without a lock, which works only because no other thread can see
    // the peer before it enters the table.
    auto peer = std::make_shared<Peer>();
    peer->id = node.next_peer_id.fetch_add(1);
    peer->outbound = outbound;
    peer->anonymous = anonymous;
    peer->own_tx_route = own_tx_route;
    peer->nonce = hello->nonce;
    peer->connected_at = node.clock.now();
    peer->connection_ip = ip;
    // Joins the IP seen here with the port the peer claims. Port 0 means it announced none, and
    // behind a loopback proxy the IP would be the proxy's.
    if (ip && hello->listen_port != 0 && !loopback_through_proxy)
        peer->announced_address = SocketAddress(*ip, hello->listen_port);
    peer->label = label;
    peer->wallet_port = hello->wallet_port;
    peer->pruned_below = hello->pruned_below;
    peer->frame_deadline = node.timings.write;
    peer->keep_alive = keep_alive;
    {
        auto sync = peer->sync.lock();
        sync->cumulative_difficulty = hello->cumulative_difficulty;
        sync->height = hello->height;
        const bool lan_ip = ip && is_lan_ip(*ip);
        // Only a peer this node dialled is marked as LAN; an inbound one from a LAN address is
        // not.
        sync->lan = outbound && lan_ip;
        sync->unproven = outbound && !anonymous && lan_ip;
    }
    *peer->rate_limits.lock() = new_peer_rate_limits(node.clock.now());
    peer->set_writer(std::move(*writer));

    // Copied out because the entry may be gone once the lock is released; mark_greeted looks it up
    // again for the same reason. It is set only when `remote` is, so mark_greeted may dereference
    // that.
    std::optional<bool> automatic;  // whether this attempt has an entry, and its kind
    if (outbound && remote) {
        auto pending = node.pending_outbound.lock();
        if (auto it = pending->find(*remote); it != pending->end())
            automatic = it->second.automatic;
    }
    // An ordinary dial of ours: whichever of the two connections the crossing rule keeps, the
    // far end is a node this node chose.
    const bool ordinary_dial = outbound && !own_tx_route;
    const auto mark_greeted = [&] {
        if (!automatic) return;
        auto pending = node.pending_outbound.lock();
        if (auto it = pending->find(*remote); it != pending->end()) it->second.greeted = true;
    };

    // However the loop ends, clean_up follows, so an ended peer does not stay in the table.
    const auto run_loop = [&]() -> Ending {
        Error error =
            peer_reader_loop(node, peer, own_tx_route, hello->cumulative_difficulty, stream);
        clean_up(peer);
        return ending(Outcome::ended, std::move(error));
    };

    // This peer never enters the table; the connection is only read until it ends, and its address
    // text is noted.
    if (leads_back) {
        mark_greeted();
        node.self_route_texts.lock()->insert(address_text(name, remote));
        node.log_colored(LogTopic::Net,
                         colored_text(fmt::format(" the route through Tor or I2P to {} leads back "
                                                  "to this node: not used for our own transactions",
                                                  label.display())));
        return run_loop();
    }

    bool admitted = false;
    // Filled under the table lock and acted on after it: the threads of peers shut down need that
    // lock themselves in clean_up.
    std::shared_ptr<Peer> evicted, replaced;
    std::vector<std::shared_ptr<Peer>> redundant;
    {
        // One lock from the search to the insertion. With a gap between them, two connections to
        // the same node could each find no twin and both be entered.
        auto peers = node.peers.lock();
        if (auto existing = PeerLayer::find_peer_with_nonce(*peers, anonymous, hello->nonce)) {
            if (!newcomer_replaces(*existing, outbound, node.own_nonce, ip, node.clock.now(),
                                   node.timings.greeting)) {
                // Our dial is dropped in favour of the inbound twin, but it still shows that this
                // node chose the far end, so the mark goes to the connection that stays.
                if (ordinary_dial && !existing->outbound && same_ip(existing->connection_ip, ip))
                    existing->we_dialled.store(true);
                return ending(Outcome::duplicate, "already connected to this node");
            }
            replaced = std::move(existing);
            // The reverse case: the inbound newcomer inherits the mark from the connection it
            // replaces.
            if (!outbound && replaced->chosen_by_us() && !replaced->own_tx_route)
                peer->we_dialled.store(true);
        }
        if (ip && !is_loopback_ip(*ip) && !outbound &&
            PeerLayer::count_inbound_at_ip(*peers, *ip) >= kInboundPerIpLimit)
            return ending(Outcome::refused, "too many connections from one address");
        // An inbound peer may get its place at the cost of another, named in `evicted`. An
        // automatic dial needs room among its own kind, counted before it is entered, so a count
        // one below the limit still passes. A dial with no pending entry, or one not marked
        // automatic, gets its place without a count.
        if (!outbound && ip) {
            InboundAdmission admission = admit_inbound(*peers, *ip);
            admitted = admission.admitted;
            evicted = std::move(admission.evicted);
        } else if (!outbound)
            admitted = true;
        else if (automatic && *automatic)
            admitted = PeerLayer::count_outbound_kind(*peers, own_tx_route) <
                       (own_tx_route ? kAutomaticRouteLimit : kAutomaticOutboundLimit);
        else
            admitted = true;

        // Finds the overlap from both sides: a new route to a node already in seen_nonces is
        // redundant itself, while a new direct connection makes the existing routes to its node
        // redundant. Holding the table lock throughout keeps a route and a direct connection that
        // arrive together from missing each other.
        if (own_tx_route) {
            if (admitted && node.seen_nonces.lock()->contains(hello->nonce))
                redundant.push_back(peer);
        } else if (is_direct_connection(outbound, anonymous, ip)) {
            node.remember_direct_node(hello->nonce);
            redundant = PeerLayer::route_peers_with_nonce(*peers, hello->nonce);
        }
        // Happens before the peer enters the table, so a redundant new route is not listed there
        // without being excluded.
        if (!redundant.empty()) {
            auto excluded = node.redundant_route_peers.lock();
            for (const auto& route : redundant) excluded->insert(route->id);
        }
        if (admitted) {
            if (replaced) peers->erase(replaced->id);
            peers->emplace(peer->id, peer);
        } else {
            // The newcomer got no place, so the old connection must live on; forgetting it here
            // keeps the shutdown below away from it.
            replaced.reset();
        }
    }
    if (evicted) evicted->shut_down();
    if (replaced) replaced->shut_down();
    mark_greeted();
    for (const auto& route : redundant) {
        node.log_colored(
            LogTopic::Net,
            colored_text(fmt::format(" the route through Tor or I2P to {} reaches a node this "
                                     "node also reaches directly: not used for our own "
                                     "transactions",
                                     route->label.display())));
    }
    node.has_connected.store(true);
    node.change_counter.fetch_add(1);

    // Comes before the return for a peer without a place: a completed greeting proves a dialled
    // address good even if there was no room. An inbound peer's announced address is learned only
    // when it was admitted.
    if (outbound && remote)
        node.select_address_book(own_tx_route)->mark_good(*remote, node.clock.unix_now());
    else if (!outbound && peer->announced_address && admitted)
        learn_listen_address(node, *peer->announced_address, hello->nonce);

    if (!admitted) return {Outcome::quiet, std::nullopt};

    // A redundant route is listed in `redundant` itself and was reported just above, so it gets no
    // "new peer" line.
    const bool self_redundant = !redundant.empty() && redundant.front() == peer && own_tx_route;
    if (!self_redundant) {
        const char* kind = !outbound      ? "inbound"
                           : own_tx_route ? "outbound, for our own transactions"
                                          : "outbound";
        node.log_colored(LogTopic::Net,
                         ConsoleText("new peer ") + colored_label(label.bare_text()) +
                             ConsoleText(fmt::format(" ({}), ", kind)) +
                             colored_number(node.peer_count()) + ConsoleText(" peers"));
    }
    return run_loop();
}

// Works for a peer already erased or never entered, as erasing an absent id does nothing. The
// locks are taken one after another, none inside the table's.
void Connection::clean_up(const std::shared_ptr<Peer>& peer) {
    node.peers.lock()->erase(peer->id);
    const unsigned __int128 work = node.chain_facts().cumulative_difficulty;
    if (peer->connection_ip) {
        const Clock::Instant now = node.clock.now();
        const bool stalled = peer->sync.lock()->is_stalled(work, now, kBlockRequestTimeout);
        if (stalled) {
            auto stalled_ips = node.stalled_peer_ips.lock();
            // Expired entries go whenever a new one comes in, which keeps the map from growing for
            // as long as the node runs.
            std::erase_if(*stalled_ips, [&](const auto& item) {
                return now - item.second >= kStalledEntryLifetime;
            });
            (*stalled_ips)[*peer->connection_ip] = now;
        }
    }
    bool was_redundant = false;
    {
        auto excluded = node.redundant_route_peers.lock();
        was_redundant = excluded->erase(peer->id) > 0;
    }
    // The id means nothing after this connection, so the finding is kept under the address text.
    if (was_redundant) node.redundant_route_texts.lock()->insert(address_text(name, remote));
}

}  // namespace

// Settles two nodes dialling each other at the same time: the connection dialled by the node with
// the lower nonce stays. Say this node has 5 and the other 9. Here our outbound newcomer wins, as
// 5 < 9; over there the same connection is the inbound newcomer and wins too, as the existing
// peer's 5 < 9. Both ends must use the same rule, or each could close the connection the other
// keeps.
bool newcomer_replaces(const Peer& existing, bool newcomer_outbound, std::uint64_t own_nonce,
                       const std::optional<IpAddress>& newcomer_ip, Clock::Instant now,
                       Clock::Duration window) {
    // Two connections in the same direction did not cross, so the second is a plain duplicate.
    if (existing.anonymous || existing.outbound == newcomer_outbound) return false;
    if (!same_ip(existing.connection_ip, newcomer_ip)) return false;
    // Past the window the existing connection stays, so a latecomer cannot push out a settled one.
    if (now - existing.connected_at >= window) return false;
    // The newcomer was dialled by this node when it is outbound, else by the other one.
    return newcomer_outbound ? own_nonce < existing.nonce : existing.nonce < own_nonce;
}

// Each read gets only the time still left: with 2 s to go it waits at most 2 s. A far end that
// sends byte by byte therefore cannot stretch the greeting beyond its deadline.
Result<std::size_t> DeadlineReader::read_some(std::span<std::uint8_t> buffer) {
    const auto left = deadline_ - clock_.now();
    if (left <= Clock::Duration::zero()) return std::unexpected(errno_error(ETIMEDOUT));
    if (auto set = stream_.set_read_timeout(whole_ms(left)); !set)
        return std::unexpected(std::move(set.error()));
    return stream_.read_some(buffer);
}

// Fields left out keep their defaults. A route for our own transactions does not tell the chain's
// height, work or pruning, and an anonymous connection does not tell the ports, as these could
// show which node is behind it.
Hello build_hello(PeerLayer& node, bool anonymous, bool own_tx_route, std::uint64_t nonce) {
    const ChainFacts facts = node.chain_facts();
    Hello hello;
    hello.version = kProtocolVersion;
    hello.genesis = facts.genesis;
    if (!own_tx_route) {
        hello.height = facts.length;
        hello.cumulative_difficulty = facts.cumulative_difficulty;
        hello.pruned_below = facts.pruned_below;
    }
    if (!anonymous) {
        hello.listen_port = node.listen_address.port();
        hello.wallet_port = node.wallet_port;
    }
    hello.nonce = nonce;
    return hello;
}

void handle_connection(PeerLayer& node, TcpStream stream, bool outbound,
                       std::optional<SocketAddress> remote, std::optional<std::string> name,
                       bool via_proxy, std::shared_ptr<const void> keep_alive) {
    // In place before run, so a stop request also ends a blocked greeting. It is optional so that
    // it can be taken down before the stream is closed.
    std::optional<ShutdownOnStop> on_stop;
    on_stop.emplace(stream, node.stop_source.get_token());

    Connection connection{node,      stream, outbound, remote, name, via_proxy,
                          node.label_for(outbound, name, remote), std::move(keep_alive)};
    const Ending end = connection.run();

    // The stop callback goes before the socket, so that it never shuts a reused descriptor. The
    // shutdown reaches the peer's write handle too, which lives on with whoever still holds the
    // peer: nothing more goes out on a connection that ended.
    on_stop.reset();
    if (stream.is_open()) (void)stream.shutdown(Shutdown::Both);
    stream.close();

    if (!end.error) return;
    // Only a dial that failed before or during the checks counts against its address; one that
    // ended later had greeted properly.
    const bool failed_early = end.outcome == Outcome::early || end.outcome == Outcome::refused;
    if (outbound && remote && failed_early)
        node.select_address_book(connection.own_tx_route)
            ->mark_failed(*remote, node.clock.unix_now());
    // Of the endings with an error, this leaves out just the inbound ones that failed early.
    if (outbound || end.outcome == Outcome::refused || end.outcome == Outcome::duplicate ||
        end.outcome == Outcome::ended) {
        node.log_colored(LogTopic::Net,
                         colored_text(fmt::format("peer {} disconnected ({}), {} peers",
                                                  connection.label.bare_text(),
                                                  end.error->message(), node.peer_count())));
    }
}

// Returns only with the error that ended the connection. Each frame is read, charged for its size,
// judged by its kind and then handled, one at a time, so a slow handler also delays the next read.
Error peer_reader_loop(PeerLayer& node, const std::shared_ptr<Peer>& peer, bool own_tx_route,
                       unsigned __int128 announced_work, TcpStream& stream) {
    const std::stop_token stop = node.stop_source.get_token();
    const auto sleep = [&](Clock::Duration duration) {
        return node.clock.sleep_for(duration, stop);
    };
    // A route for our own transactions is neither asked for addresses nor synced from; it goes
    // straight to reading.
    if (!own_tx_route) {
        peer->addresses_requested.store(true);
        if (auto sent = peer->send_message(Message{GetPeers{}}); !sent) return sent.error();
        // Syncs first only when the greeting claimed more work than our chain has.
        if (announced_work > node.chain_facts().cumulative_difficulty)
            if (auto synced = node.sync_from_peer(peer); !synced) return synced.error();
    }
    PacedStreamReader reader(stream, whole_ms(node.timings.idle_read));
    // Shutting the socket down ends the read in progress; the connection then ends as for any
    // failed read. The reader is inside read_frame, and the stream alive, whenever this runs.
    const FrameRules rules{node.frame_memory, node.timings.frame,
                           [&stream] { (void)stream.shutdown(Shutdown::Both); }, stop};
    for (;;) {
        // Nothing waits in the socket any more: what came while the reader was busy is read.
        if (has_excuse(*peer->rate_limits.lock()) && !stream.readable_now())
            end_excuse(*peer->rate_limits.lock());
        auto frame = read_frame(reader, kReaderLoopFrameLimit, rules);
        if (!frame) return frame.error();

        Clock::Duration wait{};
        {
            auto limits = peer->rate_limits.lock();
            wait = charge_frame_bytes(*limits, frame->size, node.clock.now());
        }
        // The sleep comes after the limits' lock is released. While it lasts nothing is read, so
        // the socket's buffer fills and TCP slows the sender. A false result means the node was
        // asked to stop.
        if (wait > Clock::Duration::zero() && !sleep(wait)) return Error("the node is stopping");

        KindVerdict verdict;
        {
            auto limits = peer->rate_limits.lock();
            verdict = charge_message_kind(*limits, frame->message, node.clock.now());
        }
        // `continue` goes on to the next frame, so a dropped message never reaches the handler,
        // yet the connection stays open.
        switch (verdict.action) {
            case KindVerdict::Action::handle:
                break;
            case KindVerdict::Action::sleep_then_handle:
                if (!sleep(verdict.sleep)) return Error("the node is stopping");
                break;
            case KindVerdict::Action::drop:
                continue;
            case KindVerdict::Action::penalize_and_drop:
                penalize_peer(node, peer, kSurplusPenalty, kSurplusReason);
                continue;
        }
        const bool sync_answer = std::holds_alternative<Blocks>(frame->message.value);
        // Taken after the waits above, so the excuse covers only the time spent handling.
        const Clock::Instant handled_from = node.clock.now();
        if (auto handled = node.handle_message(peer, frame->message); !handled)
            return handled.error();
        // A sync answer takes the proof of work of each of its blocks, while the peer's
        // announcements of blocks it finds meanwhile pile up in the socket: how long our reader
        // was busy is no fault of the peer's.
        if (sync_answer)
            excuse_busy_reader(*peer->rate_limits.lock(), handled_from, node.clock.now());
    }
}

}  // namespace vorlen::p2p
