// The open routine run for real on a thread: a temporary HOME, the private test chain, free
// loopback ports and the system clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/open_routine.hpp"
#include "app/core/options.hpp"
#include "app/core/tor_and_interface.hpp"
#include "chain/chain_convert.hpp"
#include "chain/chain_open.hpp"
#include "chain/local_chain_view.hpp"
#include "node/mining.hpp"
#include "node/own_payments.hpp"
#include "node/status.hpp"
#include "p2p/outbound.hpp"
#include "support/chain_builder.hpp"
#include "support/fake_chain_link.hpp"
#include "support/loopback.hpp"
#include "support/node_program.hpp"
#include "support/regtest_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "support/test_pow_engine.hpp"
#include "util/thread.hpp"
#include "wallet/wallet.hpp"
#include "wallet_interface/client.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;
using test_support::base_chain;
using test_support::funded_payee;
using test_support::funded_wallet;
using test_support::RegtestNode;
using test_support::TemporaryHome;
using test_support::wait_until;

// The two ports of one run: the one the own node is asked to listen on and the one for its wallet
// interface. A second copy given the same pair looks for the first copy on the wallet port.
struct Ports {
    std::uint16_t p2p = 0;
    std::uint16_t wallet = 0;
};

Ports free_ports() {
    const std::vector<std::uint16_t> ports = test_support::free_loopback_ports(2);
    return {ports[0], ports[1]};
}

std::filesystem::path regtest_dir() { return data_dir(Network::Regtest); }

// What a test may vary for one run; whatever it leaves out keeps its default here. The tests fill
// it with designated initializers, which C++ accepts only in declaration order, so moving a field
// can break their build.
struct RunOptions {
    OpenedWallet wallet = funded_wallet().keys;
    std::optional<Ports> ports{};
    IpAddress listen_ip = IpAddress::loopback_v4();
    NodeSeams node{};
    std::optional<std::chrono::milliseconds> probe_limit{};
    std::optional<std::vector<std::string>> bootstrap_nodes{};
};

// One run of open_wallet_and_node on a thread of its own, with a repaint recorder that copies
// status_text at every call and a recorder of the lines meant for standard error.
class RoutineRun {
  public:
    // Fills the input for the routine and starts it at once, so the HOME, the chain folder and the
    // program arguments must be in place before a RoutineRun is made. A test that passes the ports
    // of another run becomes a second copy beside it.
    explicit RoutineRun(RunOptions options = {})
        : ports_(options.ports.value_or(free_ports())), shared_(make_app_shared()) {
        OpenInput input;
        input.network = Network::Regtest;
        input.wallet = std::make_shared<const OpenedWallet>(std::move(options.wallet));
        input.shared = shared_;
        input.seams.p2p_port = ports_.p2p;
        input.seams.wallet_port = ports_.wallet;
        input.seams.listen_ip = options.listen_ip;
        input.seams.node = std::move(options.node);
        input.seams.probe_limit = options.probe_limit;
        input.seams.bootstrap_nodes = std::move(options.bootstrap_nodes);
        input.threads = &threads_;
        // The callbacks hold the record through a shared pointer of their own rather than through
        // this object, so a copy of them stays valid whatever the order in which the members go.
        auto record = record_;
        input.seams.print = [record](std::string_view line) {
            std::lock_guard lock(record->mutex);
            record->printed.emplace_back(line);
            record->printed_times.push_back(std::chrono::steady_clock::now());
        };
        // The repaint callback holds the state only weakly, so it does not keep it alive; a
        // repaint that comes after the state is gone records nothing.
        std::weak_ptr<Guarded<AppShared>> weak = shared_;
        input.repaint = RepaintRequest([record, weak] {
            auto shared = weak.lock();
            if (!shared) return;
            std::optional<std::string> status;
            std::optional<double> hash_rate;
            {
                // The values are copied out and the state's lock is given back at the end of this
                // block, before the record's mutex is taken. The two are not held together here,
                // so no lock order arises between them.
                auto state = shared->lock();
                status = state->status_text;
                hash_rate = state->hash_rate;
            }
            std::lock_guard lock(record->mutex);
            record->statuses.push_back(std::move(status));
            record->hash_rates.push_back(hash_rate);
            record->times.push_back(std::chrono::steady_clock::now());
            // Counted under the same lock as the three pushes above, so statuses, hash rates and
            // times each hold exactly as many entries as there were repaints, and one index means
            // the same repaint in all three.
            ++record->repaints;
        });
        auto ended = ended_;
        // The thread gets its own copy of the input. The flag is set only after
        // open_wallet_and_node has returned, so a test that still reads false knows the routine
        // had not given up by then.
        threads_.spawn("open", [input, ended](std::stop_token stop) {
            open_wallet_and_node(input, std::move(stop));
            ended->store(true);
        });
    }
    // Joins before any member is destroyed, since the routine works with a pointer to threads_.
    // After an earlier stop() this joins a second time.
    ~RoutineRun() { threads_.stop_and_join(); }

    const Ports& ports() const { return ports_; }
    Guarded<AppShared>& shared() { return *shared_; }
    bool ended() const { return ended_->load(); }
    void stop() { threads_.stop_and_join(); }

    std::vector<std::optional<std::string>> statuses() {
        std::lock_guard lock(record_->mutex);
        return record_->statuses;
    }
    // The hash rate at each repaint: the first is the opening's, then one per pass.
    std::vector<std::optional<double>> hash_rates() {
        std::lock_guard lock(record_->mutex);
        return record_->hash_rates;
    }
    std::vector<std::chrono::steady_clock::time_point> repaint_times() {
        std::lock_guard lock(record_->mutex);
        return record_->times;
    }
    std::vector<std::string> printed() {
        std::lock_guard lock(record_->mutex);
        return record_->printed;
    }
    // When each printed line arrived.
    std::vector<std::chrono::steady_clock::time_point> printed_times() {
        std::lock_guard lock(record_->mutex);
        return record_->printed_times;
    }
    std::size_t repaints() {
        std::lock_guard lock(record_->mutex);
        return record_->repaints;
    }

