/*
 * Checks how the wallet app chooses a bootstrap node, when it asks one, and what it does with the
 * answer. The rules are plain functions run over tables of cases: a BootstrapState holds the
 * option, the current node and the tried ones, the candidate list is built from it, and the pick
 * writes its choice back into it. Separate rules decide when a job may start, whether its view is
 * shown and how much of an address a user sees. The job tests run real threads, with a function
 * passed in place of the network fetch.
 */
#include "app/core/bootstrap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "node/node_start.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;

using BootstrapTexts = std::vector<std::string>;

// These two names rest on the order of the built-in list: entry 1 has to be the onion address and
// entry 0 the plain one, which the first test confirms.
const std::string kBootstrapOnion(kTestNetworkBootstrapNodes[1]);
const std::string kBootstrapV4(kTestNetworkBootstrapNodes[0]);

// Heights count from 0, while the view's own height is the number of blocks: three blocks at 0, 1
// and 2 give a view of height 3.
ChainViewPtr bootstrap_view_of_blocks(std::size_t count) {
    std::vector<CompactBlock> blocks(count);
    for (std::size_t i = 0; i < count; ++i) blocks[i].height = i;
    return build_chain_view(0, 0, std::move(blocks), {});
}

TEST(Bootstrap, BuiltInListIsTheTestNetworksAlone) {
    EXPECT_EQ(built_in_bootstrap_nodes(Network::Test),
              (BootstrapTexts{kBootstrapV4, kBootstrapOnion}));
    EXPECT_TRUE(built_in_bootstrap_nodes(Network::Main).empty());
    EXPECT_TRUE(built_in_bootstrap_nodes(Network::Regtest).empty());
    EXPECT_TRUE(is_onion_or_i2p(kBootstrapOnion));
    EXPECT_FALSE(is_onion_or_i2p(kBootstrapV4));
    // The seeds' hosts, at the wallet-interface port.
    for (std::size_t i = 0; i < kTestNetworkBootstrapNodes.size(); ++i) {
        // Entry i of one list is held against entry i of the other, so both lists must keep the
        // same order; only the port may differ.
        const auto node = split_host_port(kTestNetworkBootstrapNodes[i]);
        const auto seed = split_host_port(kTestNetworkSeeds[i]);
        ASSERT_TRUE(node && seed) << i;
        EXPECT_EQ(node->host, seed->host) << i;
        EXPECT_EQ(node->port, wallet_interface_port(Network::Test)) << i;
    }
}

// Only the exact word none switches bootstrapping off; "None" and " none" are taken as addresses.
// An argument with a value hides the variable, even one that says none, while a last --bootstrap
// with nothing after it falls back to the variable.
TEST(Bootstrap, OptionReadsTheArgumentThenTheEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> variable;
        std::optional<std::string> configured;
        bool disabled;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"none", {"--bootstrap", "none"}, std::nullopt, std::nullopt, true},
             {"None is a name", {"--bootstrap", "None"}, std::nullopt, "None", false},
             {"a padded none is a name", {"--bootstrap", " none"}, std::nullopt, " none", false},
             {"--bootstrap last", {"--bootstrap"}, "10.0.0.2:44081", "10.0.0.2:44081", false},
             {"the argument first", {"--bootstrap", "10.0.0.1:1"}, "none", "10.0.0.1:1", false},
             {"none in the environment", {}, "none", std::nullopt, true},
             {"neither", {}, std::nullopt, std::nullopt, false},
         }) {
        const test_support::ScopedEnv variable("VORLEN_BOOTSTRAP", c.variable);
        // The first entry stands where a program's own name does, so the option is looked for
        // among the entries after it.
        std::vector<std::string> arguments{"vorlen-wallet"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const BootstrapState state = bootstrap_option(arguments);
        EXPECT_EQ(state.configured, c.configured) << c.name;
        EXPECT_EQ(state.disabled, c.disabled) << c.name;
        // Reading the option fills in only the configured address or the disabled flag; the node
        // in use, the last start and the tried set begin empty.
        EXPECT_EQ(state.current, std::nullopt) << c.name;
        EXPECT_EQ(state.last_start, std::nullopt) << c.name;
        EXPECT_TRUE(state.tried.empty()) << c.name;
    }
}

