// A peer layer over a private-test chain, and a fake peer at the far end of a loopback TCP
// connection, for every test of the node's connections.
//
// Usage:
//     auto node = test_support::TestPeerNode::make({.length = 5});
//     test_support::FakePeerServer far;                 // accepts FakePeers on 127.0.0.1:0
//     node->connect(far.address());                    // outbound, on a thread of node->threads
//     auto peer = far.accept();                        // the FakePeer at the other end
//     peer->send(Message{peer->hello_for(*node)});
//     EXPECT_TRUE(node->wait_for_line("new peer"));
//     node->stop_peer_layer();                         // the destructor does it too
//
// TestPeerNode registers (own_nonce, not anonymous) once and keeps it, as node start does. Its
// hooks record every message and call; by default a GetPeers is answered with an empty Peers,
// and `on_message` replaces that. Every log line (when log_enabled) is recorded as plain text.
// It accepts inbound connections on its listen address; set_inbound_remote() makes the accepted
// connections look as if they came from another address. With `real_listener` the node's own
// listener (limits, bans, address groups) accepts instead, on `listen_on` (127.0.0.1:0 without).
//
// No GoogleTest here: the regtest harness and the benchmarks use it too.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/random_source.hpp"
#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "p2p/connection.hpp"
#include "p2p/listener.hpp"
#include "p2p/p2p_wire.hpp"
#include "p2p/peer.hpp"
#include "p2p/peer_layer.hpp"
#include "support/chain_builder.hpp"
#include "support/loopback.hpp"
#include "support/test_files.hpp"
#include "util/clock.hpp"
#include "util/guarded.hpp"
#include "util/log.hpp"

namespace vorlen::test_support {

using namespace std::chrono_literals;

struct TestPeerNodeOptions {
    std::uint64_t length = 1;  // blocks of the private test chain, genesis included
    bool log_enabled = true;
    std::shared_ptr<Clock> clock{};
    std::shared_ptr<RandomSource> random{};
    p2p::PeerTimings timings{};
    std::optional<std::uint64_t> own_nonce{};
    std::uint16_t wallet_port = 0;
    bool real_listener = false;
    std::optional<SocketAddress> listen_on{};
    // None: the system's resolver.
    Resolver resolve{};
    std::set<std::string> seed_hidden_hosts{};
};

struct DialOptions {
    std::optional<SocketAddress> remote{};  // the address handed to handle_connection
    std::optional<std::string> name{};
    bool via_proxy = false;
    // With a value, a pending outbound entry of that kind is made first (and left in place).
    std::optional<bool> automatic{};
};

struct ReceivedMessage {
    std::uint64_t peer_id = 0;
    p2p::Message message;
};

class TestPeerNode final : public p2p::PeerLayer {
  public:
    using MessageScript = std::function<Result<void>(
        TestPeerNode& node, const std::shared_ptr<p2p::Peer>& peer, const p2p::Message& message)>;

    static std::shared_ptr<TestPeerNode> make(TestPeerNodeOptions options = {}) {
        auto folder = std::make_unique<TempFolder>();
        if (options.real_listener) {
            auto bound = TcpListener::bind(
                options.listen_on.value_or(SocketAddress(IpAddress::loopback_v4(), 0)));
            if (!bound) throw std::runtime_error("cannot listen: " + bound.error().full_text());
            auto address = bound->local_address();
            if (!address) throw std::runtime_error("cannot listen: " + address.error().full_text());
            auto node = std::shared_ptr<TestPeerNode>(
                new TestPeerNode(std::move(options), *address, nullptr, std::move(folder)));
            p2p::start_p2p_listener(*node, std::move(*bound));
            return node;
        }
        auto listener = std::make_unique<BoundSocket>(IpAddress::loopback_v4(), true);
        if (!listener->ok()) throw std::runtime_error("cannot listen: " + listener->error());
        const SocketAddress address = listener->address();
        auto node = std::shared_ptr<TestPeerNode>(new TestPeerNode(
            std::move(options), address, std::move(listener), std::move(folder)));
        node->start_accepting();
        return node;
    }

    ~TestPeerNode() override { stop_peer_layer(); }

    // ---- Hooks
    p2p::ChainFacts chain_facts() override {
        auto held = chain_lock_.lock();
        const Chain& chain = chain_.chain();
        return p2p::ChainFacts{chain.block_ids.front(), chain.blocks.size(), chain.total_work,
                               chain.pruned_below, Network::Regtest};
    }

    Result<void> handle_message(const std::shared_ptr<p2p::Peer>& peer,
                                const p2p::Message& message) override {
        MessageScript script;
        {
            std::lock_guard lock(mutex_);
            received_.push_back({peer->id, message});
            script = on_message_;
        }
        if (script) return script(*this, peer, message);
        if (std::holds_alternative<p2p::GetPeers>(message.value))
            return peer->send_message(p2p::Message{p2p::Peers{}});
        return {};
    }

    Result<void> sync_from_peer(const std::shared_ptr<p2p::Peer>& peer) override {
        std::lock_guard lock(mutex_);
        sync_calls_.push_back(peer->id);
        return {};
    }

