/*
 * Checks how a node keeps its connections filled, asks for addresses and saves its peer list. A
 * case declares the proxy slots it needs, builds a node with peers, pending attempts and address
 * book entries, then calls keep_connections, minute_connection_upkeep or maintenance_tick.
 * Connectors from a Recorder store what would have been started, and the case compares those
 * records with the node's state afterwards. The last case uses the real connectors between three
 * nodes. Proxy slots belong to the process, not to a node, so they outlast the case that set them.
 */
#include "node/connection_upkeep.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "net/proxy.hpp"
#include "node/maintenance.hpp"
#include "p2p/addrman.hpp"
#include "support/node_fixture.hpp"
#include "support/test_files.hpp"
#include "util/file_io.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::NodeFixture;
using test_support::NodeFixtureOptions;
using test_support::PeerSpec;

// The parse result is dereferenced unchecked, so the text must be a well-formed address with a
// port.
SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }

using test_support::read_text;

// Every call the upkeep makes to start a connection, instead of dialling.
struct Recorder {
    struct Dial {
        SocketAddress address;
        // Empty for a direct dial. The route cases tell route dials from ordinary ones by this
        // field.
        std::optional<SocketAddress> proxy;
        bool automatic = false;
    };
    std::vector<Dial> dials;
    // Configured peers arrive here as text, so a host name or onion name is recorded exactly as it
    // was configured.
    std::vector<std::string> texts;
    // One inner vector per call, which lets a case tell one call with two peers from two calls
    // with one peer.
    std::vector<std::vector<std::string>> lists;
    std::vector<p2p::CollectionJob> jobs;
    // Optional hook that runs before a dial is recorded, so a case can look at the node's state at
    // the moment of the pick.
    std::function<void()> on_dial{};

    // The lambdas capture this recorder by pointer, so it must stay in place and outlive the
    // returned connectors. Their order has to match the order of the members in Connectors.
    Connectors connectors() {
        return Connectors{
            [this](Node&, const SocketAddress& address, std::optional<SocketAddress> proxy,
                   bool automatic) {
                if (on_dial) on_dial();
                dials.push_back({address, proxy, automatic});
            },
            [this](Node&, const std::string& text) { texts.push_back(text); },
            [this](Node&, const std::vector<std::string>& list) { lists.push_back(list); },
            [this](Node&, p2p::CollectionJob job, Network) {
                // The job is stored whole, so a peer it holds can later be compared with the peer
                // the case inserted.
                jobs.push_back(std::move(job));
                return true;
            },
        };
    }
};

// The process-wide proxy slots are set once per process; a case that needs other slots than
// this process already has is skipped here (ctest runs each case in a process of its own).
bool slots_are(bool tor, bool general) {
    // A slot is filled only when it is wanted and still empty, and nothing here clears one. With a
    // general proxy already set, slots_are(true, false) therefore returns false. The address just
    // has to be present, as the recorder does not connect to it.
    if (tor && !tor_socks_address()) set_tor_socks_address(sa("127.0.0.1:9"));
    if (general && !configured_proxy()) set_configured_proxy(sa("127.0.0.1:9"));
    // The settings are read back after the setters, so slots filled earlier in the process count
    // too, and an I2P proxy rules the process out.
    const ProxySettings settings = proxy_settings();
    return settings.tor_socks.has_value() == tor && settings.proxy.has_value() == general &&
           !settings.i2p_proxy;
}
// This has to be a macro: GTEST_SKIP returns from the function it stands in, and inside a helper
// that would leave the helper while the test body ran on.
#define REQUIRE_SLOTS(tor, general)                                              \
    if (!slots_are(tor, general)) GTEST_SKIP() << "other proxy slots are set in this process"

// Records an attempt that starts now. The map is keyed by address, so attempts meant to count
// separately need different addresses; a repeated one overwrites the first.
void add_pending(Node& node, const SocketAddress& address, bool route, bool greeted = false) {
    (*node.pending_outbound.lock())[address] =
        p2p::ConnectingEntry{node.clock.now(), route, true, greeted};
}

void add_to_main_book(Node& node, const std::vector<std::string>& texts) {
    auto book = node.main_book.lock();
    for (const auto& text : texts) book->insert_if_absent(sa(text), node.clock.unix_now());
}