    // The own node, once linked.
    std::shared_ptr<Node> node() {
        // Null until the own node is linked. It locks the state for the length of the call, so a
        // test calls it before taking that lock itself, not while holding it.
        return test_support::linked_node(*shared_->lock());
    }
    // Waits for both the link and a first wallet height, because the figures are there to compare
    // only after a pass. If the routine ends meanwhile it throws with the routine's error, so a
    // failed opening shows its cause instead of using up the 120 s.
    void wait_for_node() {
        wait_until(120s, "the own node is linked and the first pass published", [&] {
            if (ended()) throw test_support::HarnessFailure("the routine ended: " + open_error());
            return node() != nullptr && shared_->lock()->wallet_height.has_value();
        });
    }
    // No error and an empty error text both come back as an empty string, which the tests read as
    // "no error".
    std::string open_error() { return shared_->lock()->open_error.value_or(""); }
    // Waits for `count` more passes (one repaint each) than have run so far.
    void wait_passes(std::size_t count, std::string_view what) {
        // The target counts from now: with 7 repaints so far and a count of 2 the wait ends at 9.
        // The comparison is "at least", since several passes may run between two looks at the
        // counter.
        const std::size_t target = repaints() + count;
        wait_until(60s, what, [&] { return repaints() >= target; });
    }

  private:
    // Written on the routine's side and read by the test, with every access under the mutex. The
    // printed lines and their times grow together in the same way as the entries for the repaints,
    // but the two groups are independent of each other.
    struct Record {
        std::mutex mutex;
        std::vector<std::optional<std::string>> statuses;
        std::vector<std::optional<double>> hash_rates;
        std::vector<std::chrono::steady_clock::time_point> times;
        std::vector<std::string> printed;
        std::vector<std::chrono::steady_clock::time_point> printed_times;
        std::size_t repaints = 0;
    };

    Ports ports_;
    SharedState shared_;
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
    // Declared last, so it is built before the constructor's body hands out its address and is
    // destroyed before the state and the record.
    ThreadSet threads_;
};

// The library's own figures over the node's chain as it is now.
struct Expected {
    WalletBalance balance;
    std::vector<HistoryRow> history;  // newest first
    // A number of blocks, not the height of the top one. A chain of 80 blocks gives 80 here, while
    // the published chain_height and wallet_height are 79.
    std::uint64_t blocks = 0;
};
// Works out the balance and history directly from the node's chain, so that a test can hold the
// routine's published figures against them. It describes the chain at the moment of the call:
// after a new block it has to be called again.
Expected expected_of(Node& node, const WalletKeys& keys) {
    ChainViewPtr view;
    {
        // The chain is locked only while the view is made; the scan for the wallet's outputs runs
        // on the view afterwards, without holding up the node.
        auto chain = lock_chain(node);
        view = chain_view_from_local_chain(*chain);
    }
    Expected expected;
    expected.balance = balance_of_keys(keys, *view);
    std::vector<OwnedOutput> owned = owned_outputs(keys, *view);
    expected.history = build_wallet_history(*view, owned);
    // Wiped only after the history has been built from the records, which still needs their
    // contents.
    for (OwnedOutput& record : owned) zeroize_owned_output(record);
    // The library gives the history oldest first and the published state has it newest first, so
    // it is turned round before the two are compared.
    std::reverse(expected.history.begin(), expected.history.end());
    expected.blocks = view->height;
    return expected;
}

// Puts together the whole argument list, program name first, and replaces what the test before it
// left. That is why tests without extra arguments still call it with an empty list.
void set_arguments(std::vector<std::string> extra) {
    std::vector<std::string> args{"vorlen-wallet", "--regtest"};
    args.insert(args.end(), extra.begin(), extra.end());
    set_program_arguments(std::move(args));
}

// A temporary HOME whose chain folder holds base_chain(80); no extra arguments.
struct FundedHome {
    TemporaryHome home;
    FundedHome() {
        // The home member is built before this body runs, so the folder asked for here already
        // lies in the temporary HOME.
        base_chain(80).copy_to(regtest_dir());
        set_arguments({});
    }
};

// A measure that reaches every target: what was waited for is there.
constexpr std::uint64_t kThere = std::numeric_limits<std::uint64_t>::max();

// Until the wallet shows `height` and `also` holds. Syncing and scanning cost processor time,
// which a loaded machine gives slower: the bound is on progress, 60 s without the node's chain or
// the wallet's height moving on.
void wait_for_height(RoutineRun& run, std::uint64_t height, std::string_view what,
                     const std::function<bool(const AppShared&)>& also = {}) {
    test_support::wait_for_progress(
        60s, what,
        [&] {
            auto state = run.shared().lock();
            // Both conditions are read under one lock, so they hold at the same moment. If the
            // height is right but the extra condition is not, the sum below is returned and the
            // wait goes on.
            if (state->wallet_height == height && (!also || also(*state))) return kThere;
            // Either height moving on counts as progress: a node at 40 with the wallet at 25
            // measures 65, and one more synced block makes it 66. A wallet without a height yet
            // counts as 0.
            return state->chain_height + state->wallet_height.value_or(0);
        },
        kThere);
}

TEST(OpenRoutine, EmptyHomeRunsTheOwnNodeOnTheGenesisBlock) {
    TemporaryHome home;
    set_arguments({});
    RoutineRun run;
    run.wait_for_node();
    {
        auto state = run.shared().lock();
        EXPECT_EQ(state->chain_height, 0u);
        // Height 0 is a real result, the genesis block scanned, and differs from no value, which
        // means that no scan has been published.
        EXPECT_EQ(state->wallet_height, std::optional<std::uint64_t>(0));
        EXPECT_EQ(state->balance_total, 0u);
        EXPECT_EQ(state->balance_unlocked, 0u);
        EXPECT_EQ(state->status_text, std::nullopt);
        EXPECT_EQ(state->open_error, std::nullopt);
        EXPECT_TRUE(state->chain_open_report.empty());
        EXPECT_EQ(state->tor_in_use, std::nullopt);
    }
    EXPECT_TRUE(std::filesystem::exists(regtest_dir() / "wallet-interface.cookie"));
    auto connection =
        wi::connect_to_node(fmt::format("127.0.0.1:{}", run.ports().wallet), std::nullopt);
    ASSERT_TRUE(connection) << connection.error().full_text();
    auto answer = wi::call_node(*connection, wi::Request{wi::InfoRequest{}});
    ASSERT_TRUE(answer) << answer.error().full_text();
    const auto* info = std::get_if<wi::Info>(&*answer);
    ASSERT_NE(info, nullptr);
    // The wallet interface answers with the number of blocks, so the genesis block alone is 1 here
    // while chain_height in the state is 0.
    EXPECT_EQ(info->height, 1u);
}

