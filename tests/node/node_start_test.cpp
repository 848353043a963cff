/*
 * Starts whole nodes in temporary folders and checks what the start reads, whom it dials, which
 * threads it launches and what a stop gives back. Cases usually write files such as peers.txt or
 * bans.txt through a fixture callback, let the fixture start the node, then look at its fields,
 * its log lines and the loopback sockets acting as peers, seeds or proxies. Time limits matter in
 * both directions: a generous one bounds something that must happen, while a short one is waited
 * out to show that no connection comes. Stops run on a second thread so that a hang shows up as a
 * failed expectation first.
 */
#include "node/node_start.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <span>
#include <variant>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/chain_open.hpp"
#include "net/proxy.hpp"
#include "net/socket.hpp"
#include "node/relay.hpp"
#include "p2p/ban.hpp"
#include "p2p/outbound.hpp"
#include "support/loopback.hpp"
#include "support/node_fixture.hpp"
#include "support/peer_node.hpp"
#include "support/scripted_socks_server.hpp"
#include "support/test_files.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::FakePeer;
using test_support::NodeFixture;
using test_support::NodeFixtureOptions;

// Threads of this process whose name is `name`.
std::size_t threads_named(const std::string& name) {
    std::size_t count = 0;
    // Linux lists one folder per thread here, with the thread's name in comm. A thread that exits
    // during the scan fails to open or read and is not counted. The kernel keeps at most 15 bytes
    // of a name, so a longer `name` would never match; "delayed sender" has 14.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

// Reads the kernel's own count. "Threads:" is 8 characters long, so for "Threads:\t12" the
// substring is "\t12", and stoul skips the tab and gives 12. The result is 0 when the line cannot
// be found.
std::size_t process_thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

using test_support::read_text;
using test_support::write_text;


// Used after a failed start or a finished stop: opening the same folder again succeeds only if the
// earlier holder has let go of it.
Result<Chain> reopen(const std::filesystem::path& folder, Network network = Network::Regtest) {
    return lock_chain_folder(folder, network, {},
                             PowHasher(std::make_shared<test_support::TestPowEngine>()));
}

// A connection to `target` from the local address `local` (127.0.0.2, say).
Result<TcpStream> dial_from(const IpAddress& local, const SocketAddress& target) {
    sockaddr_storage from{};
    const socklen_t from_size = SocketAddress(local, 0).to_sockaddr(from);
    TcpStream stream(::socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Each failure reads errno straight after the call that set it, before another call can
    // overwrite it.
    if (!stream.is_open()) return std::unexpected(errno_error(errno));
    if (::bind(stream.native_handle(), reinterpret_cast<sockaddr*>(&from), from_size) != 0)
        return std::unexpected(errno_error(errno));
    sockaddr_storage to{};
    const socklen_t to_size = target.to_sockaddr(to);
    if (::connect(stream.native_handle(), reinterpret_cast<sockaddr*>(&to), to_size) != 0)
        return std::unexpected(errno_error(errno));
    return stream;
}

TEST(NodeStart, ATakenPortFailsBeforeAnythingStarts) {
    test_support::BoundSocket occupier(IpAddress::loopback_v4(), true);
    ASSERT_TRUE(occupier.ok()) << occupier.error();
    test_support::TempFolder folder;
    Chain chain = test_support::open_test_chain(folder.path(), Network::Regtest, 1);
    // Counted once the chain is open, so a difference afterwards can only come from the start
    // itself.
    const std::size_t threads_before = process_thread_count();

    NodeOptions options;
    options.listen = occupier.address();
    // The chain is moved in, so a failed start has to destroy it; otherwise the reopen at the end
    // would find the folder still locked.
    auto started = node_start(std::move(chain), std::move(options));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().full_text(),
              fmt::format("cannot listen on 127.0.0.1:{}: Address already in use",
                          occupier.address().port()));
    EXPECT_EQ(process_thread_count(), threads_before);
    auto again = reopen(folder.path());
    EXPECT_TRUE(again) << again.error().full_text();
}

TEST(NodeStart, MainNetworkWithoutPeersDialsNothing) {
    NodeFixture fixture({.network = Network::Main, .prepare_folder = [](const auto& folder) {
                             write_text(folder / "peers.txt", "");
                         }});
    Node& node = fixture.node();
    EXPECT_TRUE(node.pending_outbound.lock()->empty());
    EXPECT_TRUE(node.dialling_texts.lock()->empty());
    EXPECT_TRUE(node.seed_texts.empty());
    EXPECT_TRUE(node.configured_texts.empty());
    EXPECT_TRUE(node.configured_socket_addresses.lock()->empty());
    EXPECT_FALSE(node.solo_first_connection);
}

TEST(NodeStart, SoloFirstConnectionNeedsNoPeersAndNoUsablePeersLine) {
    struct Case {
        const char* name;
        // No value means that the file is not written at all, which is a different case from a
        // file holding only blank lines.
        std::optional<std::string> peers_file;
        bool solo;
    };
    const Case cases[] = {
        {"no peers.txt", std::nullopt, true},
        {"blank lines only", "\n  \r\n", true},
        {"a private address with other words", "10.0.0.1:34080 x y\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeFixture fixture({.prepare_folder = [&](const auto& folder) {
            if (c.peers_file) write_text(folder / "peers.txt", *c.peers_file);
        }});
        // Whatever the book makes of the line: only its first word counts here.
        EXPECT_EQ(fixture.node().solo_first_connection, c.solo);
    }
}

