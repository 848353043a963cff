// The Mining tab's decisions: its body, the restart pause, the status rows, the warning of a node
// alone, the seed-node texts and the connect action with a resolver of the test's own.
#include "app/core/mining.hpp"
#include "support/fake_chain_link.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlen::app::mining_tests {
namespace {

using namespace std::chrono_literals;

// A null link is a valid input and means that the node is still starting. The fake links are
// temporaries, but they live until the end of the whole expression, so get() stays valid during
// the call.
TEST(MiningBody, FollowsTheChainLink) {
    EXPECT_EQ(mining_body(nullptr), MiningBody::NodeStarting);
    EXPECT_EQ(mining_body(test_support::fake_link(ChainKeeper::RunningProgram).get()),
              MiningBody::RunningProgram);
    EXPECT_EQ(mining_body(test_support::fake_link(ChainKeeper::ThisComputer).get()),
              MiningBody::OwnNode);
}

// Both times are arguments, so no sleeping is needed. The limit itself still counts as waiting: at
// exactly 3 s the button stays off, at 3.1 s it is on.
TEST(StartMiningEnabled, WaitsMoreThanThreeSecondsAfterAStop) {
    const auto stopped = std::chrono::steady_clock::now();
    // Without an earlier stop there is no pause at all.
    EXPECT_TRUE(start_mining_enabled(std::nullopt, stopped));
    EXPECT_FALSE(start_mining_enabled(stopped, stopped));
    EXPECT_FALSE(start_mining_enabled(stopped, stopped + 3s));
    EXPECT_TRUE(start_mining_enabled(stopped, stopped + 3100ms));
}

TEST(MiningStatusRows, ShowStateSpeedAndBlocks) {
    struct Case {
        bool mining;
        std::optional<double> rate;
        std::uint64_t accepted, rejected;
        std::vector<std::string> expected;
    };
    // The first case has a speed of 5.0 left over while mining is off, and it must not be shown.
    // The second has no speed yet while mining, and the third is cut to one decimal, 12.345 to
    // 12.3.
    const Case cases[] = {
        {false, 5.0, 0, 0, {"stopped", "-", "0 accepted, 0 rejected"}},
        {true, std::nullopt, 0, 0, {"mining", "measuring...", "0 accepted, 0 rejected"}},
        {true, 12.345, 2, 1, {"mining", "12.3 H/s", "2 accepted, 1 rejected"}},
    };
    for (const Case& c : cases) {
        AppShared state;
        state.mining = c.mining;
        state.hash_rate = c.rate;
        state.mined_accepted = c.accepted;
        state.mined_rejected = c.rejected;
        // The rows are read by position, so their order is part of what is tested.
        const auto rows = mining_status_rows(state);
        EXPECT_EQ(rows[0].label, "Status");
        EXPECT_EQ(rows[1].label, "Speed");
        EXPECT_EQ(rows[2].label, "Blocks found");
        EXPECT_EQ((std::vector<std::string>{rows[0].value, rows[1].value, rows[2].value}),
                  c.expected);
        // The status is highlighted exactly while mining is on.
        EXPECT_EQ(rows[0].strong_green, c.mining);
    }
}

// The private chain is meant to run alone, so it gets no warning with 0 peers. On the other
// networks the warning shows at 0, and one peer is enough on the test network to remove it.
TEST(NoPeerWarning, ShowsOffThePrivateChainWithoutPeers) {
    EXPECT_EQ(no_peer_warning(Network::Regtest, 0), std::nullopt);
    EXPECT_EQ(no_peer_warning(Network::Test, 0), kNoPeerWarningText);
    EXPECT_EQ(no_peer_warning(Network::Test, 1), std::nullopt);
    EXPECT_EQ(no_peer_warning(Network::Main, 0), kNoPeerWarningText);
}

// The kind of address is told from its ending, and whether its route is off from the state: I2P
// needs a proxy, while Tor counts as on unless it failed or was turned off.
TEST(SeedNodeMessage, NamesTheRouteAndWhetherItIsOff) {
    AppShared fine;
    AppShared tor_failed;
    tor_failed.tor_failed = true;
    AppShared no_tor;
    no_tor.no_tor = true;
    AppShared with_i2p;
    with_i2p.i2p_proxy_set = true;
    const std::string i2p_off =
        "This is the seed node's I2P address. I2P is off, so it is not used at all; your node "
        "reaches the seed directly.";
    const std::string tor_off =
        "This is the seed node's Tor address. Tor is off, so it is not used at all; your node "
        "reaches the seed directly.";
    const std::string tor_on =
        "This is the seed node's Tor address. Your node only asks it which other nodes exist; "
        "your payments never go to it, because your node also reaches the seed directly.";
    // The name has 56 characters before the ending, the length of a version 3 onion address.
    const std::string onion = std::string(56, 'a') + ".onion:44080";
    EXPECT_EQ(seed_node_message("x.i2p:44080", fine), i2p_off);
    // The ending is recognised in capitals too.
    EXPECT_EQ(seed_node_message("X.I2P:44080", fine), i2p_off);
    // With a proxy set, this checks just that the "off" text is gone, not what replaces it.
    EXPECT_NE(seed_node_message("x.i2p:44080", with_i2p), i2p_off);
    EXPECT_EQ(seed_node_message(onion, tor_failed), tor_off);
    EXPECT_EQ(seed_node_message(onion, no_tor), tor_off);
    EXPECT_EQ(seed_node_message(onion, fine), tor_on);
}

// What the action did, recorded instead of dialling a node.
struct ConnectRecord {
    // Filled by a test before the call; is_own answers yes for exactly these texts. The four lists
    // after it are filled by the action.
    std::vector<std::string> own;
    std::vector<std::string> dialled;
    std::vector<std::string> routed;
    std::vector<std::string> remembered;
    std::vector<std::string> looked_up;
    // When set, the resolver fails with this text, though the lookup is still recorded.
    std::optional<std::string> resolve_error;

