// Several whole nodes of the private test chain on 127.0.0.1, connected by the p2p layer as the
// program connects them: syncing, branch switches, restarts and the relay of payments. Every
// node runs on the system clock, so every wait is bounded by the real delays of the relay.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chain/chain_open.hpp"
#include "ledger/ids.hpp"
#include "node/mining.hpp"
#include "node/own_payments.hpp"
#include "node/unsent_list.hpp"
#include "p2p/outbound.hpp"
#include "support/regtest_harness.hpp"
#include "support/test_files.hpp"
#include "util/hex.hpp"
#include "wallet/amount.hpp"
#include "wallet/wallet.hpp"
#include "wallet_interface/client.hpp"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using test_support::base_chain;
using test_support::RegtestNode;
using test_support::wait_for_progress;
using test_support::wait_for_tip;
using test_support::wait_until;

using test_support::read_text;

void expect_no_ban(std::initializer_list<RegtestNode*> nodes) {
    for (RegtestNode* node : nodes) {
        if (node->running()) {
            EXPECT_FALSE(node->has_ban()) << node->name() << " holds a ban";
        }
    }
}

TEST(RegtestNetwork, MiningStemAndFluff) {
    // Arrows dial: A→B, B→C, C→D, E→B, and the witness F→A. A mines while it is connected: at
    // difficulty 1 its miner finds several blocks a second, more than a peer's new-block budget,
    // so A announces only what that budget takes and its peers fetch the rest by block sync.
    RegtestNode d({.name = "D"});
    RegtestNode c({.name = "C", .peers = {d.p2p_text()}, .wallet_interface = true});
    RegtestNode b({.name = "B", .peers = {c.p2p_text()}});
    RegtestNode a({.name = "A", .wallet_interface = true});
    RegtestNode e({.name = "E", .peers = {b.p2p_text()}});
    const std::vector<RegtestNode*> nodes = {&a, &b, &c, &d, &e};
    const test_support::TestWallet& wallet = test_support::funded_wallet();
    const test_support::TestWallet& v = test_support::funded_payee();

    connect_user_address(a.node(), b.p2p_address());
    auto f = test_support::WitnessPeer::dialling(a.p2p_address());
    wait_until(30s, "A and E reach B, B reaches C, C reaches D and F reaches A", [&] {
        return a.peer_id_of(b) && e.peer_id_of(b) && b.peer_id_of(c) && c.peer_id_of(d) &&
               a.peer_count() >= 2;
    });
    start_mining(a.shared(), wallet.address, 1);
    wait_for_progress(60s, "A has 86 blocks", [&] { return a.length(); }, 86);
    stop_mining(a.node());
    wait_until(30s, "A's miner has counted its last block",
               [&] { return a.node().mined_accepted.load() == a.length() - 1; });
    wait_for_tip(60s, "every node holds A's tip", {&b, &c, &d, &e}, a);
    EXPECT_EQ(a.node().mined_accepted.load(), a.length() - 1) << "A's chain is A's own";

    const std::string a_interface = a.wallet_address()->to_string();
    auto view = wi::sync_from_node(a_interface, Network::Regtest, a.folder());
    ASSERT_TRUE(view) << view.error().full_text();
    auto payment = build_send(wallet.keys, **view, v.address, kUnitsPerVrl, 0);
    ASSERT_TRUE(payment) << payment.error().full_text();
    const Hash32 id = transaction_id(*payment);
    auto answer = wi::send_transaction_to_node(a_interface, *payment, a.folder());
    ASSERT_TRUE(answer) << answer.error().full_text();

    wait_until(30s, "A sent its payment to a peer", [&] {
        auto relay = a.node().relay.lock();
        auto own = relay->own_payments.find(id);
        return own != relay->own_payments.end() && !own->second.sent_to.empty();
    });
    {
        // A's upkeep also dials the nodes it learns of through B, so its one stem destination
        // may be any of them; never the witness, which dialled A.
        std::set<std::uint64_t> nodes_at_a;
        for (RegtestNode* node : {&b, &c, &d, &e}) {
            if (auto known = a.peer_id_of(*node)) nodes_at_a.insert(*known);
        }
        std::set<std::uint64_t> sent_to;
        {
            auto relay = a.node().relay.lock();
            sent_to = relay->own_payments.at(id).sent_to;
        }
        ASSERT_EQ(sent_to.size(), 1u);
        EXPECT_TRUE(nodes_at_a.contains(*sent_to.begin()));
    }
    wait_until(240s, "A to E pool the payment", [&] {
        for (RegtestNode* node : nodes) {
            if (!node->pool_has(id)) return false;
        }
        return true;
    });
    EXPECT_FALSE(f->got_stem(id)) << "the witness got the payment as a stem";

    // Public copies come back from every node here: one from the stem destination marks the
    // payment reached, one from any other node first shows that it spread and ends its record.
    wait_until(240s, "A's payment is known to have reached the network", [&] {
        auto relay = a.node().relay.lock();
        auto own = relay->own_payments.find(id);
        return own == relay->own_payments.end() ? !relay->stem_pool.contains(id)
                                                : own->second.reached;
    });
    EXPECT_FALSE(f->got_stem(id)) << "the witness got the payment as a stem";
    const Hash32 block = test_support::mine_block(a.node(), wallet.address);
    ASSERT_TRUE(a.height_holding(id)) << "A's block left its payment out";
    wait_until(60s, "every pool dropped the mined payment", [&] {
        for (RegtestNode* node : nodes) {
            if (node->tip() != block || node->pool_has(id)) return false;
        }
        return true;
    });
    const std::string c_interface = c.wallet_address()->to_string();
    wait_until(60s, "V's view through C shows the payment received", [&] {
        auto seen = wi::sync_from_node(c_interface, Network::Regtest, std::nullopt);
        if (!seen) return false;
        for (const auto& found : find_outputs_to_keys(v.keys.view, v.address.spend, **seen)) {
            if (found.amount == kUnitsPerVrl) return true;
        }
        return false;
    });
    for (RegtestNode* node : nodes) EXPECT_FALSE(node->has_ban()) << node->name();
}

