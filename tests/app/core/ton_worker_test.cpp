// The TON wallet worker and a payment job against the fake TON API over @ton/sandbox, reached
// through the "--proxy" relay on 127.0.0.1 and the real SOCKS5 and TLS path.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "app/core/ton_jobs.hpp"
#include "app/core/ton_route.hpp"
#include "app/core/ton_state.hpp"
#include "app/core/ton_worker.hpp"
#include "ledger/keys.hpp"
#include "net/proxy.hpp"
#include "support/fake_ton_api.hpp"
#include "support/fake_ton_wallet.hpp"
#include "support/scoped_env.hpp"
#include "support/wallet_view_fixture.hpp"
#include "ton/coins.hpp"
#include "ton/keys.hpp"
#include "ton/payments.hpp"
#include "ton/wallet.hpp"
#include "tor/tor.hpp"
#include "util/thread.hpp"

namespace vorlen::app::ton_worker_fake {
namespace {

using namespace std::chrono_literals;
using test_support::FakeTonApi;

// GoogleTest takes ownership of the environment and deletes it, so the bare new needs no matching
// delete. Initialising a namespace-scope pointer registers it before the tests run; nothing reads
// the pointer afterwards.
[[maybe_unused]] auto* const roots =
    ::testing::AddGlobalTestEnvironment(new test_support::FakeTonApiRoots);

WalletKeys worker_wallet_keys(std::uint8_t salt) {
    return test_support::make_test_wallet(salt).keys;
}

// Keys made from a spend secret have no recovery words, so no TON wallet: the worker says so and
// ends at once, without reaching any route.
TEST(TonWorkerNoWords, KeysWithoutASeedEndTheWorker) {
    // 64 hex digits, the length of a 32-byte secret.
    auto keys = keys_from_spend_key_hex("01" + std::string(62, '0'));
    ASSERT_TRUE(keys) << keys.error().full_text();
    TonWorkerInput input;
    input.network = Network::Regtest;
    input.wallet = std::make_shared<const OpenedWallet>(*keys);
    input.state = make_ton_state();
    std::stop_source stop;
    // Called directly on the test's own thread, so the state can be read as soon as it returns,
    // with no polling.
    derive_ton_wallet(input, stop.get_token());
    auto state = input.state->lock();
    EXPECT_EQ(state->status_text, std::nullopt);
    EXPECT_EQ(state->error_text,
              std::optional<std::string>(
                  "This wallet has no recovery words, so it has no TON wallet."));
    // Address, keys and client all stay unset beside the error, so a reader of the state must not
    // take any of them for granted once the worker has ended.
    EXPECT_EQ(state->address_text, std::nullopt);
    EXPECT_EQ(state->keys, nullptr);
    EXPECT_EQ(state->client, nullptr);
}

// The fake API is one object shared by the tests, so SetUp notes where its request log stands and
// TearDown resets it. The proxy settings are global too and are cleared on both sides of a test.
class TonWorkerFake : public ::testing::Test {
  protected:
    void SetUp() override {
        // SetUp may end before fake_ is set. GoogleTest still calls TearDown then, which is why
        // TearDown tests the pointer first.
        VORLEN_REQUIRE_NODE_TOOLS();
        fake_ = &FakeTonApi::get();
        ASSERT_TRUE(fake_->ready()) << fake_->failure();
        auto started = test_support::fake_ton_start_case(*fake_);
        ASSERT_TRUE(started) << started.error().full_text();
        requests_before_ = started->requests_before;
        now_ = started->now;
        // The reset must come before the proxy is set, or it would drop the setting again.
        reset_proxy_settings_for_tests();
        set_configured_proxy(fake_->proxy());
        seams_.clock = fake_->unix_clock();
        // A plain pointer to the fixture's member: whatever runs with these seams has to finish
        // before the fixture goes.
        seams_.sent = &sent_;
        seams_.api_clock = std::make_shared<test_support::TestApiClock>();
    }
    void TearDown() override {
        reset_proxy_settings_for_tests();
        if (fake_ != nullptr && fake_->ready()) (void)fake_->control(R"({"op":"reset"})");
    }

    // The amount is in nanotons, a thousand millionth of a coin each: "3000000000" is 3 coins. The
    // ASSERT inside leaves only this helper; the calling test records the failure and goes on.
    void fund(const ton::TonAddress& address, std::string_view nanotons) {
        auto funded = test_support::fake_ton_fund(*fake_, address, nanotons);
        ASSERT_TRUE(funded) << funded.error().full_text();
    }
    // The amount is in millionths: "5000000" is 5 USDT.
    void mint_usdt(const ton::TonAddress& owner, std::string_view millionths) {
        auto minted = test_support::fake_ton_mint_usdt(*fake_, owner, millionths);
        ASSERT_TRUE(minted) << minted.error().full_text();
    }
    // The names of the requests logged since the test began.
    std::vector<std::string> request_names() {
        std::vector<std::string> names;
        auto log = fake_->log();
        if (!log) return names;
        const auto items = log->find("requests")->items();
        // The log also holds the requests of earlier tests, so the first requests_before_ entries
        // are skipped.
        for (std::size_t i = requests_before_; i < items.size(); ++i)
            names.push_back(items[i].find("name")->as_string());
        return names;
    }

