// Whole swaps between two wallets: VRL on one running node of the private test chain, TON on the
// fake TON APIs over @ton/sandbox, both sides driven as their swap workers would drive them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/chain_builder.hpp"
#include "support/fake_ton_api.hpp"
#include "support/node_fixture.hpp"
#include "support/swap_driver.hpp"
#include "support/swap_node.hpp"
#include "support/test_files.hpp"
#include "swap/deal.hpp"
#include "swap/engine.hpp"
#include "swap/swap_store.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"
#include "wallet/wallet.hpp"

namespace vorlen::swap {
namespace {

using test_support::FakeTonApi;
using test_support::NodeFixture;
using test_support::SwapDriver;
using test_support::SwapSide;
using test_support::TempFolder;

// gtest takes ownership of the environment, sets it up before the first test and tears it down
// after the last. The variable exists only so that the registration runs during static
// initialisation.
[[maybe_unused]] auto* const roots =
    ::testing::AddGlobalTestEnvironment(new test_support::FakeTonApiRoots);

// One TON in its smallest unit. SetUp gives the buyer ten and the seller two, which leaves both
// enough for the fees of their steps.
constexpr ton::Coins kTonAmount = 1'000'000'000;
constexpr std::uint64_t kVrl = 100'000'000;

// Cuts the prefix off by length without comparing it; a message shorter than the prefix makes
// substr throw. Text that is not base64 gives an empty string, which the callers hand on to the
// JSON parser.
std::string unwrap(std::string_view message) {
    auto bytes = base64_decode(message.substr(kSwapMessagePrefix.size()));
    return bytes ? std::string(as_string(*bytes)) : std::string();
}

// An empty needle counts as found in any haystack that is not empty, as std::search then returns
// the beginning.
bool contains(const Bytes& haystack, ByteSpan needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// The TonSide of a program that stops right after its first step was saved: that step's
// broadcast never happens, and every call after it fails.
class StopsBeforeTheFirstBroadcast final : public TonSide {
public:
    explicit StopsBeforeTheFirstBroadcast(std::unique_ptr<TonSide> inner) : inner_(std::move(inner)) {}

    Result<std::uint64_t> now() override {
        if (stopped_) return fail("stopped");
        return inner_->now();
    }
    Result<std::optional<ContractView>> read_contract(const ton::SwapContractParams& p) override {
        if (stopped_) return fail("stopped");
        return inner_->read_contract(p);
    }
    Result<std::optional<ContractView>> read_contract_checked(const ton::SwapContractParams& p) override {
        if (stopped_) return fail("stopped");
        return inner_->read_contract_checked(p);
    }
    Result<Pending> build_step(const TonStep& step) override {
        if (stopped_) return fail("stopped");
        return inner_->build_step(step);
    }
    // The inner side is not called, so the message never leaves the program. The caller has
    // already saved the step as pending, and that is the state a restart has to pick up.
    Result<void> broadcast_boc(const Pending&) override {
        stopped_ = true;
        return fail("stopped");
    }
    Result<ton::PendingStatus> pending_status(const Pending& pending) override {
        if (stopped_) return fail("stopped");
        return inner_->pending_status(pending);
    }
    // This returns nothing and so cannot report the stop; it is passed on either way.
    void forget_step(const Pending& pending) override { inner_->forget_step(pending); }

    bool stopped() const { return stopped_; }

private:
    std::unique_ptr<TonSide> inner_;
    // Never goes back to false: the test plays the restart by replacing the whole object.
    bool stopped_ = false;
};

// Holds a seller and a buyer over one shared fake of the TON APIs and one VRL node. A test
// normally calls exchange() to give both sides a saved swap, lets the driver run until a condition
// holds, moves the clock where a timeout matters, and ends with check_end().
class SwapEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        VORLEN_REQUIRE_NODE_TOOLS();
        fake_ = &FakeTonApi::get();
        // Faults and overrides live in the fake, which outlasts a single test, so it is reset both
        // here and in TearDown.
        auto reset = fake_->reset();
        ASSERT_TRUE(reset) << reset.error().full_text();
        auto time = fake_->control(R"({"op":"time"})");
        ASSERT_TRUE(time) << time.error().full_text();
        // The deal's timeouts are counted from the fake's clock, and the driver starts at the same
        // moment.
        now_ = time->find("time")->as_u64();
        ASSERT_TRUE(fake_->move_time(now_));

        // The seller gets the funded wallet because it has to lock VRL; the buyer starts from a
        // wallet of its own. Both sides work on the same node.
        auto seller = test_support::make_swap_side("seller", test_support::funded_wallet().keys,
                                                   0x51, folder_.path(), *fake_, fixture_.node());
        ASSERT_TRUE(seller) << seller.error().full_text();
        auto buyer = test_support::make_swap_side("buyer", test_support::make_test_wallet(43).keys,
                                                  0x52, folder_.path(), *fake_, fixture_.node());
        ASSERT_TRUE(buyer) << buyer.error().full_text();
        seller_ = std::move(*seller);
        buyer_ = std::move(*buyer);
        // The seller needs TON as well, because its claim is sent from its own TON wallet.
        fund(seller_->ton_keys.wallet_address(), 2'000'000'000);
        fund(buyer_->ton_keys.wallet_address(), 10'000'000'000);
        driver_ = std::make_unique<SwapDriver>(*fake_, fixture_.node(), miner_);
        driver_->start_at(now_);
        // The driver keeps plain pointers. The sides stay owned by seller_ and buyer_, which are
        // declared before driver_ and so are destroyed after it.
        driver_->sides = {seller_.get(), buyer_.get()};
        // A client of the test's own, so that seqnos and jetton balances are read without going
        // through either side's TonSide.
        rpc_ = ton::TonRpcClient::with_urls(fake_->proxy(), {fake_->rpc_url()}, api_clock_);
    }

    void TearDown() override {
        // SetUp may end before fake_ is set, when the test is skipped or fails early, so the
        // pointer is checked first.
        if (fake_ == nullptr || !fake_->ready() || IsSkipped()) return;
        (void)fake_->control(R"({"op":"reset"})");
    }

    // A failed ASSERT leaves only this helper, not the calling test, which runs on with the
    // failure recorded. The same holds for fund(), exchange() and check_end().
    void control(const std::string& json) {
        auto answer = fake_->control(json);
        ASSERT_TRUE(answer) << answer.error().full_text();
    }

    // The requests named `name` since `from` in the fake's log, with the bag of cells they carried.
    std::vector<std::string> bocs_sent(const std::string& name, std::size_t from) {
        std::vector<std::string> out;
        auto log = fake_->log();
        EXPECT_TRUE(log);
        if (!log) return out;
        const auto requests = log->find("requests")->items();
        // `from` is a log_size() taken earlier and indexes the whole log, so requests made before
        // that moment are left out.
        for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].find("name")->as_string() != name) continue;
            const JsonValue* boc = requests[i].find("boc");
            // A request without a bag of cells still adds an empty string, so the size of the
            // result is the number of requests.
            out.push_back(boc && boc->kind() == JsonValue::Kind::String ? boc->as_string() : "");
        }
        return out;
    }