TEST(OpenRoutine, CopiedChainShowsTheLibrarysBalancesAndHistory) {
    FundedHome home;
    RoutineRun run;
    run.wait_for_node();
    const Expected expected = expected_of(*run.node(), funded_wallet().keys);
    ASSERT_EQ(expected.blocks, 80u);
    // Locked only now, because run.node() above takes the same lock.
    auto state = run.shared().lock();
    EXPECT_EQ(state->chain_height, 79u);
    EXPECT_EQ(state->wallet_height, std::optional<std::uint64_t>(79));
    EXPECT_GT(expected.balance.total, 0u);
    EXPECT_EQ(state->balance_total, expected.balance.total);
    EXPECT_EQ(state->balance_unlocked, expected.balance.unlocked);
    EXPECT_EQ(state->history, expected.history);
    ASSERT_FALSE(state->history.empty());
    EXPECT_EQ(state->history.front().height, 79u);
    // The same object, not merely an equal one: the wallet's figures were worked out from the own
    // chain's view. With a bootstrap node in use the two would differ.
    EXPECT_TRUE(state->wallet_view && state->wallet_view == state->local_view);
}

TEST(OpenRoutine, SyncsFromAPeerAndShowsAMinedBlock) {
    TemporaryHome home;
    RegtestNode peer({.name = "peer", .base = &base_chain(80)});
    set_arguments({"--peer", peer.p2p_text()});
    RoutineRun run;
    run.wait_for_node();
    // The run starts from an empty folder, so reaching 79 means that all blocks above the genesis
    // block came from the peer.
    wait_for_height(run, 79, "the wallet reaches height 79");
    Expected expected = expected_of(*run.node(), funded_wallet().keys);
    EXPECT_EQ(run.shared().lock()->balance_total, expected.balance.total);

    test_support::mine_block(peer.node(), funded_wallet().address);
    wait_until(120s, "the wallet reaches height 80", [&] {
        auto state = run.shared().lock();
        return state->wallet_height == 80u && state->chain_height == 80u;
    });
    // The wallet's height can show before the same pass has written the node's own figures, such
    // as the peer counts checked below. One further repaint makes sure that they are there.
    run.wait_passes(1, "one more pass");
    // Worked out afresh, since the mined block pays this wallet and the figures from height 79 no
    // longer apply.
    expected = expected_of(*run.node(), funded_wallet().keys);
    auto state = run.shared().lock();
    ASSERT_FALSE(state->history.empty());
    EXPECT_EQ(state->history.front().height, 80u);
    EXPECT_EQ(state->history.front().kind, kHistoryMined);
    EXPECT_EQ(state->balance_total, expected.balance.total);
    EXPECT_EQ(state->balance_unlocked, expected.balance.unlocked);
    EXPECT_EQ(state->peer_count, 1u);
    EXPECT_EQ(state->outbound_peer_count, 1u);
    EXPECT_FALSE(state->not_synced);
}

TEST(OpenRoutine, RefreshRequestPublishesANewViewAtTheNextPass) {
    TemporaryHome home;
    set_arguments({});
    RoutineRun run;
    run.wait_for_node();
    ChainViewPtr before;
    {
        auto state = run.shared().lock();
        // Keeping this reference holds the old view in memory, so a new view cannot be given the
        // same address and the comparison of pointers below is reliable. Reading it and setting
        // the request under one lock leaves no room for a pass in between.
        before = state->wallet_view;
        state->refresh_requested = true;
    }
    wait_until(30s, "the pass takes the request", [&] {
        auto state = run.shared().lock();
        return !state->refresh_requested && state->wallet_view != before;
    });
}

TEST(OpenRoutine, TakenPeerPortMakesTheNodeListenElsewhere) {
    TemporaryHome home;
    set_arguments({});
    const Ports ports = free_ports();
    // Holds the port before the run starts and, being declared earlier, until after the run has
    // been joined.
    auto squatter = TcpListener::bind(SocketAddress(IpAddress::loopback_v4(), ports.p2p));
    ASSERT_TRUE(squatter) << squatter.error().full_text();
    RoutineRun run({.ports = ports});
    run.wait_for_node();
    const std::uint16_t listening = run.node()->listen_address.port();
    EXPECT_NE(listening, 0u);
    EXPECT_NE(listening, ports.p2p);
}

TEST(OpenRoutine, TakenWalletPortIsReportedAndTheNodeRuns) {
    TemporaryHome home;
    set_arguments({});
    const Ports ports = free_ports();
    auto squatter = TcpListener::bind(SocketAddress(IpAddress::loopback_v4(), ports.wallet));
    ASSERT_TRUE(squatter) << squatter.error().full_text();
    RoutineRun run({.ports = ports});
    run.wait_for_node();
    const std::vector<std::string> printed = run.printed();
    // Read straight after the first published pass, so the routine has to print the line before
    // that. Exactly one line also means that the failed port is not reported again at each try.
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed[0].starts_with("the wallet interface for this computer did not open: "))
        << printed[0];
    EXPECT_TRUE(printed[0].ends_with("\n"));
    // A wallet interface that did not open is only printed; it does not become an opening error,
    // which would stand for a wallet that cannot run.
    EXPECT_EQ(run.open_error(), "");
}

TEST(OpenRoutine, NodeThatCannotListenEndsTheRoutineWithItsError) {
    TemporaryHome home;
    set_arguments({});
    RoutineRun run({.listen_ip = IpAddress::v4(192, 0, 2, 1)});
    // wait_for_node would throw here, since it takes the end of the routine for a failure; in this
    // test the end is what is expected.
    wait_until(120s, "the routine ends", [&] { return run.ended(); });
    auto state = run.shared().lock();
    ASSERT_TRUE(state->open_error);
    EXPECT_TRUE(state->open_error->starts_with("cannot listen on 192.0.2.1:0: "))
        << *state->open_error;
    EXPECT_EQ(state->status_text, std::nullopt);
    EXPECT_EQ(state->chain_link, nullptr);
}

// The node program holding this HOME's chain folder, its wallet interface on a port of its own.
struct FolderHolder {
    test_support::TempFolder logs;
    test_support::NodeProgram program{test_support::NodeProgram::regtest_arguments(regtest_dir()),
                                      logs.path(), 1};
    // Returns only when the program is ready, so the folder is already held when a test starts its
    // run. Otherwise the run could get to the folder first.
    FolderHolder() { program.wait_ready(); }
};

