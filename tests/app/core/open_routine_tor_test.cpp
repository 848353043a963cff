// The open routine's Tor step run for real on the test network: a temporary HOME, free loopback
// ports, no seeds, "--no-lan" and "--bootstrap none", so nothing leaves 127.0.0.1. The Tornet
// cases start Tor over the private Tor network, each in a process of its own.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/bridges_check.hpp"
#include "app/core/open_routine.hpp"
#include "app/core/options.hpp"
#include "app/core/tor_choices.hpp"
#include "app/core/tor_start.hpp"
#include "net/proxy.hpp"
#include "support/fake_chain_link.hpp"
#include "support/loopback.hpp"
#include "support/microsocks.hpp"
#include "support/regtest_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "support/tor_start_seams.hpp"
#include "support/tornet.h"
#include "tor/tor.hpp"
#include "util/thread.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;

// What the routine has published at the end of its first pass after the Tor step, which runs
// beside the passes, had ended.
struct TorStepFirstPass {
    // Tells a recorded pass from the default value, which would otherwise look just like a pass
    // that ended with no Tor in use.
    bool seen = false;
    bool tor_ready = false;
    // Empty when the routine uses no Tor, be it skipped or failed; the state's tor_failed tells
    // those two apart.
    std::optional<std::string> tor_in_use;
};

// One run of open_wallet_and_node on the given network, its repaints and printed lines recorded.
class TorStepRun {
  public:
    // Everything the routine needs is put into the input before its thread starts at the end of
    // the constructor, so process-wide settings, saved files and Tor seams must be in place before
    // a run is constructed.
    explicit TorStepRun(Network network) : shared_(make_app_shared()) {
        const std::vector<std::uint16_t> ports = test_support::free_loopback_ports(2);
        OpenInput input;
        input.network = network;
        input.wallet = std::make_shared<const OpenedWallet>(test_support::funded_wallet().keys);
        input.shared = shared_;
        input.seams.p2p_port = ports[0];
        input.seams.wallet_port = ports[1];
        input.seams.listen_ip = IpAddress::loopback_v4();
        input.seams.node.seeds = std::vector<std::string>{};
        // The callbacks hold their own reference to the record instead of a pointer to this
        // object, so they can be called from the routine's threads without depending on its
        // lifetime.
        auto record = record_;
        input.seams.print = [record](std::string_view line) {
            std::lock_guard lock(record->mutex);
            record->printed.emplace_back(line);
        };
        // A weak reference, so that the repaint callback does not itself keep the app state alive;
        // once the state is gone the callback does nothing.
        std::weak_ptr<Guarded<AppShared>> weak = shared_;
        input.repaint = RepaintRequest([record, weak] {
            auto shared = weak.lock();
            if (!shared) return;
            TorStepFirstPass pass;
            {
                auto state = shared->lock();
                // The node is published before the Tor step begins, and a repaint comes at the
                // end of each pass. The step may end during a pass: the one after it is the
                // first that began after it.
                if (!test_support::linked_node(*state) || state->tor_starting)
                    return;
                // The values are copied under one lock, so they belong to the same moment. That
                // lock is released before the record's mutex is taken, so this callback never
                // holds both.
                pass = {true, state->tor_ready, state->tor_in_use};
            }
            std::lock_guard lock(record->mutex);
            // The first repaint seen after the step may end a pass that began before it, so it
            // only raises the count to 1; the second raises it to 2 and is recorded. Once a pass
            // is recorded, later repaints leave it as it is.
            if (!record->first.seen && ++record->passes_after_the_step == 2) record->first = pass;
        });
        // The thread gets its own copy of the input, since the constructor's local is gone before
        // the routine ends.
        threads_.spawn("open", [input](std::stop_token stop) {
            open_wallet_and_node(input, std::move(stop));
        });
    }
    // Stops and joins the routine before the members go. The tests declare their temporary home,
    // and any proxy, before the run, so these are destroyed after it and outlast the routine.
    ~TorStepRun() { threads_.stop_and_join(); }