TEST(NodeStart, TheSeedsOwnOnionAddressIsNeverAConfiguredPeer) {
    // A version 3 onion name has 56 base32 characters before ".onion", so a repeated letter has
    // the right length and alphabet.
    const std::string onion(56, 'b');
    test_support::FakePeerServer ip_seed;
    const std::string ip_text = ip_seed.address().to_string();
    std::string configured = onion + ".onion:44080";
    // Upper case makes the configured text differ from the seed table's spelling, so the match
    // must ignore case. The cast to unsigned char is needed because toupper is undefined for
    // negative char values.
    for (char& c : configured) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    NodeFixture fixture({.network = Network::Test,
                         .peers = {configured},
                         .seeds = std::vector<std::string>{ip_text, onion + ".onion:44080"}});
    Node& node = fixture.node();
    // Only the seed's IP address is left as a configured peer; the onion address given as a peer
    // has been dropped, and it stays known through seed_texts alone.
    EXPECT_EQ(node.configured_texts, (std::vector<std::string>{ip_text}));
    EXPECT_TRUE(node.dialling_texts.lock()->empty());
    EXPECT_EQ(node.seed_texts, (std::vector<std::string>{onion + ".onion:44080"}));
    EXPECT_EQ(*node.configured_socket_addresses.lock(), (std::set<SocketAddress>{ip_seed.address()}));
    EXPECT_EQ(fixture.count_lines(onion + ".onion:44080 is the seed node's Tor address. Tor is off, "
                                          "so it is not used at all; this node reaches the seed "
                                          "directly."),
              1u);
}

// A fake seed node on loopback and a made-up onion service for the test network's seed table.
struct FakeSeed {
    test_support::FakePeerServer server;
    std::string onion = std::string(56, 'c') + ".onion:44080";
    // Lists one seed under two addresses, the direct one first and the onion one second.
    std::vector<std::string> table() const { return {server.address().to_string(), onion}; }
};

// Reads the first frame of a fake peer the node dialled: the node's greeting.
bool greeted_by_node(test_support::FakePeerServer& server, std::chrono::milliseconds within) {
    // No connection in time, an unreadable frame and a first frame other than Hello all give
    // false, so callers cannot tell these apart.
    auto dialled = server.accept(within);
    if (!dialled) return false;
    auto frame = dialled->read(5s);
    return frame && std::holds_alternative<p2p::Hello>(frame->message.value);
}

TEST(NodeStart, TheTestNetworkDialsItsSeedDirectlyWithoutAProxy) {
    FakeSeed seed;
    NodeFixture fixture({.network = Network::Test, .seeds = seed.table()});
    Node& node = fixture.node();
    EXPECT_TRUE(greeted_by_node(seed.server, 5s));
    // The hidden hosts are kept without the port, while the seed texts below keep it.
    EXPECT_EQ(node.seed_hidden_hosts, (std::set<std::string>{std::string(56, 'c') + ".onion"}));
    EXPECT_EQ(node.seed_texts, (std::vector<std::string>{seed.onion}));
    EXPECT_EQ(node.configured_texts, (std::vector<std::string>{seed.server.address().to_string()}));
    EXPECT_EQ(*node.configured_socket_addresses.lock(),
              (std::set<SocketAddress>{seed.server.address()}));
}