    FakeTonApi* fake_ = nullptr;
    std::size_t requests_before_ = 0;
    std::uint64_t now_ = 0;
    // Its clock always returns 0, so real time plays no part in it.
    ton::SentMessages sent_{[] { return std::uint64_t{0}; }};
    TonSeams seams_;
};

// The wallet holds 3 coins and sends 1, so a lack of funds cannot be what stops the payment; the
// clock is the only thing put wrong.
TEST_F(TonWorkerFake, AClockFiveMinutesOffSendsNothing) {
    const ton::TonKeys keys = *ton::ton_keys_for(worker_wallet_keys(61), true);
    fund(keys.wallet_address(), "3000000000");
    auto request = ton::parse_ton_send_form(true, ton::Asset::Gram,
                                            ton_wallet_address_text(keys), "1", "");
    ASSERT_TRUE(request) << request.error().full_text();
    auto client = ton::TonRpcClient::with_urls(fake_->proxy(), {fake_->rpc_url()},
                                               seams_.api_clock);
    // One second past five minutes. The message says 6 minutes because the gap is rounded up: 301
    // / 60 is a little over 5.
    const std::uint64_t ahead = now_ + 301;
    seams_.clock = [ahead] { return ahead; };

    const TonSendState result = run_ton_job(keys, *client, *request, seams_);
    // get_if gives null when the job ended in another state; the index printed below then tells
    // which one.
    const auto* failed = std::get_if<ton_send::Failed>(&result);
    ASSERT_NE(failed, nullptr) << result.index();
    // rfind from position 0 finds the text only at the very start, so this is a prefix check; what
    // follows the comma is left open.
    EXPECT_EQ(failed->text.rfind("Nothing was sent: the TON network's time and this computer's "
                                 "clock are 6 minutes apart, ",
                                 0),
              0u)
        << failed->text;
    // Other requests are allowed, since the job has to learn the network's time; only sendBoc,
    // which hands a message to the network, is barred.
    for (const std::string& name : request_names()) EXPECT_NE(name, "sendBoc");
    EXPECT_TRUE(sent_.entries().empty());
}

TEST_F(TonWorkerFake, TheWorkerReadsBothBalancesThroughTheProxy) {
    const WalletKeys wallet_keys = worker_wallet_keys(62);
    const ton::TonKeys keys = *ton::ton_keys_for(wallet_keys, true);
    fund(keys.wallet_address(), "3000000000");
    mint_usdt(keys.wallet_address(), "5000000");
    // Set before the worker thread starts, so that the client it builds has the fake as its one
    // URL, as checked further down.
    test_support::ScopedEnv api("VORLEN_TON_API", fake_->rpc_url());

    TonWorkerInput input;
    input.network = Network::Regtest;
    input.wallet = std::make_shared<const OpenedWallet>(wallet_keys);
    input.state = make_ton_state();
    input.seams = seams_;
    // Atomic because the worker thread counts up while the test thread reads.
    std::atomic<int> repaints{0};
    input.repaint = RepaintRequest([&repaints] { ++repaints; });
    ThreadSet threads;
    // The thread gets its own copy of input, but both copies point to the same state, which is how
    // the test sees the worker's results.
    ASSERT_TRUE(threads.spawn("ton", [input](std::stop_token stop) {
        ton_wallet_thread_main(input, std::move(stop));
    }));

    // Holds the lock only for this one look, so the worker can write between polls.
    const auto read = [&] {
        auto state = input.state->lock();
        return state->gram_balance && state->usdt_balance;
    };
    // Running out of time is no failure here: the loop just ends, and the first ASSERT below fails
    // with the worker's own error text.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!read() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    {
        auto state = input.state->lock();
        ASSERT_TRUE(state->gram_balance) << state->error_text.value_or("no error");
        EXPECT_TRUE(*state->gram_balance == 3'000'000'000u);
        ASSERT_TRUE(state->usdt_balance);
        EXPECT_TRUE(*state->usdt_balance == 5'000'000u);
        EXPECT_EQ(state->address_text, std::optional<std::string>(ton_wallet_address_text(keys)));
        ASSERT_TRUE(state->keys && state->client);
        EXPECT_EQ(state->client->urls(), std::vector<std::string>{fake_->rpc_url()});
        EXPECT_EQ(state->status_text, std::nullopt);
        EXPECT_EQ(state->error_text, std::nullopt);
    }
    // "--proxy" set: no Tor started for TON.
    EXPECT_EQ(tor_status(), std::nullopt);
    // How often the worker asks for a repaint depends on timing, so only "at least once" is
    // checked.
    EXPECT_GT(repaints.load(), 0);
    // Joined while repaints, which the worker's callback refers to, is still alive.
    threads.stop_and_join();
}

}  // namespace
}  // namespace vorlen::app::ton_worker_fake
