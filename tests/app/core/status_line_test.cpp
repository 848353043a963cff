// The status line of the wallet window and its hover text, for every case of the shared record.
#include "app/core/status_line.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/tor_and_interface.hpp"
#include "app/core/tor_start.hpp"
#include "app/core/wait_texts.hpp"
#include "support/fake_chain_link.hpp"

namespace vorlen::app {
namespace {

using std::chrono::seconds;

// Divides evenly by 60, so a tip at time 0 gives exactly 1,800,000,000 / 60 = 30,000,000 minutes
// in the table below. Passing the time in as an argument keeps the expected texts independent of
// the real clock.
constexpr std::uint64_t kNow = 1'800'000'000;

// A node of this computer at block 120 with 3 peers, one of them its own, and a fresh tip.
AppShared own_node_line() {
    // Built anew on each call, so what one case changes can't leak into the next. The tests that
    // start from it state only what differs from a healthy node.
    AppShared shared;
    shared.wallet_height = 120;
    shared.chain_link = test_support::fake_link();
    shared.peer_count = 3;
    shared.outbound_peer_count = 1;
    // 30 s is under one minute, so a line that gives the age of this tip reads "0 min ago".
    shared.tip_time = kNow - 30;
    return shared;
}

// One row of the table: a change to the healthy record, the arguments that go with it and the
// exact line expected. The last three fields have defaults, so a row names them only when it is
// about a view-only wallet or another network.
struct StatusCase {
    const char* name;
    std::function<void(AppShared&)> set;
    std::string expected;
    // False stands for a view-only wallet, whose line says nothing about how payments leave.
    bool can_send = true;
    std::optional<TorStatus> tor{};
    Network network = Network::Main;
};

TEST(StatusLine, TextOfEachCase) {
    // The labels come from the same function the program uses, so the rows follow the TorKind and
    // not a copied wording. Some rows capture both strings by reference, so they must live until
    // the loop below has called every row's function.
    const std::string local(tor_kind_label(TorKind::LocalTor));
    const std::string built_in(tor_kind_label(TorKind::BuiltIn));
    const std::vector<StatusCase> cases{
        {"no wallet height with everything else set",
         [](AppShared& s) {
             // Without a wallet height the line is just "Connecting...". The other fields are set
             // to values that would each add text or choose another form, which proves that the
             // height is checked before them.
             s.wallet_height.reset();
             s.tor_failed = true;
             s.own_payment_wait = seconds{600};
             s.clock_warning = true;
             s.catching_up_text = "Catching up";
             s.chain_link = test_support::fake_link(ChainKeeper::RunningProgram);
         },
         "Connecting..."},
        {"follower, can send, public",
         [](AppShared& s) {
             // When the chain is kept by a program already running, the line takes a shorter form:
             // no peer count, no sync state, no Tor failure, no clock warning. Even an own payment
             // that has waited 600 s doesn't put its notice in front.
             s.chain_link = test_support::fake_link(ChainKeeper::RunningProgram);
             s.running_program_public = true;
             s.tor_failed = true;
             s.own_payment_wait = seconds{600};
             // False is a warning too: it means the clock seems behind. Only an empty value means
             // that the clock is fine, so this field must not be tested as a plain yes or no.
             s.clock_warning = false;
         },
         "Block 120 - using the node already running on this computer - payments leave "
         "directly, without Tor"},
        {"follower, can send, not public",
         [](AppShared& s) {
             // With running_program_public left at its default, the ending about payments leaving
             // directly is absent, although this wallet can send.
             s.chain_link = test_support::fake_link(ChainKeeper::RunningProgram);
             s.tor_failed = true;
         },
         "Block 120 - using the node already running on this computer"},
        {"follower, view-only, public",
         [](AppShared& s) {
             s.chain_link = test_support::fake_link(ChainKeeper::RunningProgram);
             s.running_program_public = true;
         },
         "Block 120 - using the node already running on this computer", false},
        // Up to date while no peer knows a longer chain, however old the last block.
        {"tip 601 s old, no peer ahead", [](AppShared& s) { s.tip_time = kNow - 601; },
         "Block 120 - 3 peers - up to date"},
        {"tip at time 0, no peer ahead", [](AppShared& s) { s.tip_time = 0; },
         "Block 120 - 3 peers - up to date"},
        {"a peer ahead, tip 601 s old",
         [](AppShared& s) {
             // One peer ahead is enough to turn "up to date" into "catching up", and only then is
             // the tip's age shown. Minutes are rounded down: 601 / 60 gives 10.
             s.peers_ahead = 1;
             s.tip_time = kNow - 601;
         },
         "Block 120 - 3 peers - catching up, last block 10 min ago"},
        {"a peer ahead, tip 30 s old", [](AppShared& s) { s.peers_ahead = 1; },
         "Block 120 - 3 peers - catching up, last block 0 min ago"},
        {"a peer ahead, tip ahead of the clock",
         [](AppShared& s) {
             // A block may carry a time later than this computer's clock. kNow is unsigned, so a
             // plain kNow - tip_time would wrap round to a huge number; the expected age is 0
             // minutes instead.
             s.peers_ahead = 2;
             s.tip_time = kNow + 86'400;
         },
         "Block 120 - 3 peers - catching up, last block 0 min ago"},
        {"a peer ahead, tip at time 0",
         [](AppShared& s) {
             s.peers_ahead = 1;
             s.tip_time = 0;
         },
         "Block 120 - 3 peers - catching up, last block 30000000 min ago"},
        {"no peers and a fresh tip",
         [](AppShared& s) {
             // Having no peers outranks a fresh tip: the line says that it looks for other nodes,
             // not that it is up to date. Both counts are cleared because the outbound peers are
             // part of the total.
             s.peer_count = 0;
             s.outbound_peer_count = 0;
         },
         "Block 120 - 0 peers - looking for other nodes"},
        {"a public node's balance meanwhile",
         [](AppShared& s) {
             s.peers_ahead = 1;
             s.tip_time = kNow - 1200;
             // The text stored here isn't shown on the line. That it is set at all adds "balance
             // from a public node meanwhile" after the age, here 1200 / 60 = 20 minutes.
             s.catching_up_text = "Catching up with the network";
         },
         "Block 120 - 3 peers - catching up, last block 20 min ago, balance from a public node "
         "meanwhile"},
        {"A 200 s, Tor fine",
         [&](AppShared& s) {
             // In the row names, A is own_payment_wait and C is own_payment_route_wait. 200 s is
             // past the 180 s limit and rounds down to 3 minutes. The notice goes in front of the
             // block, even though Tor is ready and has a route peer.
             s.own_payment_wait = seconds{200};
             s.tor_in_use = built_in;
             s.tor_ready = true;
             s.route_peer_count = 1;
         },
         "PAYMENT NOT SENT YET (3 min) - Block 120 - 3 peers - up to date - payments leave "
         "through Tor (1)"},
        {"Tor failed and A 30 s",
         [](AppShared& s) {
             // A failed Tor lifts the 180 s limit, so a wait of 30 s already counts and shows as 0
             // minutes. This also fixes the order of the two notices: the payment first, then Tor.
             s.tor_failed = true;
             s.own_payment_wait = seconds{30};
         },
         "PAYMENT NOT SENT YET (0 min) - TOR DID NOT START - Block 120 - 3 peers - up to date"},
        {"C 200 s", [](AppShared& s) { s.own_payment_route_wait = seconds{200}; },
         "PAYMENT NOT SENT YET (3 min) - Block 120 - 3 peers - up to date"},
        {"a proxy with I2P",
         [](AppShared& s) {
             // No proxy_shown is set here, so the proxy is called Tor. A later test sets it and
             // gets the address instead.
             s.proxy_set = true;
             s.i2p_proxy_set = true;
         },
         "Block 120 - 3 peers - up to date - through Tor and I2P"},
        {"a proxy without I2P", [](AppShared& s) { s.proxy_set = true; },
         "Block 120 - 3 peers - up to date - through Tor"},
        {"I2P alone", [](AppShared& s) { s.i2p_proxy_set = true; },
         "Block 120 - 3 peers - up to date - with I2P"},
        {"Tor in use with 2 route peers",
         [&](AppShared& s) {
             // The number in brackets is route_peer_count, not the 3 peers of the node.
             s.tor_in_use = local;
             s.tor_ready = true;
             s.route_peer_count = 2;
         },
         "Block 120 - 3 peers - up to date - payments leave through Tor (2)"},
        {"Tor in use without route peers",
         [&](AppShared& s) {
             // This row passes no TorStatus, so the text can give no percentage.
             s.tor_in_use = built_in;
             s.tor_ready = false;
         },
         "Block 120 - 3 peers - up to date - connecting to Tor"},
        {"Tor failed",
         [](AppShared& s) {
             // The failure takes the place of the choice to go without Tor: with both set, only
             // "TOR DID NOT START" appears and the ending about direct payments is left out.
             s.tor_failed = true;
             s.no_tor = true;
         },
         "TOR DID NOT START - Block 120 - 3 peers - up to date"},
        {"can send and no Tor", [](AppShared& s) { s.no_tor = true; },
         "Block 120 - 3 peers - up to date - payments leave directly, without Tor"},
        {"view-only and no Tor", [](AppShared& s) { s.no_tor = true; },
         "Block 120 - 3 peers - up to date", false},
        {"clock ahead", [](AppShared& s) { s.clock_warning = true; },
         "Block 120 - 3 peers - up to date - CLOCK WRONG: this computer's time seems ahead of the "
         "network; turn on \"Automatic Date & Time\" (NTP)"},
        {"clock behind", [](AppShared& s) { s.clock_warning = false; },
         "Block 120 - 3 peers - up to date - CLOCK WRONG: this computer's time seems behind the "
         "network; turn on \"Automatic Date & Time\" (NTP)"},
        {"clock fine", [](AppShared& s) { s.clock_warning.reset(); },
         "Block 120 - 3 peers - up to date"},
        // No Tor starts for the private test chain: its payments leave directly.
        {"private test chain", [](AppShared&) {},
         "Block 120 - 3 peers - up to date - payments leave directly (private test chain)", true,
         std::nullopt, Network::Regtest},
        {"private test chain, no Tor chosen", [](AppShared& s) { s.no_tor = true; },
         "Block 120 - 3 peers - up to date - payments leave directly (private test chain)", true,
         std::nullopt, Network::Regtest},
        {"private test chain, no peers",
         [](AppShared& s) {
             // The ending for the private test chain doesn't depend on peers: it stays while the
             // node still looks for some.
             s.peer_count = 0;
             s.outbound_peer_count = 0;
         },
         "Block 120 - 0 peers - looking for other nodes - payments leave directly (private test "
         "chain)",
         true, std::nullopt, Network::Regtest},
        {"private test chain, view-only", [](AppShared&) {}, "Block 120 - 3 peers - up to date",
         false, std::nullopt, Network::Regtest},
        {"private test chain through a proxy", [](AppShared& s) { s.proxy_set = true; },
         "Block 120 - 3 peers - up to date - through Tor", true, std::nullopt, Network::Regtest},
        {"test network", [](AppShared&) {}, "Block 120 - 3 peers - up to date", true,
         std::nullopt, Network::Test},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row, each by
    // its name.
    for (const StatusCase& c : cases) {
        AppShared shared = own_node_line();
        c.set(shared);
        EXPECT_EQ(status_line_text(shared, c.can_send, c.network, c.tor, kNow), c.expected)
            << c.name;
    }
}

// Checks the decision behind the PAYMENT NOT SENT YET notice apart from its wording. B in the row
// names is tor_route_wait.
TEST(StatusLine, PaymentNotSentYetNamesItsCaseAndWholeMinutes) {
    struct PaymentCase {
        const char* name;
        std::function<void(AppShared&)> set;
        // Empty means that no notice is due; the minutes of such a row are never compared.
        std::optional<PaymentNotSent::Case> which;
        std::int64_t minutes = 0;
    };
    using enum PaymentNotSent::Case;
    const std::vector<PaymentCase> cases{
        {"nothing waits", [](AppShared&) {}, std::nullopt},
        {"A 179 s", [](AppShared& s) { s.own_payment_wait = seconds{179}; }, std::nullopt},
        {"A 180 s", [](AppShared& s) { s.own_payment_wait = seconds{180}; }, WaitsForRoute, 3},
        {"A 59 s and Tor failed",
         [](AppShared& s) {
             // With Tor failed there is no lower limit: 59 s counts, as 0 whole minutes.
             s.own_payment_wait = seconds{59};
             s.tor_failed = true;
         },
         WaitsForRoute, 0},
        {"A 150 s and B 180 s",
         [](AppShared& s) {
             // The payment's own 150 s is under the limit, but the route has been missing for 180
             // s, and that is enough. The minutes still tell how long the payment has waited: 150
             // / 60 gives 2, not the 3 of the route.
             s.own_payment_wait = seconds{150};
             s.tor_route_wait = seconds{180};
         },
         WaitsForRoute, 2},
        {"A 150 s and B 180 s while connecting",
         [](AppShared& s) {
             s.own_payment_wait = seconds{150};
             s.tor_route_wait = seconds{180};
             // While a connection for the route is still being set up, the route's wait doesn't
             // count, so the same two times as in the row before give no notice.
             s.own_route_setting = true;
         },
         std::nullopt},
        {"A 10 s and C 300 s",
         [](AppShared& s) {
             // A at 10 s is too short to count, so C decides both the case and the minutes: 300 /
             // 60 = 5.
             s.own_payment_wait = seconds{10};
             s.own_payment_route_wait = seconds{300};
         },
         WaitsWithoutTor, 5},
        {"C 179 s", [](AppShared& s) { s.own_payment_route_wait = seconds{179}; }, std::nullopt},
    };
    for (const PaymentCase& c : cases) {
        AppShared shared;
        c.set(shared);
        const std::optional<PaymentNotSent> stuck = payment_not_sent_yet(shared);
        // This has to be an ASSERT: it ends the test when only one side has a value. Otherwise a
        // notice where none was expected would reach *c.which below and read an empty optional.
        ASSERT_EQ(stuck.has_value(), c.which.has_value()) << c.name;
        if (!stuck) continue;
        EXPECT_EQ(stuck->which, *c.which) << c.name;
        EXPECT_EQ(stuck->minutes, c.minutes) << c.name;
    }
}

TEST(StatusLine, TorRouteStatusOfEachState) {
    const std::string local(tor_kind_label(TorKind::LocalTor));
    const std::string built_in(tor_kind_label(TorKind::BuiltIn));
    // The rows run through all eight combinations of the three inputs. Without outbound peers the
    // text stays the same whatever the other two are. With peers, "no node reached" needs both a
    // wait at the limit and no connection being set up; the rest say "looking for a node".
    struct RouteCase {
        bool route_wait;
        std::uint64_t outbound;
        bool own_route_setting;
        const char* expected;
    };
    for (const RouteCase& c : std::initializer_list<RouteCase>{
             {true, 0, false, " - payments go through the Tor on this computer"},
             {true, 0, true, " - payments go through the Tor on this computer"},
             {true, 2, true, " - looking for a node to reach through the Tor on this computer"},
             {true, 2, false, " - no node reached through the Tor on this computer"},
             {false, 0, false, " - payments go through the Tor on this computer"},
             {false, 0, true, " - payments go through the Tor on this computer"},
             {false, 2, false, " - looking for a node to reach through the Tor on this computer"},
             {false, 2, true, " - looking for a node to reach through the Tor on this computer"},
         }) {
        AppShared shared;
        shared.tor_in_use = local;
        shared.tor_ready = true;
        // The two waits lie one second apart on either side of the limit, so a change from "at
        // least 180 s" to "more than 180 s" would fail here.
        if (c.route_wait) shared.tor_route_wait = seconds{180};
        else shared.tor_route_wait = seconds{179};
        shared.outbound_peer_count = c.outbound;
        shared.own_route_setting = c.own_route_setting;
        EXPECT_EQ(tor_route_status_text(shared, std::nullopt), c.expected)
            << "local Tor, route wait " << c.route_wait << ", outbound " << c.outbound
            << ", connecting " << c.own_route_setting;
    }

    const TorStatus obfs4{.blockage = std::nullopt, .bridges = "obfs4", .percent = 100,
                          .ready = true};
    struct BuiltInCase {
        const char* name;
        std::optional<TorStatus> tor;
        // Goes into shared.tor_ready, which is separate from the ready field inside the TorStatus.
        // The rows that pass a status keep the two in agreement.
        bool ready;
        std::optional<seconds> route_wait;
        std::uint64_t outbound;
        bool own_route_setting;
        const char* expected;
    };
    const TorStatus forty{.blockage = std::nullopt, .bridges = std::nullopt, .percent = 40,
                          .ready = false};
    // Copied from the 40 % status, so the blockage is the only difference: it turns "connecting to
    // Tor (40%)" into "stuck at 40%" with the reason.
    TorStatus stuck = forty;
    stuck.blockage = "Connection refused";
    // For a ready built-in Tor, a long wait matters only if there are outbound peers and no
    // connection is being set up. With none, 180 s still reads plainly "Tor connected".
    for (const BuiltInCase& c : std::initializer_list<BuiltInCase>{
             {"ready, no status", std::nullopt, true, std::nullopt, 0, false, " - Tor connected"},
             {"ready, obfs4 bridges", obfs4, true, std::nullopt, 0, false,
              " - Tor (through obfs4 bridges) connected"},
             {"ready, outbound, no wait", std::nullopt, true, std::nullopt, 1, false,
              " - Tor connected, looking for a node to pass payments on through it"},
             {"ready, B 180 s, no outbound", std::nullopt, true, seconds{180}, 0, false,
              " - Tor connected"},
             {"ready, B 180 s, connecting", std::nullopt, true, seconds{180}, 1, true,
              " - Tor connected, looking for a node to pass payments on through it"},
             {"ready, B 180 s, not connecting", std::nullopt, true, seconds{180}, 1, false,
              " - Tor connected, but no node found yet to pass payments on through it"},
             {"not ready, no status", std::nullopt, false, std::nullopt, 0, false,
              " - connecting to Tor"},
             {"not ready, 40 %", forty, false, std::nullopt, 0, false,
              " - connecting to Tor (40%)"},
             {"not ready, blocked", stuck, false, std::nullopt, 0, false,
              " - Tor stuck at 40%: Connection refused"},
         }) {
        AppShared shared;
        shared.tor_in_use = built_in;
        shared.tor_ready = c.ready;
        shared.tor_route_wait = c.route_wait;
        shared.outbound_peer_count = c.outbound;
        shared.own_route_setting = c.own_route_setting;
        EXPECT_EQ(tor_route_status_text(shared, c.tor), c.expected) << c.name;
    }
}

TEST(StatusLine, AProxyIsNamedUnlessItIsThisProgramsTor) {
    AppShared shared = own_node_line();
    shared.proxy_set = true;
    // Once an address is set here, the line names the proxy instead of saying "through Tor"; I2P
    // is still added behind it.
    shared.proxy_shown = "127.0.0.1:1080";
    EXPECT_EQ(status_line_text(shared, true, Network::Main, std::nullopt, kNow),
              "Block 120 - 3 peers - up to date - through the proxy 127.0.0.1:1080");
    shared.i2p_proxy_set = true;
    EXPECT_EQ(status_line_text(shared, true, Network::Main, std::nullopt, kNow),
              "Block 120 - 3 peers - up to date - through the proxy 127.0.0.1:1080 and I2P");

    // The function proxy_shown decides whether a proxy gets named. It gives the address when no
    // Tor was started or when the Tor listens elsewhere, as on port 9150 against 9050.
    const SocketAddress proxy(IpAddress::loopback_v4(), 9050);
    EXPECT_EQ(proxy_shown(proxy, std::nullopt), "127.0.0.1:9050");
    EXPECT_EQ(proxy_shown(proxy, TorStartResult{SocketAddress(IpAddress::loopback_v4(), 9150),
                                                TorKind::LocalTor}),
              "127.0.0.1:9050");
    // Address and port are those of the program's own Tor, so nothing is returned, and the line
    // can say "through Tor" as in the table above.
    EXPECT_EQ(proxy_shown(proxy, TorStartResult{proxy, TorKind::LocalTor}), std::nullopt);
    EXPECT_EQ(proxy_shown(std::nullopt, std::nullopt), std::nullopt);
}

TEST(StatusLine, ATorThatStartsOrStartsAgainIsNotStuck) {
    AppShared starting = own_node_line();
    // No tor_in_use is set yet; the starting flag alone is enough for "connecting to Tor".
    starting.tor_starting = true;
    EXPECT_EQ(status_line_text(starting, true, Network::Main, std::nullopt, kNow),
              "Block 120 - 3 peers - up to date - connecting to Tor");

    AppShared again = own_node_line();
    again.tor_in_use = tor_kind_label(TorKind::BuiltIn);
    TorStatus stopped{.blockage = std::nullopt, .bridges = "obfs4", .percent = 100,
                      .ready = false};
    // The reason for the stop goes before the rest of the status: neither the 100 percent nor the
    // obfs4 bridges, both still set, show up in the line.
    stopped.stopped = "killed by signal 9";
    EXPECT_EQ(status_line_text(again, true, Network::Main, stopped, kNow),
              "Block 120 - 3 peers - up to date - Tor stopped: killed by signal 9; starting it "
              "again");
}

TEST(StatusLine, HoverTextAddsTheTorErrorAndTheRouteExplanation) {
    AppShared failed;
    failed.tor_failed = true;
    // The given line comes back first, and each addition follows after an empty line.
    EXPECT_EQ(tor_route_explanation(failed, "LINE", true, "no bridges worked"),
              "LINE\n\nTor did not start: no bridges worked");
    // Without an error text there is nothing to add, even though tor_failed is set.
    EXPECT_EQ(tor_route_explanation(failed, "LINE", true, std::nullopt), "LINE");

    AppShared waiting;
    waiting.tor_route_wait = seconds{180};
    waiting.tor_in_use = tor_kind_label(TorKind::BuiltIn);
    // Taken from route_explanation itself, so the checks below cover when it is added and what
    // follows it, not its wording.
    const std::string route(route_explanation(waiting));
    EXPECT_EQ(tor_route_explanation(waiting, "LINE", true, std::nullopt),
              "LINE\n\n" + route +
                  " A payment that waits can be sent without Tor from the Send tab.");
    // A view-only wallet can't send, so it gets the explanation without the hint about the Send
    // tab.
    EXPECT_EQ(tor_route_explanation(waiting, "LINE", false, std::nullopt), "LINE\n\n" + route)
        << "view-only";
    waiting.own_route_setting = true;
    EXPECT_EQ(tor_route_explanation(waiting, "LINE", true, std::nullopt), "LINE")
        << "still connecting";
    // Must be cleared before the next check: left on, it would hide the explanation by itself, and
    // the 179 s would prove nothing about the limit.
    waiting.own_route_setting = false;
    waiting.tor_route_wait = seconds{179};
    EXPECT_EQ(tor_route_explanation(waiting, "LINE", true, std::nullopt), "LINE") << "B 179 s";
}

TEST(StatusLine, HoverTextSaysWhenTheWalletInterfaceDidNotOpen) {
    AppShared shut;
    shut.tor_failed = true;
    // Shown in full as the last paragraph, after the Tor error, and also for a view-only wallet.
    // The full stop behind it is added by the hover text, so the message itself ends without one.
    shut.wallet_interface_error =
        "cannot open the wallet interface on 127.0.0.1:24081: Address already in use";
    EXPECT_EQ(tor_route_explanation(shut, "LINE", false, "no bridges worked"),
              "LINE\n\nTor did not start: no bridges worked\n\nThe wallet interface for this "
              "computer did not open, so a second copy of this wallet cannot use this one: cannot "
              "open the wallet interface on 127.0.0.1:24081: Address already in use. Close the "
              "program that holds its port, then restart this wallet.");
}

}  // namespace
}  // namespace vorlen::app