    Guarded<AppShared>& shared() { return *shared_; }
    // Returns a copy made under the mutex, as a repaint may write the record at the same time.
    TorStepFirstPass first_pass() {
        std::lock_guard lock(record_->mutex);
        return record_->first;
    }
    std::vector<std::string> printed() {
        std::lock_guard lock(record_->mutex);
        return record_->printed;
    }
    // Waits for the end of the first pass after the Tor step; the open error, if the routine
    // failed instead.
    TorStepFirstPass wait_first_pass() {
        // An open error ends the wait too, so a routine that failed is reported at once instead of
        // after 120 s.
        test_support::wait_until(120s, "the open routine's first pass", [&] {
            return first_pass().seen || shared_->lock()->open_error.has_value();
        });
        // Copied out so that the state is not kept locked during the check. The message below is
        // evaluated only if the check fails, which is when the error holds a value.
        const std::optional<std::string> error = shared_->lock()->open_error;
        EXPECT_FALSE(error) << *error;
        return first_pass();
    }

  private:
    struct Record {
        std::mutex mutex;
        TorStepFirstPass first;
        // Repaints counted with the node published and the Tor step over; guarded, like the other
        // fields, by the mutex above.
        int passes_after_the_step = 0;
        std::vector<std::string> printed;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    SharedState shared_;
    ThreadSet threads_;
};

// The process-wide choices a run reads, set for one test.
void start_tor_step_clean(std::vector<std::string> arguments) {
    // The program's name goes first, as in a real command line, and the fixed options go after the
    // test's own.
    arguments.insert(arguments.begin(), "vorlen-wallet");
    arguments.insert(arguments.end(), {"--no-lan", "--bootstrap", "none"});
    set_program_arguments(std::move(arguments));
    // These settings belong to the process and may be left over from an earlier test. Because this
    // clears the proxy, a test that wants one must set it after calling this function.
    reset_proxy_settings_for_tests();
    forget_no_tor_flag_for_tests();
}

std::filesystem::path saved_bridges_file(const test_support::TemporaryHome& home) {
    return home.vorlen() / "wallet-app-tor-bridges.txt";
}

// A new temporary home may not have the directory yet, so it is created first. Call this before
// the run starts, or the Tor step may look for the file too early.
void save_bridges_text_for_test(const test_support::TemporaryHome& home, const std::string& text) {
    std::filesystem::create_directories(home.vorlen());
    test_support::write_text(saved_bridges_file(home), text);
}

// No status at all, as when no built-in Tor was started, counts as not ready.
bool built_in_tor_ready() {
    const std::optional<TorStatus> status = tor_status();
    return status && status->ready;
}

// ---- Runs that start no Tor

class OpenRoutineTorSkipped : public ::testing::Test {
  protected:
    void SetUp() override {
        // Should the step start anyway, it finds no Tor and starts none.
        if (tor_start_has_run() || !set_tor_start_seams(test_support::seams_without_tor({})))
            GTEST_SKIP() << "this process asked for its Tor already";
    }
    // Runs after the test body, whose locals include the run, so the routine's thread has been
    // joined before these process-wide values change.
    void TearDown() override {
        reset_proxy_settings_for_tests();
        forget_no_tor_flag_for_tests();
        set_program_arguments(std::vector<std::string>{"vorlen-wallet"});
    }
};

void expect_no_tor_step(TorStepRun& run) {
    const TorStepFirstPass pass = run.wait_first_pass();
    EXPECT_TRUE(pass.seen);
    EXPECT_FALSE(pass.tor_in_use);
    // Checked apart from the published state: the step must not have been tried at all, which is
    // more than its having left no Tor in use.
    EXPECT_FALSE(tor_start_has_run());
    // This lock is held until the function returns, so callers lock the state for their own checks
    // only afterwards.
    auto state = run.shared().lock();
    EXPECT_FALSE(state->tor_in_use);
    EXPECT_FALSE(state->tor_failed);
    EXPECT_FALSE(tor_failed_to_start());
    EXPECT_FALSE(tor_socks_address());
}

TEST_F(OpenRoutineTorSkipped, ThePrivateTestChainStartsNoTor) {
    const test_support::TemporaryHome home;
    start_tor_step_clean({"--regtest"});
    // No Tor or proxy option is given here, so the network alone has to rule out the step.
    TorStepRun run(Network::Regtest);
    expect_no_tor_step(run);
}

TEST_F(OpenRoutineTorSkipped, AProxyStartsNoTor) {
    const test_support::TemporaryHome home;
    test_support::MicrosocksRunner socks;
    ASSERT_TRUE(socks.ok()) << socks.error();
    start_tor_step_clean({"--proxy", socks.address().to_string()});
    // Has to follow start_tor_step_clean, which would clear the proxy again, and come before the
    // run, which reads it.
    set_configured_proxy(socks.address());
    TorStepRun run(Network::Test);
    expect_no_tor_step(run);
    EXPECT_TRUE(run.shared().lock()->proxy_set);
}

TEST_F(OpenRoutineTorSkipped, TheNoTorChoiceStartsNoTor) {
    const test_support::TemporaryHome home;
    start_tor_step_clean({"--no-tor"});
    // Network::Test is a network on which the routine does start Tor, as the Tornet cases show, so
    // the flag is what prevents it here.
    TorStepRun run(Network::Test);
    expect_no_tor_step(run);
    EXPECT_TRUE(run.shared().lock()->no_tor);
}

// ---- Runs that start Tor over the private Tor network

class OpenRoutineTorTornet : public test::TornetTest {
  protected:
    void SetUp() override {
        test::TornetTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        VORLEN_SKIP_AFTER_A_TOR_START();
        start_tor_step_clean({});
    }

