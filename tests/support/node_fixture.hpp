// A running node for the node's own tests: a regtest chain folder written by ChainBuilder in a
// temporary folder, opened and handed to node_start on 127.0.0.1:0 with a ManualClock, a seeded
// RandomSource, the log captured, and (unless asked for) neither the maintenance thread nor the
// delayed sender.
//
// Usage:
//     test_support::NodeFixture fixture({.length = 5});
//     auto inserted = fixture.insert_peer({.outbound = true, .height = 9, .work = 9});
//     auto frame = inserted.read();                    // frames the node sent to that peer
//     auto fake = fixture.connect_fake({.outbound = false});   // a FakePeer through the greeting
//     fake->send(p2p::Message{fixture.hello()});
//     EXPECT_TRUE(fixture.wait_for_line("new peer"));
//     fixture.stop();                                  // the destructor does it too
//
// Inserted peers never run a reader loop: the test plays the peer's part by hand. Connected
// FakePeers run through handle_connection on a thread of the node, as a real connection does.
// No GoogleTest here, so that benchmarks can use it too.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "chain/chain_open.hpp"
#include "chain/consensus.hpp"
#include "chain/local_chain_view.hpp"
#include "chain/pow.hpp"
#include "net/socket.hpp"
#include "node/node.hpp"
#include "node/node_start.hpp"
#include "node/status.hpp"
#include "p2p/connection.hpp"
#include "p2p/p2p_wire.hpp"
#include "p2p/peer.hpp"
#include "support/chain_builder.hpp"
#include "support/loopback.hpp"
#include "support/manual_clock.hpp"
#include "support/peer_node.hpp"
#include "support/test_files.hpp"
#include "support/test_pow_engine.hpp"
#include "support/transfer_builder.hpp"
#include "support/wallet_view_fixture.hpp"

namespace vorlen::test_support {

// Both ends of one loopback TCP connection.
struct LoopbackPair {
    TcpStream near;
    TcpStream far;
};

inline LoopbackPair make_loopback_pair() {
    BoundSocket listener(IpAddress::loopback_v4(), true);
    if (!listener.ok()) throw std::runtime_error("cannot listen: " + listener.error());
    auto near = TcpStream::connect(listener.address(), std::chrono::seconds(5));
    if (!near) throw std::runtime_error("cannot connect: " + near.error().full_text());
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) throw std::runtime_error("accept failed");
    return {std::move(*near), TcpStream(fd)};
}

// Opens the chain already written into `folder`.
inline Chain open_test_chain(const std::filesystem::path& folder, Network network) {
    auto chain = lock_chain_folder(folder, network, {},
                                   PowHasher(std::make_shared<TestPowEngine>()));
    if (!chain) throw std::runtime_error("cannot open the test chain: " + chain.error().full_text());
    return std::move(*chain);
}

// Writes a chain of `length` blocks of `network` into `folder` and opens it as node start gets
// it, proof of work checked with the test engine.
inline Chain open_test_chain(const std::filesystem::path& folder, Network network,
                             std::uint64_t length) {
    ChainBuilder blocks({.network = network, .length = length});
    blocks.write(folder);
    return open_test_chain(folder, network);
}

// The Unix time of the fixture's clock at start: ten days after the genesis block, so that the
// test chains' blocks (30 s apart) lie in the past.
inline constexpr std::uint64_t kNodeFixtureStartUnix = kGenesisTimestamp + 864000;

struct NodeFixtureOptions {
    Network network = Network::Regtest;
    std::uint64_t length = 1;  // blocks, the genesis block included
    // Writes the chain files instead of a fresh chain of `length` blocks (ChainBuilder::write).
    std::function<void(const std::filesystem::path&)> write_chain{};
    bool log = true;
    std::vector<std::string> peers{};
    std::uint16_t wallet_port = 0;
    std::optional<std::vector<std::string>> seeds{};
    p2p::PeerTimings timings{};
    // Mining from the start, and the engine the mining loop hashes with (none: RandomX).
    std::optional<WalletAddress> mine{};
    std::uint64_t mining_threads = 1;
    std::shared_ptr<const PowEngine> mining_engine{};
    // Runs on the chain folder before the chain is opened ("peers.txt", "bans.txt", …).
    std::function<void(const std::filesystem::path&)> prepare_folder{};
    // Runs on the opened chain before node start takes it.
    std::function<void(Chain&)> prepare_chain{};
    // 81 blocks whose coinbases pay funded_wallet() (heights 1 to 21 mature), in place of
    // `length` and `write_chain`; funded_transfer() spends them.
    bool funded = false;
    // Replaces the fixture's seeded source.
    std::shared_ptr<RandomSource> random{};
    bool delayed_sender = false;
    // Starts the maintenance thread, whose 5 s waits then last until the node stops.
    bool maintenance = false;
    // The node reads the system clock instead of the manual one, so that its rate limits and
    // waits take real time, as in the program.
    bool system_clock = false;
    // Where the chain folder is made; the system's temporary folder by default.
    std::optional<std::filesystem::path> folder_base{};
};