// A general proxy or Tor limits the route, and so does a Tor that failed to start, though no
// address is set then. An I2P proxy alone does not.
TEST(Bootstrap, RouteLimitedByAProxyTorOrTorThatFailed) {
    const SocketAddress socks = *SocketAddress::parse("127.0.0.1:9050");
    // The four flags stand for the general proxy, the I2P proxy, the Tor address and the failed
    // start, in that order. One address serves for all three, since only its presence counts.
    const auto settings = [&](bool proxy, bool i2p, bool tor, bool failed) {
        ProxySettings made;
        if (proxy) made.proxy = socks;
        if (i2p) made.i2p_proxy = socks;
        if (tor) made.tor_socks = socks;
        made.tor_failed = failed;
        return made;
    };
    struct Case {
        const char* name;
        ProxySettings settings;
        bool limited;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"nothing", settings(false, false, false, false), false},
             {"a general proxy", settings(true, false, false, false), true},
             {"an I2P proxy alone", settings(false, true, false, false), false},
             {"the Tor SOCKS address", settings(false, false, true, false), true},
             {"Tor did not start", settings(false, false, false, true), true},
         }) {
        EXPECT_EQ(route_limited(c.settings), c.limited) << c.name;
    }
}

// The sources come in a fixed order. Disabled gives nothing, even with built-in nodes at hand;
// then the current node stands alone, then the configured one, whatever the routes are. Only with
// none of these do the built-in nodes come, followed by the connected addresses. A limited route
// keeps just the onion address of that mix, so on the main network, whose built-in list is empty,
// nothing is left.
TEST(Bootstrap, CandidatesFollowTheStateTheNetworkAndTheRoutes) {
    const BootstrapTexts connected{"127.0.0.1:5", "[::1]:6", "127.0.0.1:5"};
    BootstrapState none;
    BootstrapState disabled;
    disabled.disabled = true;
    BootstrapState current;
    current.current = "10.0.0.9:44081";
    // Both fields are set, so the case shows that the current node wins over the configured one.
    current.configured = "10.0.0.8:44081";
    BootstrapState configured;
    configured.configured = "203.0.113.5:44081";
    struct Case {
        const char* name;
        // Points at one of the states above, which must outlive the loop.
        const BootstrapState* state;
        CandidateInputs inputs;
        BootstrapTexts expected;
    };
    // The inner lambda keeps its own copy of the refused address, because it is called after this
    // one has returned and its parameter is gone.
    const auto no_route_to = [](std::string refused) {
        return [refused](const std::string& text) { return text != refused; };
    };
    for (const Case& c : std::initializer_list<Case>{
             {"disabled", &disabled, {.built_in = built_in_bootstrap_nodes(Network::Test)}, {}},
             {"current set",
              &current,
              {.built_in = built_in_bootstrap_nodes(Network::Test), .connected = connected},
              {"10.0.0.9:44081"}},
             {"configured, test network, connected",
              &configured,
              {.built_in = built_in_bootstrap_nodes(Network::Test), .connected = connected},
              {"203.0.113.5:44081"}},
             {"configured, route-limited",
              &configured,
              {.route_limited = true, .connected = connected},
              {"203.0.113.5:44081"}},
             {"configured, no route anywhere",
              &configured,
              {.connected = connected, .has_route = [](const std::string&) { return false; }},
              {"203.0.113.5:44081"}},
             {"main, route-limited, nothing configured",
              &none,
              {.built_in = built_in_bootstrap_nodes(Network::Main),
              .route_limited = true,
              .connected = connected},
              {}},
             {"test network, Tor SOCKS set",
              &none,
              {.built_in = built_in_bootstrap_nodes(Network::Test),
              .route_limited = true,
              .connected = connected},
              {kBootstrapOnion}},
             {"test network, not route-limited",
              &none,
              {.built_in = built_in_bootstrap_nodes(Network::Test), .connected = connected},
              {kBootstrapV4, kBootstrapOnion, "127.0.0.1:5", "[::1]:6"}},
             {"a connected address without a route",
              &none,
              {.connected = connected, .has_route = no_route_to("127.0.0.1:5")},
              {"[::1]:6"}},
             {"a connected address equal to a built-in",
              &none,
              {.built_in = built_in_bootstrap_nodes(Network::Test), .connected = {kBootstrapV4}},
              {kBootstrapV4, kBootstrapOnion}},
         }) {
        // Compares the order as well as the contents: built-in nodes first, then connected
        // addresses, and an address in both lists only at its first place.
        EXPECT_EQ(bootstrap_candidates(*c.state, c.inputs), c.expected) << c.name;
    }
}