// The routine says that another program holds the folder and keeps trying, `passes` more passes.
void expect_folder_held(RoutineRun& run, std::size_t passes, std::string_view what) {
    const std::string sentence = folder_held_text(regtest_dir());
    wait_until(120s, fmt::format("{}: the sentence that another program holds the folder", what),
               [&] { return run.shared().lock()->status_text == sentence; });
    run.wait_passes(passes, "more tries");
    EXPECT_FALSE(run.ended()) << what;
    auto state = run.shared().lock();
    EXPECT_EQ(state->status_text, sentence) << what;
    EXPECT_EQ(state->open_error, std::nullopt) << what;
    EXPECT_EQ(state->chain_link, nullptr) << what;
    EXPECT_EQ(state->wallet_height, std::nullopt) << what;
}

TEST(OpenRoutine, FolderHeldByAnotherProgramWithNothingOnTheWalletPort) {
    TemporaryHome home;
    set_arguments({});
    FolderHolder holder;
    RoutineRun run;
    expect_folder_held(run, 2, "nothing on the port");
    EXPECT_NE(folder_held_text(regtest_dir()).find(regtest_dir().string()), std::string::npos);
}

// Another program that lets go of the folder: the next try opens it here.
TEST(OpenRoutine, FolderLetGoOfIsOpenedAtTheNextTry) {
    TemporaryHome home;
    base_chain(80).copy_to(regtest_dir());
    set_arguments({});
    // An optional, so that the test can let go of the folder in the middle by resetting it.
    std::optional<Chain> held;
    {
        auto chain = open_chain_folder(regtest_dir(), Network::Regtest);
        ASSERT_TRUE(chain) << chain.error().full_text();
        // The opened chain moves into the optional and the local result ends with this block, so
        // the optional is the one owner left and resetting it really frees the folder.
        held.emplace(std::move(*chain));
    }
    RoutineRun run;
    expect_folder_held(run, 1, "held by this process");
    held.reset();
    run.wait_for_node();
    EXPECT_EQ(run.shared().lock()->status_text, std::nullopt);
    EXPECT_EQ(run.shared().lock()->chain_height, 79u);
}

TEST(OpenRoutine, ListenerThatIsNoVorlenProgramMakesNoFollower) {
    TemporaryHome home;
    set_arguments({});
    FolderHolder holder;
    const Ports ports = free_ports();
    auto listener = TcpListener::bind(SocketAddress(IpAddress::loopback_v4(), ports.wallet));
    ASSERT_TRUE(listener) << listener.error().full_text();
    // Accepts, keeps what arrives for a second, then closes; every later connection likewise.
    std::mutex mutex;
    std::string received;
    std::jthread stranger([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            // Blocks until a connection comes or the listener is shut down. The shutdown makes it
            // fail, and that is how this thread leaves; the stop request alone would not wake it.
            auto accepted = listener->accept();
            if (!accepted) return;
            TcpStream& stream = accepted->stream;
            // The deadline bounds the connection as a whole and the timeout below a single read,
            // so a probe that keeps its end open holds this loop for about a second at most.
            stream.set_deadline(std::chrono::steady_clock::now() + 1s);
            (void)stream.set_read_timeout(1s);
            std::uint8_t buffer[4096];
            for (;;) {
                auto got = stream.read_some(buffer);
                if (!got || *got == 0) break;
                std::lock_guard lock(mutex);
                received.append(reinterpret_cast<const char*>(buffer), *got);
            }
        }
    });
    RoutineRun run({.ports = ports});
    expect_folder_held(run, 1, "a listener that is no Vorlen program");
    // The order matters. Stopping the run first means no further probe can arrive, the shutdown
    // then wakes the blocked accept, and after the join the received bytes are complete.
    run.stop();
    listener->shutdown();
    stranger.request_stop();
    stranger.join();
    // Asserted, because the last check needs the real cookie: it searches the received bytes for
    // it, to show that the routine does not hand the cookie to a listener that has not proved
    // itself.
    auto cookie = wi::read_owner_cookie(regtest_dir());
    ASSERT_TRUE(cookie) << "the node program keeps its cookie in the folder";
    std::lock_guard lock(mutex);
    EXPECT_FALSE(received.empty()) << "the probe spoke to the listener";
    EXPECT_EQ(received.find(*cookie), std::string::npos);
}

// A listener that takes the probe's connection and then never answers, or answers a byte at a
// time, cannot hold the routine past the probe's one deadline; the chain's own error shows, as
// when nothing answers.
TEST(OpenRoutine, ListenerThatStallsTheProbeMakesNoFollowerInTime) {
    TemporaryHome home;
    set_arguments({});
    FolderHolder holder;
    struct Case {
        std::string name;
        bool trickle;
    };
    for (const auto& [name, trickle] :
         std::vector<Case>{{"never answers", false}, {"answers a byte at a time", true}}) {
        // Written on the server's thread and read by the test. It is declared before the server,
        // so it outlives the handler that refers to it.
        std::atomic<bool> heard{false};
        test_support::LoopbackServer stranger([&](TcpStream& stream, std::size_t) {
            // Both hold the connection until the probe leaves it; the server's stop ends them.
            std::uint8_t byte = 0;
            // A failed read and a closed connection both come out as 0 here and end the handler
            // without setting the flag, so a connection that says nothing does not count as heard.
            if (stream.read_some(std::span(&byte, 1)).value_or(0) == 0) return;
            heard = true;
            for (;;) {
                if (!trickle) {
                    if (stream.read_some(std::span(&byte, 1)).value_or(0) == 0) return;
                    continue;
                }
                // One byte every 50 ms is about 20 within the probe's 1 s, so a limit that starts
                // again with each read would never run out; only one deadline for the whole probe
                // ends it. Once the probe has closed its end, a write fails and the handler
                // returns.
                if (!stream.write_all(as_bytes(std::string_view(" ")))) return;
                std::this_thread::sleep_for(50ms);
            }
        });
        ASSERT_TRUE(stranger.ok()) << stranger.error();
        // Only the wallet port is the stranger's; the p2p port comes from a fresh pair. The short
        // limit lets several tries fit into the wait.
        RoutineRun run({.ports = Ports{free_ports().p2p, stranger.port()}, .probe_limit = 1s});
        // Each try ends at the probe's deadline, so the passes go on.
        expect_folder_held(run, 2, name);
        EXPECT_TRUE(heard.load()) << name << ": the probe spoke to the listener";
    }
}