// The flags and claims of a peer inserted into the table by hand.
struct PeerSpec {
    bool outbound = true;
    bool anonymous = false;
    bool own_tx_route = false;
    std::optional<IpAddress> ip = IpAddress::v4(198, 51, 100, 1);
    std::uint16_t wallet_port = 0;
    std::uint64_t height = 0;  // blocks
    Work work = 0;
    bool unproven = false;
    std::optional<Clock::Instant> requested_at{};
    std::uint64_t nonce = 0;
    // Over a Unix socket pair instead of loopback TCP: once the far end is closed, the very next
    // write fails.
    bool socket_pair = false;
};

struct InsertedPeer {
    std::shared_ptr<p2p::Peer> peer;
    TcpStream far;  // the test's end of the peer's writer

    // The next frame the node wrote to this peer.
    Result<p2p::Frame> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (auto set = far.set_read_timeout(timeout); !set) return std::unexpected(set.error());
        p2p::StreamReader reader(far);
        return p2p::read_frame(reader, p2p::kReaderLoopFrameLimit);
    }
};

// Whether the node wrote nothing to the peer so far: a marker frame written now through the
// same writer must be the next one to arrive.
inline bool nothing_sent_before_marker(InsertedPeer& inserted) {
    if (!inserted.peer->send_message(p2p::Message{p2p::GetPeers{}})) return false;
    auto frame = inserted.read(std::chrono::seconds(5));
    return frame && std::holds_alternative<p2p::GetPeers>(frame->message.value);
}

// How a FakePeer's connection is handed to the node.
struct FakeDial {
    bool outbound = false;
    // The address handed to handle_connection; the loopback address when none.
    std::optional<SocketAddress> remote{};
    std::optional<std::string> name{};
    bool via_proxy = false;
};

// A seeded source whose next 64-bit draws can be chosen; safe to share between threads.
class ScriptedRandom final : public RandomSource {
  public:
    explicit ScriptedRandom(std::uint64_t seed) : engine_(seed) {}
    // The next draws of operator() give these values, in order.
    void push(std::uint64_t value) {
        std::lock_guard lock(mutex_);
        next_.push_back(value);
    }
    void fill(std::span<std::uint8_t> out) override {
        std::lock_guard lock(mutex_);
        if (out.size() == sizeof(std::uint64_t) && !next_.empty()) {
            const std::uint64_t value = next_.front();
            next_.pop_front();
            std::memcpy(out.data(), &value, sizeof value);
            return;
        }
        for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(engine_());
    }

  private:
    std::mutex mutex_;
    std::deque<std::uint64_t> next_;
    std::mt19937_64 engine_;
};

inline std::pair<TcpStream, TcpStream> make_socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    return {TcpStream(fds[0]), TcpStream(fds[1])};
}