// Sets the general proxy slot: ctest runs it in a process of its own.
TEST(NodeStart, TheTestNetworkAsksForTheOnionSeedThroughAGeneralProxy) {
    FakeSeed seed;
    test_support::ScriptedSocksServer proxy(test_support::RelayTo{seed.server.address()});
    // Has to come before the fixture, because the node picks its seed address and starts dialling
    // while it is being started.
    set_configured_proxy(proxy.address());
    NodeFixture fixture({.network = Network::Test, .seeds = seed.table()});
    Node& node = fixture.node();
    // Asserted, since the next line takes the first request and would index an empty list
    // otherwise.
    ASSERT_TRUE(test_support::wait_until([&] { return !proxy.relay_requests().empty(); }, 10s));
    EXPECT_EQ(proxy.relay_requests()[0].host, std::string(56, 'c') + ".onion");
    EXPECT_TRUE(node.seed_hidden_hosts.empty());
    EXPECT_TRUE(node.seed_texts.empty());
    EXPECT_EQ(node.configured_texts, (std::vector<std::string>{seed.onion}));
    // Through the relay the proxy leads to the fake seed too; nothing else reaches it.
    auto relayed = seed.server.accept(5s);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(seed.server.accept(3s), nullptr);
}

TEST(NodeStart, OnionPeersWithoutTorAreTriedAndTheSeedJoinsUnlessAnIpPeerIsKnown) {
    // The two runs differ only in the third peer. Both log the two onion failures; without the IP
    // peer the node turns to the seed, and with it the seed must stay unused.
    for (bool with_ip_peer : {false, true}) {
        SCOPED_TRACE(with_ip_peer ? "with an IP peer" : "onion peers only");
        FakeSeed seed;
        test_support::FakePeerServer ip_peer;
        std::vector<std::string> peers = {std::string(56, 'd') + ".onion:44080",
                                          std::string(56, 'e') + ".onion:44080"};
        if (with_ip_peer) peers.push_back(ip_peer.address().to_string());
        NodeFixture fixture({.network = Network::Test, .peers = peers, .seeds = seed.table()});
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_TRUE(fixture.wait_for_line("cannot connect to " + peers[i] + ": " + peers[i] +
                                              " is a Tor address; Tor is off"));
        if (with_ip_peer) {
            EXPECT_TRUE(greeted_by_node(ip_peer, 5s));
            // That nothing was dialled can only be shown by waiting, so this accept runs its full
            // 3 s when the test passes.
            EXPECT_EQ(seed.server.accept(3s), nullptr);
        } else {
            EXPECT_TRUE(greeted_by_node(seed.server, 5s));
        }
    }
}

TEST(NodeStart, LoadsLiveBansAndRewritesTheFileWhenItDroppedLines) {
    const std::uint64_t now = test_support::kNodeFixtureStartUnix;
    const IpAddress banned = IpAddress::v4(198, 51, 100, 9);
    const std::string live_line = fmt::format("198.51.100.9 {}\n", now + 1000);
    {
        NodeFixture fixture({.prepare_folder = [&](const auto& folder) {
            // Three lines go in: a ban with 1000 s left, one that ended 5 s ago and one that does
            // not parse. Only the first may survive, in memory and in the rewritten file, which is
            // compared byte for byte.
            write_text(folder / "bans.txt", live_line + fmt::format("198.51.100.10 {}\n", now - 5) +
                                                "garbage\n");
        }});
        Node& node = fixture.node();
        EXPECT_TRUE(node.ban_list.lock()->is_banned(banned, now));
        EXPECT_EQ(node.ban_list.lock()->bans.size(), 1u);
        EXPECT_EQ(read_text(fixture.folder() / "bans.txt"), live_line);
    }
    {
        NodeFixture fixture({.prepare_folder = [&](const auto& folder) {
            // With nothing live left, the file is removed rather than rewritten as an empty one.
            write_text(folder / "bans.txt", fmt::format("198.51.100.10 {}\n", now - 5));
        }});
        EXPECT_TRUE(fixture.node().ban_list.lock()->bans.empty());
        EXPECT_FALSE(std::filesystem::exists(fixture.folder() / "bans.txt"));
    }
}