    // The functions keep a pointer to this record, so it must outlive the targets and must not be
    // moved or copied while they are in use.
    ConnectTargets targets() {
        ConnectTargets t;
        t.is_own = [this](std::string_view text) {
            for (const std::string& o : own)
                if (o == text) return true;
            return false;
        };
        // Dialling takes a parsed address, while routing and remembering take text. That is why
        // the lists can differ for one and the same input.
        t.dial = [this](const SocketAddress& a) { dialled.push_back(a.to_string()); };
        t.route = [this](const std::string& text) { routed.push_back(text); };
        t.remember = [this](const std::string& text) { remembered.push_back(text); };
        return t;
    }
    // Answers without any network access. It returns two addresses for whatever host it is given,
    // with the port passed through, so a test can see that both get dialled.
    Resolver resolver() {
        return [this](std::string_view host,
                      std::uint16_t port) -> Result<std::vector<SocketAddress>> {
            looked_up.push_back(fmt::format("{}:{}", host, port));
            if (resolve_error) return fail(*resolve_error);
            return std::vector<SocketAddress>{
                *SocketAddress::parse(fmt::format("127.0.0.1:{}", port)),
                *SocketAddress::parse(fmt::format("127.0.0.2:{}", port))};
        };
    }
};

// Each block uses a fresh record and checks both what was done and what was not done, since a
// lookup or a direct dial for a hidden name would be as wrong as a missing connection.
TEST(ConnectAction, DialsLiteralsAtOnceRoutesHiddenNamesAndLooksUpTheRest) {
    const std::string onion = std::string(56, 'b') + ".onion:44080";
    AppShared plain;
    AppShared proxied;
    proxied.proxy_set = true;
    AppShared tor_off;
    tor_off.no_tor = true;

    {
        ConnectRecord r;
        // The spaces around the address are dropped before it is parsed, shown and remembered.
        const ConnectOutcome out =
            connect_now(Network::Regtest, " 127.0.0.1:34080 ", r.targets(), plain, r.resolver());
        EXPECT_EQ(out.message,
                  "Connecting to 127.0.0.1:34080. It is remembered and tried again each time the "
                  "wallet opens.");
        EXPECT_TRUE(out.empty_field);
        EXPECT_EQ(r.dialled, std::vector<std::string>{"127.0.0.1:34080"});
        EXPECT_EQ(r.remembered, std::vector<std::string>{"127.0.0.1:34080"});
        EXPECT_TRUE(r.looked_up.empty());
    }
    // The first two are hidden names and go through the route even without a proxy. The third is
    // an ordinary name that does so because a proxy is set; looking it up here would bypass that
    // proxy. The pair type is written once, and the braces after it take it over.
    for (const auto& [text, state] : {std::pair<std::string, const AppShared*>{onion, &plain},
                                      {"x.i2p:44080", &plain},
                                      {"seed.example:44080", &proxied}}) {
        ConnectRecord r;
        const ConnectOutcome out =
            connect_now(Network::Regtest, text, r.targets(), *state, r.resolver());
        EXPECT_EQ(out.message, fmt::format("Connecting to {} through Tor or I2P. It is remembered "
                                           "and tried again each time the wallet opens.",
                                           text));
        EXPECT_TRUE(out.empty_field);
        EXPECT_EQ(r.routed, std::vector<std::string>{text});
        EXPECT_EQ(r.remembered, std::vector<std::string>{text});
        EXPECT_TRUE(r.dialled.empty() && r.looked_up.empty()) << text;
    }
    {
        // An ordinary name without a proxy is looked up, and both answers are dialled. What is
        // remembered is the name as typed, not the addresses found for it.
        ConnectRecord r;
        const ConnectOutcome out =
            connect_now(Network::Regtest, "node.example:5000", r.targets(), plain, r.resolver());
        EXPECT_EQ(r.looked_up, std::vector<std::string>{"node.example:5000"});
        EXPECT_EQ(r.dialled, (std::vector<std::string>{"127.0.0.1:5000", "127.0.0.2:5000"}));
        EXPECT_EQ(r.remembered, std::vector<std::string>{"node.example:5000"});
        EXPECT_TRUE(out.empty_field);
    }
    {
        ConnectRecord r;
        // After a failed lookup the field keeps its text so that it can be corrected, and the name
        // is not remembered.
        r.resolve_error = "no such host";
        const ConnectOutcome out =
            connect_now(Network::Regtest, "node.example:5000", r.targets(), plain, r.resolver());
        EXPECT_EQ(out.message, "Cannot find node.example:5000: no such host");
        EXPECT_FALSE(out.empty_field);
        EXPECT_TRUE(r.dialled.empty() && r.remembered.empty());
    }
    {
        ConnectRecord r;
        // The node's own list holds this address, so the action just explains it with the
        // seed-node text. It dials, routes and remembers nothing, yet still empties the field.
        r.own = {onion};
        const ConnectOutcome out =
            connect_now(Network::Regtest, onion, r.targets(), tor_off, r.resolver());
        EXPECT_EQ(out.message, seed_node_message(onion, tor_off));
        EXPECT_TRUE(out.empty_field);
        EXPECT_TRUE(r.dialled.empty() && r.routed.empty() && r.remembered.empty());
    }
    // Refused before anything is looked up, dialled or routed, and the field keeps its text. The
    // space in the second input is inside the address, so trimming the ends does not remove it.
    for (const auto& [text, refusal] :
         {std::pair<std::string, std::string>{"",
                                              "Type the other computer's IP address, e.g. "
                                              "192.168.1.20"},
          {"1.2.3.4 5", "An address has no spaces."}}) {
        ConnectRecord r;
        const ConnectOutcome out =
            connect_now(Network::Regtest, text, r.targets(), plain, r.resolver());
        EXPECT_EQ(out.message, refusal);
        EXPECT_FALSE(out.empty_field);
        EXPECT_TRUE(r.dialled.empty() && r.routed.empty() && r.looked_up.empty());
    }
}

// The port number is not written out here. The message is compared with the address that was
// really dialled, so the test holds whatever port the network uses.
TEST(ConnectAction, AnAddressWithoutPortGetsTheNetworksPeerPort) {
    ConnectRecord r;
    AppShared plain;
    const ConnectOutcome out =
        connect_now(Network::Regtest, "127.0.0.2", r.targets(), plain, r.resolver());
    // Stops the test if nothing was dialled, since the next check reads the first entry.
    ASSERT_EQ(r.dialled.size(), 1u);
    EXPECT_EQ(out.message, fmt::format("Connecting to {}. It is remembered and tried again each "
                                       "time the wallet opens.",
                                       r.dialled[0]));
    // The remembered text includes the added port, unlike a looked-up name, which is kept as
    // typed.
    EXPECT_EQ(r.remembered, r.dialled);
}

}  // namespace
}  // namespace vorlen::app::mining_tests
