/*
 * Checks the open routine's decision functions one at a time, mostly with tables of inputs and
 * expected results. Where a rule depends on time, the test passes in the current time or the
 * elapsed duration, so a limit can be tried exactly at its edge and just past it without waiting.
 * Most of the functions keep nothing between calls. The exceptions are the route timer, whose
 * answer depends on the calls before it, and the chain check progress, which writes into the
 * shared app state and asks for a repaint.
 */
#include "app/core/open_routine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/core/chain_open_report.hpp"
#include "app/core/tor_and_interface.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;

Clock::Duration ms(std::int64_t count) { return std::chrono::milliseconds(count); }

TEST(OpenRoutinePieces, FollowerAddressIsTheWalletPortOnLoopback) {
    EXPECT_EQ(follower_address(Network::Main, {}), "127.0.0.1:24081");
    EXPECT_EQ(follower_address(Network::Regtest, {}), "127.0.0.1:34081");
    OpenSeams seams;
    seams.wallet_port = 40123;
    EXPECT_EQ(follower_address(Network::Main, seams), "127.0.0.1:40123");
}

TEST(OpenRoutinePieces, TestPortsTakeTwoDecimalPorts) {
    struct Case {
        const char* value;
        std::optional<std::uint16_t> p2p;
        std::optional<std::uint16_t> wallet;
    };
    // The value is taken whole or not at all: one bad half leaves both ports unset. 65535 is the
    // largest 16-bit port, so 65536 is refused instead of wrapping to 0, and a space, a sign or a
    // third number is refused too.
    for (const Case& c : std::initializer_list<Case>{
             {"40000,40001", 40000, 40001},
             {"1,65535", 1, 65535},
             {"40000", std::nullopt, std::nullopt},
             {"40000,", std::nullopt, std::nullopt},
             {",40001", std::nullopt, std::nullopt},
             {"40000,65536", std::nullopt, std::nullopt},
             {"40000, 40001", std::nullopt, std::nullopt},
             {"-1,40001", std::nullopt, std::nullopt},
             {"40000,40001,40002", std::nullopt, std::nullopt},
         }) {
        OpenSeams seams;
        apply_test_ports(seams, c.value);
        EXPECT_EQ(seams.p2p_port, c.p2p) << c.value;
        EXPECT_EQ(seams.wallet_port, c.wallet) << c.value;
        // The listen address turns to loopback exactly when the ports were taken, so a refused
        // value leaves the address alone as well.
        EXPECT_EQ(seams.listen_ip == IpAddress::loopback_v4(), c.p2p.has_value()) << c.value;
    }
}

TEST(OpenRoutinePieces, PeerListTakesEachGoodValueOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> saved;
        std::vector<std::string> values;
        std::vector<std::string> peers;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"the same value twice", {}, {"10.0.0.5:34080", "10.0.0.5:34080"}, {"10.0.0.5:34080"}},
             {"padded, no port", {}, {" 10.0.0.5 "}, {"10.0.0.5:34080"}},
             {"IPv6 loopback", {}, {"::1"}, {"[::1]:34080"}},
             {"refused values", {}, {"", "a b", "10.0.0.6"}, {"10.0.0.6:34080"}},
             {"a value and its completed form",
              {},
              {"10.0.0.5", "10.0.0.5:34080"},
              {"10.0.0.5:34080"}},
             {"saved lines first, as they are",
              {"10.0.0.7:1", "host.example:34080"},
              {"10.0.0.5"},
              {"10.0.0.7:1", "host.example:34080", "10.0.0.5:34080"}},
             {"a value already saved", {"10.0.0.5:34080"}, {"10.0.0.5"}, {"10.0.0.5:34080"}},
             {"a saved line twice", {"10.0.0.7:1", "10.0.0.7:1"}, {}, {"10.0.0.7:1"}},
         }) {
        // Regtest supplies the port 34080 that the completed forms in the table carry.
        EXPECT_EQ(peer_list(c.saved, c.values, Network::Regtest), c.peers) << c.name;
    }
}

TEST(OpenRoutinePieces, PeerValuesAreEveryValueAfterPeer) {
    const std::vector<std::string> args = {"vorlen-wallet", "--peer", "a",     "--regtest",
                                           "--peer",        "b",      "--peer"};
    // The last "--peer" has nothing after it and adds no entry, and "--regtest" between the pairs
    // is not mistaken for a value.
    EXPECT_EQ(peer_values(args), (std::vector<std::string>{"a", "b"}));
}