TEST(NodeStart, ABannedConfiguredPeerIsSkippedWithOneLine) {
    const std::uint64_t now = test_support::kNodeFixtureStartUnix;
    test_support::BoundSocket banned_peer(IpAddress::loopback_v4(), true);
    ASSERT_TRUE(banned_peer.ok());
    const std::string text = banned_peer.address().to_string();
    NodeFixture fixture({.peers = {text}, .prepare_folder = [&](const auto& folder) {
                             // The ban names an address without a port, so it covers the
                             // configured peer on whatever port its socket was given.
                             write_text(folder / "bans.txt", fmt::format("127.0.0.1 {}\n", now + 3600));
                         }});
    EXPECT_TRUE(fixture.wait_for_line("not connecting to " + text + ": banned until "));
    // Asked again, as the maintenance loop does while no peer is connected: no second line.
    p2p::connect_to_addresses(fixture.node(), {text});
    EXPECT_EQ(fixture.count_lines("not connecting to"), 1u);
    EXPECT_TRUE(fixture.node().pending_outbound.lock()->empty());
}

TEST(NodeStart, TheStopReturnsWhileAWriterFeedsAPeerWhoseConnectionEnded) {
    NodeFixture fixture;
    Node& node = fixture.node();
    auto fake = fixture.connect_fake();
    ASSERT_TRUE(fake->send(p2p::Message{fixture.hello()}));
    ASSERT_TRUE(test_support::wait_until([&] { return node.peer_count() == 1; }));
    // Copies the shared pointer, so the peer object outlives its entry in the table and the writer
    // can still use it after the disconnect.
    std::shared_ptr<p2p::Peer> held = node.peers.lock()->begin()->second;
    // A writer of the node that goes on as long as its writes succeed, while the far end keeps
    // reading everything.
    std::atomic<std::uint64_t> frames{0};
    // The writer ignores its stop token, so only a failed send ends it. The stop therefore has to
    // make sending fail, and a request to stop is not enough.
    ASSERT_TRUE(node.threads.spawn("writer", [held, &frames](std::stop_token) {
        while (held->send_message(p2p::Message{p2p::GetPeers{}})) frames.fetch_add(1);
    }));
    std::atomic<bool> reading{true};
    // Draining the socket keeps its buffers from filling up; a blocked write would hide the case
    // where sends go on succeeding.
    std::jthread reader([&] {
        std::uint8_t buffer[4096];
        while (reading.load() && ::recv(fake->stream().native_handle(), buffer, sizeof buffer, 0) > 0) {
        }
    });
    ASSERT_TRUE(test_support::wait_until([&] { return frames.load() > 10; }));
    // A length beyond the frame limit ends the connection.
    const std::uint8_t too_long[4] = {0xff, 0xff, 0xff, 0xff};
    ASSERT_TRUE(fake->send_raw(too_long));
    ASSERT_TRUE(fixture.wait_for_line("disconnected"));

    auto stopped = std::async(std::launch::async, [&] { fixture.stop(); });
    // An expectation and not an assertion, so that the clean-up below still runs after a timeout
    // and can unblock the threads.
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    // The flag goes first and the shutdown second: the shutdown wakes a recv that is blocked, and
    // the loop then ends, so the reader can be joined when the test leaves its scope.
    reading.store(false);
    (void)fake->stream().shutdown(Shutdown::Both);
    stopped.wait();
}

TEST(NodeStart, TheStopReturnsWhileAConfiguredPeerNeverAnswers) {
    test_support::UnansweredPort unanswered;
    ASSERT_TRUE(unanswered.ok()) << unanswered.error();
    p2p::PeerTimings timings;
    timings.direct_connect = 10min;  // only the stop may end the wait
    NodeFixture fixture({.peers = {unanswered.address().to_string()}, .timings = timings});
    // The result is kept and checked only after the stop has begun, so the stop is tried even if
    // the dial was never seen.
    const bool waiting = test_support::wait_until([&] { return unanswered.connecting(); });
    auto stopped = std::async(std::launch::async, [&] { fixture.stop(); });
    EXPECT_TRUE(waiting) << "the node never dialled its configured peer";
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    stopped.wait();
}