// The pick draws one candidate that is not in the tried set. With a:1 and c:1 tried, only b:1 is
// left, whatever the random value. When all candidates were tried, the set is emptied and each of
// them counts again. The pick does not add its own choice to the set, so the set is otherwise the
// same afterwards.
TEST(Bootstrap, PickTakesAnUntriedCandidateByTheSourcesValue) {
    const BootstrapTexts three{"a:1", "b:1", "c:1"};
    struct Case {
        const char* name;
        BootstrapTexts candidates;
        BootstrapTexts tried;
        std::optional<std::string> picked;  // none: the value decides among the untried
        BootstrapTexts tried_after;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"none tried", three, {}, std::nullopt, {}},
             {"two tried", three, {"a:1", "c:1"}, "b:1", {"a:1", "c:1"}},
             {"all tried: emptied, then any", three, {"a:1", "b:1", "c:1"}, std::nullopt, {}},
             {"a stale entry does not count", {"a:1"}, {"z:1"}, "a:1", {"z:1"}},
             {"no candidates, something tried", {}, {"a:1"}, std::nullopt, {}},
             {"no candidates", {}, {}, std::nullopt, {}},
         }) {
        for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
            BootstrapState state;
            state.tried.insert(c.tried.begin(), c.tried.end());
            std::mt19937_64 random(seed);
            // Copied before the pick, which moves the generator on; the copy then yields the same
            // value that the pick drew.
            std::mt19937_64 copy = random;
            const std::optional<std::string> got =
                pick_from_candidates(state, c.candidates, random);
            // With no candidates the pick gives nothing and still empties the tried set. These
            // cases must leave the loop here, since the code below would divide by a size of zero.
            if (c.candidates.empty()) {
                EXPECT_EQ(got, std::nullopt) << c.name;
                EXPECT_EQ(state.current, std::nullopt) << c.name;
                EXPECT_TRUE(state.tried.empty()) << c.name;
                continue;
            }
            BootstrapTexts left;
            // Built from the case and not from the state, whose set the pick may have emptied by
            // now.
            const KeyedTextSet before(c.tried.begin(), c.tried.end());
            // True only if every candidate was tried. An entry for an address that is no longer a
            // candidate does not matter: z:1 does not cover a:1, so a:1 counts as untried and z:1
            // stays in the set.
            const bool all = std::all_of(c.candidates.begin(), c.candidates.end(),
                                         [&](const std::string& t) { return before.contains(t); });
            for (const std::string& candidate : c.candidates)
                if (all || !before.contains(candidate)) left.push_back(candidate);
            // The drawn value modulo the number left is the index: with three left, a value of 7
            // gives 1 and so b:1. The argument of value_or is worked out even when the case names
            // its pick, so the list must not be empty; it never is, as either all candidates are
            // in it or at least one untried one.
            const std::string expected = c.picked.value_or(left.at(copy() % left.size()));
            EXPECT_EQ(got, expected) << c.name << ", seed " << seed;
            EXPECT_EQ(state.current, expected) << c.name << ", seed " << seed;
            EXPECT_EQ(state.tried, KeyedTextSet(c.tried_after.begin(), c.tried_after.end()))
                << c.name;
        }
    }
}

