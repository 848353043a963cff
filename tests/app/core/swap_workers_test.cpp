// The swap workers: the engine's view of the VRL side over AppShared, the start of one worker per
// unfinished swap from the window, and the worker's loop over a scripted TON side.
#include "app/core/swap_workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/start_screens.hpp"
#include "app/core/swap_form.hpp"
#include "app/core/wallet_app.hpp"
#include "chain/local_chain_view.hpp"
#include "ledger/ids.hpp"
#include "node/node.hpp"
#include "support/chain_builder.hpp"
#include "support/fake_chain_link.hpp"
#include "support/node_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_ton_side.hpp"
#include "support/scripted_wallet_server.hpp"
#include "support/test_files.hpp"
#include "support/tx_samples.hpp"
#include "swap/deal.hpp"
#include "swap/engine.hpp"
#include "swap/swap_store.hpp"
#include "ton/keys.hpp"
#include "ton/sent_messages.hpp"
#include "util/base64.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"
#include "wallet/wallet_file.hpp"
#include "wallet_interface/owner_cookie.hpp"

namespace vorlen::app {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedTonSide;
using test_support::TempFolder;
using test_support::TemporaryHome;

// The time that the offers, the deal's deadlines and the worker's clock agree on. The tests never
// read the computer's date, so the deadlines cannot pass by themselves.
constexpr std::uint64_t kNow = 1800000000;

// Lets one comparison check both that a call failed and how: a success gives "ok", which matches
// none of the expected errors, and error() is not asked for where there is none.
template <class T>
std::string error_text(const Result<T>& result) {
    return result ? "ok" : result.error().full_text();
}

// ---- The engine's view of the VRL side

TEST(AppNodeAccess, SaysWhyNothingIsPaidYet) {
    constexpr std::string_view kHere =
        "nothing is paid yet: this computer is still catching up with the network";
    constexpr std::string_view kRunning =
        "nothing is paid yet: the Vorlen program already running on this computer is still "
        "catching up with the network";
    // `set` puts one cause into an otherwise fresh state, and an empty `reason` means that paying
    // may go ahead.
    struct Case {
        std::string name;
        std::function<void(AppShared&)> set;
        std::optional<std::string_view> reason;
    };
    // The wording depends on who keeps the chain: with this link it is the other program that has
    // to catch up, not this one.
    const auto follower = [](AppShared& shared) {
        shared.chain_link = test_support::fake_link(ChainKeeper::RunningProgram);
    };
    // The border lies between 100 and 101 blocks: up to 100 behind still pays. The last two cases
    // have no blocks behind at all, so each of those signs must be enough by itself.
    for (const Case& c : std::vector<Case>{
             {"up to date", [](AppShared&) {}, std::nullopt},
             {"100 behind", [](AppShared& s) { s.blocks_behind = 100; }, std::nullopt},
             {"101 behind", [](AppShared& s) { s.blocks_behind = 101; }, kHere},
             {"follower 101 behind",
              [&](AppShared& s) {
                  follower(s);
                  s.blocks_behind = 101;
              },
              kRunning},
             {"not synced", [](AppShared& s) { s.not_synced = true; }, kHere},
             {"catching-up text", [](AppShared& s) { s.catching_up_text = "a bootstrap node"; },
              kHere},
         }) {
        SharedState shared = make_app_shared();
        // The lock is a temporary and is gone at the end of this statement. It has to be, since
        // the node access reads the same state in the lines below.
        c.set(*shared->lock());
        AppNodeAccess access(shared);
        // The same empty view for each case, so a difference in the reason can come only from the
        // shared state.
        const ChainViewPtr view = build_chain_view(0, 0, {}, {});
        EXPECT_EQ(access.catching_up_reason(*view), c.reason) << c.name;
    }
}

TEST(AppNodeAccess, TheChainIsTheOwnChainsViewOnceThereIsOne) {
    SharedState shared = make_app_shared();
    AppNodeAccess access(shared);
    EXPECT_EQ(error_text(access.chain()), "the chain is still loading");
    // The bootstrap node's view is no chain to lock or sweep from.
    shared->lock()->wallet_view = build_chain_view(0, 0, {}, {});
    EXPECT_EQ(error_text(access.chain()), "the chain is still loading");
    // As empty as the bootstrap node's view above, so their contents would not tell the two apart;
    // the comparison of the pointers below does.
    const ChainViewPtr own = build_chain_view(0, 0, {}, {});
    shared->lock()->local_view = own;
    auto got = access.chain();
    ASSERT_TRUE(got) << error_text(got);
    EXPECT_EQ(*got, own);
}

// The two refusals come before the transaction goes anywhere, so a sample that no chain would take
// serves here.
TEST(AppNodeAccess, SubmissionsWaitForALinkAndForTheChainToCatchUp) {
    const Transaction tx = test_support::sample_transfer(1, 16, 10);
    struct Case {
        std::string name;
        std::function<void(AppShared&)> set;
        std::string error;
    };
    // The second case has a link, so its refusal can come only from the blocks behind. Its text
    // promises to send later, which differs from the missing node's plain failure.
    for (const Case& c : std::vector<Case>{
             {"no link", [](AppShared&) {}, "the node is not running"},
             {"catching up",
              [](AppShared& s) {
                  s.chain_link = test_support::fake_link(ChainKeeper::RunningProgram);
                  s.blocks_behind = 101;
              },
              "this computer is still catching up with the network; the transaction is sent once "
              "it has"},
         }) {
        SharedState shared = make_app_shared();
        c.set(*shared->lock());
        AppNodeAccess access(shared);
        EXPECT_EQ(error_text(access.submit_transaction(tx)), c.error) << c.name;
    }
}

// A follower hands the swap's transaction to the running program as its owner, as its own
// payments go: with the proof of the cookie in this network's data folder.
TEST(AppNodeAccess, AFollowerSubmitsAsTheRunningProgramsOwner) {
    // Has to come before data_dir is asked, as the network's folder lies under the home folder.
    // The cookie is then written there and not into the home of whoever runs the test.
    TemporaryHome home;
    const std::filesystem::path folder = data_dir(Network::Regtest);
    ASSERT_TRUE(create_folders(folder));
    auto cookie = wi::write_owner_cookie(folder);
    ASSERT_TRUE(cookie) << cookie.error().full_text();
    const Transaction tx = test_support::sample_transfer(1, 16, 10);
    // The scripted program answers with the id of this very transaction, as a real one would for
    // what it was sent.
    const std::string hash = hex_encode(transaction_id(tx));
    test_support::ScriptedWalletServer node(test_support::ProvingWalletNode{
        *cookie, [&](const wi::Request& request) -> wi::Response {
            // Only the submission gets its own answer. Whatever else the link asks on the way gets
            // a fixed Info, so this test does not depend on which questions those are.
            if (std::holds_alternative<wi::SubmitTxRequest>(request.method))
                return wi::Submitted{hash};
            return wi::Info{5, std::string(64, 'a'), 1, 0, 0, 0, 0, false, 0};
        }});
    ASSERT_TRUE(node.ok()) << node.error();
    SharedState shared = make_app_shared();
    // The link gets the folder along with the address: it reads the cookie there to make its
    // proof.
    shared->lock()->chain_link = test_support::running_program_link(node.text(), folder);
    AppNodeAccess access(shared);
    auto sent = access.submit_transaction(tx);
    ASSERT_TRUE(sent) << error_text(sent);
    const std::vector<std::string> methods = node.methods();
    // Exactly one: a second submission of the same payment would show here, and so would none.
    ASSERT_EQ(std::count(methods.begin(), methods.end(), "submit_tx"), 1) << methods.size();
    for (const std::string& line : node.lines()) {
        auto request = wi::parse_wallet_request(line);
        ASSERT_TRUE(request) << line;
        // Requests other than the submission may come without a proof, so they are passed over.
        // The search for the cookie in the line below is made on submissions only.
        if (!std::holds_alternative<wi::SubmitTxRequest>(request->method)) continue;
        EXPECT_FALSE(request->proof.empty()) << "the submission carries the owner's proof";
        EXPECT_EQ(line.find(*cookie), std::string::npos) << "the cookie itself never leaves";
    }
}

TEST(AppNodeAccess, AnOwnNodeTakesTheTransactionIntoItsPool) {
    test_support::NodeFixture fixture({.funded = true});
    // Spends coins that the fixture's chain really holds. An invented transaction would be refused
    // by the pool, and the test could not tell this from a failed hand-over.
    auto tx = fixture.funded_transfer({1});
    ASSERT_TRUE(tx) << error_text(tx);
    SharedState shared = make_app_shared();
    shared->lock()->chain_link = test_support::own_node_link(fixture.shared());
    AppNodeAccess access(shared);
    auto sent = access.submit_transaction(*tx);
    ASSERT_TRUE(sent) << error_text(sent);
    // Asks the node's pool itself, because a success returned by the access alone would not show
    // that the transaction arrived.
    EXPECT_TRUE(lock_chain(fixture.node())->pool_contains(transaction_id(*tx)));
}

// ---- Two sides of one swap, keys exchanged, in this wallet's swaps file

ton::TonAddress ton_wallet(std::uint8_t fill) {
    // The same value in each byte, so 0xaa and 0xbb give two addresses that are easy to tell apart
    // in a failure's output.
    ton::TonAddress address;
    address.account_id.fill(fill);
    return address;
}

// Bad base64 gives an empty string, which the JSON readers refuse, so a broken message shows up
// one step later as a missing offer or answer.
std::string unwrap(std::string_view message) {
    auto bytes = base64_decode(message.substr(swap::kSwapMessagePrefix.size()));
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The buyer's side (the maker here) and the seller's, keys exchanged.
struct SwapPair {
    // Made the offer and has taken the answer: the coins on TON are its to put in.
    swap::Swap buyer;
    // Accepted the offer: it has the VRL to lock.
    swap::Swap seller;
};
// Each call makes a new swap with an id of its own. The tests use this to get several swaps into
// one file without one replacing another.
SwapPair exchanged_pair() {
    // 1 VRL for 2 GRAM in smallest units, 10^8 and 2 * 10^9, with deadlines one and two hours
    // after kNow. The deal is written out here instead of made from texts, so tests can name its
    // amounts.
    const swap::Deal deal{"regtest", 100'000'000, swap::Asset::Gram, 2'000'000'000,
                          static_cast<std::uint32_t>(kNow + 3600),
                          static_cast<std::uint32_t>(kNow + 7200)};
    const swap::SwapTiming timing = swap::swap_timing(Network::Regtest);
    swap::Swap maker = swap::make_swap_offer(swap::Role::Buyer, deal, ton_wallet(0xaa), kNow);
    auto offer = swap::offer_from_json(unwrap(maker.mine));
    auto taker = swap::accept_swap_offer(offer.value(), ton_wallet(0xbb), kNow, timing);
    auto answer = swap::accept_from_json(unwrap(taker.value().mine));
    // Writes the seller's side into the maker's record. Before this the maker is only at its
    // offer, a stage for which no worker is started.
    if (!swap::take_swap_answer(maker, answer.value(), kNow)) throw std::runtime_error("answer");
    return {maker, *taker};
}

// A window state with an opened wallet whose open routine does nothing, its workers recorded
// instead of run.
class SwapWorkerStart : public ::testing::Test {
  protected:
    // Both routines are replaced before start_opening, which launches the first of them. Set
    // later, the real one could already be running on its thread.
    void SetUp() override {
        app_ = std::make_unique<WalletApp>(Network::Regtest);
        app_->open_routine = [](const OpenInput&, std::stop_token) {};
        app_->swap_worker = [this](const SwapWorkerInput& input, std::stop_token stop) {
            {
                // Workers run on threads of their own while the test reads the list. The inner
                // block frees the mutex before the wait, or started() would block for as long as a
                // worker is held.
                std::lock_guard lock(mutex_);
                started_.push_back(input.id);
            }
            // A held worker sleeps until its stop token is set: the condition is never true, so
            // nothing else ends the wait. To the window it is a worker that is still busy.
            if (hold_) {
                std::mutex wait;
                std::condition_variable_any woken;
                std::unique_lock held(wait);
                woken.wait(held, stop, [] { return false; });
            }
        };
        start_opening(*app_, keys_, std::nullopt, std::nullopt, wallet_file());
    }
    // The workers use mutex_ and started_, which are declared after app_ and so destroyed before
    // it. The threads have to be finished while those still exist. Tests that have already joined
    // lose nothing by the second call.
    void TearDown() override { app_->threads.stop_and_join(); }

    std::filesystem::path wallet_file() const { return folder_.path() / "wallet.json"; }
    // Takes the keys as an argument and not from the fixture, so that a test can put another
    // wallet's swaps at this wallet's path.
    void save(const swap::Swap& swap, const WalletKeys& keys) {
        auto store = swap::swap_store_open_for_wallet(wallet_file(), keys);
        ASSERT_TRUE(store) << error_text(store);
        ASSERT_TRUE(swap::swap_store_save(*store, swap));
    }
    // Returns a copy made under the mutex. It is complete only after the threads are joined,
    // because a worker that was just started may not have recorded its id yet.
    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

    TempFolder folder_;
    WalletKeys keys_ = test_support::make_test_wallet(43).keys;
    std::unique_ptr<WalletApp> app_;
    // True keeps each worker alive until the window stops it; false lets it end at once. Set it
    // before the first start_swap_workers, as the worker's thread reads it without the mutex.
    bool hold_ = true;
    std::mutex mutex_;
    std::vector<std::string> started_;
};

// Three swaps lie in the file: one at its offer, one under way, one done. All are listed in the
// tab, but only the middle one has something to do.
TEST_F(SwapWorkerStart, OneWorkerForEachUnfinishedSwapPastItsOffer) {
    const SwapPair pair = exchanged_pair();
    swap::Swap offered = swap::make_swap_offer(swap::Role::Seller, pair.buyer.deal, ton_wallet(0xaa), kNow);
    swap::Swap done = exchanged_pair().buyer;
    done.state = swap::SwapState::done(swap::SwapOutcome::Swapped);
    save(offered, keys_);
    save(pair.buyer, keys_);
    save(done, keys_);

    // The test passes the time in, so the two seconds between reloads go by without any sleeping.
    const auto t0 = std::chrono::steady_clock::now();
    app_->start_swap_workers(t0);
    SwapTab& tab = app_->swap_tab;
    EXPECT_EQ(tab.swaps.size(), 3u);
    ASSERT_EQ(tab.workers.size(), 1u);
    ASSERT_TRUE(tab.workers.contains(pair.buyer.id));
    EXPECT_EQ(swap_status_copy(tab.workers.at(pair.buyer.id)), "starting");
    EXPECT_FALSE(tab.message);

    // A second unfinished swap is seen at the first reload 2 s on, not before.
    swap::Swap second = exchanged_pair().buyer;
    save(second, keys_);
    // One second is too early: the file already holds the fourth swap, but it is not read again,
    // and both counts stay.
    app_->start_swap_workers(t0 + 1s);
    EXPECT_EQ(tab.swaps.size(), 3u);
    EXPECT_EQ(tab.workers.size(), 1u);
    // Exactly two seconds are enough. The first swap's worker is still held, so the second entry
    // belongs to the new swap alone.
    app_->start_swap_workers(t0 + 2s);
    EXPECT_EQ(tab.swaps.size(), 4u);
    EXPECT_EQ(tab.workers.size(), 2u);
    // Joined before counting: the window lists a worker at once, while its thread records the id
    // only when it gets to run.
    app_->threads.stop_and_join();
    EXPECT_EQ(started().size(), 2u);
}

TEST_F(SwapWorkerStart, AnEndedWorkerIsNeverStartedAgain) {
    // Each thread ends right after recording its id, although the swap in the file stays
    // unfinished.
    hold_ = false;
    const SwapPair pair = exchanged_pair();
    save(pair.buyer, keys_);
    const auto t0 = std::chrono::steady_clock::now();
    // The first start, then reloads at 2, 4 and 6 s, each late enough to read the file again and
    // find the same unfinished swap. What keeps a second worker away must be the memory of the
    // first, not the state in the file.
    app_->start_swap_workers(t0);
    // Its thread ends at once; later reloads still see the swap unfinished.
    for (int i = 1; i <= 3; ++i) app_->start_swap_workers(t0 + i * 2s);
    app_->threads.stop_and_join();
    EXPECT_EQ(started(), std::vector<std::string>{pair.buyer.id});
}

TEST_F(SwapWorkerStart, AnotherWalletsSwapsFileIsReportedAndStartsNothing) {
    // The window has wallet 43 open, while this file is written with the keys of wallet 44.
    save(exchanged_pair().buyer, test_support::make_test_wallet(44).keys);
    app_->start_swap_workers();
    ASSERT_TRUE(app_->swap_tab.message);
    EXPECT_TRUE(app_->swap_tab.message->is_error);
    // The opening words and the end are checked apart, which leaves room for the details between
    // them.
    EXPECT_TRUE(app_->swap_tab.message->text.starts_with("The swaps file cannot be read: "))
        << app_->swap_tab.message->text;
    EXPECT_TRUE(app_->swap_tab.message->text.ends_with("belongs to another wallet or is damaged"))
        << app_->swap_tab.message->text;
    EXPECT_TRUE(app_->swap_tab.workers.empty());
}

TEST(SwapWorkerGate, OnTheMainNetworkNothingIsReadOrStarted) {
    TempFolder folder;
    WalletApp app(Network::Main);
    app.open_routine = [](const OpenInput&, std::stop_token) {};
    // Fails the test from inside the worker, should one be started after all.
    app.swap_worker = [](const SwapWorkerInput&, std::stop_token) { ADD_FAILURE() << "a worker"; };
    start_opening(app, test_support::make_test_wallet(43).keys, std::nullopt, std::nullopt,
                  folder.path() / "wallet.json");
    app.start_swap_workers();
    // No reload time means that the file was not even looked for; an empty list alone could also
    // come from a missing file.
    EXPECT_FALSE(app.swap_tab.last_reload);
    EXPECT_FALSE(app.swap_tab.message);
    EXPECT_TRUE(app.swap_tab.swaps.empty());
    app.threads.stop_and_join();
}

// ---- The swaps file beside the wallet file the window opened

TEST(SwapsFileOfTheOpenedWallet, APathTypedWithSpacesAroundItKeepsOffersBesideTheWallet) {
    TempFolder folder;
    // The folder's own name has a space in it: only the space around the path may go, not the one
    // within.
    const std::filesystem::path wallet = folder.path() / "my wallets" / "wallet.json";
    std::filesystem::create_directories(wallet.parent_path());
    const WalletKeys keys = test_support::make_test_wallet(43).keys;
    ASSERT_TRUE(save_wallet_file(keys, wallet, as_bytes(std::string_view("password 123"))));

    WalletApp app(Network::Regtest);
    app.open_routine = [](const OpenInput&, std::stop_token) {};
    app.swap_worker = [](const SwapWorkerInput&, std::stop_token) {};
    // Blanks on both sides and a line feed, as a pasted path may have them. Taken literally it
    // would name another file, and the offers would land away from the wallet.
    app.start_screens.wallet_path_text = "  " + wallet.string() + " \n";
    // As the start screens open a wallet whose password was right.
    open_records_store(app, keys, wallet_path(app));
    ASSERT_TRUE(app.session);
    EXPECT_EQ(app.session->wallet_file, wallet);
    // The field may say anything once the wallet is open.
    app.start_screens.wallet_path_text = " elsewhere.json";

    SwapBalances balances;
    balances.ton_keys = std::make_shared<const ton::TonKeys>(*ton::ton_keys_for(keys, true));
    // The three texts agree with each other: 1 VRL at a price of 2 comes to 2 of the TON coin.
    app.swap_tab.giving_vrl = true;
    app.swap_tab.vrl_text = "1";
    app.swap_tab.ton_text = "2";
    app.swap_tab.price_text = "2";
    auto made = make_offer(app.swap_tab, swap_action_input(app, balances, kNow));
    ASSERT_TRUE(made) << made.error().full_text();
    // The swaps file takes the wallet file's name with another ending, so wallet.json has its
    // swaps in wallet.swaps in the same folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(wallet.parent_path() / "wallet.swaps"));

    // Reads the file back through the window's own reload, which shows that writing and reading
    // agree on the place.
    app.start_swap_workers();
    EXPECT_FALSE(app.swap_tab.message) << app.swap_tab.message->text;
    ASSERT_EQ(app.swap_tab.swaps.size(), 1u);
    // An offer without an answer: it is listed but needs no worker yet.
    EXPECT_EQ(app.swap_tab.swaps[0].state, swap::SwapState::Offered);
    app.threads.stop_and_join();
}

// ---- One worker's loop

// A NodeAccess over an empty chain: nothing is locked on it yet.
class EmptyChain final : public swap::NodeAccess {
  public:
    // A new empty view on each call, so whatever the worker looks for on the chain is not there
    // yet.
    Result<ChainViewPtr> chain() override { return build_chain_view(0, 0, {}, {}); }
    // The buyer's tests below never need a transaction on this chain; one sent by mistake would
    // show as an error in the status.
    Result<void> submit_transaction(const Transaction&) override { return fail("no node"); }
    // Never behind, so the worker is not held up and each pause comes from the TON side, the swap
    // or its file.
    std::optional<std::string> catching_up_reason(const ChainView&) override {
        return std::nullopt;
    }
};

// The buyer's swap in its store, a scripted TON side and a sleeper that records each pause and
// says stop after `pauses_allowed` of them.
class SwapWorkerLoop : public ::testing::Test {
  protected:
    // The loop gets only the swap's id and reads the record from the store, so the swap must be
    // saved before run.
    void SetUp() override {
        pair_ = exchanged_pair();
        auto store = swap::swap_store_open_for_wallet(wallet_file(), keys_);
        ASSERT_TRUE(store) << error_text(store);
        store_ = std::move(*store);
        ASSERT_TRUE(swap::swap_store_save(store_, pair_.buyer));
    }

    std::filesystem::path wallet_file() const { return folder_.path() / "wallet.json"; }

    // Runs the loop on the test's own thread and returns when the loop does. The pause is the only
    // place where the worker lets go, so it is used to watch it, to step in, and to end it.
    void run(Network network, std::size_t pauses_allowed) {
        pause_ = [this, pauses_allowed](std::chrono::seconds duration) {
            pauses_.push_back(duration);
            statuses_at_pause_.push_back(swap_status_copy(status_));
            // Called after the pause is recorded and before the next pass, with a count that
            // starts at 1: what it changes is first seen by the following pass.
            if (on_pause_) on_pause_(pauses_.size());
            // With one pause allowed, the first makes the size 1, and 1 < 1 is false: stop. The
            // count runs on over several runs, so a test that calls run again has to clear pauses_
            // first.
            return pauses_.size() < pauses_allowed;
        };
        swap_worker_loop({keys_, ton_, node_, store_, swap::swap_timing(network),
                          [] { return kNow; }, pair_.buyer.id, status_, repaint_, pause_});
    }

    // Reads the file anew instead of looking into store_, so it shows what would still be there
    // after a restart.
    swap::Swap stored() {
        auto swaps = swap::swap_store_load(store_.path, store_.key.span());
        for (const swap::Swap& swap : swaps.value())
            if (swap.id == pair_.buyer.id) return swap;
        throw std::runtime_error("no swap");
    }

    TempFolder folder_;
    WalletKeys keys_ = test_support::make_test_wallet(43).keys;
    SwapPair pair_;
    // Opened in SetUp and lent to the loop, which saves through it; stored() takes its path and
    // key from here.
    swap::SwapStore store_;
    ScriptedTonSide ton_;
    EmptyChain node_;
    // Shared by the worker, which sets it, and by the two callbacks, which copy it at the moment
    // they are called.
    SwapStatus status_ = make_swap_status("starting");
    // Every status the worker set, in order: each change asks for a repaint.
    std::vector<std::string> statuses_;
    RepaintRequest repaint_{[this] { statuses_.push_back(swap_status_copy(status_)); }};
    SwapPause pause_;
    // Left empty by most tests; set it before run to change something between two passes.
    std::function<void(std::size_t)> on_pause_;
    std::vector<std::chrono::seconds> pauses_;
    // What the row would show during each pause, entry for entry beside pauses_.
    std::vector<std::string> statuses_at_pause_;
};

TEST_F(SwapWorkerLoop, AWaitingTextShowsAndThePauseFollowsTheNetwork) {
    // Funded on TON: the buyer waits for the seller's lock.
    swap::Swap waiting = pair_.buyer;
    waiting.state = swap::SwapState::WaitLock;
    // Same id, so this replaces the record that SetUp saved.
    ASSERT_TRUE(swap::swap_store_save(store_, waiting));
    // The contract holds the deal's 2'000'000'000, so the funding is done and only the lock on the
    // VRL side is missing.
    ton_.contract = swap::ContractView{2'000'000'000, 0, 0, std::nullopt, true};
    for (const auto& [network, pause] :
         {std::pair{Network::Regtest, 5s}, std::pair{Network::Test, 30s}}) {
        // Both lists are emptied because run counts its pauses by their size: without this the
        // second network's loop would stop at an index the checks do not look at.
        pauses_.clear();
        statuses_at_pause_.clear();
        run(network, 1);
        ASSERT_EQ(pauses_.size(), 1u) << static_cast<int>(network);
        // Five seconds on the regtest network and thirty on the test network. Only the timing
        // handed to the loop changes; the swap itself is the same, as waiting has altered nothing.
        EXPECT_EQ(pauses_[0], pause) << static_cast<int>(network);
        EXPECT_FALSE(statuses_at_pause_[0].empty());
        EXPECT_EQ(statuses_at_pause_[0].find("(trying again)"), std::string::npos)
            << statuses_at_pause_[0];
    }
}

TEST_F(SwapWorkerLoop, AnErrorIsTriedAgainAfterThePause) {
    ton_.now_error = "the TON API is down";
    // Two pauses need two passes, so the second shows that the error did not end the worker.
    run(Network::Regtest, 2);
    ASSERT_EQ(pauses_.size(), 2u);
    EXPECT_EQ(pauses_[0], 5s);
    EXPECT_TRUE(statuses_at_pause_[0].ends_with("the TON API is down (trying again)"))
        << statuses_at_pause_[0];
}

// The row already shows the swap and where it stands in its own words: its status line shows
// neither the id nor a state's inner name, and a wait for another message of the wallet is a
// wait, not an error tried again.
TEST_F(SwapWorkerLoop, AStatusLineNamesNoStateAndAWaitIsAWait) {
    ton_.now_error = "the TON API is down";
    run(Network::Regtest, 1);
    ASSERT_EQ(statuses_at_pause_.size(), 1u);
    // Compared whole and not by its ending, so a swap id or state name in front of the error would
    // fail.
    EXPECT_EQ(statuses_at_pause_[0], "the TON API is down (trying again)");
    ton_.now_error.reset();
    // Cleared for the same count that run keeps; the swap itself goes on from the same record.
    pauses_.clear();
    statuses_at_pause_.clear();
    // Now TON answers again, but a message cannot be built because another one of this wallet is
    // still under way. This comes back as an error too, yet it must be shown without "(trying
    // again)".
    ton_.build_error = std::string(ton::kMessageInFlightText);
    run(Network::Regtest, 1);
    ASSERT_EQ(statuses_at_pause_.size(), 1u);
    EXPECT_EQ(statuses_at_pause_[0], ton::kMessageInFlightText);
    // Nothing was saved as waiting to be taken, so the next pass builds the message from the
    // start.
    EXPECT_FALSE(stored().pending);
}

TEST_F(SwapWorkerLoop, ProgressGoesOnAtOnceAndShowsTheNewestLogText) {
    // Funding: the deploy is built, saved and sent, and at once the next pass waits for TON to
    // take it.
    run(Network::Regtest, 1);
    ASSERT_EQ(ton_.built.size(), 1u);
    EXPECT_FALSE(ton_.broadcasts.empty());
    const swap::Swap after = stored();
    // The message is in the file and not only sent, so a worker started anew can follow it up
    // instead of paying a second time.
    ASSERT_TRUE(after.pending);
    // One pause for two passes: the first made progress and went straight on, the second found
    // nothing to do but wait.
    ASSERT_EQ(pauses_.size(), 1u);
    ASSERT_GE(statuses_.size(), 2u);
    // The first text after a step is the log entry that the step wrote. It is still the newest
    // entry at the end, so the waiting pass added none.
    EXPECT_EQ(statuses_[0], after.log.entries.back().text);
    EXPECT_EQ(statuses_.back(), statuses_at_pause_[0]);
    EXPECT_NE(statuses_.back(), statuses_[0]);
}

TEST_F(SwapWorkerLoop, ADoneSwapEndsWithAnEmptyStatus) {
    swap::Swap done = pair_.buyer;
    done.state = swap::SwapState::done(swap::SwapOutcome::Refunded);
    ASSERT_TRUE(swap::swap_store_save(store_, done));
    // Ten pauses are allowed and none is used: the loop leaves by itself.
    run(Network::Regtest, 10);
    EXPECT_TRUE(pauses_.empty());
    EXPECT_EQ(swap_status_copy(status_), "");
    // The TON side is not asked even once, since a finished swap needs nothing more from it.
    EXPECT_EQ(ton_.calls, 0u);
}

// A swaps file that cannot be read stops nothing for good: once it is back, the swap goes on.
TEST_F(SwapWorkerLoop, AnUnreadableSwapsFileIsTriedAgainUntilItIsBack) {
    swap::Swap waiting = pair_.buyer;
    waiting.state = swap::SwapState::WaitLock;
    ASSERT_TRUE(swap::swap_store_save(store_, waiting));
    ton_.contract = swap::ContractView{2'000'000'000, 0, 0, std::nullopt, true};
    const std::filesystem::path file = store_.path;
    const std::filesystem::path aside = folder_.path() / "kept aside";
    // Three passes: the first reads the file, the second finds a folder in its place, the third
    // has the file back. The exchange happens during the pauses, when the worker is not touching
    // the file.
    on_pause_ = [&](std::size_t count) {
        if (count == 1) {
            // After the first pass: the file becomes a folder.
            std::filesystem::rename(file, aside);
            // A folder under the file's name cannot be read as a file, whatever the rights of the
            // user who runs the test.
            std::filesystem::create_directory(file);
        } else if (count == 2) {
            // The folder has to go first, because a file cannot be renamed onto it.
            std::filesystem::remove(file);
            std::filesystem::rename(aside, file);
        }
    };
    run(Network::Regtest, 3);
    ASSERT_EQ(pauses_.size(), 3u);
    EXPECT_EQ(statuses_at_pause_[0].find("(trying again)"), std::string::npos);
    EXPECT_TRUE(statuses_at_pause_[1].ends_with("(trying again)")) << statuses_at_pause_[1];
    // The same text as before the trouble: the error leaves no trace in the status once the file
    // is readable.
    EXPECT_EQ(statuses_at_pause_[2], statuses_at_pause_[0]);
}

// Nor does one that cannot be opened when the worker starts: it is opened once it is back.
TEST_F(SwapWorkerLoop, AnUnopenableSwapsFileIsTriedAgainUntilItIsBack) {
    const std::filesystem::path file = store_.path;
    const std::filesystem::path aside = folder_.path() / "kept aside";
    std::filesystem::rename(file, aside);
    // In place before the first attempt, unlike the test above, where the worker had already read
    // its swap.
    std::filesystem::create_directory(file);
    std::vector<std::string> seen;
    const SwapPause pause = [&](std::chrono::seconds duration) {
        // An interval that neither network uses, so it can only be the one passed in.
        EXPECT_EQ(duration, 7s);
        seen.push_back(swap_status_copy(status_));
        // The file comes back during the second pause: two attempts fail, and the third opens it.
        if (seen.size() == 2) {
            std::filesystem::remove(file);
            std::filesystem::rename(aside, file);
        }
        return true;
    };
    auto store = open_swap_store_retrying(wallet_file(), keys_, 7s, status_, repaint_, pause);
    ASSERT_TRUE(store);
    ASSERT_EQ(seen.size(), 2u);
    for (const std::string& text : seen) EXPECT_TRUE(text.ends_with("(trying again)")) << text;
    // Opening alone could also succeed with a new, empty store. Finding the saved swap shows that
    // it is the old file.
    auto swaps = swap::swap_store_load(store->path, store->key.span());
    ASSERT_TRUE(swaps) << error_text(swaps);
    ASSERT_EQ(swaps->size(), 1u);
    EXPECT_EQ(swaps->front().id, pair_.buyer.id);

    // A stop during the pause gives no store.
    std::filesystem::rename(file, aside);
    std::filesystem::create_directory(file);
    // The answer false ends the attempts, and the caller gets an empty result instead of an error
    // to show.
    EXPECT_FALSE(open_swap_store_retrying(wallet_file(), keys_, 7s, status_, repaint_,
                                          [](std::chrono::seconds) { return false; }));
}

// The seller's lock is built under the engine's own lock, inside which the window's node access
// reads AppShared and hands the lock to the own node.
TEST(SwapWorkerLock, TheSellersLockGoesToTheOwnNodeThroughTheWindowsState) {
    test_support::NodeFixture fixture({.funded = true});
    SharedState shared = make_app_shared();
    ChainViewPtr view;
    {
        // The view is taken under the chain's lock, and the block ends before the shared state is
        // locked, so the two locks are not held together here.
        auto chain = lock_chain(fixture.node());
        view = chain_view_from_local_chain(*chain);
    }
    {
        // Freed at the end of this block, as the node access takes the same lock from within the
        // loop.
        auto state = shared->lock();
        state->chain_link = test_support::own_node_link(fixture.shared());
        // Both are needed: the view is where the seller's coins are found for building the lock,
        // and the link is where the finished transaction goes.
        state->local_view = std::move(view);
    }
    AppNodeAccess node(shared);
    TempFolder folder;
    // The wallet that owns the coins on the fixture's chain. Any other would have nothing to lock.
    const WalletKeys& keys = test_support::funded_wallet().keys;
    auto store = swap::swap_store_open_for_wallet(folder.path() / "wallet.json", keys);
    ASSERT_TRUE(store) << error_text(store);
    swap::Swap seller = exchanged_pair().seller;
    ASSERT_TRUE(swap::swap_store_save(*store, seller));
    ScriptedTonSide ton;
    // The same time as the deal was made at, so both deadlines are still ahead and the seller may
    // lock.
    ton.now_value = kNow;
    // The buyer's coins are already in the contract; a seller locks only after seeing them there.
    ton.contract = swap::ContractView{2'000'000'000, 0, 0, std::nullopt, true};
    const SwapStatus status = make_swap_status("starting");
    const RepaintRequest repaint;
    // Stops at the first pause, so the lock has to be built and handed over before the worker
    // first waits.
    const SwapPause pause = [](std::chrono::seconds) { return false; };
    swap_worker_loop({keys, ton, node, *store, swap::swap_timing(Network::Regtest),
                      [] { return kNow; }, seller.id, status, repaint, pause});
    // Read from the file again, so the checks below see what was saved and not only what the loop
    // held in memory.
    ASSERT_TRUE(swap::swap_store_reload(*store));
    auto found = swap::swap_store_find(*store, seller.id);
    ASSERT_TRUE(found) << error_text(found);
    // If no lock was made, the status printed here tells what the worker was waiting for or which
    // error it met.
    ASSERT_TRUE((*found)->vrl_tx) << swap_status_copy(status);
    auto lock = swap::decode_kept_transaction(*(*found)->vrl_tx);
    ASSERT_TRUE(lock) << error_text(lock);
    // The kept transaction and the one in the pool have the same id: the seller's record describes
    // the lock that was really sent.
    EXPECT_TRUE(lock_chain(fixture.node())->pool_contains(transaction_id(*lock)));
}

}  // namespace
}  // namespace vorlen::app
