// GRAM and USDT payments carried out against the fake TON API over @ton/sandbox, through the real
// SOCKS5 and TLS path. The clients run on a jumping API clock, the list of messages in flight is
// the test's own, and this computer's clock is the fake's (move_time moves both).
#include <atomic>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ledger/keys.hpp"
#include "support/fake_ton_api.hpp"
#include "support/test_files.hpp"
#include "ton/api.hpp"
#include "ton/boc.hpp"
#include "ton/payments.hpp"
#include "ton/sent_messages.hpp"
#include "ton/sent_messages_file.hpp"
#include "ton/wallet.hpp"
#include "util/hex.hpp"

namespace vorlen::ton {
namespace {

using test_support::FakeTonApi;
using test_support::TestApiClock;

// Registered while globals are initialised, because GoogleTest must know an environment before the
// tests run. GoogleTest owns the object and deletes it; the variable exists just to make the call
// happen.
[[maybe_unused]] auto* const roots =
    ::testing::AddGlobalTestEnvironment(new test_support::FakeTonApiRoots);

// Compared word for word with the error of a payment that was refused because its wallet still has
// a message in flight.
constexpr std::string_view kInFlightText =
    "another message from this TON wallet is on its way; this one follows once the network has "
    "taken that one or it has expired";

// Fills in a key pair without the costly word derivation and leaves the mnemonic as it is by
// default. Each test uses salts of its own, so no two tests pay from the same wallet.
TonKeys keys_of(std::uint8_t salt, bool testnet = false) {
    TonKeys keys;
    for (std::size_t i = 0; i < keys.secret_seed.size(); ++i) {
        // Wraps at 256: salt 1 starts at 48 and salt 2 at 85. Since 37 is odd, salts that differ
        // as bytes give different seeds.
        keys.secret_seed[i] = static_cast<std::uint8_t>(salt * 37 + i + 11);
    }
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
    crypto_sign_seed_keypair(keys.public_key.data(), secret_key.data(), keys.secret_seed.data());
    // Libsodium insists on writing the expanded secret key, but only the public half is wanted.
    // sodium_memzero is not optimised away as a plain memset might be.
    sodium_memzero(secret_key.data(), secret_key.size());
    keys.testnet = testnet;
    return keys;
}

// Only the public key goes in; the network flag of the keys has no effect on the account.
WalletV4 wallet_of(const TonKeys& keys) { return WalletV4{.public_key = keys.public_key}; }

// An account nobody deployed, distinct per salt.
TonAddress payee_of(std::uint8_t salt) {
    TonAddress address;
    for (std::size_t i = 0; i < 32; ++i) {
        // Wraps at 256 as well: salt 1 gives 207 for the first byte, and 257, stored as 1, at
        // index 10.
        address.account_id[i] = static_cast<std::uint8_t>(salt * 7 + i * 5 + 200);
    }
    return address;
}

std::string text_of(const Error& error) { return error.full_text(); }

// The jetton transfer body anywhere in the message's tree: the cell that starts with its op.
std::optional<std::uint64_t> jetton_query_id(const CellRef& root) {
    std::vector<CellRef> todo{root};
    while (!todo.empty()) {
        CellRef cell = todo.back();
        todo.pop_back();
        // The op takes 32 bits and the query id the next 64, so a shorter cell cannot be the start
        // of a transfer body.
        if (cell->bit_length() >= 96) {
            CellSlice slice(cell);
            auto op = slice.load_uint(32);
            if (op && *op == kJettonTransferOp) {
                auto query_id = slice.load_uint(64);
                if (query_id) return static_cast<std::uint64_t>(*query_id);
            }
        }
        for (const CellRef& child : cell->refs()) todo.push_back(child);
    }
    return std::nullopt;
}

// The bounce flag of the internal message to `dest` anywhere in the message's tree.
std::optional<bool> internal_bounce_flag(const CellRef& root, const TonAddress& dest) {
    std::vector<CellRef> todo{root};
    while (!todo.empty()) {
        CellRef cell = todo.back();
        todo.pop_back();
        // The children are queued before the cell is read, because the `continue` below would
        // otherwise cut off everything beneath a cell that is not a message.
        for (const CellRef& child : cell->refs()) todo.push_back(child);
        CellSlice slice(cell);
        auto tag = slice.load_uint(1);
        auto ihr_disabled = slice.load_uint(1);
        auto bounce = slice.load_uint(1);
        auto bounced = slice.load_uint(1);
        // An internal message starts with a 0 bit, followed by three flags. A cell too short for
        // them fails to load and is passed over.
        if (!tag || *tag != 0 || !ihr_disabled || !bounce || !bounced) continue;
        auto source = slice.load_address();
        // A wallet leaves the source empty for the network to fill in. An address that cannot be
        // read and one that is present both rule the cell out.
        if (!source || source->has_value()) continue;
        auto to = slice.load_address();
        if (to && *to == std::optional<TonAddress>(dest)) return *bounce == 1;
    }
    return std::nullopt;
}

// Joins one shared fake to a client, an API clock and a list of messages in flight that are new
// for each test. Tests arrange balances and faults through the control channel, pay through the
// client under test, and then compare the report with the sandbox's accounts and request log. The
// log can hold entries from earlier tests, so SetUp notes how many there are and later reads begin
// at that point.
class TonPaymentSandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        VORLEN_REQUIRE_NODE_TOOLS();
        fake_ = &FakeTonApi::get();
        // Clears what an earlier test arranged, and returns the log counts from which this test
        // starts.
        auto counts = fake_->reset();
        ASSERT_TRUE(counts) << text_of(counts.error());
        deviations_before_ = counts->deviations;
        requests_before_ = counts->requests;
        // Another test may have moved the sandbox alone: both clocks start together here.
        ASSERT_TRUE(fake_->move_time(fake_time()));
        api_clock_ = std::make_shared<TestApiClock>();
        client_ = TonRpcClient::with_urls(fake_->proxy(), {fake_->rpc_url()}, api_clock_);
        // Without a file the list lives in memory alone, so nothing carries over to the next test.
        in_flight_ = std::make_unique<SentMessages>(fake_->unix_clock());
    }

