/*
 * Checks how own payments that are held back because Tor or I2P is required but unavailable are
 * sent over an ordinary outbound peer once send_own_transactions is called. Most cases first make
 * a route impossible, then build a node, attach silent fake peers, submit payments and make the
 * call. They then compare the relay records, the files on disk, the log and what reached the
 * peers. Absence on the wire is proved with a marker message rather than a delay, and time moves
 * by advancing the fixture's clock. Relay and chain state sits behind locks, which the tests hold
 * for short blocks and drop before calling back into the node.
 */
#include "node/send_without_tor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/proxy.hpp"
#include "node/maintenance.hpp"
#include "node/own_payments.hpp"
#include "node/relay_records.hpp"
#include "node/status.hpp"
#include "node/unsent_list.hpp"
#include "p2p/outbound.hpp"
#include "support/test_files.hpp"
#include "support/node_fixture.hpp"
#include "support/peer_node.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"

// Every case that sets the Tor slot relies on running in a process of its own, as ctest runs
// each case.

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::FakePeer;
using test_support::FakePeerServer;
using test_support::NodeFixture;
using test_support::NodeFixtureOptions;
using test_support::wait_until;

using test_support::read_text;

// The Tor slot on a loopback port nobody listens on: a route is required and none can exist.
void require_route() {
    // The probe socket is destroyed when the lambda returns, so its port has been given up by the
    // time the address goes into the Tor slot. A socket still open here could accept the
    // connection and spoil the premise that no route can exist.
    const SocketAddress closed = [] {
        test_support::BoundSocket probe(IpAddress::loopback_v4(), true);
        if (!probe.ok()) throw std::runtime_error("cannot listen: " + probe.error());
        return probe.address();
    }();
    set_tor_socks_address(closed);
}

// A silent fake peer the node is connected to, with the node's record of it.
struct Connected {
    // Stays null for a peer that connected to the node, as accept_fake leaves it. For a dialled
    // peer it is kept here so that the listening side lives as long as the connection.
    std::unique_ptr<FakePeerServer> server;
    std::unique_ptr<FakePeer> fake;
    std::shared_ptr<p2p::Peer> peer;
};

// Matches on the nonce from the greeting, the one value the test chooses itself, so nonces must
// differ between the peers of a node. The returned shared_ptr keeps the record alive after the
// table's lock is dropped. Null means that no such peer has joined yet, which callers use to keep
// polling.
std::shared_ptr<p2p::Peer> peer_with_nonce(Node& node, std::uint64_t nonce) {
    auto peers = node.peers.lock();
    for (const auto& [id, peer] : *peers)
        if (peer->nonce == nonce) return peer;
    return nullptr;
}

// The node dials it as an address the user typed, so it is an outbound ordinary peer.
Connected dial_fake(NodeFixture& fixture, std::uint64_t nonce) {
    Connected c;
    c.server = std::make_unique<FakePeerServer>();
    p2p::connect_user_address(fixture.node(), c.server->address());
    c.fake = c.server->accept(10s);
    if (!c.fake) throw std::runtime_error("the node did not dial the fake peer");
    if (!c.fake->go_silent(fixture.hello(1, nonce))) throw std::runtime_error("greeting failed");
    // The greeting is handled on the node's side at its own pace, so the table is polled. The
    // predicate stores the record as it tests it, and c.peer is therefore set once the wait
    // succeeds.
    if (!wait_until([&] { return (c.peer = peer_with_nonce(fixture.node(), nonce)) != nullptr; }))
        throw std::runtime_error("the fake peer never joined the peer table");
    return c;
}

// The inbound counterpart of dial_fake: the fake peer connects to the node, so the node does not
// count it as outbound. The same nonce lookup ties the connection to the node's record.
Connected accept_fake(NodeFixture& fixture, std::uint64_t nonce) {
    Connected c;
    c.fake = fixture.connect_fake({.outbound = false});
    if (!c.fake->go_silent(fixture.hello(1, nonce))) throw std::runtime_error("greeting failed");
    if (!wait_until([&] { return (c.peer = peer_with_nonce(fixture.node(), nonce)) != nullptr; }))
        throw std::runtime_error("the fake peer never joined the peer table");
    return c;
}

// Gives the id of the transaction in a stem or fluff message, and nullopt for any other message,
// so that callers can pass over unrelated traffic.
std::optional<Hash32> carried_tx(const p2p::Message& message) {
    if (const auto* stem = std::get_if<p2p::StemTx>(&message.value))
        return transaction_id(stem->tx);
    if (const auto* fluff = std::get_if<p2p::FluffTx>(&message.value))
        return transaction_id(fluff->tx);
    return std::nullopt;
}