    std::size_t log_count(const SwapSide& side, std::string_view text) {
        std::size_t n = 0;
        // Counts entries whose whole text matches, adding the comparison as 0 or 1. Texts that
        // carry changing details have to be matched by their beginning instead, as some tests do.
        for (const LogEntry& entry : side.stored().log.entries) n += entry.text == text;
        return n;
    }

    void fund(const ton::TonAddress& address, ton::Coins amount) {
        // The amount travels as a JSON string because a 128-bit number need not survive as a JSON
        // number.
        auto answer = fake_->control(R"({"op":"fund","address":")" + address.to_raw() +
                                     R"(","amount":")" + u128_to_string(amount) + "\"}");
        ASSERT_TRUE(answer) << answer.error().full_text();
    }

    // The maker offers, the taker answers, the maker takes the answer; each saves its swap.
    void exchange(Role maker_role, Asset asset = Asset::Gram, ton::Coins amount = kTonAmount) {
        // timeout1 is one hour and timeout2 two hours after now_. The 64-bit copies are kept for
        // moving the clock; the deal itself holds 32 bits.
        t1_ = now_ + 3600;
        t2_ = now_ + 7200;
        const Deal deal{"regtest", kVrl, asset, amount, static_cast<std::uint32_t>(t1_),
                        static_cast<std::uint32_t>(t2_)};
        SwapSide& maker = maker_role == Role::Seller ? *seller_ : *buyer_;
        SwapSide& taker = maker_role == Role::Seller ? *buyer_ : *seller_;
        Swap made = make_swap_offer(maker_role, deal, maker.ton_keys.wallet_address(), now_);
        // Offer and answer pass through the message text and JSON as they would between two
        // computers, so their encoding is tested along with the swap.
        auto offer = offer_from_json(unwrap(made.mine));
        ASSERT_TRUE(offer);
        auto taken = accept_swap_offer(*offer, taker.ton_keys.wallet_address(), now_,
                                       swap_timing(Network::Regtest));
        ASSERT_TRUE(taken) << taken.error().full_text();
        // The taker copied its answer to send it: the maker takes it in below.
        ASSERT_TRUE(mark_answer_copied(*taken, now_));
        auto answer = accept_from_json(unwrap(taken->mine));
        ASSERT_TRUE(answer);
        ASSERT_TRUE(take_swap_answer(made, *answer, now_));
        // The pairs hold pointers, so the swaps saved are the ones changed above. Each side opens
        // its own file with its own keys.
        for (auto [side, swap] : {std::pair{&maker, &made}, std::pair{&taker, &*taken}}) {
            SwapStore store = swap_store_open(side->swaps_file, side->keys).value();
            ASSERT_TRUE(swap_store_save(store, *swap));
            side->id = swap->id;
        }
        params_ = seller_->stored().contract_params().value();
        // The starting values are taken after the exchange and before the driver's next pass, so
        // the checks at the end measure this swap alone, even when a test runs two in a row.
        seller_seqno_ = seqno_of(*seller_);
        buyer_seqno_ = seqno_of(*buyer_);
        seller_before_ = vrl_of(*seller_);
        buyer_before_ = vrl_of(*buyer_);
    }

    std::uint32_t seqno_of(const SwapSide& side) {
        // The public key is enough to find the wallet. A failed read is recorded as a test failure
        // and gives 0.
        ton::WalletV4 wallet;
        wallet.public_key = side.ton_keys.public_key;
        auto state = rpc_->wallet_v4_state(wallet);
        EXPECT_TRUE(state) << state.error().full_text();
        return state ? state->seqno : 0;
    }

    // Each TON wallet's seqno rose once for every step its side saw taken.
    void check_seqnos() {
        // A wallet's seqno rises by one for each message it takes: starting at 5 with two "TON
        // took" entries it must read 7. A step that was taken twice, or taken without being
        // noticed, breaks the equality.
        for (auto [side, before] : {std::pair{seller_.get(), seller_seqno_}, std::pair{buyer_.get(), buyer_seqno_}}) {
            std::uint32_t taken = 0;
            for (const LogEntry& entry : side->stored().log.entries) taken += entry.text.starts_with("TON took ");
            EXPECT_EQ(seqno_of(*side), before + taken) << side->name;
        }
    }

    std::uint64_t vrl_of(const SwapSide& side) {
        // Counted from the chain as the side's node shows it, not from anything the swap has
        // stored.
        return balance_of_keys(side.keys, *side.node->chain().value()).total;
    }

    std::optional<ContractView> contract() {
        // An empty result means either that no contract exists or that the read failed, and only
        // the failed read is recorded as a failure. It goes through the buyer's TonSide, which
        // therefore has to work even while the buyer is not driven.
        auto view = buyer_->ton->read_contract(params_);
        EXPECT_TRUE(view) << view.error().full_text();
        return view ? *view : std::nullopt;
    }

    std::string errors_of(const SwapSide& side) {
        std::string out;
        for (const auto& e : side.errors) out += "\n  " + e;
        return out;
    }

    // What holds after every row: who ended how, the secret the contract shows, and no key half
    // in any file of the test.
    void check_end(SwapState seller, SwapState buyer, bool secret_is_sellers) {
        EXPECT_EQ(seller_->stored().state, seller) << seller_->stored().state.debug_name()
                                                   << errors_of(*seller_);
        EXPECT_EQ(buyer_->stored().state, buyer) << buyer_->stored().state.debug_name()
                                                 << errors_of(*buyer_);
        auto view = contract();
        ASSERT_TRUE(view);
        ASSERT_TRUE(view->secret);
        // A claim puts the seller's spend half on the contract and a refund the buyer's. That half
        // is what the other side lacks for the shared address, so the published secret decides who
        // can take the VRL. The swap stores its halves as hex, hence the comparison as text.
        const Swap& revealer = secret_is_sellers ? seller_->stored() : buyer_->stored();
        EXPECT_EQ(hex_encode(*view->secret), revealer.spend.view());
        EXPECT_EQ(view->stage, secret_is_sellers ? kContractStageClaimed : kContractStageRefunded);
        check_no_key_half_in_files();
        check_seqnos();
    }

    void check_no_key_half_in_files() {
        // Four strings in the end: the spend and the view half of each side.
        std::vector<std::string> halves;
        for (const SwapSide* side : {seller_.get(), buyer_.get()}) {
            const Swap swap = side->stored();
            halves.emplace_back(swap.spend.view());
            halves.emplace_back(swap.view.view());
        }
        for (const auto& root : {folder_.path(), fixture_.folder()}) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
                if (!entry.is_regular_file()) continue;
                const Bytes bytes = test_support::read_whole_file(entry.path());
                // Each half is looked for both as hex text and as its raw bytes, since a file
                // could hold either form.
                for (const std::string& half : halves) {
                    EXPECT_FALSE(contains(bytes, as_bytes(half))) << entry.path();
                    const Bytes raw = hex_decode(half).value();
                    EXPECT_FALSE(contains(bytes, raw)) << entry.path();
                }
            }
        }
    }

    // The seller's loss is the buyer's gain and the fees of what the two handed to the node.
    void check_vrl_conserved(std::uint64_t extra_spent = 0) {
        // Example with a lock fee of 3 and a fee of 2 for taking the coins: the seller loses
        // 100000003, the buyer gains 99999998, and 99999998 + 5 is the loss again. After a refund
        // the gain is 0 and the loss is the fees alone. `submitted` must hold only transactions
        // that were mined for this swap, or the fees come out too high.
        std::uint64_t fees = 0;
        for (const SwapSide* side : {seller_.get(), buyer_.get()})
            for (const auto& [id, tx] : side->submitted) fees += tx.fee;
        const std::uint64_t seller_loss = seller_before_ - vrl_of(*seller_);
        const std::uint64_t buyer_gain = vrl_of(*buyer_) - buyer_before_;
        EXPECT_EQ(seller_loss, buyer_gain + fees + extra_spent);
    }

    // Not owned; it stays null until SetUp has run far enough.
    FakeTonApi* fake_ = nullptr;
    std::uint64_t now_ = 0;
    std::uint64_t t1_ = 0;
    std::uint64_t t2_ = 0;
    // Folder and node are declared before the sides and the driver, so they are destroyed last,
    // when nothing works on them any more.
    TempFolder folder_;
    NodeFixture fixture_{{.funded = true}};
    // A third wallet takes the block rewards; paid to the seller or the buyer, they would spoil
    // the balance checks.
    WalletAddress miner_ = test_support::make_test_wallet(44).address;
    std::unique_ptr<SwapSide> seller_;
    std::unique_ptr<SwapSide> buyer_;
    std::unique_ptr<SwapDriver> driver_;
    ton::SwapContractParams params_;
    std::uint64_t seller_before_ = 0;
    std::uint64_t buyer_before_ = 0;
    std::uint32_t seller_seqno_ = 0;
    std::uint32_t buyer_seqno_ = 0;
    std::shared_ptr<test_support::TestApiClock> api_clock_ = std::make_shared<test_support::TestApiClock>();
    std::shared_ptr<ton::TonRpcClient> rpc_;
    // The unit of the test chain's swap timing. Tests use it to land clearly before or after a
    // timeout, such as t1_ - 2 * u_ or t2_ + u_.
    const std::uint64_t u_ = swap_timing(Network::Regtest).unit;
};