void add_to_learned_book(Node& node, std::size_t count) {
    auto book = node.learned_book.lock();
    for (std::size_t i = 0; i < count; ++i)
        book->insert_if_absent(sa(fmt::format("10.9.{}.{}:34080", i / 200, 1 + i % 200)),
                               node.clock.unix_now());
}

std::vector<std::string> distinct_public(std::size_t count) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) texts.push_back(fmt::format("{}.7.0.1:34080", 11 + i));
    return texts;
}

// A direct outbound peer with a known IP. The argument becomes the last octet, so peers in one
// node need different values.
PeerSpec ordinary_outbound(std::uint8_t n) {
    return {.outbound = true, .ip = IpAddress::v4(10, 1, 0, n)};
}
// A route has no IP to show, as it is reached through a proxy. It does not count as company: a
// node with just this peer is still treated as alone by the minute upkeep.
PeerSpec dedicated_route() {
    return {.outbound = true, .anonymous = true, .own_tx_route = true, .ip = std::nullopt};
}

// The collection deadline lies an hour ahead, so address collection does not come due and the call
// exercises the dials alone. The deadline is a local copy, and any change to it is dropped.
void tick_connections(Node& node, Recorder& recorder, Network network = Network::Regtest) {
    Clock::Instant deadline = node.clock.now() + 1h;
    keep_connections(node, network, deadline, recorder.connectors());
}