// What the node wrote to the peer up to now: a marker written through the same writer must
// arrive after all of it. The stem copies carried among it, and whether a fluff copy waits in
// the peer's queue.
struct Received {
    std::vector<Hash32> stems;
    std::vector<Hash32> carried;
};
// Polls until the marker shows up, then collects ids from the arrivals and from the fluff queue,
// whose entries have not been written yet and so would not be covered by the marker. A payment
// that is merely queued for a peer therefore still counts as carried. Throws if the marker cannot
// be written or does not arrive.
Received received_by(Connected& c) {
    // A locator no node would send, so that only this marker matches.
    static std::atomic<std::uint8_t> next_marker{1};
    // The first byte differs from call to call. Without that, a second call for the same peer
    // could match the marker of the first one among the earlier arrivals and return before newer
    // messages were in. The one-byte counter repeats after 256 calls in a process.
    Bytes32 tag{};
    tag.fill(0xee);
    tag[0] = next_marker.fetch_add(1);
    const p2p::GetBlocks marker{{tag}};
    if (!c.peer->send_message(p2p::Message{marker}))
        throw std::runtime_error("the marker could not be written");
    const bool arrived = wait_until([&] {
        for (const auto& arrival : c.fake->arrivals()) {
            const auto* got = std::get_if<p2p::GetBlocks>(&arrival.message.value);
            if (got != nullptr && *got == marker) return true;
        }
        return false;
    });
    if (!arrived) throw std::runtime_error("the marker never arrived");
    Received got;
    for (const auto& arrival : c.fake->arrivals()) {
        if (const auto id = carried_tx(arrival.message)) {
            got.carried.push_back(*id);
            if (std::holds_alternative<p2p::StemTx>(arrival.message.value)) got.stems.push_back(*id);
        }
    }
    auto queue = c.peer->fluff.lock();
    for (const auto& [id, frame] : queue->queue) got.carried.push_back(id);
    return got;
}

// Looks in carried, which includes stem copies, fluff copies and queued ones, so a false result
// rules out all three.
bool carries(const Received& got, const Hash32& id) {
    return std::find(got.carried.begin(), got.carried.end(), id) != got.carried.end();
}

// An own payment of the funded wallet, submitted; it then waits.
Hash32 submit_payment(NodeFixture& fixture, std::uint64_t height) {
    auto tx = fixture.funded_transfer({height});
    if (!tx) throw std::runtime_error(tx.error().full_text());
    auto submitted = submit_own_transaction(fixture.node(), *tx);
    if (!submitted) throw std::runtime_error(submitted.error().full_text());
    return transaction_id(*tx);
}

NodeFixtureOptions funded() { return {.funded = true}; }

// Leaves out the leading count, so that a search for it finds the log line whatever number of
// payments it reports.
constexpr std::string_view kSendingLine = "own transactions without Tor or I2P, as the user chose";

// An inbound peer alone is not enough to send to. The call must then be a complete no-op, so the
// instants and both files are captured beforehand and compared afterwards; a changed deadline or a
// rewritten list would show even though the payment still waits.
TEST(SendWithoutTor, WithoutAnOutboundPeerNothingHappens) {
    require_route();
    NodeFixture fixture(funded());
    Node& node = fixture.node();
    Connected inbound = accept_fake(fixture, 21);
    const Hash32 id = submit_payment(fixture, 1);
    ASSERT_TRUE(node.own_tx_waits_for_route(id));
    Clock::Instant since{};
    Clock::Instant deadline{};
    {
        auto relay = node.relay.lock();
        since = relay->waiting.at(id);
        deadline = relay->stem_pool.at(id).deadline;
    }
    const std::string unsent = read_text(node.unsent_path);
    const std::string pool = read_text(fixture.folder() / "mempool.json");

    EXPECT_EQ(send_own_transactions(node), 0u);
    {
        auto relay = node.relay.lock();
        EXPECT_EQ(relay->waiting.at(id), since);
        EXPECT_EQ(relay->stem_pool.at(id).deadline, deadline);
        EXPECT_TRUE(relay->no_tor_consent.empty());
        EXPECT_FALSE(relay->left.contains(id));
        EXPECT_TRUE(relay->own_payments.at(id).sent_to.empty());
    }
    EXPECT_EQ(read_text(node.unsent_path), unsent);
    EXPECT_EQ(read_text(fixture.folder() / "mempool.json"), pool);
    EXPECT_EQ(fixture.count_lines(kSendingLine), 0u);
    EXPECT_FALSE(carries(received_by(inbound), id));
}