TEST_F(SwapEndToEnd, GramHappyPathWithEitherSideAsMaker) {
    for (const Role maker : {Role::Seller, Role::Buyer}) {
        SCOPED_TRACE(maker == Role::Seller ? "seller makes" : "buyer makes");
        // In the second round the driver's clock has moved on, and the new timeouts have to be
        // counted from there.
        now_ = driver_->now() == 0 ? now_ : driver_->now();
        exchange(maker);
        // The second swap starts with fresh balances, so fees left over from the first would upset
        // check_vrl_conserved().
        seller_->submitted.clear();
        buyer_->submitted.clear();
        ASSERT_TRUE(driver_->run([&] { return driver_->all_done(); }))
            << errors_of(*seller_) << errors_of(*buyer_);
        check_end(SwapState::done(SwapOutcome::Swapped), SwapState::done(SwapOutcome::Swapped), true);
        check_vrl_conserved();
        // One VRL transaction each: the seller's lock and the buyer's taking of the coins from the
        // shared address.
        EXPECT_EQ(seller_->submitted.size(), 1u);
        EXPECT_EQ(buyer_->submitted.size(), 1u);
    }
}

TEST_F(SwapEndToEnd, SellerNeverLocksAndTheBuyerRefundsBeforeTimeout1) {
    exchange(Role::Seller);
    seller_->driven = false;
    // WaitLock means that the buyer's contract is deployed and that it now waits for VRL which
    // will not come.
    ASSERT_TRUE(driver_->run([&] { return buyer_->stored().state == SwapState::WaitLock; }))
        << errors_of(*buyer_);
    // Still before timeout1. From timeout1 on the seller could claim, so the buyer has to take its
    // TON back earlier than that.
    ASSERT_TRUE(driver_->move_to(t1_ - 2 * u_));
    ASSERT_TRUE(driver_->run([&] { return buyer_->done(); })) << errors_of(*buyer_);
    // The seller returns to a contract that is already refunded, and has to end without locking
    // anything.
    seller_->driven = true;
    ASSERT_TRUE(driver_->run([&] { return driver_->all_done(); })) << errors_of(*seller_);
    check_end(SwapState::done(SwapOutcome::Abandoned), SwapState::done(SwapOutcome::Refunded), false);
    EXPECT_TRUE(seller_->submitted.empty());
    // Exactly equal, as not even a fee was paid.
    EXPECT_EQ(vrl_of(*seller_), seller_before_);
}

