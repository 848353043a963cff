// Whole nodes of the private test chain over the private Tor network on 127.0.0.1: an own payment
// leaves only through a node reached through Tor, never through the node this computer reaches
// directly. ctest starts the network (the fixture "tornet") before these cases.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger/ids.hpp"
#include "net/proxy.hpp"
#include "node/own_payments.hpp"
#include "p2p/outbound.hpp"
#include "support/regtest_harness.hpp"
#include "support/tornet.h"
#include "tor/tor.hpp"
#include "tor/tor_socks.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::base_chain;
using test_support::RegtestNode;
using test_support::wait_until;

class RegtestNetworkTornet : public test::TornetTest {};

// The lines of the network's client file, as extra torrc lines of the built-in Tor.
std::vector<std::string> client_lines(const test::Tornet& net) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(test::read_text(net.client_lines));
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The built-in Tor joined to the private network, as the process's Tor; its local port lives for
// the rest of the process, as in the program.
Result<TorStarted> start_joined_tor(const test::Tornet& net, const std::filesystem::path& folder) {
    TorLaunch launch;
    launch.extra_lines = client_lines(net);
    auto tor = start_tor_with(folder, {}, launch);
    if (!tor) return tor;
    static TorSocksFrontEnd* const front_end = tor->front_end;
    (void)front_end;
    set_tor_socks_address(tor->address);
    return tor;
}

TEST_F(RegtestNetworkTornet, OwnPaymentLeavesOnlyThroughRoute) {
    const auto& base = base_chain(80);
    test::ScratchDir scratch;

    // R dials M; R's p2p port is also an onion service. W's only direct peer is the witness D.
    RegtestNode m({.name = "M", .base = &base});
    RegtestNode r({.name = "R", .base = &base, .peers = {m.p2p_text()}});
    auto onion = test::OnionServiceHost::start(net(), scratch.path() / "onion", r.p2p_address().port());
    ASSERT_TRUE(onion) << onion.error().full_text();

    auto d = test_support::WitnessPeer::listening();

    // W's Tor is the built-in one, joined to the private network; nothing reaches the public one.
    auto tor = start_joined_tor(net(), scratch.path() / "tor");
    ASSERT_TRUE(tor) << tor.error().full_text();

    RegtestNode w({.name = "W", .base = &base, .peers = {d->address_text()}});
    wait_until(300s, "W's Tor is ready", [] {
        const auto status = tor_status();
        return status && status->ready;
    });
    wait_until(60s, "W greets the witness", [&] { return d->connected() && w.peer_count() == 1; });

    auto t = w.transfer({3});
    ASSERT_TRUE(t) << t.error().full_text();
    const Hash32 id = transaction_id(*t);
    ASSERT_TRUE(submit_own_transaction(w.node(), *t));

    // For 20 s the payment waits for a route and says why; the witness sees nothing of it.
    const auto waited_from = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - waited_from < 20s) {
        ASSERT_TRUE(w.node().own_tx_waits_for_route(id));
        const std::optional<std::string> text = pending_wait_text(w.node(), id);
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("Tor"), std::string::npos) << *text;
        ASSERT_FALSE(d->got_transaction(id));
        std::this_thread::sleep_for(500ms);
    }

    connect_to_address_text(w.node(), onion->onion() + ":" +
                                          std::to_string(test::OnionServiceHost::kOnionPort));
    wait_until(300s, "W reaches R through Tor", [&] { return w.node().count_route_peers() == 1; });
    wait_until(120s, "R and M pool the payment", [&] { return r.pool_has(id) && m.pool_has(id); });
    const auto pooled_at = std::chrono::steady_clock::now();

    const std::optional<std::uint64_t> r_id = w.peer_id_of(r);
    ASSERT_TRUE(r_id);
    // It went to R first; a try after the stem wait may have gone to another peer reached
    // through Tor, never to a direct one.
    std::set<std::uint64_t> sent_to;
    {
        auto relay = w.node().relay.lock();
        const auto own = relay->own_payments.find(id);
        ASSERT_NE(own, relay->own_payments.end());
        sent_to = own->second.sent_to;
    }
    EXPECT_TRUE(sent_to.contains(*r_id));
    {
        auto peers = w.node().peers.lock();
        for (const std::uint64_t peer_id : sent_to) {
            const auto peer = peers->find(peer_id);
            if (peer == peers->end()) continue;
            EXPECT_TRUE(peer->second->outbound && peer->second->anonymous)
                << "peer " << peer_id << " was not reached through Tor";
        }
    }

    // Whatever comes back, for 60 s after M pooled it nothing of it reaches the witness.
    while (std::chrono::steady_clock::now() - pooled_at < 60s) {
        ASSERT_FALSE(d->got_stem(id));
        ASSERT_FALSE(d->got_fluff(id));
        std::this_thread::sleep_for(500ms);
    }
    for (RegtestNode* node : {&m, &r, &w}) EXPECT_FALSE(node->has_ban()) << node->name();
}