TEST(NodeStart, UnreadableFilesCountAsEmptyWithoutAWord) {
    NodeFixture fixture({.prepare_folder = [](const auto& folder) {
        // A folder under this name exists but cannot be read as text, which makes the read fail
        // without relying on file permissions.
        std::filesystem::create_directory(folder / "peers.txt");
    }});
    Node& node = fixture.node();
    EXPECT_TRUE(node.ban_list.lock()->bans.empty());
    EXPECT_TRUE(node.main_book.lock()->entries().empty());
    EXPECT_TRUE(fixture.lines().empty());
}

TEST(NodeStart, LanDiscoveryWantsAFixedPortAndNoProxy) {
    const SocketAddress proxy(IpAddress::loopback_v4(), 9050);
    ProxySettings general;
    general.proxy = proxy;
    ProxySettings i2p;
    i2p.i2p_proxy = proxy;
    ProxySettings tor;
    tor.tor_socks = proxy;
    struct Case {
        const char* name;
        bool lan;
        std::uint16_t port;
        ProxySettings settings;
        bool wanted;
    };
    // The four unwanted rows each change one thing from the first row, so a failure points at a
    // single condition. The last row also changes one thing, the Tor proxy, and must leave the
    // answer as it was.
    const Case cases[] = {
        {"on, no proxy, port 34080", true, 34080, {}, true},
        {"port 0", true, 0, {}, false},
        {"a general proxy", true, 34080, general, false},
        {"an I2P proxy", true, 34080, i2p, false},
        {"off", false, 34080, {}, false},
        {"only Tor", true, 34080, tor, true},
    };
    for (const Case& c : cases) {
        NodeOptions options;
        options.lan = c.lan;
        options.listen = SocketAddress(IpAddress(), c.port);
        EXPECT_EQ(lan_discovery_wanted(options, c.settings), c.wanted) << c.name;
    }
}