TEST_F(SwapEndToEnd, BuyerNeverDeploys) {
    exchange(Role::Seller);
    buyer_->driven = false;
    // A recorded wait shows that the seller did run and found no contract, before the clock is
    // moved.
    ASSERT_TRUE(driver_->run([&] { return !seller_->waits.empty(); }));
    ASSERT_TRUE(driver_->move_to(t1_ - 2 * u_));
    ASSERT_TRUE(driver_->run([&] { return seller_->done(); })) << errors_of(*seller_);
    const Swap seller = seller_->stored();
    EXPECT_EQ(seller.state, SwapState::done(SwapOutcome::Abandoned));
    EXPECT_EQ(seller.log.entries.back().text, "the contract was not funded in time; no VRL was locked");
    EXPECT_TRUE(seller_->submitted.empty());
    // With no contract there is no secret to compare, which is why check_end() is not used in this
    // test.
    EXPECT_FALSE(contract());
}

TEST_F(SwapEndToEnd, BuyerSilentAfterTheLockAndTheSellerClaimsFromTimeout1) {
    exchange(Role::Seller);
    ASSERT_TRUE(driver_->run([&] { return seller_->stored().state == SwapState::LockingVrl; }))
        << errors_of(*seller_) << errors_of(*buyer_);
    // Stopped while the lock is still under way, the buyer cannot have seen it mined, so it never
    // marks the contract ready.
    buyer_->driven = false;
    ASSERT_TRUE(driver_->run([&] { return seller_->stored().state == SwapState::VrlLocked; }))
        << errors_of(*seller_);
    // No step was saved either, so nothing is waiting to go out when the buyer returns.
    EXPECT_FALSE(buyer_->stored().pending);
    ASSERT_TRUE(driver_->run([&] { return !seller_->waits.empty(); }));
    EXPECT_EQ(seller_->waits.back(), "waiting for the buyer to see the VRL locked (or for timeout1)");
    // Past timeout1 the seller can claim although the contract was never marked ready.
    ASSERT_TRUE(driver_->move_to(t1_ + u_));
    ASSERT_TRUE(driver_->run([&] { return seller_->done(); })) << errors_of(*seller_);
    EXPECT_EQ(contract().value().stage, kContractStageClaimed);
    // The claim has published the seller's half, so the buyer can still take the VRL although it
    // slept through the claim.
    buyer_->driven = true;
    ASSERT_TRUE(driver_->run([&] { return driver_->all_done(); })) << errors_of(*buyer_);
    check_end(SwapState::done(SwapOutcome::Swapped), SwapState::done(SwapOutcome::Swapped), true);
    check_vrl_conserved();
}