    void TearDown() override {
        // GoogleTest calls TearDown even after SetUp has skipped or failed, when there may be no
        // fake to ask.
        if (fake_ == nullptr || !fake_->ready() || IsSkipped()) return;
        auto log = fake_->log();
        ASSERT_TRUE(log);
        const auto deviations = log->find("deviations")->items();
        // Fails a test whose own checks all passed if the fake logged a deviation while it ran.
        for (std::size_t i = deviations_before_; i < deviations.size(); ++i) {
            ADD_FAILURE() << "form deviation: " << deviations[i].as_string();
        }
        (void)fake_->control(R"({"op":"reset"})");
    }

    std::uint64_t fake_time() {
        auto time = fake_->control(R"({"op":"time"})");
        EXPECT_TRUE(time) << text_of(time.error());
        return time ? time->find("time")->as_u64() : 0;
    }

    // ASSERT leaves just this function: the calling test is marked as failed but runs on.
    void control(const std::string& json) {
        auto answer = fake_->control(json);
        ASSERT_TRUE(answer) << text_of(answer.error());
    }

    // Amounts are in nanotons and travel as decimal text, because a JSON number may not hold a
    // 128-bit value exactly.
    void fund(const TonAddress& address, Coins amount) {
        control(R"({"op":"fund","address":")" + address.to_raw() + R"(","amount":")" +
                u128_to_string(amount) + "\"}");
    }

    // The sandbox's own view: balance (nanotons) and state.
    std::pair<Coins, std::string> account(const TonAddress& address) {
        auto answer = fake_->control(R"({"op":"account","address":")" + address.to_raw() + "\"}");
        EXPECT_TRUE(answer) << text_of(answer.error());
        if (!answer) return {0, ""};
        auto balance = parse_u128_decimal(answer->find("balance")->as_string());
        EXPECT_TRUE(balance);
        return {balance.value_or(0), answer->find("state")->as_string()};
    }

    // The sendBoc requests logged since the test began, with their bags of cells.
    std::vector<std::optional<std::string>> sent_bocs() {
        std::vector<std::optional<std::string>> out;
        auto log = fake_->log();
        if (!log) return out;
        const auto items = log->find("requests")->items();
        for (std::size_t i = requests_before_; i < items.size(); ++i) {
            if (items[i].find("name")->as_string() != "sendBoc") continue;
            const JsonValue* boc = items[i].find("boc");
            // A request without a readable bag still gets an entry, so the count stays right.
            out.push_back(boc != nullptr && boc->kind() == JsonValue::Kind::String
                              ? std::optional<std::string>(boc->as_string())
                              : std::nullopt);
        }
        return out;
    }

    // Goes through the real form parser, so amounts and addresses are given as a user would type
    // them. No amount means sending everything.
    TonSendRequest form(const TonKeys& keys, Asset asset, const std::string& address_text,
                        std::optional<std::string_view> amount, std::string_view comment = "") {
        auto request = parse_ton_send_form(keys.testnet, asset, address_text, amount, comment);
        EXPECT_TRUE(request) << text_of(request.error());
        return request.value_or(TonSendRequest{});
    }

    // Passes no wait callback, so a payment that finds an earlier message of its wallet in flight
    // fails at once instead of waiting.
    Result<TonSendReport> pay(const TonKeys& keys, const TonSendRequest& request) {
        return send_ton_payment(keys, *client_, request, fake_->unix_clock(), *in_flight_);
    }

    // Reads the wallet's state afresh and decides what became of the message. Taken, Expired and
    // Superseded end its entry in the list, while Waiting keeps it. A failed read also returns
    // Waiting, but marks the test as failed.
    PendingStatus settle(const TonKeys& keys, const TonSendReport& report) {
        auto state = client_->wallet_v4_state(wallet_of(keys));
        EXPECT_TRUE(state) << text_of(state.error());
        if (!state) return PendingStatus::Waiting;
        auto fate = settle_sent_message(report.sent, *state,
                                        wallet_history(*client_, report.wallet),
                                        fake_->unix_clock(), *in_flight_);
        EXPECT_TRUE(fate) << text_of(fate.error());
        return fate.value_or(PendingStatus::Waiting);
    }

    FakeTonApi* fake_ = nullptr;
    std::shared_ptr<TestApiClock> api_clock_;
    std::shared_ptr<TonRpcClient> client_;
    std::unique_ptr<SentMessages> in_flight_;
    std::size_t deviations_before_ = 0;
    std::size_t requests_before_ = 0;
};