TEST(OpenRoutine, LonePaymentWaitsUntilAPeerTakesIt) {
    FundedHome home;
    RoutineRun run;
    run.wait_for_node();
    // The payment is built from the view the wallet itself published, and only after
    // wait_for_node, since before the first pass there may be none.
    const ChainViewPtr view = run.shared().lock()->wallet_view;
    ASSERT_TRUE(view);
    auto tx = build_send(funded_wallet().keys, *view, funded_payee().address, 100000, 0);
    ASSERT_TRUE(tx) << tx.error().full_text();
    const std::shared_ptr<Node> node = run.node();
    auto submitted = submit_own_transaction(*node, *tx);
    ASSERT_TRUE(submitted) << submitted.error().full_text();
    // Without a peer the payment has nowhere to go. Two passes give the routine time to notice
    // that and publish the wait.
    run.wait_passes(2, "two passes");
    EXPECT_TRUE(run.shared().lock()->own_payment_route_wait.has_value());

    // An outbound peer, as the window's "connect" makes one.
    RegtestNode peer({.name = "peer", .base = &base_chain(80)});
    p2p::connect_user_address(*node, peer.p2p_address());
    wait_until(120s, "the peer takes the payment",
               [&] { return !run.shared().lock()->own_payment_route_wait.has_value(); });
}

TEST(OpenRoutine, MiningShowsTheHashRateOnceTheWindowIsFull) {
    TemporaryHome home;
    set_arguments({});
    RoutineRun run({.node = {.mining_engine = std::make_shared<test_support::TestPowEngine>()}});
    run.wait_for_node();
    const std::shared_ptr<Node> node = run.node();
    EXPECT_EQ(run.shared().lock()->hash_rate, std::nullopt);
    start_mining(node, funded_wallet().address, 1);
    // Waited for in the repaints' record: the state is written before the repaint that sees it.
    wait_until(120s, "a hash rate above 0", [&] {
        const std::vector<std::optional<double>> seen = run.hash_rates();
        return std::any_of(seen.begin(), seen.end(), [](const std::optional<double>& rate) {
            return rate && *rate > 0;
        });
    });
    // The first sample is taken after the opening's repaint, so a rate given before 9 s of
    // samples would show up less than 9 s after that repaint.
    const std::vector<std::optional<double>> rates = run.hash_rates();
    const auto times = run.repaint_times();
    // Looks for the first rate given at all, even a 0, whereas the wait above asked for one
    // greater than 0. A rate of 0 shown too early would be caught as well.
    const auto first =
        std::find_if(rates.begin(), rates.end(),
                     [](const std::optional<double>& rate) { return rate.has_value(); });
    ASSERT_NE(first, rates.end());
    const std::size_t index = static_cast<std::size_t>(first - rates.begin());
    ASSERT_LT(index, times.size());
    // Entry 0 is the opening's repaint, so the difference is the time from there to the first
    // rate. A first rate at entry 5, say, must be stamped 9 s or more after entry 0.
    EXPECT_GE(times[index] - times[0], 9s);
    EXPECT_TRUE(run.shared().lock()->mining);
    // A snapshot to compare with: the wait below ends only when the count has grown past it, which
    // shows that blocks are still being accepted and not just that some were.
    const std::uint64_t accepted = run.shared().lock()->mined_accepted;
    wait_until(120s, "more mined blocks are accepted", [&] {
        auto state = run.shared().lock();
        return state->mining && state->mined_accepted > accepted;
    });
}

TEST(OpenRoutine, OlderChainFileShowsItsCheckThenTheReport) {
    TemporaryHome home;
    // 300 blocks have heights 0 to 299, hence the 299 in the progress texts and in the final
    // chain_height.
    test_support::ChainBuilder chain({.length = 300, .pay_to = funded_wallet().address});
    chain.write(regtest_dir(), test_support::FileForm::Older);
    set_arguments({});
    RoutineRun run;
    run.wait_for_node();
    // Makes sure that at least one repaint after the opening is recorded, so the part of the test
    // that expects no status text has entries to look at.
    run.wait_passes(1, "a pass after the first");

    const std::vector<std::optional<std::string>> statuses = run.statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[0], "Opening the chain...");
    EXPECT_EQ(statuses[1], chain_check_text(1, 299));
    std::uint64_t last_block = 0;
    // Starts at 1 because entry 0 is the opening sentence. The loop takes the checking texts and
    // stops at the first repaint without one.
    std::size_t i = 1;
    const std::regex checking(R"(Checking the chain once: block (\d+) of 299\. .*)");
    for (; i < statuses.size() && statuses[i]; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(*statuses[i], match, checking)) << *statuses[i];
        const std::uint64_t block = std::stoull(match[1]);
        // The block number has to grow strictly from one repaint to the next; a repeated or
        // falling number fails the test.
        EXPECT_GT(block, last_block);
        last_block = block;
    }
    // Without this the loop below could pass with nothing to check. From the first repaint without
    // a text to the last one, no status text may come back.
    ASSERT_LT(i, statuses.size());
    for (; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], std::nullopt) << i;

    const Expected expected = expected_of(*run.node(), funded_wallet().keys);
    auto state = run.shared().lock();
    EXPECT_EQ(state->chain_open_report, std::vector<std::string>{converted_report_line()});
    EXPECT_EQ(state->chain_height, 299u);
    EXPECT_GT(expected.balance.total, 0u);
    EXPECT_EQ(state->balance_total, expected.balance.total);
    EXPECT_EQ(state->balance_unlocked, expected.balance.unlocked);
}

// Where the record of `height` starts in a chain file whose first record is the magic one.
std::uint64_t record_offset(const Bytes& file, std::uint64_t height) {
    std::uint64_t at = 0;
    for (std::uint64_t record = 0; record <= height + 1; ++record) {
        if (record == height + 1) return at;
        const std::uint64_t length = static_cast<std::uint64_t>(file.at(at)) |
                                     static_cast<std::uint64_t>(file.at(at + 1)) << 8 |
                                     static_cast<std::uint64_t>(file.at(at + 2)) << 16 |
                                     static_cast<std::uint64_t>(file.at(at + 3)) << 24;
        // The length does not count its own 4 bytes. With length bytes 16, 1, 0, 0 the length is
        // 16 + 256 = 272 and the next record starts 276 bytes on.
        at += 4 + length;
    }
    return at;
}