TEST(Bootstrap, LabelShowsOnlyLocalConfiguredAndListedAddresses) {
    BootstrapState state;
    state.configured = "198.51.100.7:44081";
    constexpr std::string_view kPublic = "a public node on the internet";
    struct Case {
        std::string address;
        Network network;
        std::string_view label;  // empty: the address itself
    };
    for (const Case& c : std::initializer_list<Case>{
             {"10.1.2.3:44081", Network::Main, {}},
             {"127.0.0.1:5", Network::Main, {}},
             {"169.254.0.1:5", Network::Main, {}},
             {"172.16.0.1:5", Network::Main, {}},
             {"172.31.255.255:5", Network::Main, {}},
             {"172.32.0.1:5", Network::Main, kPublic},
             {"192.168.0.9:5", Network::Main, {}},
             {"[::1]:6", Network::Main, {}},
             {"[fe80::1]:1", Network::Main, {}},
             {"[febf::1]:1", Network::Main, {}},
             {"[fec0::1]:1", Network::Main, kPublic},
             {"[fd12::1]:1", Network::Main, {}},
             {"[::ffff:192.168.0.9]:1", Network::Main, {}},
             {"[::ffff:203.0.113.5]:1", Network::Main, kPublic},
             {"198.51.100.7:44081", Network::Main, {}},
             {kBootstrapV4, Network::Test, {}},
             {kBootstrapOnion, Network::Test, {}},
             {kBootstrapV4, Network::Main, kPublic},
             {"203.0.113.5:44081", Network::Test, kPublic},
             {"[2001:db8::1]:44081", Network::Test, kPublic},
             {"10.1.2.3", Network::Main, kPublic},
         }) {
        const std::string expected = c.label.empty() ? c.address : std::string(c.label);
        EXPECT_EQ(bootstrap_node_label(state, c.network, c.address), expected) << c.address;
    }
    // A list passed in takes the place of the network's built-in one. It makes its own entry
    // visible here, and below it hides a built-in address that would be shown without it.
    const BootstrapTexts listed{"203.0.113.9:1"};
    EXPECT_EQ(bootstrap_node_label(state, Network::Regtest, "203.0.113.9:1", listed),
              "203.0.113.9:1");
    EXPECT_EQ(bootstrap_node_label(state, Network::Test, kBootstrapV4, listed), kPublic);
}

TEST(Bootstrap, HideAddressReplacesTheAddressAndItsHost) {
    struct Case {
        std::string_view text;
        std::string_view address;
        std::string_view hidden;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"cannot connect to node 203.0.113.5:44081: refused by 203.0.113.5",
              "203.0.113.5:44081", "cannot connect to node it: refused by it"},
             {"cannot connect to [2001:db8::1]:44081: no route to 2001:db8::1",
              "[2001:db8::1]:44081", "cannot connect to it: no route to it"},
             {"[2001:db8::1] said no", "[2001:db8::1]:44081", "[it] said no"},
             {"node :44081 is :44081, not 44081", ":44081", "node it is it, not 44081"},
             {"nothing to hide", "203.0.113.5:44081", "nothing to hide"},
             {"host.example said host.example:1", "host.example:1", "it said it"},
             {"no port here: host", "host", "no port here: it"},
         }) {
        EXPECT_EQ(hide_address_in_text(c.text, c.address), c.hidden) << c.text;
    }
}

// A label that differs from the address means that the address is not to be shown, so it is taken
// out of the error text too. If the label is the address, the error stays as it came. The line
// carries its own line break.
TEST(Bootstrap, FailureLineHidesTheAddressUnlessItIsTheLabel) {
    EXPECT_EQ(bootstrap_failure_line("a public node on the internet", "203.0.113.5:44081",
                                     "cannot connect to node 203.0.113.5:44081: refused"),
              "bootstrap node a public node on the internet: cannot connect to node it: refused\n");
    EXPECT_EQ(bootstrap_failure_line("127.0.0.1:9", "127.0.0.1:9",
                                     "cannot connect to node 127.0.0.1:9: refused"),
              "bootstrap node 127.0.0.1:9: cannot connect to node 127.0.0.1:9: refused\n");
}