// Here a suitable outbound peer exists but no payment does. The result must be 0 and the log must
// stay quiet, so no line about sending 0 transactions may appear.
TEST(SendWithoutTor, NothingWaitingForARouteSendsNothing) {
    require_route();
    NodeFixture fixture(funded());
    Connected peer = dial_fake(fixture, 31);
    EXPECT_EQ(send_own_transactions(fixture.node()), 0u);
    EXPECT_EQ(fixture.count_lines(kSendingLine), 0u);
    EXPECT_TRUE(received_by(peer).carried.empty());
}

// No route is required in this case, as require_route is not called. The payment is submitted
// before the peer is dialled, so it waits for lack of any peer. Such a payment needs no consent,
// and the call must neither count it nor record consent for it.
TEST(SendWithoutTor, APaymentThatWaitsOnlyForAPeerIsLeftAlone) {
    NodeFixture fixture(funded());
    Node& node = fixture.node();
    const Hash32 id = submit_payment(fixture, 1);
    ASSERT_TRUE(node.own_tx_waiting(id));
    ASSERT_FALSE(node.own_tx_waits_for_route(id));
    Connected peer = dial_fake(fixture, 41);

    EXPECT_EQ(send_own_transactions(node), 0u);
    EXPECT_FALSE(node.relay.lock()->no_tor_consent.contains(id));
    EXPECT_EQ(fixture.count_lines(kSendingLine), 0u);
}

// Follows two payments from waiting to sent with three outbound peers to choose from, then adds a
// third payment to show that consent covers the payments waiting at the time of the call and not
// later ones.
TEST(SendWithoutTor, OnlyTheStemPeerGetsTheConsentedPayments) {
    require_route();
    NodeFixture fixture(funded());
    Node& node = fixture.node();
    std::vector<Connected> peers;
    for (std::uint64_t nonce : {51, 52, 53}) peers.push_back(dial_fake(fixture, nonce));
    const std::vector<Hash32> ids = {submit_payment(fixture, 1), submit_payment(fixture, 2)};
    for (const Hash32& id : ids) ASSERT_TRUE(node.own_tx_waits_for_route(id));
    // The first hop before the choice: no ordinary peer has anything of either payment.
    for (Connected& c : peers) {
        const Received got = received_by(c);
        for (const Hash32& id : ids) EXPECT_FALSE(carries(got, id));
    }

    EXPECT_EQ(send_own_transactions(node), 2u);
    const Clock::Instant now = fixture.clock().now();
    std::uint64_t stem_peer = 0;
    {
        auto relay = node.relay.lock();
        ASSERT_FALSE(relay->stem_destinations.empty());
        // The first stem destination is the peer that must have received both payments; the other
        // two must have nothing of either, not even a queued copy.
        stem_peer = relay->stem_destinations[0];
        for (const Hash32& id : ids) {
            EXPECT_TRUE(relay->no_tor_consent.contains(id));
            EXPECT_TRUE(relay->left.contains(id));
            EXPECT_FALSE(relay->waiting.contains(id));
            EXPECT_EQ(relay->own_payments.at(id).sent_to, std::set<std::uint64_t>{stem_peer});
            // The stem deadline is set afresh on sending and may fall anywhere from 20 s to 80 s
            // ahead, so a range is checked rather than one value.
            const auto ahead = relay->stem_pool.at(id).deadline - now;
            EXPECT_GE(ahead, 20s);
            EXPECT_LE(ahead, 80s);
        }
    }
    for (Connected& c : peers) {
        const Received got = received_by(c);
        if (c.peer->id == stem_peer) {
            EXPECT_EQ(got.stems.size(), 2u);
            for (const Hash32& id : ids)
                EXPECT_EQ(std::count(got.stems.begin(), got.stems.end(), id), 1);
            // Two carried ids with two stems means that the stem peer has no additional fluff
            // copy, sent or queued.
            EXPECT_EQ(got.carried.size(), 2u);
        } else {
            for (const Hash32& id : ids) EXPECT_FALSE(carries(got, id)) << "peer " << c.peer->id;
        }
    }
    // Both payments stay on the unsent list after sending, but without the word that marks a
    // payment as never having left.
    const std::string unsent = read_text(node.unsent_path);
    for (const Hash32& id : ids) EXPECT_NE(unsent.find(hex_encode(id)), std::string::npos);
    EXPECT_EQ(unsent.find(kNeverLeftWord), std::string::npos);
    EXPECT_EQ(fixture.count_lines(
                  "sending 2 own transactions without Tor or I2P, as the user chose"),
              1u);

    // A payment made after the choice was never part of it.
    const Hash32 third = submit_payment(fixture, 3);
    MaintenanceState state = maintenance_start(node);
    // Three rounds advance the clock by 60 s in total, giving the upkeep several chances to send
    // the third payment by mistake. The deadlines of the first two can pass within that time,
    // which is why the checks below concern the third alone.
    for (int tick = 0; tick < 3; ++tick) {
        fixture.clock().advance(20s);
        maintenance_tick(node, state);
        // The try the upkeep of own payments makes.
        auto tx = node.relay.lock()->own_payments.at(third).transaction;
        wait_and_send_own(node, tx);
    }
    EXPECT_TRUE(node.own_tx_waits_for_route(third));
    EXPECT_FALSE(node.relay.lock()->no_tor_consent.contains(third));
    for (Connected& c : peers) EXPECT_FALSE(carries(received_by(c), third));
}