TEST_F(SwapEndToEnd, SellerSilentAfterTheLockUntilPastTimeout2AndBothGetTheirCoinsBack) {
    exchange(Role::Seller);
    ASSERT_TRUE(driver_->run([&] { return seller_->stored().state == SwapState::VrlLocked; }))
        << errors_of(*seller_) << errors_of(*buyer_);
    // The seller stops with its VRL locked but before it claims; the buyer alone then marks the
    // contract ready.
    seller_->driven = false;
    ASSERT_TRUE(driver_->run([&] { return buyer_->stored().state == SwapState::WaitClaim; }))
        << errors_of(*buyer_);
    EXPECT_EQ(contract().value().stage, kContractStageReady);
    // Once the contract is ready the buyer waits for the claim, and its way back opens after
    // timeout2.
    ASSERT_TRUE(driver_->move_to(t2_ + u_));
    ASSERT_TRUE(driver_->run([&] { return buyer_->done(); })) << errors_of(*buyer_);
    // The refund has published the buyer's half, and with it the returning seller takes its VRL
    // back from the shared address.
    seller_->driven = true;
    ASSERT_TRUE(driver_->run([&] { return driver_->all_done(); })) << errors_of(*seller_);
    check_end(SwapState::done(SwapOutcome::Refunded), SwapState::done(SwapOutcome::Refunded), false);
    check_vrl_conserved();
    EXPECT_EQ(vrl_of(*buyer_), buyer_before_);
}