// Whether W has its one route peer, R, reached through the built-in Tor; while it has none, W is
// asked to dial R's onion name again every 10 s (a dial under way refuses another).
bool reached_through_tor(RegtestNode& w, const std::string& onion_peer,
                         std::optional<std::chrono::steady_clock::time_point>& asked) {
    if (w.node().count_route_peers() == 1) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!asked || now - *asked > 10s) {
        connect_to_address_text(w.node(), onion_peer);
        asked = now;
    }
    return false;
}

TEST_F(RegtestNetworkTornet, AKilledBuiltInTorIsStartedAgainAndAWaitingPaymentLeavesThroughIt) {
    const auto& base = base_chain(80);
    test::ScratchDir scratch;
    RegtestNode m({.name = "M", .base = &base});
    RegtestNode r({.name = "R", .base = &base, .peers = {m.p2p_text()}});
    auto onion = test::OnionServiceHost::start(net(), scratch.path() / "onion", r.p2p_address().port());
    ASSERT_TRUE(onion) << onion.error().full_text();
    const std::string onion_peer =
        onion->onion() + ":" + std::to_string(test::OnionServiceHost::kOnionPort);
    auto d = test_support::WitnessPeer::listening();

    auto tor = start_joined_tor(net(), scratch.path() / "tor");
    ASSERT_TRUE(tor) << tor.error().full_text();
    const auto tor_ready = [] {
        const auto status = tor_status();
        return status && status->ready;
    };

    RegtestNode w({.name = "W", .base = &base, .peers = {d->address_text()}});
    wait_until(300s, "W's Tor is ready", tor_ready);
    wait_until(60s, "W greets the witness", [&] { return d->connected() && w.peer_count() == 1; });
    std::optional<std::chrono::steady_clock::time_point> asked;
    wait_until(300s, "W reaches R through Tor",
               [&] { return reached_through_tor(w, onion_peer, asked); });

    // The built-in Tor ends: W loses its way to R, and says why a payment made now waits.
    ASSERT_EQ(::kill(tor->tor_pid, SIGKILL), 0);
    wait_until(60s, "W sees its Tor gone", [&] {
        return !tor_ready() && w.node().count_route_peers() == 0;
    });
    auto t = w.transfer({3});
    ASSERT_TRUE(t) << t.error().full_text();
    const Hash32 id = transaction_id(*t);
    ASSERT_TRUE(submit_own_transaction(w.node(), *t));
    EXPECT_TRUE(w.node().own_tx_waits_for_route(id));

    // It is started again, reaches the network, and the payment leaves through it.
    wait_until(300s, "W's Tor is ready again", tor_ready);
    EXPECT_TRUE(test::processes_naming(scratch.path() / "tor" / "torrc").size() == 1);
    ASSERT_FALSE(d->got_transaction(id));
    asked.reset();
    wait_until(300s, "W reaches R through Tor again",
               [&] { return reached_through_tor(w, onion_peer, asked); });
    wait_until(120s, "R and M pool the payment", [&] { return r.pool_has(id) && m.pool_has(id); });
    EXPECT_FALSE(d->got_stem(id));
    EXPECT_FALSE(d->got_fluff(id));
    for (RegtestNode* node : {&m, &r, &w}) EXPECT_FALSE(node->has_ban()) << node->name();
}

}  // namespace
}  // namespace vorlen