TEST(OpenRoutinePieces, FollowerSyncsFirstOnRequestAndAfterTwentySeconds) {
    struct Case {
        const char* name;
        bool first;
        bool refresh;
        Clock::Duration since;
        bool due;
    };
    // The limit is exclusive: exactly 20 s is not yet due, 20.001 s is. The first pass and a
    // refresh request count at once, whatever time has passed.
    for (const Case& c : std::initializer_list<Case>{
             {"first pass", true, false, 0s, true},
             {"20 s", false, false, 20s, false},
             {"20.001 s", false, false, ms(20001), true},
             {"refresh at 1 s", false, true, 1s, true},
         }) {
        EXPECT_EQ(follower_sync_due(c.first, c.refresh, c.since), c.due) << c.name;
    }
}

TEST(OpenRoutinePieces, FollowerSyncStateFromTheRunningProgramsInfo) {
    // A fixed time makes each tip age exact, as the tip's timestamp is computed as now minus the
    // age.
    constexpr std::uint64_t now = 1'800'000'000;
    LinkStatus synced_info;
    synced_info.blocks = 50;
    synced_info.peers = 2;
    synced_info.blocks_behind = 0;
    // Each variant is a copy that differs from the synced one in the blocks-behind figure alone,
    // so a different result can only come from that figure or the tip age.
    LinkStatus far_behind = synced_info;
    far_behind.blocks_behind = 101;
    LinkStatus no_behind = synced_info;
    no_behind.blocks_behind.reset();
    struct Case {
        const char* name;
        Network network;
        std::optional<LinkStatus> info;
        std::uint64_t tip_age;
        FollowerSync expected;
    };
    // A reported blocks-behind figure outranks the tip's age: with 0 behind, a tip 5000 s old
    // still leaves the last flag false. Only when the info lacks the figure does the age decide,
    // false at 600 s and true at 601 s. The middle flag marks that lacking figure, and stays false
    // when there is no info at all.
    for (const Case& c : std::initializer_list<Case>{
             {"behind 0, peers 2", Network::Main, synced_info, 5000, {0, false, false}},
             {"behind 101", Network::Main, far_behind, 0, {101, false, true}},
             {"no behind, tip 600 s old", Network::Main, no_behind, 600, {0, true, false}},
             {"no behind, tip 601 s old", Network::Main, no_behind, 601, {0, true, true}},
             {"no info, tip 60 s old", Network::Main, std::nullopt, 60, {0, false, false}},
         }) {
        EXPECT_EQ(follower_sync_state(c.network, c.info, now - c.tip_age, now), c.expected)
            << c.name;
    }
}

TEST(OpenRoutinePieces, OwnNodeSyncUsesALeadOfZero) {
    constexpr std::uint64_t now = 1'800'000'000;
    // An old tip with no synced peer is not synced; a synced peer makes it so.
    EXPECT_TRUE(own_chain_not_synced(Network::Main, 10, now - 601, 0, now));
    EXPECT_FALSE(own_chain_not_synced(Network::Main, 10, now - 601, 1, now));
    // The age limit is exclusive: 600 s still counts as synced without any synced peer, 601 s does
    // not.
    EXPECT_FALSE(own_chain_not_synced(Network::Main, 10, now - 600, 0, now));
    // On Regtest even a tip time of 0 does not count as unsynced, so a test chain with old blocks
    // is not held back.
    EXPECT_FALSE(own_chain_not_synced(Network::Regtest, 10, 0, 0, now));
    // Being 100 blocks behind is tolerated and 101 is not; the flag in the first argument is
    // enough by itself, even at 0 blocks.
    EXPECT_FALSE(own_node_catching_up(false, 100));
    EXPECT_TRUE(own_node_catching_up(false, 101));
    EXPECT_TRUE(own_node_catching_up(true, 0));
}