// A start needs a reason: more than 100 blocks behind, or the catching-up text shown while not
// synced. It also needs more than 30 seconds since the last start, so exactly 100 blocks or
// exactly 30 s is not enough. A refresh skips the wait but not the reason, and a running job rules
// out a start in these cases even at 500 blocks behind.
TEST(Bootstrap, StartRuleWantsAFarBehindNodeAtMostEveryThirtySeconds) {
    using Duration = Clock::Duration;
    struct Case {
        const char* name;
        BootstrapStartInputs inputs;
        bool start;
    };
    // Taking milliseconds lets one helper serve for 1s, 30s and 30500ms, since whole seconds
    // convert without loss.
    const auto after = [](std::chrono::milliseconds wait) { return Duration(wait); };
    for (const Case& c : std::initializer_list<Case>{
             {"job running", {.job_running = true, .blocks_behind = 500}, false},
             {"101 behind, never started", {.blocks_behind = 101}, true},
             {"100 behind and synced", {.blocks_behind = 100}, false},
             {"100 behind, not synced, nothing shown",
              {.blocks_behind = 100, .not_synced = true},
              false},
             {"text shown and not synced", {.catching_up_shown = true, .not_synced = true}, true},
             {"text shown and synced", {.catching_up_shown = true}, false},
             {"last start 30 s ago", {.blocks_behind = 101, .since_last_start = after(30s)}, false},
             {"last start 30.5 s ago",
              {.blocks_behind = 101, .since_last_start = after(30500ms)},
              true},
             {"refresh at 1 s",
              {.blocks_behind = 101, .refresh_requested = true, .since_last_start = after(1s)},
              true},
             {"refresh, not behind",
              {.refresh_requested = true, .since_last_start = after(1s)},
              false},
         }) {
        EXPECT_EQ(bootstrap_start_due(c.inputs), c.start) << c.name;
    }
}

// While catching up, a view is shown only if it is higher than the node's own chain: 300 against 1
// is, 1 against 1 and 5 against 9 are not and count as a try. Once the node is no longer catching
// up, views and failures alike are dropped, with no line for either.
TEST(Bootstrap, CollectShowsOnlyAViewAheadWhileCatchingUp) {
    const std::string address = "203.0.113.5:44081";
    const std::string label = "a public node on the internet";
    const auto failed = [&] {
        return BootstrapJob::Outcome(
            std::unexpected(Error("cannot connect to node 203.0.113.5:44081: connection refused")));
    };
    struct Case {
        const char* name;
        bool catching_up;
        // Holds one of three things: a view, the error of a fetch that failed, or nothing for a
        // thread that ended by an exception. Only the error gives a line to print.
        BootstrapJob::Outcome result;
        std::uint64_t own_blocks;
        BootstrapUse use;
        std::optional<std::string> line;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"a view 300 vs own 1", true, bootstrap_view_of_blocks(300), 1, BootstrapUse::ShowView,
              std::nullopt},
             {"a view 1 vs own 1", true, bootstrap_view_of_blocks(1), 1, BootstrapUse::Tried,
              std::nullopt},
             {"a view 5 vs own 9", true, bootstrap_view_of_blocks(5), 9, BootstrapUse::Tried,
              std::nullopt},
             {"a failure", true, failed(), 1, BootstrapUse::Tried,
              "bootstrap node a public node on the internet: cannot connect to node it: "
              "connection refused\n"},
             {"a thread that failed", true, std::nullopt, 1, BootstrapUse::Tried, std::nullopt},
             {"not catching up, a view", false, bootstrap_view_of_blocks(300), 1,
              BootstrapUse::Dropped, std::nullopt},
             {"not catching up, a failure", false, failed(), 1, BootstrapUse::Dropped,
              std::nullopt},
         }) {
        const BootstrapCollected got =
            bootstrap_collect_outcome(c.catching_up, c.result, c.own_blocks, address, label);
        EXPECT_EQ(got.use, c.use) << c.name;
        EXPECT_EQ(got.line, c.line) << c.name;
    }
}