    // ---- Scripting and records
    void set_on_message(MessageScript script) {
        std::lock_guard lock(mutex_);
        on_message_ = std::move(script);
    }
    std::vector<ReceivedMessage> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::size_t received_count(std::size_t variant_index) {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& r : received_) count += r.message.value.index() == variant_index;
        return count;
    }
    std::vector<std::uint64_t> sync_calls() {
        std::lock_guard lock(mutex_);
        return sync_calls_;
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count_lines(std::string_view fragment) {
        std::size_t count = 0;
        for (const auto& line : lines()) count += line.find(fragment) != std::string::npos;
        return count;
    }
    bool wait_for_line(std::string_view fragment, std::size_t times = 1,
                       std::chrono::milliseconds timeout = 10s) {
        return wait_until([&] { return count_lines(fragment) >= times; }, timeout);
    }

    std::vector<std::shared_ptr<p2p::Peer>> peer_list() {
        std::vector<std::shared_ptr<p2p::Peer>> list;
        for (const auto& [id, peer] : *peers.lock()) list.push_back(peer);
        return list;
    }
    bool wait_for_peers(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        return wait_until([&] { return peer_count() == count; }, timeout);
    }
    std::size_t live_connections() {
        std::lock_guard lock(mutex_);
        return live_connections_;
    }

    const SocketAddress& address() const { return listen_address; }
    const std::filesystem::path& folder() const { return folder_->path(); }

    // ---- Connections, each on a thread of `threads`
    void connect(const SocketAddress& target, DialOptions dial = {}) {
        const SocketAddress remote = dial.remote.value_or(target);
        if (dial.automatic) {
            (*pending_outbound.lock())[remote] =
                p2p::ConnectingEntry{clock.now(), false, *dial.automatic, false};
        }
        threads.spawn("peer out", [this, target, dial](std::stop_token) {
            auto stream = TcpStream::connect(target, 5s);
            if (!stream) return;
            run(std::move(*stream), true, dial.remote.value_or(target), dial.name, dial.via_proxy);
        });
    }
    // Outbound over a stream the test made, with its own remote address and name.
    void run_outbound(TcpStream stream, DialOptions dial) {
        threads.spawn("peer out", [this, s = std::make_shared<TcpStream>(std::move(stream)),
                                   dial](std::stop_token) mutable {
            run(std::move(*s), true, dial.remote, dial.name, dial.via_proxy);
        });
    }
    void set_inbound_remote(std::optional<SocketAddress> remote) {
        std::lock_guard lock(mutex_);
        inbound_remote_ = std::move(remote);
    }

  private:
    TestPeerNode(TestPeerNodeOptions options, const SocketAddress& listen_address,
                 std::unique_ptr<BoundSocket> listener, std::unique_ptr<TempFolder> folder)
        : PeerLayer(layer_options(options, listen_address, *folder, this)),
          folder_(std::move(folder)),
          listener_(std::move(listener)),
          chain_(ChainBuilderOptions{.length = options.length, .store = ChainStore::Written}),
          own_guard_(nonces.register_nonce(own_nonce, false)) {}

    // Static: it runs before the layer exists; the printer only keeps the pointer for later.
    static p2p::PeerLayerOptions layer_options(const TestPeerNodeOptions& options,
                                               const SocketAddress& listen_address,
                                               const TempFolder& folder, TestPeerNode* self) {
        p2p::PeerLayerOptions layer;
        layer.own_nonce = options.own_nonce.value_or(os_random()());
        layer.listen_address = listen_address;
        layer.wallet_port = options.wallet_port;
        layer.log_enabled = options.log_enabled;
        layer.bans_path = folder.path() / "bans.txt";
        layer.network = Network::Regtest;
        layer.clock = options.clock;
        layer.random = options.random;
        layer.timings = options.timings;
        layer.resolve = options.resolve;
        layer.seed_hidden_hosts = options.seed_hidden_hosts;
        layer.printer = [self](LogTopic, const ConsoleText& text) {
            std::lock_guard lock(self->mutex_);
            self->lines_.push_back(text.plain_text());
        };
        return layer;
    }

    void run(TcpStream stream, bool outbound, std::optional<SocketAddress> remote,
             std::optional<std::string> name, bool via_proxy) {
        {
            std::lock_guard lock(mutex_);
            ++live_connections_;
        }
        p2p::handle_connection(*this, std::move(stream), outbound, std::move(remote),
                               std::move(name), via_proxy);
        std::lock_guard lock(mutex_);
        --live_connections_;
    }

    void start_accepting() {
        threads.spawn("peer listener", [this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd pfd{listener_->fd(), POLLIN, 0};
                if (::poll(&pfd, 1, 20) <= 0) continue;
                sockaddr_storage from{};
                socklen_t size = sizeof from;
                const int fd = ::accept4(listener_->fd(), reinterpret_cast<sockaddr*>(&from), &size,
                                         SOCK_CLOEXEC);
                if (fd < 0) continue;
                auto real = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), size);
                std::optional<SocketAddress> remote;
                {
                    std::lock_guard lock(mutex_);
                    remote = inbound_remote_ ? inbound_remote_ : real;
                }
                auto stream = std::make_shared<TcpStream>(fd);
                threads.spawn("peer in", [this, stream, remote](std::stop_token) {
                    run(std::move(*stream), false, remote, std::nullopt, false);
                });
            }
        });
    }

    std::unique_ptr<TempFolder> folder_;
    std::unique_ptr<BoundSocket> listener_;
    Guarded<int> chain_lock_{"chain", LockRank::chain};
    ChainBuilder chain_;
    p2p::NonceRegistry::Guard own_guard_;

    std::mutex mutex_;
    std::vector<ReceivedMessage> received_;
    std::vector<std::uint64_t> sync_calls_;
    std::vector<std::string> lines_;
    MessageScript on_message_;
    std::optional<SocketAddress> inbound_remote_;
    std::size_t live_connections_ = 0;
};