TEST_F(SwapEndToEnd, AStepSavedButNeverBroadcastIsSentAfterTheRestartAsItWas) {
    exchange(Role::Seller);
    seller_->driven = false;
    // The buyer's TonSide moves into the wrapper, which then takes its place. buyer_->ton owns the
    // wrapper, so this pointer is valid only until the fresh TonSide is put in below.
    auto* stopping = new StopsBeforeTheFirstBroadcast(std::move(buyer_->ton));
    buyer_->ton.reset(stopping);
    ASSERT_TRUE(driver_->run([&] { return stopping->stopped(); }, 3));
    const Swap saved = buyer_->stored();
    ASSERT_TRUE(saved.pending);
    EXPECT_EQ(saved.pending->what, "deploy");
    // The step is saved, yet the wallet has taken nothing.
    EXPECT_EQ(seqno_of(*buyer_), buyer_seqno_);
    // Marks the place in the log, so that only requests made after the restart are examined.
    const std::size_t requests_before = fake_->log_size();

    // The restart: a fresh TonSide over a new, empty list of messages in flight.
    buyer_->sent = std::make_unique<ton::SentMessages>(fake_->unix_clock());
    auto rpc = ton::TonRpcClient::with_urls(fake_->proxy(), {fake_->rpc_url()}, buyer_->api_clock);
    auto rest = ton::TonRestClient::with_base_url(fake_->proxy(), fake_->rest_base_url(), buyer_->api_clock);
    // The fresh TonSide is built on *buyer_->sent, so the new list has to be in place before this
    // call.
    auto fresh = TonSide::create(rpc, rest, buyer_->ton_keys, fake_->unix_clock(), *buyer_->sent,
                                 buyer_->api_clock);
    ASSERT_TRUE(fresh) << fresh.error().full_text();
    buyer_->ton = std::move(*fresh);
    buyer_->errors.clear();
    ASSERT_TRUE(driver_->run([&] { return buyer_->stored().state == SwapState::WaitLock; }))
        << errors_of(*buyer_);
    EXPECT_EQ(seqno_of(*buyer_), buyer_seqno_ + 1);

    auto log = fake_->log();
    ASSERT_TRUE(log);
    const auto requests = log->find("requests")->items();
    std::size_t sends = 0;
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
        if (requests[i].find("name")->as_string() != "sendBoc") continue;
        ++sends;
        // The bytes must equal the saved message. If the buyer built a new one instead, two
        // different messages for one step could be in circulation. The seller is not driven here,
        // so the sends are the buyer's.
        EXPECT_EQ(requests[i].find("boc")->as_string(), saved.pending->boc);
    }
    EXPECT_GE(sends, 1u);

    seller_->driven = true;
    ASSERT_TRUE(driver_->run([&] { return driver_->all_done(); }))
        << errors_of(*seller_) << errors_of(*buyer_);
    check_end(SwapState::done(SwapOutcome::Swapped), SwapState::done(SwapOutcome::Swapped), true);
}

TEST_F(SwapEndToEnd, UsdtHappyPath) {
    constexpr ton::Coins kUsdt = 5'000'000;
    const ton::TonAddress master = ton::usdt_master_address(true);
    // The buyer gets 15000000 units, three times the amount of the deal. The seller gets none, so
    // its balance at the end comes from the swap alone.
    control(R"({"op":"jetton","master":")" + master.to_raw() + R"(","mints":[{"owner":")" +
            buyer_->ton_keys.wallet_address().to_raw() + R"(","amount":"15000000"}]})");
    exchange(Role::Buyer, Asset::Usdt, kUsdt);
    ASSERT_TRUE(driver_->run([&] { return driver_->all_done(); }))
        << errors_of(*seller_) << errors_of(*buyer_);
    check_end(SwapState::done(SwapOutcome::Swapped), SwapState::done(SwapOutcome::Swapped), true);
    check_vrl_conserved();
    // USDT lies in a separate jetton wallet for each owner, so its address has to be asked for
    // before the balance.
    auto seller_jettons = rpc_->jetton_wallet_address(master, seller_->ton_keys.wallet_address());
    ASSERT_TRUE(seller_jettons) << seller_jettons.error().full_text();
    auto received = rpc_->jetton_balance(*seller_jettons);
    ASSERT_TRUE(received) << received.error().full_text();
    // The full amount has to arrive: the fees are paid in TON and not taken from the USDT.
    EXPECT_TRUE(*received == kUsdt);
}