// ---- The job's thread

// Records what reaches the unexpected-error handler while it lives.
class BootstrapErrorRecorder {
  public:
    BootstrapErrorRecorder() {
        // The handler keeps a pointer to this object and can run on a job's thread, so the texts
        // are behind a lock and the destructor takes the handler away before the members go.
        set_unexpected_error_handler([this](std::string_view text) {
            std::lock_guard lock(mutex_);
            texts_.emplace_back(text);
        });
    }
    ~BootstrapErrorRecorder() { set_unexpected_error_handler({}); }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

TEST(BootstrapJob, CollectNeverWaitsAndGivesTheThreadsResult) {
    ThreadSet threads;
    // Holds the thread inside its fetch, so that the first collect is sure to meet a job still
    // running.
    std::latch release(1);
    std::optional<BootstrapJob> job = BootstrapJob::start(
        threads, "127.0.0.1:9", "127.0.0.1:9", Network::Regtest,
        [&release](const std::string& address, Network network) -> Result<ChainViewPtr> {
            EXPECT_EQ(address, "127.0.0.1:9");
            EXPECT_EQ(network, Network::Regtest);
            release.wait();
            return bootstrap_view_of_blocks(3);
        });
    ASSERT_TRUE(job);
    EXPECT_EQ(job->address(), "127.0.0.1:9");
    EXPECT_EQ(job->label(), "127.0.0.1:9");
    // An empty outer value means that the job is not done; collect returns it at once and does not
    // wait for the latch.
    EXPECT_FALSE(job->collect().has_value()) << "still running";
    release.count_down();
    // Collect does not wait, so the test polls for the end of the job before it asks again.
    ASSERT_TRUE(test_support::wait_until([&] { return job->finished(); }, 30s));
    std::optional<BootstrapJob::Outcome> outcome = job->collect();
    // Three layers are opened in turn: the job has finished, its thread gave a result, and that
    // result is a view and not an error.
    ASSERT_TRUE(outcome && *outcome && **outcome);
    EXPECT_EQ((***outcome)->height, 3u);
}

TEST(BootstrapJob, ThreadThatThrowsFinishesWithNoResult) {
    // Declared before the thread set, so it is destroyed after it and the threads never outlive
    // the handler's target.
    BootstrapErrorRecorder errors;
    ThreadSet threads;
    std::optional<BootstrapJob> job =
        BootstrapJob::start(threads, "a:1", "a:1", Network::Regtest,
                            [](const std::string&, Network) -> Result<ChainViewPtr> {
                                throw std::runtime_error("broken");
                            });
    ASSERT_TRUE(job);
    ASSERT_TRUE(test_support::wait_until([&] { return job->finished(); }, 30s));
    const std::optional<BootstrapJob::Outcome> outcome = job->collect();
    ASSERT_TRUE(outcome);
    // The outer value is set because the job is over, and the inner one is empty because the
    // thread threw. A fetch that returned an error would have an inner value.
    EXPECT_FALSE(outcome->has_value());
    // Joined before the texts are read, so the handler's call is over by then.
    threads.stop_and_join();
    EXPECT_EQ(errors.texts(), std::vector<std::string>{"broken"});
}

TEST(BootstrapJob, StoppedSetStartsNoJob) {
    ThreadSet threads;
    // Once stopped, the set takes no new thread; start then returns no job, and the fetch function
    // is not called.
    threads.stop_and_join();
    bool ran = false;
    const std::optional<BootstrapJob> job =
        BootstrapJob::start(threads, "a:1", "a:1", Network::Regtest,
                            [&ran](const std::string&, Network) -> Result<ChainViewPtr> {
                                ran = true;
                                return bootstrap_view_of_blocks(1);
                            });
    EXPECT_FALSE(job);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vorlen::app