TEST(OpenRoutine, BlockThatDoesNotFollowIsDroppedAndReported) {
    TemporaryHome home;
    base_chain(80).copy_to(regtest_dir());
    const auto chain_file = regtest_dir() / "chain.bin";
    Bytes bytes = test_support::read_whole_file(chain_file);
    // Block 79 is the last of the 80, so everything from here to the end of the file is what the
    // routine should cut off, and that gives the byte count expected in the report.
    const std::uint64_t at = record_offset(bytes, 79);
    const std::uint64_t cut = bytes.size() - at;
    // The 4-byte length, the version and the height come before the parent id.
    bytes.at(at + 13) ^= 0x01;
    test_support::write_whole_file(chain_file, bytes);

    set_arguments({});
    RoutineRun run;
    run.wait_for_node();
    auto state = run.shared().lock();
    ASSERT_EQ(state->chain_open_report.size(), 2u);
    EXPECT_EQ(state->chain_open_report[0],
              "Dropped block 79 from the chain on this computer, because it does not follow "
              "block 78. Other nodes send the right one");
    // Only the start of the line is compared, because the name of the kept file goes on after
    // "cut-" with a part that the test does not fix.
    const std::string kept = fmt::format("The {} bytes cut off the chain file are kept in {}", cut,
                                         (regtest_dir() / "chain.bin.cut-").string());
    EXPECT_TRUE(state->chain_open_report[1].starts_with(kept)) << state->chain_open_report[1];
    EXPECT_EQ(state->chain_height, 78u);
}

// ---- Two copies in one HOME: the second follows the first through its wallet interface.

TEST(OpenRoutineFollower, SecondCopyFollowsTheFirstWithOwnerAnswers) {
    FundedHome home;
    RoutineRun a;
    // The first copy must have the folder and its wallet interface before the second starts;
    // otherwise either of them could become the one that runs the node.
    a.wait_for_node();
    RoutineRun b({.ports = a.ports()});
    wait_for_height(b, 79, "B has synced once");
    // Copied out before the other copy's state is locked, so the test does not hold both locks at
    // once.
    const std::uint64_t a_total = a.shared().lock()->balance_total;
    auto state = b.shared().lock();
    EXPECT_EQ(test_support::running_program_address(*state),
              fmt::format("127.0.0.1:{}", a.ports().wallet));
    EXPECT_FALSE(state->running_program_public);
    EXPECT_EQ(state->tor_in_use, std::nullopt);
    EXPECT_EQ(state->hash_rate, std::nullopt);
    EXPECT_EQ(state->open_error, std::nullopt);
    EXPECT_EQ(state->chain_height, 79u);
    EXPECT_GT(a_total, 0u);
    EXPECT_EQ(state->balance_total, a_total);
    EXPECT_TRUE(state->chain_open_report.empty());
}

// Without the cookie the first copy cannot prove itself, so it is not followed; once the cookie is
// back, the next try follows it with owner answers.
TEST(OpenRoutineFollower, WithoutTheCookieTheFirstIsNotFollowedUntilItCanProveItself) {
    TemporaryHome home;
    set_arguments({});
    RoutineRun a;
    a.wait_for_node();
    // Read before the file is removed, so that the same cookie can be put back later; the first
    // copy goes on running with it.
    auto cookie = wi::read_owner_cookie(regtest_dir());
    ASSERT_TRUE(cookie) << cookie.error().full_text();
    std::filesystem::remove(regtest_dir() / "wallet-interface.cookie");
    RoutineRun b({.ports = a.ports()});
    expect_folder_held(b, 2, "no cookie");
    EXPECT_FALSE(b.shared().lock()->running_program_public);

    test_support::write_whole_file(regtest_dir() / "wallet-interface.cookie",
                                   as_bytes(*cookie + "\n"));
    wait_until(120s, "B has synced once",
               [&] { return b.shared().lock()->wallet_height.has_value(); });
    auto state = b.shared().lock();
    EXPECT_TRUE(test_support::linked_to(*state, ChainKeeper::RunningProgram));
    EXPECT_FALSE(state->running_program_public);
    EXPECT_EQ(state->status_text, std::nullopt);
}

TEST(OpenRoutineFollower, FollowsABlockMinedOnTheFirst) {
    FundedHome home;
    RoutineRun a;
    a.wait_for_node();
    RoutineRun b({.ports = a.ports()});
    wait_for_height(b, 79, "B has synced once");

    test_support::mine_block(*a.node(), funded_wallet().address);
    // Within 20 s and a pass; the bound only keeps a broken build from hanging.
    wait_until(60s, "B follows the block", [&] {
        auto state = b.shared().lock();
        return state->wallet_height == 80u && state->chain_height == 80u;
    });
    // B may show the block before A's own wallet has scanned it, so A's balance is comparable only
    // after A has reached 80 as well.
    wait_until(30s, "A has rescanned", [&] { return a.shared().lock()->wallet_height == 80u; });
    const std::uint64_t a_total = a.shared().lock()->balance_total;
    EXPECT_EQ(b.shared().lock()->balance_total, a_total);
    EXPECT_FALSE(b.shared().lock()->running_program_public);

    test_support::mine_block(*a.node(), funded_wallet().address);
    // Waits until A's chain has the block before B is asked to sync; a sync that came earlier
    // would find only height 80 and use up the request.
    wait_until(30s, "A has the next block", [&] { return a.shared().lock()->chain_height == 81u; });
    // A refresh request makes the very next pass sync.
    const std::size_t passes = b.repaints();
    b.shared().lock()->refresh_requested = true;
    wait_until(30s, "the pass takes the request",
               [&] { return !b.shared().lock()->refresh_requested; });
    wait_until(30s, "B has synced at once",
               [&] { return b.shared().lock()->wallet_height == 81u; });
    // One pass may already be under way when the request is set, and the one after it takes the
    // request. From 12 repaints that allows at most 14, too few for the regular sync to be the
    // cause.
    EXPECT_LE(b.repaints(), passes + 2) << "well before the 20 s of passes";
}

TEST(OpenRoutineFollower, KeepsItsBalancesWhileTheFirstIsGone) {
    FundedHome home;
    std::optional<RoutineRun> a;
    a.emplace();
    a->wait_for_node();
    // A copy, not a reference: the ports live inside the run that is destroyed below, and the
    // restarted copy has to come back on the same ones for B to find it.
    const Ports ports = a->ports();
    RoutineRun b({.ports = ports});
    wait_for_height(b, 79, "B has synced once");
    const std::uint64_t total = b.shared().lock()->balance_total;

    // Destroying the run joins its threads, so the first copy is gone when the next line asks B to
    // sync.
    a.reset();
    b.shared().lock()->refresh_requested = true;
    wait_until(60s, "B shows the sync error", [&] { return b.open_error() != ""; });
    EXPECT_EQ(b.shared().lock()->balance_total, total);
    EXPECT_EQ(b.shared().lock()->wallet_height, std::optional<std::uint64_t>(79));

    a.emplace(RunOptions{.ports = ports});
    // The folder was free while the first copy was away. That this copy gets its own node again
    // also shows that B did not take the folder in the meantime.
    a->wait_for_node();
    b.shared().lock()->refresh_requested = true;
    wait_until(60s, "the error is cleared after a good sync", [&] { return b.open_error() == ""; });
    EXPECT_EQ(b.shared().lock()->balance_total, total);
}