    // The network's client lines as the built-in Tor's, and the given probe ports.
    TorStartSeams seams(std::vector<std::uint16_t> probe_ports) {
        TorStartSeams made;
        made.probe_ports = std::move(probe_ports);
        const std::string text = test::read_text(net().client_lines);
        std::size_t from = 0;
        while (from < text.size()) {
            // Splits the text at line ends and drops empty lines. For "ab\ncd" the first round
            // takes 0 to 2, "ab", and moves on to 3; the second finds no line end, takes "cd" up
            // to 5 and sets the start to 6, which ends the loop.
            std::size_t end = text.find('\n', from);
            if (end == std::string::npos) end = text.size();
            if (end > from) made.launch.extra_lines.push_back(text.substr(from, end - from));
            from = end + 1;
        }
        // Writes into this fixture, so it must not be called after the fixture is gone; the mutex
        // is needed because the step prints from the run's threads.
        made.print = [this](std::string_view line) {
            std::lock_guard lock(printed_mutex_);
            printed_.emplace_back(line);
        };
        return made;
    }
    std::vector<std::string> printed() {
        std::lock_guard lock(printed_mutex_);
        return printed_;
    }
    // A port that was just found free has no listener, so probing it finds no running Tor and the
    // step goes on to the built-in one.
    static std::uint16_t closed_port() { return test_support::free_loopback_ports(1)[0]; }

  private:
    std::mutex printed_mutex_;
    std::vector<std::string> printed_;
};

TEST_F(OpenRoutineTorTornet, TheBuiltInTorStartsOnceAndBecomesReady) {
    const test_support::TemporaryHome home;
    // The seams have to be set before the run is constructed, because its thread may reach the Tor
    // step right away.
    ASSERT_TRUE(set_tor_start_seams(seams({closed_port()})));
    TorStepRun run(Network::Test);
    const TorStepFirstPass pass = run.wait_first_pass();
    // The built-in Tor is named as in use as soon as the step ends; being ready is a separate,
    // later state, waited for below.
    EXPECT_EQ(pass.tor_in_use, "built-in Tor");
    const std::optional<TorStartResult> started = tor_start_result();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->kind, TorKind::BuiltIn);
    EXPECT_EQ(tor_socks_address(), started->address);
    test_support::wait_until(300s, "the built-in Tor is ready",
                             [&] { return run.shared().lock()->tor_ready; });
    EXPECT_TRUE(built_in_tor_ready());
    EXPECT_EQ(run.shared().lock()->tor_in_use, "built-in Tor");
    EXPECT_TRUE(std::filesystem::is_directory(data_dir(Network::Test) / "tor" / "state"));
    EXPECT_TRUE(std::filesystem::is_directory(data_dir(Network::Test) / "tor" / "cache"));
    // With no saved file the settings in force are the default ones, not an empty optional; the
    // latter means the bridges were never read, as in the next test.
    EXPECT_EQ(bridge_settings_in_force(), BridgeSettings{});
    EXPECT_FALSE(tor_start_error());
    // Later callers (the TON worker, a swap worker) get the same start.
    EXPECT_EQ(start_tor_once(Network::Main), started);
}