class NodeFixture {
  public:
    explicit NodeFixture(NodeFixtureOptions options = {})
        : folder_(options.folder_base.value_or(std::filesystem::temp_directory_path())),
          clock_(std::make_shared<ManualClock>()),
          options_(std::move(options)) {
        clock_->advance(std::chrono::seconds(kNodeFixtureStartUnix - ManualClock::kStartUnix));
        if (options_.funded) {
            options_.write_chain = [](const std::filesystem::path& folder) {
                funded_blocks().write(folder);
            };
        }
        if (options_.prepare_folder) options_.prepare_folder(folder_.path());
        Chain chain = options_.write_chain
                          ? (options_.write_chain(folder_.path()),
                             open_test_chain(folder_.path(), options_.network))
                          : open_test_chain(folder_.path(), options_.network, options_.length);
        if (options_.prepare_chain) options_.prepare_chain(chain);
        NodeOptions node_options;
        node_options.peers = options_.peers;
        node_options.listen = SocketAddress(IpAddress::loopback_v4(), 0);
        node_options.wallet_port = options_.wallet_port;
        node_options.log = options_.log;
        node_options.mine = options_.mine;
        node_options.mining_threads = options_.mining_threads;
        NodeSeams seams;
        if (!options_.system_clock) seams.clock = clock_;
        // Each fixture draws its own nonce, so that two of them can connect.
        static std::atomic<std::uint64_t> fixtures{0};
        seams.random = std::make_shared<SeededRandom>(7 + fixtures.fetch_add(1));
        if (options_.random) seams.random = options_.random;
        seams.timings = options_.timings;
        seams.seeds = options_.seeds;
        seams.mining_engine = options_.mining_engine;
        seams.without_maintenance = !options_.maintenance;
        if (options_.maintenance) clock_->hold_sleeps_of(std::chrono::seconds(5));
        seams.without_delayed_sender = !options_.delayed_sender;
        seams.printer = [lines = lines_](LogTopic, const ConsoleText& text) {
            std::lock_guard lock(lines->mutex);
            lines->lines.push_back(text.plain_text());
        };
        auto started = node_start(std::move(chain), std::move(node_options), std::move(seams));
        if (!started) throw std::runtime_error("node start failed: " + started.error().full_text());
        node_ = std::move(*started);
    }
    ~NodeFixture() { stop(); }
    NodeFixture(const NodeFixture&) = delete;
    NodeFixture& operator=(const NodeFixture&) = delete;

    Node& node() { return *node_; }
    const std::shared_ptr<Node>& shared() { return node_; }
    ManualClock& clock() { return *clock_; }
    const std::filesystem::path& folder() const { return folder_.path(); }

    // node_stop, then the fixture lets go of the node. Safe to call twice.
    void stop() {
        if (!node_) return;
        node_stop(*node_);
        node_.reset();
    }

    // ---- The log, as plain text lines
    std::vector<std::string> lines() {
        std::lock_guard lock(lines_->mutex);
        return lines_->lines;
    }
    std::size_t count_lines(std::string_view fragment) {
        std::size_t count = 0;
        for (const auto& line : lines()) count += line.find(fragment) != std::string::npos;
        return count;
    }
    bool wait_for_line(std::string_view fragment, std::size_t times = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return wait_until([&] { return count_lines(fragment) >= times; }, timeout);
    }

    // ---- Peers
    InsertedPeer insert_peer(const PeerSpec& spec) {
        LoopbackPair pair;
        if (spec.socket_pair) {
            auto [near, far] = make_socket_pair();
            pair = {std::move(near), std::move(far)};
        } else {
            pair = make_loopback_pair();
        }
        auto peer = std::make_shared<p2p::Peer>();
        peer->id = node_->next_peer_id.fetch_add(1);
        peer->outbound = spec.outbound;
        peer->anonymous = spec.anonymous;
        peer->own_tx_route = spec.own_tx_route;
        peer->nonce = spec.nonce;
        peer->connection_ip = spec.ip;
        peer->wallet_port = spec.wallet_port;
        peer->connected_at = clock_->now();
        peer->label = p2p::PeerLabel::text(spec.ip ? spec.ip->to_string() : "hidden.onion:1");
        {
            auto sync = peer->sync.lock();
            sync->height = spec.height;
            sync->cumulative_difficulty = spec.work;
            sync->unproven = spec.unproven;
            sync->requested_at = spec.requested_at;
        }
        *peer->writer.lock() = std::move(pair.near);
        node_->peers.lock()->emplace(peer->id, peer);
        return {peer, std::move(pair.far)};
    }

    // A FakePeer whose connection runs through handle_connection on a thread of the node.
    std::unique_ptr<FakePeer> connect_fake(const FakeDial& dial = {}) {
        auto pair = make_loopback_pair();
        auto remote = dial.remote;
        if (!remote) {
            auto address = pair.far.local_address();
            if (address) remote = *address;
        }
        auto stream = std::make_shared<TcpStream>(std::move(pair.near));
        Node* node = node_.get();
        node_->threads.spawn("peer", [node, stream, dial, remote](std::stop_token) {
            p2p::handle_connection(*node, std::move(*stream), dial.outbound, remote, dial.name,
                                   dial.via_proxy);
        });
        return std::make_unique<FakePeer>(std::move(pair.far));
    }