TEST_F(TonPaymentSandbox, FreshWalletPaysOnce) {
    const TonKeys keys = keys_of(1);
    const TonAddress own = wallet_of(keys).address();
    const TonAddress payee = payee_of(1);
    fund(own, 3'000'000'000);
    // Coins can lie at an address before its contract exists. The first payment must therefore
    // bring the wallet's code along, and the state turns to active below.
    ASSERT_EQ(account(own).second, "uninit");

    const auto request = form(keys, Asset::Gram, payee.to_friendly(false, false), "1.25");
    // Read before paying; the exact deadline below holds because the fake's time does not run on
    // by itself.
    const std::uint64_t now = fake_time();
    auto report = pay(keys, request);
    ASSERT_TRUE(report) << text_of(report.error());
    EXPECT_TRUE(report->outcome.accepted());
    EXPECT_EQ(report->seqno, 0u);
    EXPECT_EQ(report->valid_until, now + 180);
    EXPECT_EQ(report->wallet, own);
    // An accepted message is still listed: the API has taken it over, but the wallet has not yet
    // been seen to use its seqno. The 1.25 typed in the form becomes 1'250'000'000 nanotons.
    EXPECT_EQ(in_flight_->entries(), (std::vector<SentMessage>{{.wallet = own.account_id,
                                                                 .seqno = 0,
                                                                 .valid_until = report->valid_until,
                                                                 .dest = payee,
                                                                 .value = Coins{1'250'000'000}}}));

    EXPECT_EQ(account(own).second, "active");
    EXPECT_TRUE(account(payee).first == 1'250'000'000);
    EXPECT_EQ(sent_bocs().size(), 1u);
    EXPECT_EQ(settle(keys, *report), PendingStatus::Taken);
    // Settling as Taken is what frees the wallet for its next payment.
    EXPECT_TRUE(in_flight_->entries().empty());
}

TEST_F(TonPaymentSandbox, OnlyAnActiveBounceableDestinationGetsABouncingMessage) {
    const TonKeys keys = keys_of(2);
    const TonAddress own = wallet_of(keys).address();
    const TonAddress inactive = payee_of(2);
    // A destination made active by its own first payment.
    const TonKeys active_keys = keys_of(12);
    const TonAddress active = wallet_of(active_keys).address();
    fund(own, 3'000'000'000);
    fund(active, 1'000'000'000);
    // This payment is never settled and stays in the list, yet it does not hold up the payments
    // below, because the list goes by wallet.
    auto deployed = pay(
        active_keys, form(active_keys, Asset::Gram, payee_of(12).to_friendly(false, false), "0.1"));
    ASSERT_TRUE(deployed) << text_of(deployed.error());
    ASSERT_EQ(account(active).second, "active");

    struct Case {
        const char* name;
        TonAddress dest;
        bool bounceable_text;
        bool bounce;
    };
    // Bouncing needs both an active account and a bounceable address text. With either one
    // missing, the message must go out with the flag off, or coins for an account without code
    // would come back.
    for (const auto& c : std::initializer_list<Case>{
             {"inactive, bounceable text", inactive, true, false},
             {"active, bounceable text", active, true, true},
             {"active, non-bounceable text", active, false, false},
         }) {
        // Earlier payments are in the log too, so each case looks for exactly one more.
        const std::size_t before = sent_bocs().size();
        auto report =
            pay(keys, form(keys, Asset::Gram, c.dest.to_friendly(c.bounceable_text, false), "0.5"));
        ASSERT_TRUE(report) << c.name << ": " << text_of(report.error());
        EXPECT_TRUE(report->outcome.accepted()) << c.name;
        const auto bocs = sent_bocs();
        ASSERT_EQ(bocs.size(), before + 1) << c.name;
        auto sent = boc_from_text(bocs.back().value_or(""));
        ASSERT_TRUE(sent) << c.name;
        EXPECT_EQ(internal_bounce_flag(*sent, c.dest), std::optional<bool>(c.bounce)) << c.name;
        // Also clears the list: the next case pays from the same wallet and would be refused while
        // this entry stood.
        EXPECT_EQ(settle(keys, *report), PendingStatus::Taken) << c.name;
    }
    // Not bounced: the coins stayed with the account nobody deployed.
    EXPECT_TRUE(account(inactive).first == 500'000'000);
}

TEST_F(TonPaymentSandbox, SendAllEmptiesTheWallet) {
    const TonKeys keys = keys_of(3);
    const TonAddress own = wallet_of(keys).address();
    const TonAddress payee = payee_of(3);
    fund(own, 2'000'000'000);
    // Leaving out the amount asks for the whole balance.
    const auto request = form(keys, Asset::Gram, payee.to_friendly(false, false), std::nullopt);
    ASSERT_FALSE(request.amount.has_value());
    auto report = pay(keys, request);
    ASSERT_TRUE(report) << text_of(report.error());
    EXPECT_TRUE(report->outcome.accepted());
    const Coins kept = account(own).first;
    const Coins paid = account(payee).first;
    // Fees come out of the amount sent, so the exact split is not fixed. Less than 0.001 may stay
    // behind, and between 1.95 and 2 must arrive.
    EXPECT_TRUE(kept < 1'000'000) << u128_to_string(kept);
    EXPECT_TRUE(paid > 1'950'000'000 && paid < 2'000'000'000) << u128_to_string(paid);
    EXPECT_EQ(settle(keys, *report), PendingStatus::Taken);
}

TEST_F(TonPaymentSandbox, UsdtPaymentCarriesTheQueryId) {
    const TonKeys keys = keys_of(4, true);
    const TonAddress own = wallet_of(keys).address();
    const TonAddress payee = payee_of(4);
    const TonAddress master = usdt_master_address(true);
    // The jetton transfer is itself paid for in the chain's own coin, so the wallet needs a
    // balance beside its USDT.
    fund(own, 1'000'000'000);
    // USDT counts in millionths: the minted 10000000 is 10 USDT, and the 2.5 paid below is
    // 2'500'000.
    control(R"({"op":"jetton","master":")" + master.to_raw() + R"(","mints":[{"owner":")" +
            own.to_raw() + R"(","amount":"10000000"}]})");
    auto payee_jetton = client_->jetton_wallet_address(master, payee);
    ASSERT_TRUE(payee_jetton) << text_of(payee_jetton.error());
    auto before = client_->jetton_balance(*payee_jetton);
    ASSERT_TRUE(before) << text_of(before.error());

    const auto request =
        form(keys, Asset::Usdt, payee.to_friendly(false, true), "2.5", "  for the swap ");
    // Blanks around the comment are dropped before it goes into the request.
    EXPECT_EQ(request.comment, std::optional<std::string>("for the swap"));
    auto report = pay(keys, request);
    ASSERT_TRUE(report) << text_of(report.error());
    EXPECT_TRUE(report->outcome.accepted());
    auto after = client_->jetton_balance(*payee_jetton);
    ASSERT_TRUE(after) << text_of(after.error());
    EXPECT_TRUE(*after - *before == 2'500'000) << u128_to_string(*after);

    const auto bocs = sent_bocs();
    ASSERT_EQ(bocs.size(), 1u);
    ASSERT_TRUE(bocs[0].has_value());
    auto sent = boc_from_text(*bocs[0]);
    ASSERT_TRUE(sent) << text_of(sent.error());
    // The deadline fills the upper 32 bits and the seqno the lower ones, so the id can be worked
    // out again from the report. A deadline of 1000 with seqno 2 would give 4294967296002.
    EXPECT_EQ(jetton_query_id(*sent), (report->valid_until << 32) | report->seqno);
    EXPECT_EQ(settle(keys, *report), PendingStatus::Taken);
}

TEST_F(TonPaymentSandbox, SecondPaymentWaitsForTheFirst) {
    const TonKeys keys = keys_of(5);
    const TonAddress own = wallet_of(keys).address();
    fund(own, 3'000'000'000);
    const auto request = form(keys, Asset::Gram, payee_of(5).to_friendly(false, false), "0.1");
    // The first message is lost on its way: it may still be taken until its deadline.
    control(R"({"op":"fault","surface":"rpc","name":"sendBoc","n":3,"kind":"drop_request"})");
    auto first = pay(keys, request);
    // A message that got no answer is still a report and not an error, since it may have reached
    // the network.
    ASSERT_TRUE(first) << text_of(first.error());
    auto second = pay(keys, request);
    ASSERT_FALSE(second);
    EXPECT_EQ(text_of(second.error()), kInFlightText);
    // The three requests are the tries of the first payment; the second one stopped before it sent
    // anything.
    EXPECT_EQ(sent_bocs().size(), 3u);
    EXPECT_EQ(in_flight_->entries().size(), 1u);
}

// Until the fake holds `count` requests, or 60 s pass.
bool fake_holds(const FakeTonApi& fake, std::size_t count) {
    // Uses the steady clock, because the clocks given to the client are moved by the tests. The
    // limit turns a message that never arrives into a failed check instead of an endless wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        auto log = fake.log();
        if (log && log->find("held") != nullptr && log->find("held")->as_u64() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The winner's message is held on its way until the loser has answered: were it taken at once, a
// loser that reads the wallet only afterwards would rightly see the wallet free and pay as well.
TEST_F(TonPaymentSandbox, TwoPaymentsAtOnceHandOverOne) {
    const TonKeys keys = keys_of(6);
    const TonAddress own = wallet_of(keys).address();
    const TonAddress payee = payee_of(6);
    fund(own, 3'000'000'000);
    const auto request = form(keys, Asset::Gram, payee.to_friendly(false, false), "0.2");
    // Holds the first sendBoc to arrive, whichever thread it comes from.
    control(R"({"op":"fault","surface":"rpc","name":"sendBoc","n":1,"kind":"hold"})");
    std::latch start(2);
    std::atomic<int> finished{0};
    std::optional<Result<TonSendReport>> results[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            // Neither thread starts before both are ready, so the two payments really compete for
            // the shared list.
            start.arrive_and_wait();
            // Each thread writes its own slot and counts itself as finished afterwards. The main
            // thread reads the slots after the joins.
            results[i].emplace(pay(keys, request));
            finished.fetch_add(1);
        });
    }
    // EXPECT and not ASSERT: returning here would destroy threads that are still running, and that
    // ends the whole program.
    EXPECT_TRUE(fake_holds(*fake_, 1));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ends as soon as one payment has answered. That must be the loser, as the winner cannot
    // return before the release.
    while (finished.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finished.load(), 1) << "the loser answers while the winner's message is held";
    // Has to come before the joins, or the winner's thread would go on waiting for its answer.
    control(R"({"op":"release"})");
    for (auto& thread : threads) thread.join();
    int handed = 0;
    for (const auto& result : results) {
        if (result->has_value()) {
            ++handed;
        } else {
            EXPECT_EQ(text_of(result->error()), kInFlightText);
        }
    }
    EXPECT_EQ(handed, 1);
    // The loser was turned away by the list and never reached the API with a message of its own.
    EXPECT_EQ(sent_bocs().size(), 1u);
    EXPECT_TRUE(account(payee).first == 200'000'000);
}

TEST_F(TonPaymentSandbox, RefusalKeepsTheClaim) {
    const TonKeys keys = keys_of(7);
    const TonAddress own = wallet_of(keys).address();
    fund(own, 3'000'000'000);
    control(
        R"({"op":"fault","surface":"rpc","name":"sendBoc","kind":"answer","status":200,"body":"{\"ok\":false,\"error\":\"x\"}"})");
    auto report = pay(keys, form(keys, Asset::Gram, payee_of(7).to_friendly(false, false), "0.3"));
    ASSERT_TRUE(report) << text_of(report.error());
    // A refusal by the API is an outcome inside the report, not a failed call, so the seqno and
    // deadline remain known.
    ASSERT_NE(report->outcome.refused(), nullptr);
    EXPECT_EQ(report->outcome.refused()->reason, "x");
    // The claim outlives the refusal, because one server's no does not prove that the network will
    // not take the signed message before its deadline.
    EXPECT_EQ(in_flight_->entries(), (std::vector<SentMessage>{{.wallet = own.account_id,
                                                                 .seqno = report->seqno,
                                                                 .valid_until = report->valid_until,
                                                                 .dest = payee_of(7),
                                                                 .value = Coins{300'000'000}}}));
    // The seqno has not moved and the deadline has not passed, so nothing is decided yet.
    EXPECT_EQ(settle(keys, *report), PendingStatus::Waiting);
    EXPECT_EQ(in_flight_->entries().size(), 1u);
}

TEST_F(TonPaymentSandbox, DroppedMessageExpiresThenResends) {
    const TonKeys keys = keys_of(8);
    const TonAddress own = wallet_of(keys).address();
    const TonAddress payee = payee_of(8);
    fund(own, 3'000'000'000);
    const auto request = form(keys, Asset::Gram, payee.to_friendly(false, false), "0.4");
    // Three drops use up the client's tries, so no copy of the message reaches the sandbox.
    control(R"({"op":"fault","surface":"rpc","name":"sendBoc","n":3,"kind":"drop_request"})");
    auto lost = pay(keys, request);
    ASSERT_TRUE(lost) << text_of(lost.error());
    EXPECT_TRUE(lost->outcome.no_answer());
    EXPECT_EQ(sent_bocs().size(), 3u);
    EXPECT_EQ(settle(keys, *lost), PendingStatus::Waiting);
    EXPECT_EQ(in_flight_->entries().size(), 1u);
    auto blocked = pay(keys, request);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(text_of(blocked.error()), kInFlightText);

    // Thirty seconds past the deadline still count as waiting, and the 31st ends it. Freeing the
    // wallet earlier could let a late message and its replacement both be in play.
    ASSERT_TRUE(fake_->move_time(lost->valid_until + 30));
    EXPECT_EQ(settle(keys, *lost), PendingStatus::Waiting);
    ASSERT_TRUE(fake_->move_time(lost->valid_until + 31));
    EXPECT_EQ(settle(keys, *lost), PendingStatus::Expired);
    EXPECT_TRUE(in_flight_->entries().empty());

    auto again = pay(keys, request);
    ASSERT_TRUE(again) << text_of(again.error());
    EXPECT_TRUE(again->outcome.accepted());
    // The lost message never used its seqno, so the new one carries the same number, and the
    // network can take one of them at most.
    EXPECT_EQ(again->seqno, lost->seqno);
    EXPECT_EQ(settle(keys, *again), PendingStatus::Taken);
    // One payment of 0.4 arrived, not two.
    EXPECT_TRUE(account(payee).first == 400'000'000);
}

TEST_F(TonPaymentSandbox, LostAnswerSettlesTaken) {
    const TonKeys keys = keys_of(9);
    const TonAddress own = wallet_of(keys).address();
    const TonAddress payee = payee_of(9);
    fund(own, 3'000'000'000);
    // The sandbox carries the payment out and just the answer gets lost, so the client cannot tell
    // this from a message that never arrived.
    control(R"({"op":"fault","surface":"rpc","name":"sendBoc","n":1,"kind":"drop_answer"})");
    auto report = pay(keys, form(keys, Asset::Gram, payee.to_friendly(false, false), "0.6"));
    ASSERT_TRUE(report) << text_of(report.error());
    // The client sent the same bytes again, which the wallet no longer takes.
    ASSERT_NE(report->outcome.refused(), nullptr);
    // The first copy moved the seqno on, so the wallet turns the second away. The reported refusal
    // is thus no sign that the payment failed.
    EXPECT_EQ(report->outcome.refused()->reason, "external message not accepted");
    const auto bocs = sent_bocs();
    ASSERT_EQ(bocs.size(), 2u);
    // Sending identical bytes is what makes the retry harmless: a newly signed message could pay a
    // second time.
    EXPECT_EQ(bocs[0], bocs[1]);
    EXPECT_EQ(in_flight_->entries().size(), 1u);
    // The wallet's own state and history overrule the refusal in the report.
    EXPECT_EQ(settle(keys, *report), PendingStatus::Taken);
    EXPECT_TRUE(in_flight_->entries().empty());
    EXPECT_TRUE(account(payee).first == 600'000'000);
}

TEST_F(TonPaymentSandbox, BadReadsSendNothing) {
    const TonKeys keys = keys_of(10);
    const WalletV4 wallet = wallet_of(keys);
    const TonAddress own = wallet.address();
    fund(own, 3'000'000'000);
    const auto request = form(keys, Asset::Gram, payee_of(10).to_friendly(false, false), "0.1");
    // The same key under another subwallet id gives data that is well formed but belongs to a
    // different wallet, so a check of the key alone would not notice it.
    const WalletV4 other{.public_key = keys.public_key, .subwallet_id = kWalletV4SubwalletId + 1};
    const std::string other_data = boc_to_text(other.code_and_data().data);
    // Ends in a comma on purpose: each case adds its own key and value and closes the object.
    const std::string override_of =
        R"({"op":"override","surface":"rpc","address":")" + own.to_raw() + R"(",)";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
    };
    // Each case spoils one thing the client reads before signing: the network's time, the wallet's
    // data, its balance or the size of an answer. The payment must stop with its own error,
    // without a sendBoc and without a claim that would block the wallet. The 301 seconds show as 6
    // minutes because the message rounds up from 5 minutes and 1 second.
    for (
        const Case& c : std::vector<Case>{
            {"network 301 s ahead", [&] { control(R"({"op":"time","advance":301})"); },
             "the TON network's time and this computer's clock are 6 minutes apart, so nothing is "
             "signed. Make sure this computer sets its time automatically, then try again"},
            {"another subwallet's data",
             [&] {
                 // The wallet was never deployed, so it has to be shown as active before its data
                 // means anything.
                 control(override_of + R"("key":"state","value":"active"})");
                 control(override_of + R"("key":"data","value":")" + other_data + "\"}");
             },
             "the TON API sent another wallet's data"},
            {"balance abc", [&] { control(override_of + R"("key":"balance","value":"abc"})"); },
             "the TON API sent a bad number abc"},
            {"17 MiB answer",
             [&] {
                 // The filler is 17 times 1'048'576 bytes, and the fault covers three requests so
                 // that retries meet it too.
                 control(
                     R"({"op":"fault","surface":"rpc","name":"getAddressInformation","n":3,"kind":"answer","status":200,"filler":17825792})");
             },
             "cannot reach the TON API at jsonrpc.ton.test"},
        }) {
        // Runs inside the loop, after the reset of the case before, so that the cases do not add
        // up.
        c.arrange();
        auto report = pay(keys, request);
        ASSERT_FALSE(report) << c.name;
        EXPECT_EQ(report.error().message(), c.error) << c.name << ": " << text_of(report.error());
        EXPECT_TRUE(sent_bocs().empty()) << c.name;
        EXPECT_TRUE(in_flight_->entries().empty()) << c.name;
        control(R"({"op":"reset"})");
        // The first case moved the network's time alone, so the two clocks are brought together
        // again for the next one.
        ASSERT_TRUE(fake_->move_time(fake_time()));
    }
}

// A payment whose message is held on its way when the program stops: the list of messages in
// flight lived in the file beside the wallet, so the next run's payment sees it, waits until the
// network has taken it, and signs with the next seqno. Both payments arrive.
TEST_F(TonPaymentSandbox, AfterARestartTheNextPaymentWaitsForTheHeldOne) {
    test_support::TempFolder folder;
    // These keys go with the file that holds the list; the payments are signed with the TON keys
    // below.
    const WalletKeys wallet_keys =
        keys_from_spend_key_hex("07" + std::string(62, '0')).value();
    // Called once for each run, so both lists work on the same path with no object in common.
    const auto file = [&] {
        return sent_messages_file_for_wallet(folder.path() / "wallet.json", wallet_keys).value();
    };
    const TonKeys keys = keys_of(21);
    const TonAddress own = wallet_of(keys).address();
    const TonAddress first_payee = payee_of(21);
    const TonAddress second_payee = payee_of(22);
    fund(own, 3'000'000'000);
    control(R"({"op":"fault","surface":"rpc","name":"sendBoc","n":1,"kind":"hold"})");

    auto before_restart = std::make_unique<SentMessages>(fake_->unix_clock(), file());
    std::optional<Result<TonSendReport>> first;
    std::thread held([&] {
        first.emplace(send_ton_payment(keys, *client_,
                                       form(keys, Asset::Gram, first_payee.to_friendly(false, false), "0.1"),
                                       fake_->unix_clock(), *before_restart));
    });
    // Once the fake holds the message, its claim must already be in the file, because the list is
    // written before the message is sent.
    ASSERT_TRUE(fake_holds(*fake_, 1));

    // The next run: a list and a client of its own, over the same file.
    SentMessages after_restart(fake_->unix_clock(), file());
    auto client = TonRpcClient::with_urls(fake_->proxy(), {fake_->rpc_url()},
                                          std::make_shared<TestApiClock>());
    int waits = 0;
    // The callback is asked while the earlier message stands in the way. True means look again and
    // false means give up, so the limit of 3 keeps a payment that never gets free from waiting
    // forever.
    auto second = send_ton_payment(
        keys, *client, form(keys, Asset::Gram, second_payee.to_friendly(false, false), "0.2"),
        fake_->unix_clock(), after_restart, [&](std::string_view note) {
            EXPECT_EQ(note, kEarlierMessageNote);
            if (++waits == 1) {
                // Let the held message arrive, and its sender hear back.
                control(R"({"op":"release"})");
                // Joining here makes sure that the first sender is done before the second looks at
                // the wallet again, which is why one wait is enough.
                held.join();
            }
            return waits < 3;
        });
    // Covers the case in which the callback never ran: destroying a thread that was not joined
    // would end the program.
    if (held.joinable()) held.join();
    ASSERT_TRUE(second) << text_of(second.error());
    EXPECT_EQ(waits, 1);
    // The held message used seqno 0, so the second payment must have read the wallet again after
    // its wait.
    EXPECT_EQ(second->seqno, 1u);
    EXPECT_TRUE(second->outcome.accepted());
    EXPECT_TRUE(account(first_payee).first == 100'000'000);
    EXPECT_TRUE(account(second_payee).first == 200'000'000);
    // The fixture's own list never held these two messages, so the verdicts rest on the wallet's
    // state and history. The first is settled last and still counts as taken, although the seqno
    // has moved on twice.
    EXPECT_EQ(settle(keys, *second), PendingStatus::Taken);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->seqno, 0u);
    EXPECT_EQ(settle(keys, **first), PendingStatus::Taken);
}

// A message whose seqno another message of the wallet used (a sender that did not share the
// list) is not taken when the seqno passes: the wallet's transactions show the other payment.
TEST_F(TonPaymentSandbox, ASeqnoUsedByAnotherMessageIsNotTakenForThisOne) {
    const TonKeys keys = keys_of(23);
    const TonAddress own = wallet_of(keys).address();
    const TonAddress first_payee = payee_of(23);
    const TonAddress second_payee = payee_of(24);
    fund(own, 3'000'000'000);
    control(R"({"op":"fault","surface":"rpc","name":"sendBoc","n":1,"kind":"hold"})");
    std::optional<Result<TonSendReport>> first;
    std::thread held([&] {
        first.emplace(pay(keys, form(keys, Asset::Gram, first_payee.to_friendly(false, false), "0.1")));
    });
    ASSERT_TRUE(fake_holds(*fake_, 1));
    // Knows nothing of the held message, so the payment below finds the wallet free and signs with
    // seqno 0 too.
    SentMessages unshared(fake_->unix_clock());
    auto client = TonRpcClient::with_urls(fake_->proxy(), {fake_->rpc_url()},
                                          std::make_shared<TestApiClock>());
    auto second = send_ton_payment(
        keys, *client, form(keys, Asset::Gram, second_payee.to_friendly(false, false), "0.2"),
        fake_->unix_clock(), unshared);
    ASSERT_TRUE(second) << text_of(second.error());
    EXPECT_EQ(second->seqno, 0u);
    // Released after the second payment has used the seqno, so the held message arrives too late.
    control(R"({"op":"release"})");
    held.join();
    ASSERT_TRUE(first && *first) << text_of(first->error());
    EXPECT_EQ((*first)->seqno, 0u);
    // The sandbox turned the held message down: its seqno was gone.
    EXPECT_FALSE((*first)->outcome.accepted());
    // The seqno alone would say that the message was taken. The history shows another destination
    // and amount for it, which is why an entry keeps both.
    EXPECT_EQ(settle(keys, **first), PendingStatus::Superseded);
    EXPECT_TRUE(in_flight_->entries().empty());
    EXPECT_TRUE(account(first_payee).first == 0);
    // One payment went through, and it is the one that did not share the list.
    EXPECT_TRUE(account(second_payee).first == 200'000'000);
}

// Two programs with one wallet pay at once: one signs, the other waits for its message and then
// signs with the next seqno.
TEST_F(TonPaymentSandbox, TwoSendersOfOneWalletPayOneAfterTheOther) {
    test_support::TempFolder folder;
    const WalletKeys wallet_keys =
        keys_from_spend_key_hex("08" + std::string(62, '0')).value();
    const TonKeys keys = keys_of(25);
    const TonAddress own = wallet_of(keys).address();
    fund(own, 3'000'000'000);
    const TonAddress payees[2] = {payee_of(25), payee_of(26)};
    const char* amounts[2] = {"0.1", "0.2"};
    std::latch start(2);
    std::optional<Result<TonSendReport>> results[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            // Each thread stands for a program of its own, with its own list object and client;
            // they meet in the file and the wallet.
            SentMessages list(fake_->unix_clock(),
                              sent_messages_file_for_wallet(folder.path() / "wallet.json",
                                                            wallet_keys)
                                  .value());
            auto client = TonRpcClient::with_urls(fake_->proxy(), {fake_->rpc_url()},
                                                  std::make_shared<TestApiClock>());
            int waits = 0;
            // Comes after the setup, so that both threads reach the payment at nearly the same
            // moment.
            start.arrive_and_wait();
            results[i].emplace(send_ton_payment(
                keys, *client,
                form(keys, Asset::Gram, payees[i].to_friendly(false, false), amounts[i]),
                fake_->unix_clock(), list, [&](std::string_view) {
                    // The other program's message is being taken meanwhile.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    // Up to 300 looks of 100 ms each give the other payment about 30 seconds to be
                    // taken.
                    return ++waits < 300;
                }));
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::uint32_t> seqnos;
    for (const auto& result : results) {
        ASSERT_TRUE(result && *result) << text_of(result->error());
        EXPECT_TRUE((*result)->outcome.accepted());
        seqnos.push_back((*result)->seqno);
    }
    // Either thread may win, so the seqnos are compared without regard to who got which. Two zeros
    // would mean that both had signed for the same turn.
    std::sort(seqnos.begin(), seqnos.end());
    EXPECT_EQ(seqnos, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(account(payees[0]).first == 100'000'000);
    EXPECT_TRUE(account(payees[1]).first == 200'000'000);
}

}  // namespace
}  // namespace vorlen::ton