TEST_F(OpenRoutineTorTornet, ATorOnThisComputerIsTakenWithoutReadingTheBridges) {
    const test_support::TemporaryHome home;
    // The saved text names a program that does not exist, so reading it by mistake could show up
    // as an error; the checks below expect no settings in force and nothing printed.
    save_bridges_text_for_test(home, "x=/nonexistent\n");
    ASSERT_TRUE(set_tor_start_seams(seams({net().socks_port})));
    TorStepRun run(Network::Test);
    const TorStepFirstPass pass = run.wait_first_pass();
    EXPECT_EQ(pass.tor_in_use, "Tor on this computer");
    EXPECT_TRUE(pass.tor_ready);  // on the first pass after the step already
    EXPECT_EQ(tor_socks_address(), SocketAddress(IpAddress::loopback_v4(), net().socks_port));
    EXPECT_FALSE(bridge_settings_in_force());
    EXPECT_FALSE(tor_status());  // no built-in Tor
    // Taking a running Tor must leave no trace of a built-in one, not even its directory.
    EXPECT_FALSE(std::filesystem::exists(data_dir(Network::Test) / "tor"));
    EXPECT_TRUE(printed().empty());
}

TEST_F(OpenRoutineTorTornet, SavedObfs4BridgesCarryTheBuiltInTor) {
    const test_support::TemporaryHome home;
    // A line naming the transport's program, then the test network's bridge line. The test needs
    // obfs4proxy installed at that path.
    const std::string saved = "obfs4=/usr/bin/obfs4proxy\n" + net().bridge + "\n";
    save_bridges_text_for_test(home, saved);
    ASSERT_TRUE(set_tor_start_seams(seams({closed_port()})));
    TorStepRun run(Network::Test);
    const TorStepFirstPass pass = run.wait_first_pass();
    // A start that failed would leave this empty, so the printed lines are added to the message to
    // show the reason, and the test stops here instead of waiting 300 s.
    ASSERT_EQ(pass.tor_in_use, "built-in Tor") << fmt::format("{}", fmt::join(printed(), ""));
    test_support::wait_until(300s, "the built-in Tor is ready through the bridge",
                             [&] { return run.shared().lock()->tor_ready; });
    const std::optional<TorStatus> status = tor_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->bridges, "obfs4");
    EXPECT_EQ(bridge_settings_in_force(), parse_bridge_settings(saved));
    // Asking for bridges when they are already in use only gives an explanation; the last check
    // makes sure that the saved file stays the same to the byte.
    const UseBridgesOutcome answer = use_tor_bridges(use_bridges_inputs_now());
    EXPECT_TRUE(
        answer.text.starts_with("Tor already goes through bridges, and they do not get "
                                "through either."))
        << answer.text;
    EXPECT_EQ(test_support::read_text(saved_bridges_file(home)), saved);
}

TEST_F(OpenRoutineTorTornet, AMissingTransportProgramLeavesNoTor) {
    const test_support::TemporaryHome home;
    save_bridges_text_for_test(home, "snowflake=/nonexistent\n");
    ASSERT_TRUE(set_tor_start_seams(seams({closed_port()})));
    TorStepRun run(Network::Test);
    // The wait also checks that there is no open error: a Tor that cannot start must not keep the
    // wallet and node from opening.
    const TorStepFirstPass pass = run.wait_first_pass();
    EXPECT_FALSE(pass.tor_in_use);
    EXPECT_TRUE(run.shared().lock()->tor_failed);
    EXPECT_TRUE(tor_failed_to_start());
    EXPECT_FALSE(tor_socks_address());
    const std::optional<std::string> error = tor_start_error();
    // Fatal on failure, because the error is dereferenced in the checks that follow.
    ASSERT_TRUE(error);
    // Compares the whole list, so the failure has to be printed exactly once and with the same
    // reason that tor_start_error gives.
    EXPECT_EQ(printed(), std::vector<std::string>{"cannot start Tor: " + *error + "\n"});
    const UseBridgesOutcome answer = use_tor_bridges(use_bridges_inputs_now());
    EXPECT_TRUE(
        answer.text.starts_with("Tor did not start with the saved bridges (" + *error + "). "))
        << answer.text;
    EXPECT_TRUE(test::processes_naming(home.path()).empty());
}

}  // namespace
}  // namespace vorlen::app
