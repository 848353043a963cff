// Why a payment waits: the explanation texts of the header and the waiting-payment panel.
#include "app/core/wait_texts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/core/tor_start.hpp"

namespace vorlen::app {
namespace {

using std::chrono::seconds;

// Both tor_wait_explanation and no_tor_explanation must give this exact text once unsent_list_path
// is set. The path in brackets is the one the tests put in that field, so the two change together.
constexpr std::string_view kUnsentText =
    "This computer cannot save its list of unsent payments (/data/unsent.bin), and a payment "
    "leaves only once that list is saved. Close any program that keeps that file open, such as a "
    "backup tool or a virus scanner, and check that the disk has room. Once the list can be "
    "saved, this computer tries to send the payment again within a minute.";
// Starts with a space because it is appended to an explanation that already ends in a full stop.
// The rows that expect it set both peer_count and outbound_peer_count to 0.
constexpr std::string_view kNoPeerSentence =
    " No other node is connected at all yet, so it cannot leave without Tor either.";
// Expected when peers exist but outbound_peer_count is 0, for example 2 peers with none of them
// outbound. It is appended like the sentence above, so it keeps its leading space too.
constexpr std::string_view kInboundSentence =
    " Only other nodes have connected to this computer, not it to them, so it cannot leave "
    "without Tor either.";

// Two peers, one of them this computer's own.
AppShared connected_record() {
    // With one outbound peer, neither peer sentence is appended, so a row sees one only if it
    // lowers the counts itself. The record is returned by value, which gives each caller its own
    // copy to change.
    AppShared shared;
    shared.peer_count = 2;
    shared.outbound_peer_count = 1;
    return shared;
}

// Seconds are rounded down to whole minutes, and the pairs sit on both sides of each change: 59
// and 60, then 119 and 120. The singular "a minute" covers 60 to 119. There is no larger unit, so
// 3600 seconds reads "60 minutes".
TEST(WaitTexts, WaitTimeInWholeMinutes) {
    for (auto [waited, text] : std::initializer_list<std::pair<int, std::string_view>>{
             {0, "under a minute"},
             {59, "under a minute"},
             {60, "a minute"},
             {119, "a minute"},
             {120, "2 minutes"},
             {3600, "60 minutes"}})
        EXPECT_EQ(wait_time_text(seconds{waited}), text) << waited << " s";
}

// Each row changes a connected record and expects one exact text plus the obstacle flag. Several
// rows set more than one condition at once, which pins which condition wins when they meet.
TEST(WaitTexts, TorWaitExplanationOfEachCase) {
    const std::string local(tor_kind_label(TorKind::LocalTor));
    const std::string built_in(tor_kind_label(TorKind::BuiltIn));
    struct WaitCase {
        const char* name;
        // Applied to a fresh connected_record(), so a row states only what differs from two peers,
        // one of them outbound.
        std::function<void(AppShared&)> set;
        std::string text;
        // Expected value of tor_is_obstacle. It is true in the rows where Tor failed or has not
        // connected, but false when the unsent list is the cause, even though that row sets
        // tor_failed as well.
        bool obstacle;
        // Handed to tor_wait_explanation as a separate argument, not through AppShared. The empty
        // default lets most rows leave it out, and a failed Tor then reads "unknown error".
        std::optional<std::string> tor_error{};
    };
    AppShared route_waiting;
    route_waiting.tor_in_use = local;
    // The expected text is taken from route_explanation itself, so this test checks only that the
    // case is passed on to it. The wording is pinned in NoTorAndRouteExplanations.
    const std::string local_route(route_explanation(route_waiting));
    const std::vector<WaitCase> cases{
        {"the unsent list unsaved",
         [](AppShared& s) {
             // The unsaved list outranks everything else: Tor has failed and peer_count is 0 here,
             // yet neither the Tor text nor the no-peer sentence may appear.
             s.unsent_list_path = "/data/unsent.bin";
             s.tor_failed = true;
             s.peer_count = 0;
         },
         std::string(kUnsentText), false},
        {"Tor failed with its text", [](AppShared& s) { s.tor_failed = true; },
         "Tor did not start (no bridges worked), and payments leave only through Tor.", true,
         "no bridges worked"},
        {"Tor failed with an I2P proxy, no text",
         [](AppShared& s) {
             // The I2P proxy changes only the end of the sentence, to "Tor or I2P". Tor's failure
             // is still what is reported and still counts as the obstacle.
             s.tor_failed = true;
             s.i2p_proxy_set = true;
         },
         "Tor did not start (unknown error), and payments leave only through Tor or I2P.", true},
        {"no route found through the Tor on this computer",
         [&](AppShared& s) {
             // A route wait of 180 seconds with the local Tor ready gives the route explanation.
             // Capturing local by reference is fine because the string lives in the same scope as
             // the table and its loop.
             s.tor_route_wait = seconds{180};
             s.tor_in_use = local;
             s.tor_ready = true;
         },
         local_route, false},
        {"Tor not connected",
         [&](AppShared& s) {
             // The 3 minutes in the text come from the 200 seconds passed in the loop below, since
             // 200 / 60 rounds down to 3.
             s.tor_in_use = built_in;
             s.tor_ready = false;
         },
         "Payments leave only through Tor, and Tor has not connected in 3 minutes: it may be "
         "blocked on this network. The status line shows how far it has come.",
         true},
        {"Tor started again",
         [&](AppShared& s) {
             s.tor_in_use = built_in;
             s.tor_ready = false;
             // This is the only difference from the row before. A stop reason turns "has not
             // connected" into "is starting it again" and the obstacle flag into false.
             s.tor_stopped = "killed by signal 9";
         },
         "Payments leave only through Tor, and Tor stopped (killed by signal 9). This computer is "
         "starting it again; the payment leaves once Tor is connected.",
         false},
        {"Tor still starting",
         [](AppShared& s) { s.tor_starting = true; },
         "Payments leave only through Tor, and Tor is still starting: this computer checks its "
         "settings, then connects to it.",
         false},
        {"Tor connected, no own peer",
         [&](AppShared& s) {
             s.tor_in_use = built_in;
             s.tor_ready = true;
             // peer_count stays 2 from the base record, so the remaining peers are inbound ones
             // and the inbound sentence follows the text.
             s.outbound_peer_count = 0;
         },
         "Payments go through Tor only once this computer has connected to another node "
         "directly, and it has not yet." + std::string(kInboundSentence),
         false},
        {"Tor connected, connecting to a route",
         [&](AppShared& s) {
             s.tor_in_use = built_in;
             s.tor_ready = true;
             // An own route being set up decides the text even after a wait of 400 seconds, far
             // beyond the 180 of the local Tor row.
             s.own_route_setting = true;
             s.tor_route_wait = seconds{400};
         },
         "No node has been reached through Tor yet: this computer is still connecting to one to "
         "pass the payment on.",
         false},
        {"Tor connected, looking for a route",
         [&](AppShared& s) {
             s.tor_in_use = built_in;
             s.tor_ready = true;
             // One second less than the local Tor row, and with no route being set up, the wait
             // still reads as an ordinary search.
             s.tor_route_wait = seconds{179};
         },
         "No node has been reached through Tor yet: this computer is still looking for one to "
         "pass the payment on.",
         false},
        {"a general proxy",
         [](AppShared& s) { s.proxy_set = true; },
         "Payments leave only through Tor, and for 3 minutes no node has been reachable that way.",
         false},
        {"a general and an I2P proxy",
         [](AppShared& s) {
             // A general proxy alone reads "only through Tor"; adding the I2P proxy makes it "Tor
             // or I2P". With I2P alone, the next row, Tor is not named at all.
             s.proxy_set = true;
             s.i2p_proxy_set = true;
         },
         "Payments leave only through Tor or I2P, and for 3 minutes no node has been reachable "
         "that way.",
         false},
        {"an I2P proxy alone", [](AppShared& s) { s.i2p_proxy_set = true; },
         "Payments leave only through I2P, and for 3 minutes no node has been reachable that way.",
         false},
        {"no peer at all with Tor failed",
         [](AppShared& s) {
             // Both counts are zeroed so the no-peer sentence is chosen. It adds to the Tor
             // failure text without replacing it, and the obstacle flag stays true.
             s.tor_failed = true;
             s.peer_count = 0;
             s.outbound_peer_count = 0;
         },
         "Tor did not start (unknown error), and payments leave only through Tor." +
             std::string(kNoPeerSentence),
         true},
        {"no peer at all, a proxy",
         [](AppShared& s) {
             s.proxy_set = true;
             s.peer_count = 0;
             s.outbound_peer_count = 0;
         },
         "Payments leave only through Tor, and for 3 minutes no node has been reachable that way." +
             std::string(kNoPeerSentence),
         false},
        {"inbound peers only, Tor failed",
         [](AppShared& s) {
             // Only the outbound count drops, leaving 2 peers, so the inbound sentence is expected
             // in place of the no-peer one.
             s.tor_failed = true;
             s.outbound_peer_count = 0;
         },
         "Tor did not start (unknown error), and payments leave only through Tor." +
             std::string(kInboundSentence),
         true},
    };
    for (const WaitCase& c : cases) {
        // Built anew for each row, so nothing a row sets can leak into the next.
        AppShared shared = connected_record();
        c.set(shared);
        const TorWaitExplanation got = tor_wait_explanation(shared, seconds{200}, c.tor_error);
        EXPECT_EQ(got.text, c.text) << c.name;
        EXPECT_EQ(got.tor_is_obstacle, c.obstacle) << c.name;
    }
}

// Covers the wording used without Tor, by peer state, and both forms of route_explanation. The 150
// seconds passed in must read as 2 minutes, rounded down.
TEST(WaitTexts, NoTorAndRouteExplanations) {
    AppShared unsaved = connected_record();
    // The base record has an outbound peer that could take the payment, but the unsaved list is
    // still given as the reason.
    unsaved.unsent_list_path = "/data/unsent.bin";
    EXPECT_EQ(no_tor_explanation(unsaved, seconds{150}), kUnsentText);

    EXPECT_EQ(no_tor_explanation(connected_record(), seconds{150}),
              "Without Tor, a payment leaves only through a node this computer connected to "
              "itself. This computer is connected to one now, so the payment leaves at its next "
              "try, within a minute.");

    // The two texts for having no outbound peer share this beginning and the ending below; only
    // the middle sentence depends on the peer count.
    const std::string_view first =
        "Without Tor, a payment leaves only through a node this computer connected to itself, and "
        "for 2 minutes there has been none. ";
    const std::string_view last =
        " It leaves as soon as this computer connects to one: check the internet connection or "
        "the firewall, or connect to another computer in the Mining tab.";
    AppShared alone;
    EXPECT_EQ(no_tor_explanation(alone, seconds{150}),
              std::string(first) + "No other node is connected at all." + std::string(last));
    AppShared inbound;
    // Three peers, none set as outbound: inbound peers are explained as not counting, so the text
    // still says there has been none.
    inbound.peer_count = 3;
    EXPECT_EQ(no_tor_explanation(inbound, seconds{150}),
              std::string(first) +
                  "Only other nodes have connected to this computer, and those do not count, as "
                  "any computer can." +
                  std::string(last));

    AppShared local;
    // Exactly this label selects the longer text with the advice on bridges.
    local.tor_in_use = tor_kind_label(TorKind::LocalTor);
    EXPECT_EQ(route_explanation(local),
              "Payments go through Tor only to a node that this computer learned of through Tor "
              "and does not reach directly, and none has been reached through the Tor on this "
              "computer (Tor Browser or the tor service). Either no such node has been found yet, "
              "which is normal on a small network like today's test network; or that Tor is not "
              "connected: if Tor is blocked on this network, give it bridges, e.g. in Tor "
              "Browser's connection settings.");
    // No Tor, another label and a text with a trailing space all get the general explanation, so
    // the label is compared whole, not by its beginning.
    for (const std::optional<std::string>& other :
         {std::optional<std::string>{}, std::optional<std::string>{"built-in Tor"},
          std::optional<std::string>{"Tor on this computer "}}) {
        AppShared shared;
        shared.tor_in_use = other;
        EXPECT_EQ(route_explanation(shared),
                  "Payments go through Tor only to a node that this computer learned of through "
                  "Tor and does not reach directly. None has been found yet, and the node looks "
                  "again every few minutes. On a small network like today's test network, this is "
                  "normal.")
            << other.value_or("no Tor");
    }
}

}  // namespace
}  // namespace vorlen::app