TEST(NodeStart, StartedNode) {
    test_support::FakePeerServer peer_a;
    test_support::FakePeerServer peer_b;
    ASSERT_TRUE(peer_a.ok());
    ASSERT_TRUE(peer_b.ok());
    const std::uint64_t now = test_support::kNodeFixtureStartUnix;
    // Mining starts last; its hashes never succeed, so the chain keeps its 4 blocks.
    auto engine = std::make_shared<test_support::TestPowEngine>();
    // Returning a text makes the hash fail, so the miner threads stay busy without ever finding a
    // block.
    engine->hash_failure = [](ByteSpan) -> std::optional<std::string> { return "no luck"; };
    // make_unique cannot deduce a type from a bare braced list, so the options type is written
    // out.
    auto fixture = std::make_unique<NodeFixture>(NodeFixtureOptions{
        .length = 4,
        .peers = {peer_b.address().to_string()},
        .wallet_port = 34081,
        .mine = test_support::funded_payee().address,
        .mining_threads = 3,
        .mining_engine = engine,
        .prepare_folder = [&](const auto& folder) {
            // peer_a is known only through the address book and peer_b only through the configured
            // peers, so the checks below can tell which of the two sources the start dials from.
            write_text(folder / "peers.txt",
                       fmt::format("{} 1 {} {} 0 0\n", peer_a.address().to_string(), now, now));
            write_text(folder / "bans.txt", fmt::format("127.0.0.2 {}\n", now + 1000));
            write_text(folder / "unsent-transactions.txt", std::string(64, 'a') + "\n");
        },
        .delayed_sender = true,
        .maintenance = true});
    Node& node = fixture->node();
    // The listed payment is no longer pending: remembered as written, but not restored.
    Hash32 listed{};
    // The file's line of 64 'a' digits is the hex form of 32 bytes of 0xaa.
    listed.fill(0xaa);
    EXPECT_EQ(*node.saved_unsent.lock(), (std::vector<UnsentEntry>{{listed, true}}));
    EXPECT_TRUE(node.relay.lock()->unsent.empty());
    // Copied by value because the address is needed again after the stop, when `node` refers to an
    // object that is gone.
    const SocketAddress listen = node.listen_address;
    EXPECT_EQ(listen.ip(), IpAddress::loopback_v4());
    EXPECT_NE(listen.port(), 0);

    auto visitor = FakePeer::dial(listen);
    ASSERT_TRUE(visitor);
    ASSERT_TRUE(visitor->send(p2p::Message{fixture->hello()}));
    auto greeting = visitor->read(5s);
    ASSERT_TRUE(greeting) << greeting.error().full_text();
    const auto* hello = std::get_if<p2p::Hello>(&greeting->message.value);
    ASSERT_NE(hello, nullptr);
    // The height sent is the number of blocks, 4 here, and not the index of the last one, which
    // would be 3.
    EXPECT_EQ(hello->height, 4u);
    EXPECT_EQ(hello->nonce, node.own_nonce);
    EXPECT_EQ(hello->wallet_port, 34081);

    auto banned = dial_from(IpAddress::v4(127, 0, 0, 2), listen);
    // Connecting succeeds even for a banned address, since the kernel completes the handshake
    // before the node accepts. The ban shows only in what follows.
    ASSERT_TRUE(banned) << banned.error().full_text();
    std::uint8_t byte = 0;
    ASSERT_TRUE(banned->set_read_timeout(5s));
    auto got = banned->read_some(std::span(&byte, 1));
    // A read error and an end of stream, which reads as 0 bytes, both pass; one received byte
    // fails.
    EXPECT_TRUE(!got || *got == 0) << "the banned address got a byte";

    EXPECT_TRUE(node.main_book.lock()->get(peer_a.address()).has_value());
    auto dialled = peer_b.accept(5s);
    ASSERT_TRUE(dialled) << "the configured peer was not dialled";
    auto b_greeting = dialled->read(5s);
    ASSERT_TRUE(b_greeting) << b_greeting.error().full_text();
    EXPECT_TRUE(std::holds_alternative<p2p::Hello>(b_greeting->message.value));
    // Waits for nothing: by now peer_b has its greeting, so a dial made at the start should be
    // visible already.
    EXPECT_EQ(peer_a.accept(0ms), nullptr) << "the book's peer was dialled at start";
    EXPECT_TRUE(node.is_mining());
    EXPECT_TRUE(fixture->wait_for_line("started with 3 threads"));
    // The counter has to rise although the hashes fail, so it shows that the miner threads are
    // working.
    EXPECT_TRUE(test_support::wait_until([&] { return node.miner_stats->load() > 0; }));

    // The thread names itself once it runs, a moment after node start returned.
    EXPECT_TRUE(test_support::wait_until([] { return threads_named("delayed sender") == 1u; }, 10s));
    // The delayed sender flushes a due queue once woken.
    auto inserted = fixture->insert_peer({.outbound = true, .socket_pair = true});
    (void)fluff_broadcast(node, test_support::hand_built_transfer(5000), {inserted.peer});
    // The clock moves before the notify; in the other order the sender could wake, find nothing
    // due yet and go back to sleep.
    fixture->clock().advance(30s);
    node.sender_wake.notify();
    auto fluffed = inserted.read(10s);
    ASSERT_TRUE(fluffed) << fluffed.error().full_text();
    EXPECT_TRUE(std::holds_alternative<p2p::FluffTx>(fluffed->message.value));

    EXPECT_EQ(threads_named("maintenance"), 1u);
    // The loop waits its 5 s through the node's clock, which holds it there until the stop.
    EXPECT_TRUE(test_support::wait_until([&] {
        const auto sleeps = fixture->clock().sleeps();
        return std::find(sleeps.begin(), sleeps.end(), Clock::Duration(5s)) != sleeps.end();
    }));

    // A weak pointer watches the node without keeping it alive, so it expires only if the stop
    // released the last owner.
    std::weak_ptr<Node> weak = fixture->shared();
    auto stopped = std::async(std::launch::async, [&] { fixture->stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(threads_named("delayed sender"), 0u);
    EXPECT_EQ(threads_named("maintenance"), 0u);
    EXPECT_TRUE(weak.expired());
    // Binding the same address and port again shows that the node's listener is closed; the
    // temporary listener closes at the end of the statement.
    EXPECT_TRUE(TcpListener::bind(listen));
    auto again = reopen(fixture->folder());
    EXPECT_TRUE(again) << again.error().full_text();
}

}  // namespace
}  // namespace vorlen