TEST_F(SwapEndToEnd, ALostSendAnswerIsSeenTakenWithoutASecondMessage) {
    exchange(Role::Seller);
    seller_->driven = false;
    const std::size_t from = fake_->log_size();
    // The message gets through but the reply is lost, so the buyer has to learn from the chain
    // that its deploy was taken.
    control(R"({"op":"fault","surface":"rpc","name":"sendBoc","kind":"drop_answer"})");
    ASSERT_TRUE(driver_->run([&] { return buyer_->stored().state == SwapState::WaitLock; }))
        << errors_of(*buyer_);
    // The client may repeat a send whose answer it lost; it is the same message every time.
    std::size_t builds = 0;
    // One "sending deploy" entry means one message was built, however often the client posted it.
    for (const LogEntry& entry : buyer_->stored().log.entries) builds += entry.text.starts_with("sending deploy");
    EXPECT_EQ(builds, 1u);
    const auto sent = bocs_sent("sendBoc", from);
    ASSERT_FALSE(sent.empty());
    for (const std::string& boc : sent) EXPECT_EQ(boc, sent.front());
    EXPECT_EQ(log_count(*buyer_, "TON took deploy"), 1u);
    EXPECT_EQ(seqno_of(*buyer_), buyer_seqno_ + 1);
    seller_->driven = true;
    ASSERT_TRUE(driver_->run([&] { return driver_->all_done(); }))
        << errors_of(*seller_) << errors_of(*buyer_);
    check_end(SwapState::done(SwapOutcome::Swapped), SwapState::done(SwapOutcome::Swapped), true);
}

TEST_F(SwapEndToEnd, AMessageNeverAppliedExpiresAndIsBuiltAgainWithTheSameSeqno) {
    exchange(Role::Seller);
    seller_->driven = false;
    // The fake answers with success but applies nothing. The REST send below gets the same fault,
    // or the message could get through by the other API; 1000 answers are more than this run
    // should use up.
    control(R"({"op":"fault","surface":"rpc","name":"sendBoc","kind":"answer","n":1000,"status":200,"body":"{\"ok\":true,\"result\":{\"@type\":\"ok\"}}"})");
    control(R"({"op":"fault","surface":"rest","name":"/v2/blockchain/message","kind":"answer","n":1000,"status":200,"body":"{}"})");
    // The limit is far higher than in the other tests because the message has to outlive its
    // expiry first.
    ASSERT_TRUE(driver_->run(
        [&] { return log_count(*buyer_, "the deploy expired untaken: nothing was sent") == 1; }, 60))
        << errors_of(*buyer_);
    EXPECT_EQ(seqno_of(*buyer_), buyer_seqno_);
    control(R"({"op":"reset"})");
    ASSERT_TRUE(driver_->run([&] { return buyer_->stored().state == SwapState::WaitLock; }))
        << errors_of(*buyer_);
    std::vector<std::string> sends;
    for (const LogEntry& entry : buyer_->stored().log.entries)
        if (entry.text.starts_with("sending deploy")) sends.push_back(entry.text);
    // The same step is logged twice with the same text. A TON wallet takes a given seqno only
    // once, so the expired message and its replacement could not both have been applied.
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0], sends[1]);
    EXPECT_EQ(log_count(*buyer_, "TON took deploy"), 1u);
    EXPECT_EQ(seqno_of(*buyer_), buyer_seqno_ + 1);
    seller_->driven = true;
    ASSERT_TRUE(driver_->run([&] { return driver_->all_done(); }))
        << errors_of(*seller_) << errors_of(*buyer_);
    check_end(SwapState::done(SwapOutcome::Swapped), SwapState::done(SwapOutcome::Swapped), true);
}

TEST_F(SwapEndToEnd, NothingIsLockedWhileTheTwoApisDisagree) {
    exchange(Role::Seller);
    ASSERT_TRUE(driver_->run([&] { return buyer_->stored().state == SwapState::WaitLock; }))
        << errors_of(*buyer_);
    // The seller has not acted on the funding yet, so the override below is in place before it
    // decides to lock.
    ASSERT_EQ(seller_->stored().state, SwapState::WaitFunding);
    // Only the REST API reports the false balance; the RPC keeps giving the real one, which makes
    // the two disagree.
    control(R"({"op":"override","surface":"rest","address":")" +
            ton::swap_contract_address(params_)->to_raw() + R"(","key":"balance","value":"999"})");
    // Earlier errors are dropped so that the last one comes from the disagreement. The condition
    // of the next run is never true, which simply gives both sides a few passes.
    seller_->errors.clear();
    (void)driver_->run([] { return false; }, 3);
    ASSERT_FALSE(seller_->errors.empty());
    EXPECT_TRUE(seller_->errors.back().ends_with(
        "disagree about the swap contract: nothing is done until they agree"))
        << seller_->errors.back();
    EXPECT_EQ(seller_->stored().state, SwapState::WaitFunding);
    EXPECT_TRUE(seller_->submitted.empty());
    // Removes the override but leaves the contract in place, so the same swap goes on from where
    // it stood.
    control(R"({"op":"reset"})");
    ASSERT_TRUE(driver_->run([&] { return driver_->all_done(); }))
        << errors_of(*seller_) << errors_of(*buyer_);
    check_end(SwapState::done(SwapOutcome::Swapped), SwapState::done(SwapOutcome::Swapped), true);
    check_vrl_conserved();
}