// One end of a loopback TCP connection that speaks frames exactly as told.
class FakePeer {
  public:
    struct Arrival {
        p2p::Message message;
        std::chrono::steady_clock::time_point at;
    };

    explicit FakePeer(TcpStream stream) : stream_(std::move(stream)) {}
    ~FakePeer() { close(); }

    static std::unique_ptr<FakePeer> dial(const SocketAddress& target) {
        auto stream = TcpStream::connect(target, 5s);
        if (!stream) return nullptr;
        return std::make_unique<FakePeer>(std::move(*stream));
    }

    // A greeting that the node accepts: its genesis, this height and nonce.
    static p2p::Hello hello_for(TestPeerNode& node, std::uint64_t height = 1,
                                std::uint64_t nonce = 0) {
        p2p::Hello hello;
        hello.version = p2p::kProtocolVersion;
        hello.genesis = node.chain_facts().genesis;
        hello.height = height;
        hello.cumulative_difficulty = height;
        hello.nonce = nonce != 0 ? nonce : os_random()();
        return hello;
    }

    Result<void> send(const p2p::Message& message) {
        auto frame = p2p::encode_frame(message);
        if (!frame) return std::unexpected(frame.error());
        return send_raw(*frame);
    }
    Result<void> send_raw(ByteSpan bytes) { return stream_.write_all(bytes); }

    // The next frame, within `timeout`.
    Result<p2p::Frame> read(std::chrono::milliseconds timeout = 10s,
                            std::uint32_t limit = p2p::kReaderLoopFrameLimit) {
        if (auto set = stream_.set_read_timeout(timeout); !set) return std::unexpected(set.error());
        p2p::StreamReader reader(stream_);
        return p2p::read_frame(reader, limit);
    }

    // Greets, then answers nothing and records every frame until the connection ends.
    Result<void> go_silent(const p2p::Hello& hello) {
        if (auto sent = send(p2p::Message{hello}); !sent) return sent;
        silent_ = std::jthread([this] {
            (void)stream_.clear_read_timeout();
            p2p::StreamReader reader(stream_);
            for (;;) {
                auto frame = p2p::read_frame(reader, p2p::kReaderLoopFrameLimit);
                std::lock_guard lock(mutex_);
                if (!frame) {
                    closed_ = true;
                    return;
                }
                arrivals_.push_back({std::move(frame->message), std::chrono::steady_clock::now()});
            }
        });
        return {};
    }
    std::vector<Arrival> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    bool wait_for_arrivals(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        return wait_until([&] { return arrivals().size() >= count; }, timeout);
    }
    bool wait_closed(std::chrono::milliseconds timeout = 10s) {
        return wait_until(
            [&] {
                std::lock_guard lock(mutex_);
                return closed_;
            },
            timeout);
    }
    // Whether the far end closed, seen by a read within `timeout` (not in silent mode).
    bool closed_by_far_end(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame = read(timeout);
            if (!frame) {
                const std::string text = frame.error().message();
                return text != "Connection timed out";
            }
        }
        return false;
    }

    TcpStream& stream() { return stream_; }
    void close() {
        if (stream_.is_open()) (void)stream_.shutdown(Shutdown::Both);
        if (silent_.joinable()) silent_.join();
        stream_.close();
    }

  private:
    TcpStream stream_;
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    bool closed_ = false;
    std::jthread silent_;
};

// Accepts connections on 127.0.0.1:0 and hands each over as a FakePeer.
class FakePeerServer {
  public:
    FakePeerServer()
        : server_([this](TcpStream& stream, std::size_t) {
              std::lock_guard lock(mutex_);
              accepted_.push_back(std::make_unique<FakePeer>(std::move(stream)));
              arrived_.notify_all();
          }) {}

    bool ok() const { return server_.ok(); }
    const SocketAddress& address() const { return server_.address(); }

    // The next accepted connection, or none within `timeout`.
    std::unique_ptr<FakePeer> accept(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, timeout, [&] { return !accepted_.empty(); })) return nullptr;
        auto peer = std::move(accepted_.front());
        accepted_.pop_front();
        return peer;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::unique_ptr<FakePeer>> accepted_;
    LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace vorlen::test_support