TEST(RegtestNetwork, ThreeNodesStartedTogetherWhileOneMines) {
    // As a new user tries it: A mines from the start, before B dials it and on while C joins.
    // Its miner finds blocks faster than a peer takes announcements; nobody is banned for them,
    // and everybody reaches A's tip.
    RegtestNode a({.name = "A"});
    start_mining(a.shared(), test_support::funded_wallet().address, 1);
    RegtestNode b({.name = "B", .peers = {a.p2p_text()}});
    wait_for_progress(60s, "A has 40 blocks", [&] { return a.length(); }, 40);
    RegtestNode c({.name = "C", .peers = {a.p2p_text(), b.p2p_text()}});
    wait_until(30s, "B and C reach A, C reaches B",
               [&] { return b.peer_id_of(a) && c.peer_id_of(a) && c.peer_id_of(b); });
    const std::uint64_t joined = a.length();
    wait_for_progress(60s, "A mined 80 blocks more while connected", [&] { return a.length(); },
                      joined + 80);
    stop_mining(a.node());
    wait_until(30s, "A's miner has counted its last block",
               [&] { return a.node().mined_accepted.load() == a.length() - 1; });
    wait_for_tip(60s, "B and C hold A's tip", {&b, &c}, a);
    expect_no_ban({&a, &b, &c});
    for (RegtestNode* node : {&a, &b, &c})
        EXPECT_EQ(node->count_lines("too many messages"), 0u) << node->name();
}

TEST(RegtestNetwork, ThreeFreshNodesCatchUpWithAMinerThatMinesOn) {
    // As three new users join a miner far ahead at once: each takes the miner's chain in one long
    // answer, its reader busy with the proof of work of every block while the miner's
    // announcements of the blocks it finds meanwhile wait in the socket. Nobody is banned for
    // them, and everybody reaches the miner's tip.
    RegtestNode m({.name = "M", .base = &base_chain(900)});
    start_mining(m.shared(), test_support::funded_wallet().address, 1);
    const auto start = std::chrono::steady_clock::now();
    RegtestNode a({.name = "A", .peers = {m.p2p_text()}});
    RegtestNode b({.name = "B", .peers = {m.p2p_text()}});
    RegtestNode c({.name = "C", .peers = {m.p2p_text()}});
    const std::vector<RegtestNode*> fresh = {&a, &b, &c};
    const std::uint64_t joined = m.length();
    // The chain the miner had when they came, and blocks it found while they took it.
    for (RegtestNode* node : fresh) {
        wait_for_progress(60s, node->name() + " has the miner's chain and blocks found since",
                          [&] { return node->length(); }, joined + 20);
    }
    stop_mining(m.node());
    wait_until(30s, "M's miner has counted its last block",
               [&] { return m.node().mined_accepted.load() == m.length() - 900; });
    wait_for_tip(60s, "A, B and C hold M's tip", fresh, m);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - start);
    RecordProperty("catch_up_seconds", static_cast<int>(took.count()));
    RecordProperty("blocks", static_cast<int>(m.length()));
    expect_no_ban({&m, &a, &b, &c});
    for (RegtestNode* node : {&m, &a, &b, &c})
        EXPECT_EQ(node->count_lines("banned"), 0u) << node->name();
}

