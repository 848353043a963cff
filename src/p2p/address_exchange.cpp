/*
 * Learns addresses of other nodes in two ways. A collector thread waits a random time, then either
 * asks an already connected peer or opens a short proxied connection, greets, asks once and
 * closes; addresses from that connection go to `learned_book`. Separately, a listening address a
 * peer claims for itself is checked by a rate-limited probe, and only a greeting with the expected
 * nonce marks it good in `main_book`. Locks are taken in small scopes and none is held during
 * network work.
 */
#include "p2p/address_exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

#include "net/proxy.hpp"
#include "p2p/connection.hpp"
#include "p2p/p2p_wire.hpp"
#include "p2p/peer.hpp"
#include "p2p/peer_layer.hpp"
#include "util/log.hpp"

namespace vorlen::p2p {
namespace {

constexpr std::uint64_t kCollectionWaitMaxSeconds = 20;

// Rounds up, so a positive duration under one millisecond does not become a timeout of zero.
std::chrono::milliseconds whole_ms(Clock::Duration duration) {
    return std::chrono::ceil<std::chrono::milliseconds>(duration);
}

Result<void> send(TcpStream& stream, const Message& message) {
    auto frame = encode_frame(message);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return stream.write_all(*frame);
}

// Greets, checks the answer, then asks for addresses. One deadline covers all reading, so a peer
// that trickles bytes or sends endless other messages cannot hold the thread past it.
Result<void> exchange(PeerLayer& node, const std::string& text, TcpStream& stream) {
    const Clock::Instant deadline = node.clock.now() + node.timings.collection;
    if (auto set = stream.set_write_timeout(whole_ms(node.timings.write)); !set) return set;

    const std::uint64_t nonce = node.random();
    // Registered before the greeting goes out and kept until the function returns. If the
    // connection loops back to this node, the nonce must already be known when it is seen again.
    NonceRegistry::Guard nonce_guard = node.nonces.register_nonce(nonce, true);
    if (auto sent = send(stream, Message{build_hello(node, true, true, nonce)}); !sent)
        return sent;

    DeadlineReader reader(stream, node.clock, deadline);
    auto first = read_frame(reader, kGreetingFrameLimit);
    if (!first) return std::unexpected(std::move(first.error()));
    const Hello* hello = std::get_if<Hello>(&first->message.value);
    if (hello == nullptr) return fail("expected a greeting");
    if (hello->version != kProtocolVersion || hello->genesis != node.chain_facts().genesis)
        return fail("not a node of this network");
    // Reaching ourselves is no error: the address text is remembered as our own and the exchange
    // ends without asking for addresses.
    if (hello->nonce == node.own_nonce || node.nonces.contains(hello->nonce, true)) {
        node.self_route_texts.lock()->insert(text);
        return {};
    }

    if (auto sent = send(stream, Message{GetPeers{}}); !sent) return sent;
    for (;;) {
        auto frame = read_frame(reader, kAddressAnswerFrameLimit);
        if (!frame) return std::unexpected(std::move(frame.error()));
        if (const Peers* peers = std::get_if<Peers>(&frame->message.value)) {
            handle_peer_addresses(node, peers->addresses);
            return {};
        }
        // The other side may ask questions too. Empty answers keep the conversation going without
        // giving it blocks or addresses; other messages are ignored.
        if (std::holds_alternative<GetBlocks>(frame->message.value)) {
            if (auto sent = send(stream, Message{Blocks{}}); !sent) return sent;
        } else if (std::holds_alternative<GetPeers>(frame->message.value)) {
            if (auto sent = send(stream, Message{Peers{}}); !sent) return sent;
        }
    }
}

}  // namespace

void address_collector_thread(CollectionJob job, PeerLayer& node, Network network) {
    // Gives 0 to 20 seconds, both ends included, so collectors started together do not all ask at
    // once.
    std::uint64_t seconds = node.random() % (kCollectionWaitMaxSeconds + 1);
    // At most 20 / 60 is 0 in whole numbers, so on Regtest the wait is always raised to 1 second.
    if (network == Network::Regtest) seconds = std::max<std::uint64_t>(seconds / 60, 1);
    if (!node.clock.sleep_for(std::chrono::seconds(seconds), node.stop_source.get_token())) return;

    // A connected peer is only sent the question; its answer arrives through that peer's own
    // reading. The flag is set before sending so that it is already up when the answer comes.
    if (auto* peer = std::get_if<std::shared_ptr<Peer>>(&job)) {
        (*peer)->addresses_requested.store(true);
        if (auto frame = encode_frame(Message{GetPeers{}})) (void)(*peer)->send_bytes(*frame);
        return;
    }
    const std::string& text = std::get<std::string>(job);
    // A stop ends the exchange; that is nothing to report.
    if (auto done = connect_outbound(node, text); !done && !node.stop_source.stop_requested()) {
        node.log_colored(LogTopic::Net,
                         colored_text(fmt::format("could not ask {} for other nodes: {}", text,
                                                  done.error().full_text())));
    }
}

bool start_address_collector(PeerLayer& node, CollectionJob job, Network network) {
    // The job sits behind a shared pointer, which keeps the thread's function copyable. The body
    // moves the job out, so it must run only once.
    auto owned = std::make_shared<CollectionJob>(std::move(job));
    return node.threads.spawn("p2p-collect", [&node, owned, network](std::stop_token) {
        address_collector_thread(std::move(*owned), node, network);
    });
}

Result<void> connect_outbound(PeerLayer& node, const std::string& text) {
    auto proxy = proxy_for_address(text, proxy_settings());
    if (!proxy) return std::unexpected(std::move(proxy.error()));
    // Without a proxy for this address the call fails rather than falling back to a direct
    // connection.
    if (!*proxy) return fail(fmt::format("{} is no Tor or I2P address", text));
    // A login of its own gives each exchange a Tor circuit of its own.
    const std::string login = fmt::format("{:016x}", node.random());
    const std::stop_token stop = node.stop_source.get_token();
    auto stream = socks5_connect(**proxy, text, whole_ms(node.timings.collection), login,
                                 std::nullopt, stop);
    if (!stream) return std::unexpected(std::move(stream.error()));

    // The optional lets the stop hook be ended at a chosen point, before close(); otherwise a stop
    // could act on a descriptor already closed.
    std::optional<ShutdownOnStop> on_stop;
    on_stop.emplace(*stream, stop);
    auto done = exchange(node, text, *stream);
    on_stop.reset();  // before the descriptor closes
    stream->close();
    return done;
}

void handle_peer_addresses(PeerLayer& node, const std::vector<SocketAddress>& addresses) {
    // A copy, so this lock is released before the book's lock is taken.
    const std::set<SocketAddress> own = *node.self_addresses.lock();
    const std::uint64_t now = node.clock.unix_now();
    auto book = node.learned_book.lock();
    // The limit counts entries looked at, not entries added: our own addresses use it up as well,
    // and a huge answer costs bounded work under the lock.
    const std::size_t looked_at = std::min(addresses.size(), kPeersAnswerLookedAt);
    for (std::size_t i = 0; i < looked_at; ++i) {
        const SocketAddress& address = addresses[i];
        if (address == node.listen_address || own.contains(address)) continue;
        book->add_address(address, now);
    }
}

// Cheap refusals come first, and a probe starts only when all have passed. With a general proxy
// set nothing is probed. An address already tried needs no new proof, so only its entry is
// refreshed.
void learn_listen_address(PeerLayer& node, const SocketAddress& address, std::uint64_t nonce) {
    if (proxy_settings().proxy) return;
    if (node.self_addresses.lock()->contains(address)) return;
    {
        const std::uint64_t unix_now = node.clock.unix_now();
        auto book = node.main_book.lock();
        if (!book->allow_private() && !is_public_address(address)) return;
        if (auto entry = book->get(address); entry && entry->tried) {
            book->add_address(address, unix_now);  // refreshes last_seen only
            return;
        }
    }
    {
        const Clock::Instant now = node.clock.now();
        auto state = node.address_probes.lock();
        std::erase_if(state->probes,
                      [&](const auto& item) { return now - item.second >= kProbeMemory; });
        // A recently probed address or a full map ends here before the refill. No tokens are lost
        // by that, because `last_refill` has not moved either.
        if (state->probes.contains(address) || state->probes.size() >= kProbeMapLimit) return;
        // Tokens grow with the time passed, up to the capacity, and each probe costs one. With
        // capacity 10, rate 0.1 per second and 3 tokens left, 20 seconds bring 5, and the probe
        // leaves 4.
        state->tokens = std::min(state->capacity,
                                 state->tokens + seconds_between(state->last_refill, now) *
                                                     state->rate);
        state->last_refill = now;
        if (state->tokens < 1.0) return;
        state->tokens -= 1.0;
        state->probes.emplace(address, now);
    }
    start_listen_probe(node, address, nonce);
}

void start_listen_probe(PeerLayer& node, const SocketAddress& address, std::uint64_t nonce) {
    // Address and nonce are captured by value, because the caller's references may be gone before
    // the thread runs.
    node.threads.spawn("p2p-probe", [&node, address, nonce](std::stop_token) {
        listen_probe_thread(node, address, nonce);
    });
}

void listen_probe_thread(PeerLayer& node, const SocketAddress& address, std::uint64_t nonce) {
    if (!probe_listen_address(node, address, nonce)) return;
    node.main_book.lock()->mark_probe_good(address, node.clock.unix_now());
}

// Connects and only reads: the far side must greet first. The deadline starts after connecting, so
// the whole probe can take up to about twice the probe time.
bool probe_listen_address(PeerLayer& node, const SocketAddress& address, std::uint64_t nonce) {
    const std::stop_token stop = node.stop_source.get_token();
    auto stream = TcpStream::connect(address, whole_ms(node.timings.probe), stop);
    if (!stream) return false;
    const Clock::Instant deadline = node.clock.now() + node.timings.probe;
    const Bytes32 genesis = node.chain_facts().genesis;
    Result<Frame> frame = fail("not read");
    {
        // This scope ends the stop hook and the reader before the stream they refer to is
        // destroyed.
        const ShutdownOnStop on_stop(*stream, stop);
        DeadlineReader reader(*stream, node.clock, deadline);
        frame = read_frame(reader, kGreetingFrameLimit);
    }
    if (!frame) return false;
    const Hello* hello = std::get_if<Hello>(&frame->message.value);
    // The nonce ties the address to the peer that claimed it; another node of the same network
    // listening there would greet with a different one and fail.
    return hello != nullptr && hello->version == kProtocolVersion && hello->nonce == nonce &&
           hello->genesis == genesis;
}

}  // namespace vorlen::p2p