// ---- The bootstrap node: the own node is kept far behind by a peer that claims 300 blocks.

// A peer named by "--peer" that greets as the tip of a chain of 300 blocks (work 300), optionally
// announcing a wallet port, then answers nothing: the own node stays 299 behind for up to 120 s.
class PeerAhead {
  public:
    PeerAhead() {
        if (!server_.ok()) throw test_support::HarnessFailure("the peer ahead cannot listen");
    }
    std::string text() const { return server_.address().to_string(); }
    // Takes the own node's connection and greets on it.
    void greet(std::uint16_t wallet_port = 0) {
        peer_ = server_.accept(60s);
        if (!peer_) throw test_support::HarnessFailure("the own node never dialled the peer ahead");
        p2p::Hello hello = test_support::WitnessPeer::greeting();
        // The greeting gives a number of blocks: 300 against the 1 of a node with only the genesis
        // block makes it 299 behind.
        hello.height = 300;
        hello.cumulative_difficulty = 300;
        hello.wallet_port = wallet_port;
        auto sent = peer_->go_silent(hello);
        if (!sent) throw test_support::HarnessFailure("greeting: " + sent.error().full_text());
    }
    // Only after greet(), which makes the peer; before that the pointer is null.
    void close() { peer_->close(); }

  private:
    test_support::FakePeerServer server_;
    std::unique_ptr<test_support::FakePeer> peer_;
};

// B: a node over base_chain(300) with its wallet interface on; no peer of the own node.
struct BootstrapNode {
    RegtestNode node{{.name = "B", .base = &base_chain(300), .wallet_interface = true}};
    // The wallet address is there because the node above is started with its wallet interface on;
    // without that there would be nothing to dereference.
    std::string address() const { return node.wallet_address()->to_string(); }
    std::uint16_t port() const { return node.wallet_address()->port(); }
};

std::vector<std::string> bootstrap_lines(RoutineRun& run) {
    std::vector<std::string> lines;
    // printed() returns a copy, which lives as long as the loop, so moving lines out of it leaves
    // the record as it was.
    for (std::string& line : run.printed())
        if (line.starts_with("bootstrap node ")) lines.push_back(std::move(line));
    return lines;
}

// What the wallet shows when no bootstrap node is in use and the own chain has only the genesis
// block: height 0, nothing owned, and one and the same view for the wallet and the own chain. A
// failed ASSERT leaves only this function, not the test that called it.
void expect_own_chain_view(RoutineRun& run, const char* when) {
    auto state = run.shared().lock();
    EXPECT_EQ(state->catching_up_text, std::nullopt) << when;
    EXPECT_EQ(state->wallet_height, std::optional<std::uint64_t>(0)) << when;
    EXPECT_EQ(state->balance_total, 0u) << when;
    EXPECT_EQ(state->balance_unlocked, 0u) << when;
    ASSERT_TRUE(state->wallet_view) << when;
    EXPECT_EQ(state->wallet_view, state->local_view) << when;
    EXPECT_EQ(state->wallet_view->height, 1u) << when;
}

TEST(OpenRoutineBootstrap, FarBehindShowsTheBootstrapNodesBalancesUnderItsLabelThenItsOwnChain) {
    TemporaryHome home;
    BootstrapNode b;
    PeerAhead ahead;
    set_arguments({"--peer", ahead.text(), "--bootstrap", b.address()});
    RoutineRun run;
    ahead.greet();
    run.wait_for_node();
    wait_until(120s, "the bootstrap node's view is shown",
               [&] { return run.shared().lock()->catching_up_text == b.address(); });
    // Taken from B's chain, not from the own node's, which still has only the genesis block; the
    // wallet must now show B's figures.
    const Expected expected = expected_of(b.node.node(), funded_wallet().keys);
    ASSERT_EQ(expected.blocks, 300u);
    ASSERT_GT(expected.balance.total, 0u);
    {
        auto state = run.shared().lock();
        ASSERT_TRUE(state->wallet_view && state->local_view);
        EXPECT_EQ(state->wallet_view->height, 300u);
        EXPECT_EQ(state->local_view->height, 1u);
        // The wallet's height follows the bootstrap node's view while chain_height, checked below,
        // stays at the own node's 0. The two are allowed to differ only while the label is shown.
        EXPECT_EQ(state->wallet_height, std::optional<std::uint64_t>(299));
        EXPECT_EQ(state->balance_total, expected.balance.total);
        EXPECT_EQ(state->balance_unlocked, expected.balance.unlocked);
        EXPECT_EQ(state->history, expected.history);
        EXPECT_EQ(state->chain_height, 0u);
        EXPECT_EQ(state->blocks_behind, 299u);
    }
    // A bootstrap node that answers is shown by its label alone; nothing is printed for it.
    EXPECT_EQ(bootstrap_lines(run), std::vector<std::string>{});

    // No longer behind anyone: the own chain's view comes back at the next passes.
    ahead.close();
    // The view is published before the pass writes the node's figures: wait for both.
    wait_until(60s, "the own chain's view is back and nobody is ahead", [&] {
        auto state = run.shared().lock();
        return !state->catching_up_text.has_value() && state->blocks_behind == 0;
    });
    expect_own_chain_view(run, "after the peer ahead left");

    // Caught up with B itself: the same balances, now from the own chain. While far behind B the
    // bootstrap view may come back for a while.
    p2p::connect_user_address(*run.node(), b.node.p2p_address());
    // Height 299 alone would not do, since the bootstrap node's view shows the same one. The extra
    // condition asks that the own chain has got there and that the label is gone.
    wait_for_height(run, 299, "the own chain's view of B's tip", [](const AppShared& state) {
        return state.chain_height == 299u && !state.catching_up_text;
    });
    auto state = run.shared().lock();
    EXPECT_EQ(state->catching_up_text, std::nullopt);
    EXPECT_EQ(state->chain_height, 299u);
    EXPECT_EQ(state->balance_total, expected.balance.total);
    EXPECT_EQ(state->balance_unlocked, expected.balance.unlocked);
    EXPECT_EQ(state->history, expected.history);
    ASSERT_TRUE(state->wallet_view);
    EXPECT_EQ(state->wallet_view, state->local_view);
    EXPECT_EQ(state->wallet_view->height, 300u);
}