TEST(RegtestNetwork, FreshNodeSyncs) {
    RegtestNode s({.name = "S", .base = &base_chain(300)});
    RegtestNode f({.name = "F", .peers = {s.p2p_text()}});

    wait_for_progress(60s, "F has S's 300 blocks", [&] { return f.length(); }, 300);
    wait_until(30s, "F holds S's blocks", [&] { return f.block_ids() == s.block_ids(); });
    const std::uint64_t length = f.length();
    const Hash32 tip = f.tip();
    EXPECT_EQ(length, 300u);
    expect_no_ban({&s, &f});

    f.stop();
    auto reopened = open_chain_folder(f.folder(), Network::Regtest);
    ASSERT_TRUE(reopened) << reopened.error().full_text();
    EXPECT_TRUE(reopened->open_report.empty());
    EXPECT_EQ(reopened->blocks.size(), length);
    EXPECT_EQ(reopened->block_ids.back(), tip);
}

TEST(RegtestNetwork, HeavierBranchWins) {
    const test_support::BaseChain& base = base_chain(80);
    RegtestNode b({.name = "B", .base = &base});
    RegtestNode a({.name = "A", .base = &base, .peers = {b.p2p_text()}});
    RegtestNode c({.name = "C", .base = &base});
    const WalletAddress& miner = test_support::funded_wallet().address;
    wait_until(30s, "A and B are connected",
               [&] { return a.peer_count() == 1 && b.peer_count() == 1; });

    auto t = a.transfer({1});
    ASSERT_TRUE(t) << t.error().full_text();
    const Hash32 id = transaction_id(*t);
    ASSERT_TRUE(submit_own_transaction(a.node(), *t));

    // B's miner leaves a transaction out while it is stem-relayed; it mines from the moment T is
    // public, so that the branch stays short.
    wait_until(240s, "B holds T publicly", [&] { return b.pool_has(id) && !b.stem_has(id); });
    start_mining(b.shared(), miner, 1);
    wait_for_progress(60s, "B has 83 blocks", [&] { return b.length(); }, 83);
    // Every block B mines meanwhile is progress; the one holding T ends the wait.
    constexpr std::uint64_t kHeld = std::numeric_limits<std::uint64_t>::max();
    wait_for_progress(60s, "B mined T into a block",
                      [&] { return b.height_holding(id) ? kHeld : b.length(); }, kHeld);
    stop_mining(b.node());
    // A block being accepted when the switch went off may still come.
    const std::uint64_t target = b.length() + 1 + 3;

    start_mining(c.shared(), miner, 1);
    wait_for_progress(60s, "C's branch is 3 blocks longer than B's", [&] { return c.length(); },
                      target);
    stop_mining(c.node());

    connect_user_address(c.node(), b.p2p_address());
    wait_for_tip(60s, "A, B and C share C's tip", {&a, &b}, c);
    EXPECT_FALSE(b.height_holding(id));
    wait_until(60s, "T is back in A's and B's pools and reaches C's",
               [&] { return a.pool_has(id) && b.pool_has(id) && c.pool_has(id); });

    // C is connected now: its template takes T once C holds it publicly.
    wait_until(120s, "C holds T publicly", [&] { return c.pool_has(id) && !c.stem_has(id); });
    const Hash32 block = test_support::mine_block(c.node(), miner);
    ASSERT_TRUE(c.height_holding(id)) << "C's block left T out";
    wait_until(120s, "T lies in the same block on all three", [&] {
        const auto ha = a.height_holding(id);
        const auto hb = b.height_holding(id);
        const auto hc = c.height_holding(id);
        return hc && ha == hc && hb == hc && a.tip() == block && b.tip() == block;
    });
    expect_no_ban({&a, &b, &c});
}