    // Joins this node to `other` over a loopback connection that this node dialled; each end
    // runs on a thread of its own node.
    void link_to(NodeFixture& other) {
        auto pair = make_loopback_pair();
        auto near_remote = pair.near.peer_address();
        auto far_remote = pair.far.peer_address();
        auto near = std::make_shared<TcpStream>(std::move(pair.near));
        auto far = std::make_shared<TcpStream>(std::move(pair.far));
        Node* self = node_.get();
        Node* peer = other.node_.get();
        std::optional<SocketAddress> to_far;
        if (near_remote) to_far = *near_remote;
        std::optional<SocketAddress> to_near;
        if (far_remote) to_near = *far_remote;
        node_->threads.spawn("peer out", [self, near, to_far](std::stop_token) {
            p2p::handle_connection(*self, std::move(*near), true, to_far, std::nullopt, false);
        });
        other.node_->threads.spawn("peer in", [peer, far, to_near](std::stop_token) {
            p2p::handle_connection(*peer, std::move(*far), false, to_near, std::nullopt, false);
        });
    }

    // With `funded`: a valid transfer from funded_wallet() spending the coinbases of these
    // heights, built against the node's chain as it is now.
    Result<Transaction> funded_transfer(std::vector<std::uint64_t> heights,
                                        std::uint64_t amount = 1000) {
        if (!options_.funded) throw std::logic_error("the fixture is not funded");
        std::vector<OwnedOutput> owned;
        for (const std::uint64_t height : heights)
            owned.push_back(funded_blocks().owned_coinbase(funded_wallet().keys, height));
        ChainViewPtr view;
        {
            auto chain = lock_chain(*node_);
            view = chain_view_from_local_chain(*chain);
        }
        auto built = build_test_transfer(*view, owned, funded_payee().address, amount,
                                         funded_wallet().address);
        if (!built) return std::unexpected(built.error());
        return std::move(built->tx);
    }

    // A builder that continues the node's main chain after its first `length` blocks.
    ChainBuilder builder_from(std::uint64_t length) {
        std::vector<Block> blocks;
        {
            auto chain = lock_chain(*node_);
            blocks.assign(chain->blocks.begin(),
                          chain->blocks.begin() + static_cast<std::ptrdiff_t>(length));
        }
        return ChainBuilder::continuing(blocks);
    }

    // A greeting the node accepts, claiming `height` blocks and as much work.
    p2p::Hello hello(std::uint64_t height = 1, std::uint64_t nonce = 0) {
        p2p::Hello hello;
        hello.version = p2p::kProtocolVersion;
        hello.genesis = node_->chain_facts().genesis;
        hello.height = height;
        hello.cumulative_difficulty = height;
        hello.nonce = nonce != 0 ? nonce : os_random()();
        return hello;
    }

  private:
    // One funded chain per process, so that every funded node holds the same blocks and a
    // transfer built on one is valid on all.
    static const ChainBuilder& funded_blocks() {
        static const ChainBuilder blocks(
            ChainBuilderOptions{.length = 81, .pay_to = funded_wallet().address});
        return blocks;
    }

    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };

    TempFolder folder_;
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
    NodeFixtureOptions options_;
    std::shared_ptr<Node> node_;
};

// A pool transaction that the relay state keeps as an own payment in flight.
inline Transaction add_own_payment_in_flight(Node& node) {
    using namespace std::chrono_literals;
    Transaction tx = hand_built_transfer(100000, 2);
    const Hash32 id = transaction_id(tx);
    {
        auto chain = lock_chain(node);
        chain->pool.push_back(tx);
        chain->pool_times[id] = 1;
    }
    auto relay = node.relay.lock();
    relay->own_payments[id] = OwnPayment{tx};
    relay->stem_pool[id] = StemEntry{tx, node.clock.now() + 60s};
    relay->waiting[id] = node.clock.now();
    return tx;
}

}  // namespace vorlen::test_support