// The expected dials are 8 less the peers and the attempts not yet greeted. With 5 peers and 2
// attempts that leaves 1; if the greeted attempt counted as well, the second row would leave 0.
TEST(ConnectionUpkeep, TopsOrdinaryConnectionsUpToEight) {
    REQUIRE_SLOTS(false, false);
    struct Case {
        const char* name;
        std::size_t peers;
        std::size_t pending;
        std::size_t greeted_pending;
        std::size_t dials;
    };
    const Case cases[] = {
        {"5 peers, 2 attempts", 5, 2, 0, 1},
        {"5 peers, 2 attempts, 1 greeted", 5, 2, 1, 1},
        {"8 peers", 8, 0, 0, 0},
        {"6 peers, 2 attempts", 6, 2, 0, 0},
        {"nothing", 0, 0, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeFixture fixture;
        Node& node = fixture.node();
        std::vector<test_support::InsertedPeer> peers;
        for (std::size_t i = 0; i < c.peers; ++i)
            peers.push_back(fixture.insert_peer(ordinary_outbound(static_cast<std::uint8_t>(i + 1))));
        for (std::size_t i = 0; i < c.pending; ++i)
            add_pending(node, sa(fmt::format("10.2.0.{}:34080", i + 1)), false);
        // A greeted attempt is a connected peer: it takes no second place.
        for (std::size_t i = 0; i < c.greeted_pending; ++i)
            add_pending(node, sa(fmt::format("10.3.0.{}:34080", i + 1)), false, true);
        // Twelve candidates are more than the eight places of the emptiest case, so the free
        // places limit the number of dials and not the size of the book.
        add_to_main_book(node, distinct_public(12));
        // A stalled LAN peer recorded long ago: only a prune drops it.
        (*node.stalled_peer_ips.lock())[IpAddress::v4(192, 168, 1, 9)] = node.clock.now() - 700s;

        Recorder recorder;
        tick_connections(node, recorder);
        ASSERT_EQ(recorder.dials.size(), c.dials);
        for (const auto& dial : recorder.dials) {
            EXPECT_FALSE(dial.proxy);
            EXPECT_TRUE(dial.automatic);
        }
        EXPECT_EQ(node.stalled_peer_ips.lock()->empty(), c.dials != 0)
            << "the stalled LAN peers are pruned exactly when a pick is made";
    }
}

TEST(ConnectionUpkeep, OnePickPerAddressGroupInATick) {
    REQUIRE_SLOTS(false, false);
    NodeFixture fixture;
    Node& node = fixture.node();
    add_to_main_book(node, {"31.5.0.1:34080", "31.5.0.2:34080", "31.5.9.3:34080", "32.5.0.1:34080"});
    Recorder recorder;
    tick_connections(node, recorder);
    ASSERT_EQ(recorder.dials.size(), 2u);
    AddressGroups groups;
    // Two dials alone would also fit two picks from 31.5. Two distinct groups show that the second
    // pick went elsewhere.
    for (const auto& dial : recorder.dials) groups.insert(address_group(dial.address.ip()));
    EXPECT_EQ(groups.size(), 2u);
}

TEST(ConnectionUpkeep, NeverPicksRecordedRouteAddressesStalledPeersOrItself) {
    REQUIRE_SLOTS(false, false);
    const SocketAddress candidate = sa("41.1.0.1:34080");
    // Builds a prepare step that enters the candidate in the learned book and applies one mark to
    // it. The member pointer lets four cases share this code.
    const auto learned = [&](void (AddrMan::*mark)(const SocketAddress&, std::uint64_t)) {
        // The mark is captured by value because the returned function outlives this call. The
        // candidate can be held by reference, as it lives as long as the test body.
        return [&, mark](Node& node) {
            auto book = node.learned_book.lock();
            book->insert_if_absent(candidate, node.clock.unix_now());
            (book.operator->()->*mark)(candidate, node.clock.unix_now());
        };
    };
    struct Case {
        const char* name;
        std::function<void(Node&)> prepare;
        bool own_address = false;
    };
    const Case cases[] = {
        {"learned entry tried and successful", learned(&AddrMan::mark_good)},
        {"learned entry attempted", learned(&AddrMan::mark_attempt)},
        {"learned entry probed", learned(&AddrMan::mark_probe_good)},
        {"learned entry failed", learned(&AddrMan::mark_failed)},
        {"stalled LAN peer",
         [&](Node& node) { (*node.stalled_peer_ips.lock())[candidate.ip()] = node.clock.now(); }},
        {"own listen address", [](Node&) {}, true},
        {"learned entry without records", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeFixture fixture;
        Node& node = fixture.node();
        // The listen address exists only once the fixture is built, so the case table carries a
        // flag instead of the address.
        const SocketAddress offered = c.own_address ? node.listen_address : candidate;
        add_to_main_book(node, {offered.to_string()});
        if (c.prepare) {
            c.prepare(node);
        } else {
            // The control case: the same address sits in the learned book without a mark and must
            // be dialled. It shows that the marks keep an address out, not its mere presence in
            // that book.
            node.learned_book.lock()->insert_if_absent(candidate, node.clock.unix_now());
        }
        Recorder recorder;
        tick_connections(node, recorder);
        if (c.prepare) {
            EXPECT_TRUE(recorder.dials.empty());
        } else {
            ASSERT_EQ(recorder.dials.size(), 1u);
            EXPECT_EQ(recorder.dials[0].address, candidate);
        }
    }
}

TEST(ConnectionUpkeep, RouteReferenceTimeIsSetOnceAfterTheOrdinaryPick) {
    REQUIRE_SLOTS(false, false);
    NodeFixture fixture;
    Node& node = fixture.node();
    add_to_main_book(node, distinct_public(1));
    Recorder recorder;
    // Starts as false, so a tick that makes no dial at all fails the check below as well.
    bool unset_at_pick = false;
    recorder.on_dial = [&] { unset_at_pick = !node.route_reference_time.lock()->has_value(); };
    MaintenanceState state = maintenance_start(node);
    maintenance_tick(node, state, recorder.connectors());
    EXPECT_TRUE(unset_at_pick);
    // Copies the optional out, so the lock is released at the end of the statement and the later
    // ticks can take it.
    const auto first = *node.route_reference_time.lock();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, fixture.clock().now());
    // With the clock moved on, setting the time a second time would give a different value and
    // show up in the last check.
    fixture.clock().advance(5s);
    maintenance_tick(node, state, recorder.connectors());
    EXPECT_EQ(*node.route_reference_time.lock(), first);
}

// The part without any slot has to come first: the second part fills both slots, and they cannot
// be emptied again in this process.
TEST(ConnectionUpkeep, NoRouteProxyMeansNoRoutesAndNoCollection) {
    // Without the Tor slot; the Tor slot together with a general proxy is the next case.
    if (!tor_socks_address() && !configured_proxy()) {
        NodeFixture fixture;
        Node& node = fixture.node();
        fixture.insert_peer(ordinary_outbound(1));
        add_to_learned_book(node, 10);
        // Ten learned addresses cannot produce 77, so finding it afterwards shows that the
        // candidate count was left untouched.
        node.route_candidates.store(77);
        Recorder recorder;
        // The deadline has already passed. A missing collection job therefore comes from the
        // missing route proxy and not from the time, and the unchanged deadline shows that no
        // later collection was planned either.
        Clock::Instant deadline = node.clock.now() - 1s;
        const Clock::Instant before = deadline;
        keep_connections(node, Network::Regtest, deadline, recorder.connectors());
        EXPECT_TRUE(recorder.dials.empty());
        EXPECT_TRUE(recorder.jobs.empty());
        EXPECT_EQ(deadline, before);
        EXPECT_EQ(node.route_candidate_count(), 77u);
    }
    REQUIRE_SLOTS(true, true);
    // A Tor slot and a general proxy together yield no route proxy, so this state has to behave
    // like the one with no slots.
    EXPECT_FALSE(route_proxy(proxy_settings()));
    NodeFixture fixture;
    Node& node = fixture.node();
    fixture.insert_peer(ordinary_outbound(1));
    // A route is present here, so there would be a peer to ask for addresses if collection were
    // allowed.
    fixture.insert_peer(dedicated_route());
    add_to_learned_book(node, 10);
    node.route_candidates.store(77);
    Recorder recorder;
    Clock::Instant deadline = node.clock.now() - 1s;
    const Clock::Instant before = deadline;
    keep_connections(node, Network::Regtest, deadline, recorder.connectors());
    EXPECT_TRUE(recorder.dials.empty());
    EXPECT_TRUE(recorder.jobs.empty());
    EXPECT_EQ(deadline, before);
    EXPECT_EQ(node.route_candidate_count(), 77u);
}

// Two routes are the target, and pending route attempts count towards it: one route or one attempt
// leaves 1 dial, none leaves 2. Without a direct outbound peer no route is dialled at all.
TEST(ConnectionUpkeep, KeepsTwoDedicatedRoutesThroughTor) {
    REQUIRE_SLOTS(true, false);
    const SocketAddress tor = *tor_socks_address();
    struct Case {
        const char* name;
        bool direct_outbound;
        std::size_t routes;
        std::size_t route_attempts;
        std::size_t dials;
    };
    const Case cases[] = {
        {"one route", true, 1, 0, 1},
        {"no route", true, 0, 0, 2},
        {"one route attempt", true, 0, 1, 1},
        {"two routes", true, 2, 0, 0},
        {"no direct outbound peer", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeFixture fixture;
        Node& node = fixture.node();
        if (c.direct_outbound) {
            fixture.insert_peer(ordinary_outbound(1));
        } else {
            // Inbound, and outbound through a proxy: neither shows this computer's address.
            fixture.insert_peer({.outbound = false, .ip = IpAddress::v4(10, 1, 0, 2)});
        }
        for (std::size_t i = 0; i < c.routes; ++i) fixture.insert_peer(dedicated_route());
        for (std::size_t i = 0; i < c.route_attempts; ++i)
            add_pending(node, sa(fmt::format("10.4.0.{}:34080", i + 1)), true);
        add_to_learned_book(node, 100);
        Recorder recorder;
        tick_connections(node, recorder);
        // The count is refreshed in the cases without a route dial too, so it does not depend on
        // whether a route is missing.
        EXPECT_EQ(node.route_candidate_count(), 100u);
        std::size_t route_dials = 0;
        for (const auto& dial : recorder.dials) {
            // Ordinary dials may appear in the same tick. They carry no proxy and are not part of
            // the expected number.
            if (!dial.proxy) continue;
            ++route_dials;
            EXPECT_EQ(*dial.proxy, tor);
            EXPECT_TRUE(dial.automatic);
        }
        EXPECT_EQ(route_dials, c.dials);
    }
}

// Of four learned addresses three are ruled out, each for its own reason: one is listed as the
// node itself, one as redundant and one is known to the main book. That leaves a count of 1.
TEST(ConnectionUpkeep, RouteCandidatesLeaveOutSelfRedundantAndMainBookAddresses) {
    REQUIRE_SLOTS(true, false);
    NodeFixture fixture;
    Node& node = fixture.node();
    fixture.insert_peer(ordinary_outbound(1));
    const SocketAddress self = sa("10.9.0.1:34080");
    const SocketAddress redundant = sa("10.9.0.2:34080");
    const SocketAddress known = sa("10.9.0.3:34080");
    const SocketAddress fresh = sa("10.9.0.4:34080");
    {
        // The guard lives only in this block, so the book is unlocked again before the upkeep
        // needs it.
        auto book = node.learned_book.lock();
        for (const auto& address : {self, redundant, known, fresh})
            book->insert_if_absent(address, node.clock.unix_now());
    }
    node.self_route_texts.lock()->insert(self.to_string());
    node.redundant_route_texts.lock()->insert(redundant.to_string());
    // No insert comes first: mark_good by itself is enough for the address to count as known to
    // the main book.
    node.main_book.lock()->mark_good(known, node.clock.unix_now());
    Recorder recorder;
    tick_connections(node, recorder);
    EXPECT_EQ(node.route_candidate_count(), 1u);
    std::vector<SocketAddress> routed;
    for (const auto& dial : recorder.dials)
        if (dial.proxy) routed.push_back(dial.address);
    // Two routes are missing but one candidate remains, so a single dial is made and the ruled-out
    // addresses do not fill the gap.
    EXPECT_EQ(routed, (std::vector<SocketAddress>{fresh}));
}

// The limit is inclusive: a direct connection aged exactly 2 s no longer holds collection back,
// while one aged 1 s does.
TEST(ConnectionUpkeep, AddressCollectionWaitsForARecentDirectConnection) {
    REQUIRE_SLOTS(true, false);
    struct Case {
        const char* name;
        std::chrono::seconds outbound_age;
        bool collected;
    };
    // 120 s scaled on the private test chain is 2 s.
    const Case cases[] = {{"1 s old", 1s, false}, {"2 s old", 2s, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeFixture fixture;
        Node& node = fixture.node();
        auto direct = fixture.insert_peer(ordinary_outbound(1));
        auto route = fixture.insert_peer(dedicated_route());
        // Peers are inserted before the clock moves, which is what gives them their age.
        fixture.clock().advance(c.outbound_age);
        Recorder recorder;
        // A deadline equal to the current time already counts as due.
        Clock::Instant deadline = node.clock.now();
        keep_connections(node, Network::Regtest, deadline, recorder.connectors());
        const auto wait = deadline - node.clock.now();
        if (c.collected) {
            ASSERT_EQ(recorder.jobs.size(), 1u);
            // The job is a variant, so the peer must be taken out by type. It has to be the route:
            // the direct peer is not the one asked.
            const auto* peer = std::get_if<std::shared_ptr<p2p::Peer>>(&recorder.jobs[0]);
            ASSERT_NE(peer, nullptr);
            EXPECT_EQ(*peer, route.peer);
        } else {
            EXPECT_TRUE(recorder.jobs.empty());
            // A postponed collection still moves the deadline, by 2 to 4 s. Leaving it in place
            // would give a wait of 0 here.
            EXPECT_GE(wait, 2s);
            EXPECT_LE(wait, 4s);
        }
    }
}

// The long wait of 30 to 60 s needs both a peer to ask and known candidates. If either is missing,
// the next collection comes after 5 to 15 s.
TEST(ConnectionUpkeep, NextCollectionDeadlineFollowsWhatWasFound) {
    REQUIRE_SLOTS(true, false);
    struct Case {
        const char* name;
        bool item;
        std::uint64_t candidates;  // of the learned book
        std::chrono::seconds low;
        std::chrono::seconds high;
    };
    const Case cases[] = {
        {"nothing to ask", false, 0, 5s, 15s},
        {"a route, no candidates", true, 0, 5s, 15s},
        {"a route and candidates", true, 3, 30s, 60s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The wait has a range and not one fixed value, so several fresh nodes are tried to sample
        // more than one result.
        for (int round = 0; round < 4; ++round) {
            NodeFixture fixture;
            Node& node = fixture.node();
            // No direct outbound peer is inserted, so the rule about recent direct connections
            // does not delay the collection, although the route itself is brand new.
            if (c.item) fixture.insert_peer(dedicated_route());
            add_to_learned_book(node, c.candidates);
            Recorder recorder;
            Clock::Instant deadline = node.clock.now();
            keep_connections(node, Network::Regtest, deadline, recorder.connectors());
            // An empty learned book does not stop the job. It affects just the deadline checked
            // below.
            EXPECT_EQ(recorder.jobs.size(), c.item ? 1u : 0u);
            const auto wait = deadline - node.clock.now();
            EXPECT_GE(wait, c.low);
            EXPECT_LE(wait, c.high);
        }
    }
}

// An onion name of version 3 has 56 base32 characters, and b is one of them.
std::string onion_text() { return std::string(56, 'b') + ".onion:34080"; }


// The IP literal can be dialled directly, so it must not show up here. The onion name needs Tor,
// and the host name is expected only when a general proxy is set.
TEST(ConnectionUpkeep, MinuteReconnectsOnlyConfiguredPeersThatNeedAProxy) {
    // Refused loopback ports stand for peers that never answer.
    test_support::ClosedPort closed;
    const std::string literal = closed.address().to_string();
    const std::string name = "localhost:" + std::to_string(closed.port());
    // Read before the slots are required and passed back to the macro, so the case runs with or
    // without a general proxy in this process.
    const bool general = configured_proxy().has_value();
    REQUIRE_SLOTS(true, general);
    NodeFixture fixture({.peers = {literal, name, onion_text()}});
    Node& node = fixture.node();
    // One ordinary peer keeps the node from counting as alone; otherwise the whole configured list
    // would be dialled through the list connector.
    fixture.insert_peer(ordinary_outbound(1));
    Recorder recorder;
    minute_connection_upkeep(node, Network::Regtest, recorder.connectors());
    std::vector<std::string> expected;
    if (general) expected.push_back(name);
    expected.push_back(onion_text());
    EXPECT_EQ(recorder.texts, expected);
    EXPECT_TRUE(recorder.lists.empty());
}

TEST(ConnectionUpkeep, MinuteAsksOrdinaryPeersAndSavesThePeerList) {
    REQUIRE_SLOTS(false, false);
    NodeFixture fixture;
    Node& node = fixture.node();
    auto first = fixture.insert_peer(ordinary_outbound(1));
    auto inbound = fixture.insert_peer({.outbound = false, .ip = IpAddress::v4(10, 1, 0, 2)});
    auto route = fixture.insert_peer(dedicated_route());
    node.main_book.lock()->mark_good(sa("51.0.0.1:34080"), node.clock.unix_now());
    node.main_book.lock()->mark_good(sa("52.0.0.1:34080"), node.clock.unix_now() - 10);
    Recorder recorder;
    minute_connection_upkeep(node, Network::Regtest, recorder.connectors());
    // Inbound peers are asked as well as outbound ones. The dedicated route is the one left out,
    // as checked below.
    for (auto* peer : {&first, &inbound}) {
        auto frame = peer->read(5s);
        ASSERT_TRUE(frame) << frame.error().full_text();
        EXPECT_TRUE(std::holds_alternative<p2p::GetPeers>(frame->message.value));
        EXPECT_TRUE(peer->peer->addresses_requested.load());
    }
    EXPECT_FALSE(route.peer->addresses_requested.load());
    EXPECT_TRUE(test_support::nothing_sent_before_marker(route));
    EXPECT_EQ(read_text(node.peers_path), node.main_book.lock()->sorted_entries());
    // The list is written under a temporary name first, so a finished save must leave no such file
    // behind.
    EXPECT_TRUE(test_support::temporaries_found(node.peers_path).empty());
    EXPECT_TRUE(recorder.lists.empty());
}

// The save is tried on every twelfth tick. A failure must not bring the next try forward, and it
// must not put it off beyond the following twelfth tick.
TEST(ConnectionUpkeep, AFailedPeerListSaveIsLoggedAndTriedAgain) {
    REQUIRE_SLOTS(false, false);
    NodeFixture fixture;
    Node& node = fixture.node();
    fixture.insert_peer(ordinary_outbound(1));
    node.main_book.lock()->mark_good(sa("51.0.0.1:34080"), node.clock.unix_now());
    // Every new file under the list's temporary names fails, as in a full folder.
    set_file_fault(FileFault{.op = FileOp::Open,
                             .file_name = test_support::temporaries_of("peers.txt"),
                             .fail = 1000,
                             .error = ENOSPC});
    MaintenanceState state = maintenance_start(node);
    Recorder recorder;
    // Twelve ticks contain one try, hence exactly one logged line afterwards.
    for (int i = 0; i < 12; ++i) maintenance_tick(node, state, recorder.connectors());
    EXPECT_EQ(fixture.count_lines("cannot save peers: "), 1u);
    EXPECT_FALSE(std::filesystem::exists(node.peers_path));
    // The checks above are EXPECTs, so a failed one still reaches this line and the fault does not
    // stay set.
    set_file_fault(std::nullopt);
    // Eleven ticks after the failed try no file may exist yet; the twelfth one writes it.
    for (int i = 0; i < 11; ++i) maintenance_tick(node, state, recorder.connectors());
    EXPECT_FALSE(std::filesystem::exists(node.peers_path));
    maintenance_tick(node, state, recorder.connectors());
    EXPECT_EQ(read_text(node.peers_path), node.main_book.lock()->sorted_entries());
    EXPECT_EQ(fixture.count_lines("cannot save peers: "), 1u);
}

TEST(ConnectionUpkeep, AloneItDialsEveryConfiguredPeerAndWarnsAMiner) {
    REQUIRE_SLOTS(false, false);
    struct Case {
        const char* name;
        Network network;
        bool warned;
    };
    const Case cases[] = {{"main network", Network::Main, true},
                          {"private test chain", Network::Regtest, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ClosedPort closed_a;
        test_support::ClosedPort closed_b;
        const std::string a = closed_a.address().to_string();
        const std::string b = closed_b.address().to_string();
        NodeFixture fixture({.network = c.network, .length = 1, .peers = {a, b}});
        Node& node = fixture.node();
        // The route is connected, and yet the node must still be treated as alone.
        fixture.insert_peer(dedicated_route());
        // The warning is about mining, so the flag has to be on; the private test chain stays
        // silent even then.
        node.mining_on.store(true);
        Recorder recorder;
        minute_connection_upkeep(node, c.network, recorder.connectors());
        // Both addresses arrive in a single call and in configured order, not as one call per
        // peer.
        EXPECT_EQ(recorder.lists, (std::vector<std::vector<std::string>>{{a, b}}));
        EXPECT_EQ(fixture.count_lines("mining alone: no other node sends this node blocks. Blocks "
                                      "found now are lost when it joins the network"),
                  c.warned ? 1u : 0u);
        // A node that is alone leaves the peer list unsaved.
        EXPECT_FALSE(std::filesystem::exists(node.peers_path));
    }
}

// No recorder is passed, so the ticks open real connections to the other two nodes.
TEST(ConnectionUpkeep, ThreeNodesFillTheOutboundConnectionsAndThePeerList) {
    REQUIRE_SLOTS(false, false);
    NodeFixture b;
    NodeFixture c;
    const SocketAddress b_address = b.node().listen_address;
    const SocketAddress c_address = c.node().listen_address;
    // Node a has no clock yet when its peer list is written, so the entries take the fixture's
    // start time from the constant.
    const std::uint64_t now = test_support::kNodeFixtureStartUnix;
    // The other two nodes are built first because their listen addresses go into this file, and
    // the file must be in the folder before node a loads its peers.
    NodeFixture a({.prepare_folder = [&](const std::filesystem::path& folder) {
        const std::string text = fmt::format("{} 1 {} {} 0 0\n{} 1 {} {} 0 0\n", b_address.to_string(),
                                             now, now, c_address.to_string(), now, now);
        test_support::write_whole_file(
            folder / "peers.txt",
            ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }});
    Node& node = a.node();
    MaintenanceState state = maintenance_start(node);
    maintenance_tick(node, state);
    // The tick only starts the connections and they complete in the background, so the count is
    // polled in real time.
    ASSERT_TRUE(test_support::wait_until([&] { return node.count_outbound_peers() == 2; }, 20s))
        << node.count_outbound_peers() << " outbound peers";
    while (state.tick < 12) maintenance_tick(node, state);
    // By tick 12 the minute upkeep has run, so the list has been saved and can be read.
    const std::string list = read_text(node.peers_path);
    for (const SocketAddress& address : {b_address, c_address}) {
        const std::string line = address.to_string() + " 1 ";
        EXPECT_TRUE(list.starts_with(line) || list.find("\n" + line) != std::string::npos)
            << list;
    }
}

}  // namespace
}  // namespace vorlen