TEST_F(SwapEndToEnd, ADoubleSpendOfTheLocksCoinsIsNeverTakenForTheLock) {
    exchange(Role::Seller);
    // The seller's node keeps the lock transaction from reaching the network while the seller
    // believes it was sent.
    seller_->node->set_swallow(true);
    ASSERT_TRUE(driver_->run([&] { return seller_->stored().state == SwapState::LockingVrl; }))
        << errors_of(*seller_) << errors_of(*buyer_);
    const Transaction first_lock = decode_kept_transaction(*seller_->stored().vrl_tx).value();
    // A payment from the same view of the seller's wallet spends the same coins first.
    auto view = seller_->node->chain().value();
    auto conflict = build_send(seller_->keys, *view, test_support::funded_payee().address, kVrl, 0);
    ASSERT_TRUE(conflict) << conflict.error().full_text();
    // A key image can be spent once on the chain, so sharing one means that at most one of the two
    // transactions can be mined.
    ASSERT_EQ(conflict->inputs.front().key_image, first_lock.inputs.front().key_image);
    // Sent straight to the real node, past the one that swallows. Swallowing ends only afterwards,
    // so the first lock comes too late whenever it is sent again.
    ASSERT_TRUE(submit_own_transaction(fixture_.node(), *conflict));
    seller_->node->set_swallow(false);

    const SharedKeys shared = seller_->stored().shared_address_keys().value();
    bool locked_seen = false;
    // Watches every pass, because the final state would not show whether a lock was believed too
    // early. It captures locals by reference and so must not be called after this test returns.
    driver_->after_pass = [&](SwapSide& side, const Swap& swap) {
        if (&side == seller_.get() && swap.state == SwapState::VrlLocked && !locked_seen) {
            locked_seen = true;
            // Checked the first time the seller claims to be locked: an output with the agreed VRL
            // must already be on the chain for the shared keys.
            auto now_view = seller_->node->chain().value();
            EXPECT_TRUE(first_output_to_keys_from(shared.view, shared.spend, *now_view, kVrl))
                << "VrlLocked without VRL at the shared address";
        }
        // Marking the contract ready lets the seller claim, so the buyer may prepare that step
        // only after the lock is real.
        if (&side == buyer_.get() && swap.pending && swap.pending->what == "set-ready") {
            EXPECT_TRUE(locked_seen) << "set-ready before the lock was mined";
        }
    };
    ASSERT_TRUE(driver_->run([&] { return driver_->all_done(); }))
        << errors_of(*seller_) << errors_of(*buyer_);
    EXPECT_TRUE(locked_seen);
    bool relocked = false;
    for (const LogEntry& entry : seller_->stored().log.entries)
        relocked |= entry.text == "the coins of the VRL lock were spent by another payment: locking again";
    EXPECT_TRUE(relocked);
    check_end(SwapState::done(SwapOutcome::Swapped), SwapState::done(SwapOutcome::Swapped), true);
    // The first lock went nowhere; the test's own payment left the seller's wallet as well.
    seller_->submitted.erase(transaction_id(first_lock));
    // The seller's loss also includes the test's own payment, kVrl plus its fee, which is no part
    // of the swap.
    check_vrl_conserved(kVrl + conflict->fee);
}

TEST_F(SwapEndToEnd, ACatchingUpBuyerSetsNothingReadyUntilItHasCaughtUp) {
    exchange(Role::Seller);
    const std::string text = "nothing is paid yet: this computer is still catching up with the network";
    // While this text is set, the buyer must not trust what its node shows, even if the lock
    // appears there.
    buyer_->node->set_catching_up(text);
    ASSERT_TRUE(driver_->run([&] { return !buyer_->waits.empty() && buyer_->waits.back() == text; }))
        << errors_of(*seller_) << errors_of(*buyer_);
    // Looks after each short run and not just at the end, so a step that was saved for a moment
    // would be noticed as well.
    for (int round = 0; round < 3; ++round) {
        (void)driver_->run([] { return false; }, 1);
        const Swap buyer = buyer_->stored();
        EXPECT_EQ(buyer.state, SwapState::WaitLock);
        EXPECT_FALSE(buyer.pending);
        // Funded but not marked ready: the buyer has given nothing away that it could not still
        // take back before timeout1.
        EXPECT_EQ(contract().value().stage, kContractStageOpen);
    }
    // Lifting the notice is enough; the swap finishes from the stored state without a restart.
    buyer_->node->set_catching_up(std::nullopt);
    ASSERT_TRUE(driver_->run([&] { return driver_->all_done(); }))
        << errors_of(*seller_) << errors_of(*buyer_);
    check_end(SwapState::done(SwapOutcome::Swapped), SwapState::done(SwapOutcome::Swapped), true);
    check_vrl_conserved();
}

}  // namespace
}  // namespace vorlen::swap