TEST(OpenRoutinePieces, RescanChoice) {
    using R = RescanChoice;
    // A state that has been scanned before and has no other reason to scan; each case below
    // changes just the inputs it needs.
    const RescanInputs quiet{.scanned = true};
    // Works on a copy, so one case's changes cannot leak into the next.
    auto with = [&](auto change) {
        RescanInputs inputs = quiet;
        change(inputs);
        return inputs;
    };
    struct Case {
        const char* name;
        RescanInputs inputs;
        RescanChoice expected;
    };
    const Case cases[] = {
        {"nothing changed at 60 s", with([](RescanInputs& i) { i.since_last_scan = 60s; }),
         R::None},
        {"nothing changed at 60.5 s", with([](RescanInputs& i) { i.since_last_scan = ms(60500); }),
         R::FromOwnChain},
        {"pool size or block count changed", with([](RescanInputs& i) { i.chain_changed = true; }),
         R::FromOwnChain},
        {"first pass", with([](RescanInputs& i) { i.scanned = false; }), R::FromOwnChain},
        {"refresh", with([](RescanInputs& i) { i.refresh_requested = true; }), R::FromOwnChain},
        {"catching-up text, bootstrap view in use, 61 s", with([](RescanInputs& i) {
             // A changed chain would normally lead to FromOwnChain, but while the bootstrap view
             // stands in for a chain that is catching up, only the local view is scanned again,
             // and only once more than 60 s have passed.
             i.catching_up_shown = true;
             i.use_bootstrap_view = true;
             i.chain_changed = true;
             i.since_last_scan = 61s;
         }),
         R::LocalViewOnly},
        {"catching-up text, bootstrap view in use, 30 s", with([](RescanInputs& i) {
             // Even a refresh request does not shorten the wait in this state: at 30 s nothing is
             // scanned.
             i.catching_up_shown = true;
             i.use_bootstrap_view = true;
             i.refresh_requested = true;
             i.since_last_scan = 30s;
         }),
         R::None},
        {"catching-up text, view not in use",
         with([](RescanInputs& i) { i.catching_up_shown = true; }), R::FromOwnChain},
        {"bootstrap view taken this pass, 61 s", with([](RescanInputs& i) {
             // A view taken during this very pass has the same effect as one in use, without the
             // catching-up text being set.
             i.bootstrap_view_taken = true;
             i.chain_changed = true;
             i.since_last_scan = 61s;
         }),
         R::LocalViewOnly},
        {"bootstrap view taken this pass, 30 s", with([](RescanInputs& i) {
             i.bootstrap_view_taken = true;
             i.since_last_scan = 30s;
         }),
         R::None},
    };
    for (const Case& c : cases) EXPECT_EQ(rescan_choice(c.inputs), c.expected) << c.name;
}

TEST(OpenRoutinePieces, TorRouteTimerRunsWhileTorIsReadyWithOutboundPeersButNoRoute) {
    // The timer remembers when its condition began to hold, so these calls depend on their order
    // and on times that move forward.
    const Clock::Instant t0{};
    TorRouteTimer timer;
    EXPECT_EQ(timer.update(true, 1, 0, t0), std::optional<Clock::Duration>(0s));
    EXPECT_EQ(timer.update(true, 1, 0, t0 + 5s), std::optional<Clock::Duration>(5s));
    EXPECT_EQ(timer.update(true, 1, 1, t0 + 6s), std::nullopt);
    // Stopped: it starts again from the next time it holds.
    EXPECT_EQ(timer.update(true, 1, 0, t0 + 7s), std::optional<Clock::Duration>(0s));
    // This call and the next each break one condition, first Tor's readiness and then the outbound
    // peers, and either one is enough to give no duration.
    EXPECT_EQ(timer.update(false, 1, 0, t0 + 8s), std::nullopt);
    EXPECT_EQ(timer.update(true, 0, 0, t0 + 9s), std::nullopt);
}

TEST(OpenRoutinePieces, ClockWarningMapping) {
    EXPECT_EQ(clock_warning_shown(ClockVerdict::Ahead), std::optional<bool>(true));
    EXPECT_EQ(clock_warning_shown(ClockVerdict::Behind), std::optional<bool>(false));
    // No verdict gives an empty optional, which differs from the false that Behind gives, so a
    // caller can tell "no answer" from "do not show".
    EXPECT_EQ(clock_warning_shown(ClockVerdict::None), std::nullopt);
}

TEST(OpenRoutinePieces, ChainCheckProgressSetsTheTextAndAsksForARepaint) {
    Guarded<AppShared> shared;
    int repaints = 0;
    // The count is read straight after the call without any waiting, so the repaint has to be
    // requested before the function returns.
    chain_check_progress(shared, RepaintRequest([&] { ++repaints; }), 1, 40);
    EXPECT_EQ(shared.lock()->status_text,
              "Checking the chain once: block 1 of 40. An older Vorlen version kept it, so this "
              "version checks every block once. This can take a few minutes; please leave the "
              "wallet open.");
    EXPECT_EQ(repaints, 1);
}

TEST(ChainOpenReport, LineShownWithAFullStop) {
    struct Case {
        const char* line;
        const char* shown;
    };
    // Only a full stop at the end prevents another from being added; other punctuation is kept and
    // followed by one, as in "x!.", and an empty line becomes ".".
    for (const Case& c : std::initializer_list<Case>{
             {"", "."}, {"x.", "x."}, {"x!", "x!."}, {"x:", "x:."}, {"x", "x."}}) {
        EXPECT_EQ(chain_open_report_line(c.line), c.shown) << c.line;
    }
}

}  // namespace
}  // namespace vorlen::app
