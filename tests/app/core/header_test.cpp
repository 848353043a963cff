// The texts and choices of the wallet window's top panel, as plain values.
#include "app/core/header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/core/tor_start.hpp"

namespace vorlen::app {
namespace {

using std::chrono::seconds;

// These sentences are written out in full instead of being taken from the code under test, so a
// changed wording fails here. This first one is expected as soon as unsent_list_path is set, ahead
// of both the failed Tor and the waiting times.
constexpr const char* kRule11 =
    "A payment has not left this computer yet: its list of unsent payments cannot be saved.";
// A failed Tor needs no waiting time: 179 s with tor_failed gives this text, while 179 s alone
// gives none.
constexpr const char* kRule12 =
    "A payment has not left this computer: Tor did not start, so it waits here.";
// Chosen when tor_in_use equals the LocalTor label; any difference in the label leads to the next
// text instead.
constexpr const char* kRule13Local =
    "A payment has not left this computer yet: no node has been reached through the Tor on this "
    "computer.";
constexpr const char* kRule13Other =
    "A payment has not left this computer yet: no node has been found yet to pass it on through "
    "Tor.";
// Needs an outbound peer: with own_payment_route_wait at 200 s, a count of 1 gives this text and a
// count of 0 gives rule23.
constexpr const char* kRule22 =
    "A payment has not left this computer yet: it leaves at its next try, within a minute, "
    "through a node this computer connected to.";
// The one text for a state in which no payment waits, so it speaks of a payment that might be made
// now.
constexpr const char* kRule3 =
    "Tor did not start, so a VRL payment made now would wait on this computer.";

// The minutes are whole ones, so 180 s gives 3 and 240 s gives 4. The route is "Tor", "I2P" or
// "Tor or I2P", depending on which proxies and which Tor the state names.
std::string rule14(int minutes, std::string_view route) {
    return "A payment has not left this computer yet: it has waited " + std::to_string(minutes) +
           " min for a node to pass it on through " + std::string(route) + ".";
}

// Whole minutes again, rounded down: the 200 s of the test below are 3 min 20 s and read as 3.
std::string rule23(int minutes) {
    return "A payment has not left this computer yet: it has waited " + std::to_string(minutes) +
           " min for this computer to connect to another node.";
}

// One state and its banner. The set function changes a default AppShared, so a case lists just the
// fields that matter to it, and an empty expected value means that no banner is shown.
struct HeaderCase {
    const char* name;
    std::function<void(AppShared&)> set;
    std::optional<std::string> expected;
};

// In the case names, A stands for own_payment_wait, B for tor_route_wait and C for
// own_payment_route_wait. Several cases meet the conditions of two texts at once; these pin down
// which one wins, so reordering the checks in banner_text shows up here.
TEST(HeaderBanner, FirstRuleThatAppliesGivesTheText) {
    // Kept as a string because one case appends a space to it. The lambdas that use it capture it
    // by reference, which holds because they run inside this test.
    const std::string local(tor_kind_label(TorKind::LocalTor));
    const std::vector<HeaderCase> cases{
        {"A 179 s alone", [](AppShared& s) { s.own_payment_wait = seconds{179}; }, std::nullopt},
        {"A 180 s", [](AppShared& s) { s.own_payment_wait = seconds{180}; }, rule14(3, "Tor")},
        {"A 179 s and Tor failed",
         [](AppShared& s) {
             // One second below the 180 s limit, so the text can come from the failed Tor alone.
             s.own_payment_wait = seconds{179};
             s.tor_failed = true;
         },
         kRule12},
        {"A 240 s", [](AppShared& s) { s.own_payment_wait = seconds{240}; }, rule14(4, "Tor")},
        {"A 240 s and an I2P proxy only",
         [](AppShared& s) {
             // With an I2P proxy and no sign of Tor, the route in the text is I2P alone.
             s.own_payment_wait = seconds{240};
             s.i2p_proxy_set = true;
         },
         rule14(4, "I2P")},
        {"A 240 s, an I2P proxy and Tor in use",
         [&](AppShared& s) {
             // A Tor in use next to the I2P proxy makes both routes possible, and the text names
             // both.
             s.own_payment_wait = seconds{240};
             s.i2p_proxy_set = true;
             s.tor_in_use = local;
         },
         rule14(4, "Tor or I2P")},
        {"A 240 s, an I2P proxy and a general proxy",
         [](AppShared& s) {
             // A general proxy counts as a way to Tor here, although tor_in_use stays unset.
             s.own_payment_wait = seconds{240};
             s.i2p_proxy_set = true;
             s.proxy_set = true;
         },
         rule14(4, "Tor or I2P")},
        {"A 240 s while the built-in Tor is started again",
         [](AppShared& s) {
             // tor_stopped is set and tor_ready is left at its default, so the restart and its
             // reason replace the waiting minutes, even past 180 s.
             s.own_payment_wait = seconds{240};
             s.tor_in_use = tor_kind_label(TorKind::BuiltIn);
             s.tor_stopped = "it exited with code 1";
         },
         "A payment has not left this computer yet: Tor stopped (it exited with code 1), and "
         "this computer is starting it again."},
        {"A 240 s, the built-in Tor ready again",
         [](AppShared& s) {
             // The old stop reason is still set, but tor_ready overrides it and the text falls
             // back to the 4 minutes waited.
             s.own_payment_wait = seconds{240};
             s.tor_in_use = tor_kind_label(TorKind::BuiltIn);
             s.tor_ready = true;
             s.tor_stopped = "it exited with code 1";
         },
         rule14(4, "Tor")},
        {"A 30 s, B 180 s, the Tor on this computer",
         [&](AppShared& s) {
             // The payment's own 30 s are below the limit; it is the 180 s of tor_route_wait that
             // bring up the text.
             s.own_payment_wait = seconds{30};
             s.tor_route_wait = seconds{180};
             s.tor_in_use = local;
         },
         kRule13Local},
        {"A 30 s, B 180 s, a Tor label with a trailing space",
         [&](AppShared& s) {
             // The label is compared exactly: one extra space and it no longer counts as the Tor
             // on this computer.
             s.own_payment_wait = seconds{30};
             s.tor_route_wait = seconds{180};
             s.tor_in_use = local + " ";
         },
         kRule13Other},
        {"A 30 s, B 180 s, still connecting to a route",
         [&](AppShared& s) {
             // Same waits and label as the local Tor case above, yet own_route_setting keeps the
             // banner away while a route is being set up.
             s.own_payment_wait = seconds{30};
             s.tor_route_wait = seconds{180};
             s.own_route_setting = true;
             s.tor_in_use = local;
         },
         std::nullopt},
        {"A 180 s and the unsent list unsaved",
         [](AppShared& s) {
             // Three conditions hold at once: 180 s waited, a failed Tor and an unsaved list. The
             // unsaved list must win.
             s.own_payment_wait = seconds{180};
             s.tor_failed = true;
             s.unsent_list_path = "/data/unsent.bin";
         },
         kRule11},
        {"C 200 s with one outbound peer",
         [](AppShared& s) {
             s.own_payment_route_wait = seconds{200};
             s.outbound_peer_count = 1;
         },
         kRule22},
        {"C 200 s without outbound peers",
         [](AppShared& s) { s.own_payment_route_wait = seconds{200}; }, rule23(3)},
        {"C 200 s and the unsent list unsaved",
         [](AppShared& s) {
             // The unsaved list also wins over the direct route, where the outbound peer alone
             // would give kRule22.
             s.own_payment_route_wait = seconds{200};
             s.outbound_peer_count = 1;
             s.unsent_list_path = "/data/unsent.bin";
         },
         kRule11},
        {"C 179 s", [](AppShared& s) { s.own_payment_route_wait = seconds{179}; }, std::nullopt},
        {"nothing waits and Tor failed", [](AppShared& s) { s.tor_failed = true; }, kRule3},
        {"nothing at all", [](AppShared&) {}, std::nullopt},
    };
    // A new AppShared for each case keeps the fields set by one case out of the next.
    for (const HeaderCase& c : cases) {
        AppShared shared;
        c.set(shared);
        EXPECT_EQ(banner_text(shared), c.expected) << c.name;
    }
}

// The hover text depends on the same state as the banner and takes the reason for Tor's failure as
// an optional second argument.
TEST(HeaderBanner, ViewOnlyHoverTextFollowsTheSameRule) {
    AppShared shared;
    shared.tor_failed = true;
    // Without a reason the text says "unknown error" instead of ending after the colon.
    EXPECT_EQ(banner_explanation(shared, std::nullopt), "Tor did not start: unknown error");
    EXPECT_EQ(banner_explanation(shared, "no bridges worked"),
              "Tor did not start: no bridges worked");
    // A waiting payment changes the form of the text, even at 30 s: the reason moves into brackets
    // and the missing connection to other nodes is added.
    shared.own_payment_wait = seconds{30};
    EXPECT_EQ(banner_explanation(shared, "no bridges worked"),
              "Tor did not start (no bridges worked), and payments leave only through Tor. No "
              "other node is connected at all yet, so it cannot leave without Tor either.");
    // A second state without tor_failed, so that the explanation comes from the direct route. The
    // single peer is set in both counts, total and outbound.
    AppShared direct;
    direct.own_payment_route_wait = seconds{200};
    direct.outbound_peer_count = 1;
    direct.peer_count = 1;
    EXPECT_EQ(banner_explanation(direct, std::nullopt),
              "Without Tor, a payment leaves only through a node this computer connected to "
              "itself. This computer is connected to one now, so the payment leaves at its next "
              "try, within a minute.");
}

// In tabs_for, a true first argument leaves out Send and Backup whatever the second one is. With
// the first false, a true second argument puts GramUsdt and Swap between Receive and Mining.
TEST(HeaderTabs, TabsMarksAndCopiedNote) {
    EXPECT_EQ(tabs_for(true, true), (std::vector<Tab>{Tab::Overview, Tab::Receive, Tab::Mining}));
    EXPECT_EQ(tabs_for(true, false), (std::vector<Tab>{Tab::Overview, Tab::Receive, Tab::Mining}));
    EXPECT_EQ(tabs_for(false, false), (std::vector<Tab>{Tab::Overview, Tab::Send, Tab::Receive,
                                                        Tab::Mining, Tab::Backup}));
    EXPECT_EQ(tabs_for(false, true),
              (std::vector<Tab>{Tab::Overview, Tab::Send, Tab::Receive, Tab::GramUsdt, Tab::Swap,
                                Tab::Mining, Tab::Backup}));

    struct MarkCase {
        Network network;
        bool view_only;
        std::vector<std::string_view> marks;
    };
    // The list type is spelled out because it cannot be deduced from bare nested braces.
    for (const MarkCase& c : std::initializer_list<MarkCase>{
             {Network::Main, false, {}},
             {Network::Test, false, {" TEST NETWORK "}},
             {Network::Regtest, false, {" TEST NETWORK "}},
             {Network::Main, true, {" VIEW-ONLY "}},
             {Network::Regtest, true, {" TEST NETWORK ", " VIEW-ONLY "}},
         }) {
        // The order of the marks counts: the network mark comes before the view-only mark. Regtest
        // carries the same mark as Test, and Main has none.
        std::vector<std::string_view> shown;
        for (TitleMark mark : title_marks(c.network, c.view_only))
            shown.push_back(title_mark_text(mark));
        EXPECT_EQ(shown, c.marks) << static_cast<int>(c.network) << " view-only " << c.view_only;
    }

    // Both times are handed to copied_shown, so the test moves the clock by adding to this value
    // and never sleeps. The note ends at exactly 3000 ms: 2999 still shows it.
    const auto copied = std::chrono::steady_clock::now();
    for (auto [passed, shown] : std::initializer_list<std::pair<std::chrono::milliseconds, bool>>{
             {std::chrono::milliseconds{0}, true},
             {std::chrono::milliseconds{1000}, true},
             {std::chrono::milliseconds{2999}, true},
             {std::chrono::milliseconds{3000}, false},
             {std::chrono::milliseconds{60000}, false}}) {
        EXPECT_EQ(copied_shown(copied, copied + passed),
                  shown ? std::optional<std::string_view>("Copied.") : std::nullopt)
            << passed.count() << " ms";
    }
    EXPECT_EQ(copied_shown(std::nullopt, copied), std::nullopt) << "never copied";
}

// SecretText is created at its final size and then filled, so the length of the text must be known
// first.
SecretText secret_text_of(std::string_view text) {
    SecretText secret(text.size());
    std::copy(text.begin(), text.end(), secret.data());
    return secret;
}

TEST(HeaderTabs, SelectingATabDropsTheShownSecretsAndTheMessageAlsoOnTheSameTab) {
    WalletApp app(Network::Regtest);
    // The second Backup selects the tab that is already open. An early return for an unchanged tab
    // would leave the words on screen, and this pass would catch it.
    for (Tab tab : {Tab::Backup, Tab::Backup, Tab::Send}) {
        // Filled again on each pass, since the selection before has emptied these fields.
        app.backup_tab.shown_words = secret_text_of("abandon ability");
        app.backup_tab.shown_view_key = secret_text_of("00ff");
        app.backup_tab.shown_ton_words = secret_text_of("ton words");
        app.backup_tab.message = WipedString("wrong password");
        app.select_tab(tab);
        EXPECT_EQ(app.tab, tab);
        EXPECT_FALSE(app.backup_tab.shown_words);
        EXPECT_FALSE(app.backup_tab.shown_view_key);
        EXPECT_FALSE(app.backup_tab.shown_ton_words);
        EXPECT_FALSE(app.backup_tab.message);
    }
}

}  // namespace
}  // namespace vorlen::app