TEST(OpenRoutineBootstrap, ConnectedPeersWalletInterfaceIsUsedWithoutAnOption) {
    TemporaryHome home;
    reset_proxy_settings_for_tests();
    BootstrapNode b;
    PeerAhead ahead;
    set_arguments({"--peer", ahead.text()});
    RoutineRun run;
    // The peer ahead has no wallet interface of its own and announces B's port instead. Both are
    // on the loopback address, so the connected peer's address with the announced port leads to B.
    ahead.greet(b.port());
    run.wait_for_node();
    // A loopback address is shown as itself.
    const std::string candidate = fmt::format("127.0.0.1:{}", b.port());
    wait_until(120s, "the connected peer's wallet interface is used",
               [&] { return run.shared().lock()->catching_up_text == candidate; });
    const Expected expected = expected_of(b.node.node(), funded_wallet().keys);
    auto state = run.shared().lock();
    EXPECT_EQ(state->balance_total, expected.balance.total);
    EXPECT_EQ(state->wallet_height, std::optional<std::uint64_t>(299));
}

TEST(OpenRoutineBootstrap, ListedNodeReplacesTheBuiltInList) {
    TemporaryHome home;
    reset_proxy_settings_for_tests();
    BootstrapNode b;
    PeerAhead ahead;
    set_arguments({"--peer", ahead.text()});
    // The greeting below announces no wallet port and no option is given, so this list is the only
    // place where B's address can come from.
    RoutineRun run({.bootstrap_nodes = std::vector<std::string>{b.address()}});
    ahead.greet();
    run.wait_for_node();
    wait_until(120s, "the listed node is used",
               [&] { return run.shared().lock()->catching_up_text == b.address(); });
    EXPECT_EQ(run.shared().lock()->wallet_height, std::optional<std::uint64_t>(299));
}

// Each attempt fails within milliseconds, so the second line shows when the next start came.
TEST(OpenRoutineBootstrap, FailedNodeIsReportedOnceAndTriedAgainOnlyAfterThirtySeconds) {
    TemporaryHome home;
    const std::string address =
        fmt::format("127.0.0.1:{}", test_support::free_loopback_ports(1).at(0));
    PeerAhead ahead;
    set_arguments({"--peer", ahead.text(), "--bootstrap", address});
    RoutineRun run;
    ahead.greet();
    run.wait_for_node();
    wait_until(120s, "the first failure is reported",
               [&] { return !bootstrap_lines(run).empty(); });
    const std::vector<std::string> first = bootstrap_lines(run);
    // One line although passes may have gone on since: a failure is reported for each attempt, not
    // for each pass.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].starts_with(
        fmt::format("bootstrap node {0}: cannot connect to node {0}: ", address)))
        << first[0];
    EXPECT_TRUE(first[0].ends_with("\n")) << first[0];
    expect_own_chain_view(run, "after the first failure");

    // The bound only ends the wait on a routine that never tries again: a loaded machine may run
    // the pass that notices the 30 s well after them.
    wait_until(150s, "the second attempt", [&] { return bootstrap_lines(run).size() >= 2; });
    const std::vector<std::string> lines = bootstrap_lines(run);
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<std::chrono::steady_clock::time_point> times = run.printed_times();
    // The times cover all printed lines, not just those of the bootstrap node. Two of each means
    // that no other line came in between and the times belong to these two.
    ASSERT_EQ(times.size(), 2u);
    // The times are those of the reports, not of the starts. A first attempt that took longer to
    // fail than the second makes the gap a little shorter than 30 s, and the one second of slack
    // allows for that.
    EXPECT_GE(times[1] - times[0], 29s);
    EXPECT_EQ(lines[1], lines[0]);
    expect_own_chain_view(run, "after the second failure");
    EXPECT_EQ(run.shared().lock()->blocks_behind, 299u) << "still far behind all along";
}

TEST(OpenRoutineBootstrap, NoneNeverStartsAJob) {
    TemporaryHome home;
    reset_proxy_settings_for_tests();
    BootstrapNode b;
    PeerAhead ahead;
    set_arguments({"--peer", ahead.text(), "--bootstrap", "none"});
    RoutineRun run;
    // Without "none" this peer's wallet interface would be a candidate.
    ahead.greet(b.port());
    run.wait_for_node();
    // The passes that follow prove something only once the node knows it is far behind; before
    // that no bootstrap node would be wanted anyway.
    wait_until(60s, "the own node is far behind",
               [&] { return run.shared().lock()->blocks_behind == 299u; });
    run.wait_passes(5, "10 s of passes");
    // Checks every printed line, so a job that was started and failed would show up here too.
    EXPECT_EQ(run.printed(), std::vector<std::string>{});
    expect_own_chain_view(run, "after 10 s of passes");
}

// The node's peer list: the saved lines first, a "--peer" already among them not again.
TEST(OpenRoutine, SavedPeerIsDialledAndTheSameGivenPeerOnlyOnce) {
    TemporaryHome home;
    RegtestNode saved({.name = "saved"});
    test_support::write_text(regtest_dir() / "wallet-app-peers.txt", saved.p2p_text() + "\n");
    // The saved peer stays up through both runs and its log keeps growing, so the expected number
    // of inbound connections is 1 after the first run and 2 after the second. A peer dialled twice
    // in the second run would make it 3.
    std::size_t runs = 0;
    for (const bool given : {false, true}) {
        const char* name = given ? "saved and given" : "saved only";
        set_arguments(given ? std::vector<std::string>{"--peer", saved.p2p_text()}
                            : std::vector<std::string>{});
        RoutineRun run;
        ++runs;
        run.wait_for_node();
        wait_until(60s, std::string(name) + ": one peer",
                   [&] { return run.shared().lock()->peer_count == 1u; });
        // Gives a second connection to the same peer time to appear before the counts are checked.
        run.wait_passes(2, "two more passes");
        EXPECT_EQ(run.shared().lock()->peer_count, 1u) << name;
        EXPECT_EQ(saved.count_lines("(inbound)"), runs) << name;
    }
}

}  // namespace
}  // namespace vorlen::app