// When the unsent list cannot be written for a payment, that payment must not go out. It returns
// to waiting with its original start instant, while the other payment is sent normally.
TEST(SendWithoutTor, APaymentTheGuardRefusesWaitsAgainFromItsFirstInstant) {
    require_route();
    NodeFixture fixture(funded());
    Node& node = fixture.node();
    Connected peer = dial_fake(fixture, 61);
    const std::vector<Hash32> ids = {submit_payment(fixture, 1), submit_payment(fixture, 2)};
    // Separates the first waiting instant from the time of the call. If waiting began at t, the
    // call happens at t + 7 s; a refused payment must keep t, and its new deadline is t + 27 s.
    // Without the gap, a start instant reset to the present would go unnoticed.
    fixture.clock().advance(7s);
    TxIdMap<Clock::Instant> since;
    {
        auto relay = node.relay.lock();
        for (const Hash32& id : ids) since[id] = relay->waiting.at(id);
    }
    // The first guard writes the list; the second write fails.
    set_file_fault(FileFault{.op = FileOp::OpenForWriting,
                             .file_name = test_support::temporaries_of("unsent-transactions.txt"),
                             .pass = 1,
                             .fail = 1});
    const std::uint64_t sent = send_own_transactions(node);
    // Cleared straight after the call so that later writes by the node do not meet the fault.
    set_file_fault(std::nullopt);
    EXPECT_EQ(sent, 1u);

    const Clock::Instant now = fixture.clock().now();
    std::vector<Hash32> refused;
    {
        auto relay = node.relay.lock();
        for (const Hash32& id : ids) {
            // Which of the two is handled first is not assumed. The refused one is recognised by
            // having no consent left, and exactly one must be found.
            if (relay->no_tor_consent.contains(id)) continue;
            refused.push_back(id);
            EXPECT_EQ(relay->waiting.at(id), since.at(id));
            EXPECT_EQ(relay->stem_pool.at(id).deadline, now + 20s);
            EXPECT_FALSE(relay->left.contains(id));
        }
    }
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(node.own_tx_waits_for_route(refused[0]));
    const Received got = received_by(peer);
    EXPECT_EQ(got.stems.size(), 1u);
    EXPECT_FALSE(carries(got, refused[0]));
}

// The age limit is inclusive: 129,600 s, which is 36 hours, is still sent, and one second more is
// not. Over the limit, the outcome depends on whether the payment had left before.
TEST(SendWithoutTor, PaymentsTooOldAreNotSent) {
    struct Case {
        std::uint64_t age;
        bool sent;
    };
    require_route();
    for (const Case& c : {Case{129'601, false}, Case{129'600, true}}) {
        SCOPED_TRACE(c.age);
        NodeFixture fixture(funded());
        Node& node = fixture.node();
        Connected peer = dial_fake(fixture, 71);
        const Hash32 never_left = submit_payment(fixture, 1);
        const Hash32 had_left = submit_payment(fixture, 2);
        // Marks the second payment as having left earlier without sending it, so that both kinds
        // can be tested in one call.
        node.relay.lock()->left.insert(had_left);
        {
            auto chain = lock_chain(node);
            // Moves the pool times back instead of advancing the clock, which ages the payments
            // without making anything else on the node older.
            const std::uint64_t pool_time = fixture.clock().unix_now() - c.age;
            chain->pool_times.at(never_left) = pool_time;
            chain->pool_times.at(had_left) = pool_time;
        }

        const std::uint64_t sent = send_own_transactions(node);
        const Received got = received_by(peer);
        if (c.sent) {
            EXPECT_EQ(sent, 2u);
            EXPECT_EQ(got.stems.size(), 2u);
            continue;
        }
        EXPECT_EQ(sent, 0u);
        EXPECT_TRUE(got.carried.empty());
        // A payment that never left is given up, logged once and dropped from the own payments.
        // One that had left may already be known to others, so it stays an own payment but is
        // neither waiting, in the stem pool nor due for a retry.
        EXPECT_TRUE(node.own_tx_given_up(never_left));
        EXPECT_EQ(fixture.count_lines("payment not sent:"), 1u);
        auto relay = node.relay.lock();
        EXPECT_FALSE(relay->own_payments.contains(never_left));
        ASSERT_TRUE(relay->own_payments.contains(had_left));
        EXPECT_FALSE(relay->waiting.contains(had_left));
        EXPECT_FALSE(relay->stem_pool.contains(had_left));
        EXPECT_FALSE(relay->own_payments.at(had_left).retry_at);
    }
}