TEST(RegtestNetwork, APaymentLeavesThroughANodeThatDialledFirstOnceTheUserConnectsToIt) {
    // As a new user tried it: N and M dialled A, so A has two peers and dialled none; A's
    // payment waits. Then A's user connects to N. Whichever of the two connections between A and
    // N the crossing rule keeps, N is a node A chose, and the payment leaves through it.
    const test_support::BaseChain& base = base_chain(80);
    RegtestNode a({.name = "A", .base = &base});
    RegtestNode n({.name = "N", .base = &base, .peers = {a.p2p_text()}});
    RegtestNode m({.name = "M", .base = &base, .peers = {a.p2p_text()}});
    wait_until(30s, "N and M reach A",
               [&] { return a.peer_id_of(n) && a.peer_id_of(m) && a.peer_count() == 2; });
    ASSERT_EQ(a.node().count_outbound_peers(), 0u);

    auto t = a.transfer({1});
    ASSERT_TRUE(t) << t.error().full_text();
    const Hash32 id = transaction_id(*t);
    ASSERT_TRUE(submit_own_transaction(a.node(), *t));
    ASSERT_TRUE(a.node().own_tx_waiting(id));

    connect_user_address(a.node(), n.p2p_address());
    wait_until(60s, "A's payment left", [&] {
        auto relay = a.node().relay.lock();
        auto own = relay->own_payments.find(id);
        return own != relay->own_payments.end() && !own->second.sent_to.empty();
    });
    {
        const auto known = a.peer_id_of(n);
        ASSERT_TRUE(known);
        auto relay = a.node().relay.lock();
        EXPECT_EQ(relay->own_payments.at(id).sent_to, std::set<std::uint64_t>{*known});
    }
    EXPECT_FALSE(a.node().own_tx_waiting(id));
    EXPECT_EQ(a.node().count_outbound_peers(), 1u);
    EXPECT_EQ(a.peer_count(), 2u);
    wait_until(120s, "N and M pool the payment", [&] { return n.pool_has(id) && m.pool_has(id); });
    expect_no_ban({&a, &n, &m});
}

TEST(RegtestNetwork, RestartKeepsChainPeersAndUnsent) {
    const test_support::BaseChain& base = base_chain(80);
    RegtestNode b({.name = "B", .base = &base});
    RegtestNode a({.name = "A", .base = &base, .peers = {b.p2p_text()}});
    const SocketAddress b_address = b.p2p_address();
    const std::filesystem::path peers_file = a.folder() / "peers.txt";
    const std::filesystem::path unsent_file = a.folder() / "unsent-transactions.txt";

    wait_until(90s, "A's peers.txt names B",
               [&] { return read_text(peers_file).find(b.p2p_text()) != std::string::npos; });
    b.stop();
    wait_until(30s, "A sees B gone", [&] { return a.peer_count() == 0; });

    auto t = a.transfer({1});
    ASSERT_TRUE(t) << t.error().full_text();
    const Hash32 id = transaction_id(*t);
    const std::string id_hex = hex_encode(id);
    ASSERT_TRUE(submit_own_transaction(a.node(), *t));
    const auto waits = pending_wait_text(a.node(), id);
    ASSERT_TRUE(waits);
    EXPECT_NE(waits->find("none is connected yet"), std::string::npos) << *waits;
    // The plain line first, then the mark.
    EXPECT_EQ(read_text(unsent_file), id_hex + "\n" + id_hex + " never-left\n");

    const std::uint64_t length = a.length();
    const Hash32 tip = a.tip();
    a.stop();

    b.restart({}, b_address);
    a.restart({});
    EXPECT_EQ(a.length(), length);
    EXPECT_EQ(a.tip(), tip);
    EXPECT_EQ(resume_unsent_transactions(a.node()), 1u);
    wait_until(30s, "A dials B from peers.txt", [&] { return a.peer_count() == 1; });
    wait_until(120s, "T enters B's pool", [&] { return b.pool_has(id); });
    wait_until(30s, "the unsent list no longer calls T never-left", [&] {
        const std::string text = read_text(unsent_file);
        return text.find(id_hex) != std::string::npos &&
               text.find(std::string(kNeverLeftWord)) == std::string::npos;
    });
    expect_no_ban({&a, &b});
}

}  // namespace
}  // namespace vorlen