// touch_or_defer_pool_times must not block on the chain lock. While another thread holds it, the
// ids are put in pool_time_refresh and the next maintenance tick applies them; with the lock free,
// the time is set and saved at once.
TEST(SendWithoutTor, PoolTimesWaitForTheMaintenanceLoopWhileTheChainIsBusy) {
    NodeFixture fixture(funded());
    Node& node = fixture.node();
    const Hash32 id = submit_payment(fixture, 1);
    const std::uint64_t admitted = lock_chain(node)->pool_times.at(id);
    fixture.clock().advance(100s);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    auto holder = std::async(std::launch::async, [&] {
        auto chain = lock_chain(node);
        holding.set_value();
        // The wait is bounded because a future from std::async blocks in its destructor until the
        // thread ends. Should the test return early, nobody sets the promise and this limit frees
        // the thread.
        released.wait_for(30s);
    });
    ASSERT_EQ(holding.get_future().wait_for(10s), std::future_status::ready);
    const std::vector<Hash32> ids = {id};
    auto touched = std::async(std::launch::async, [&] { touch_or_defer_pool_times(node, ids); });
    // A non-fatal check, so that the lock is released below even when the call did block.
    EXPECT_EQ(touched.wait_for(10s), std::future_status::ready) << "it waited for the chain";
    release.set_value();
    holder.get();
    EXPECT_TRUE(node.relay.lock()->pool_time_refresh.contains(id));
    // The clock is 100 s past admission, so an unchanged value proves that the refresh was
    // deferred.
    EXPECT_EQ(lock_chain(node)->pool_times.at(id), admitted);
    MaintenanceState state = maintenance_start(node);
    maintenance_tick(node, state);
    EXPECT_EQ(lock_chain(node)->pool_times.at(id), fixture.clock().unix_now());
    EXPECT_FALSE(node.relay.lock()->pool_time_refresh.contains(id));
    fixture.clock().advance(100s);

    // With the chain free, the time is set at once and the pool written.
    touch_or_defer_pool_times(node, ids);
    EXPECT_EQ(lock_chain(node)->pool_times.at(id), fixture.clock().unix_now());
    EXPECT_FALSE(lock_chain(node)->pool_dirty);
}

// Consent lives in memory only. The payment itself survives through the unsent list, so after a
// restart it must wait for a route again although an outbound peer is there to take it.
TEST(SendWithoutTor, ConsentIsForgottenAtARestart) {
    require_route();
    auto first = std::make_unique<NodeFixture>(funded());
    Hash32 id{};
    {
        Connected peer = dial_fake(*first, 81);
        id = submit_payment(*first, 1);
        ASSERT_EQ(send_own_transactions(first->node()), 1u);
        ASSERT_TRUE(first->node().relay.lock()->no_tor_consent.contains(id));
    }
    // The first node is stopped before its folder is copied, and it is destroyed only once the
    // second has been built from that copy. The copy overwrites because the target may already
    // hold files, on which std::filesystem::copy would otherwise fail.
    first->stop();
    const std::filesystem::path folder = first->folder();
    NodeFixture second({.write_chain = [folder](const std::filesystem::path& target) {
        std::filesystem::copy(folder, target,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
    }});
    first.reset();
    Node& node = second.node();
    ASSERT_TRUE(node.relay.lock()->unsent.contains(id));
    Connected peer = dial_fake(second, 82);
    resume_unsent_transactions(node);
    EXPECT_TRUE(node.own_tx_waits_for_route(id));
    EXPECT_FALSE(node.relay.lock()->no_tor_consent.contains(id));
    EXPECT_FALSE(carries(received_by(peer), id));
}

}  // namespace
}  // namespace vorlen
