// Both TON clients against the fake APIs over the real SOCKS5 and TLS path: the call loops under
// faults (with a clock that jumps), and account, wallet and jetton reads of sandbox state.
#include <gtest/gtest.h>
#include <sodium.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/https.hpp"
#include "support/fake_ton_api.hpp"
#include "ton/api.hpp"
#include "ton/boc.hpp"
#include "ton/rest_api.hpp"
#include "ton/wallet.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"

namespace vorlen::ton {
namespace {

using namespace std::chrono_literals;
using test_support::FakeTonApi;
using test_support::TestApiClock;

// The variable exists only to run the registration before main starts, since gtest has to know its
// environments before RUN_ALL_TESTS. Gtest owns the object and deletes it.
[[maybe_unused]] auto* const roots =
    ::testing::AddGlobalTestEnvironment(new test_support::FakeTonApiRoots);

// The spacing between two requests of one client, and also the unit in which the back-offs grow.
constexpr std::chrono::nanoseconds kStep = 1'100'000'000ns;

// The seed follows from the salt, so a test gets the same wallet on each run. Salt 21 gives 609,
// which is 97 as a byte, and the seed runs 97, 98, 99 and so on.
TonKeys keys_of(std::uint8_t salt) {
    TonKeys keys;
    for (std::size_t i = 0; i < keys.secret_seed.size(); ++i) {
        keys.secret_seed[i] = static_cast<std::uint8_t>(salt * 29 + i);
    }
    // Libsodium insists on writing its expanded secret key somewhere. Only the seed and the public
    // key are kept in TonKeys, so this copy is dropped.
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
    crypto_sign_seed_keypair(keys.public_key.data(), secret_key.data(), keys.secret_seed.data());
    return keys;
}

// Addresses differ as long as the salts differ. Within one test each role needs its own salt, or
// balances of two accounts would mix.
TonAddress address_of(std::uint8_t salt) {
    TonAddress address;
    address.workchain = 0;
    for (std::size_t i = 0; i < 32; ++i) address.account_id[i] = static_cast<std::uint8_t>(salt + i * 3);
    return address;
}

std::string error_of(const Error& error) { return error.full_text(); }

// One fake serves all the tests, and its logs keep growing. Each test therefore notes the log
// sizes at its start and looks only at what was added since. The teardown then checks for every
// test that requests had the expected form and went only to the known hosts.
class FakeApi : public ::testing::Test {
protected:
    void SetUp() override {
        VORLEN_REQUIRE_NODE_TOOLS();
        fake_ = &FakeTonApi::get();
        auto counts = fake_->reset();
        ASSERT_TRUE(counts) << error_of(counts.error());
        // The totals at the start of the test. Everything before these positions belongs to
        // earlier tests.
        deviations_before_ = counts->deviations;
        requests_before_ = counts->requests;
        relay_before_ = fake_->relay().relay_requests().size();
        clock_ = std::make_shared<TestApiClock>();
    }

    void TearDown() override {
        // Without the Node tools the setup ends before fake_ is set, and there is no log to check.
        if (fake_ == nullptr || !fake_->ready() || IsSkipped()) return;
        auto log = fake_->log();
        ASSERT_TRUE(log);
        const auto deviations = log->find("deviations")->items();
        for (std::size_t i = deviations_before_; i < deviations.size(); ++i) {
            if (!deviation_expected_) ADD_FAILURE() << "form deviation: " << deviations[i].as_string();
        }
        // The flag works in both directions. A test that announces a deviation fails if none was
        // logged, so the checker itself can't stop working unnoticed.
        if (deviation_expected_) {
            EXPECT_GT(deviations.size(), deviations_before_);
        }
        const auto relayed = fake_->relay().relay_requests();
        // Looks at what the proxy was asked to reach, so a request to an unexpected host is caught
        // even if its connection failed.
        for (std::size_t i = relay_before_; i < relayed.size(); ++i) {
            if (third_host_allowed_ && relayed[i].host == "third.ton.test") continue;
            EXPECT_TRUE(relayed[i].host == FakeTonApi::kRpcHost ||
                        relayed[i].host == FakeTonApi::kRestHost)
                << relayed[i].host;
            EXPECT_EQ(relayed[i].port, 443);
        }
    }

    // Each call makes a new client that shares the test clock. Several URLs are the same URL
    // repeated, so moving on to the next one reaches the same fake and shows up only in the number
    // of requests.
    std::shared_ptr<TonRpcClient> rpc(std::size_t urls = 1) {
        return TonRpcClient::with_urls(fake_->proxy(),
                                       std::vector<std::string>(urls, fake_->rpc_url()), clock_);
    }
    std::shared_ptr<TonRestClient> rest() {
        return TonRestClient::with_base_url(fake_->proxy(), fake_->rest_base_url(), clock_);
    }

    // The ASSERT leaves only this helper. If the fake refuses the fault, the test is marked as
    // failed but carries on.
    void fault(const std::string& json) {
        auto answer = fake_->control(json);
        ASSERT_TRUE(answer) << error_of(answer.error());
    }

    // The requests logged since the test began.
    std::vector<std::string> requests_since() {
        // Each entry is turned back into JSON text so that tests can search it. If the log can't
        // be read the list is empty, which a test sees as a wrong count.
        std::vector<std::string> out;
        auto log = fake_->log();
        if (!log) return out;
        const auto items = log->find("requests")->items();
        for (std::size_t i = requests_before_; i < items.size(); ++i) {
            std::string line;
            json_write(items[i], line);
            out.push_back(line);
        }
        return out;
    }

    // Lists the waits that aren't exactly one step. A back-off of one step can't be told from the
    // normal spacing and is left out too, so waits of 1, 2 and 3 steps come back as 2 and 3.
    std::vector<std::chrono::nanoseconds> back_offs() {
        std::vector<std::chrono::nanoseconds> out;
        for (auto wait : clock_->waits()) {
            if (wait != kStep) out.push_back(wait);
        }
        return out;
    }

    // Stays null when the setup skips the test, and the teardown depends on that.
    FakeTonApi* fake_ = nullptr;
    std::shared_ptr<TestApiClock> clock_;
    std::size_t deviations_before_ = 0;
    std::size_t requests_before_ = 0;
    std::size_t relay_before_ = 0;
    // A test may set this flag or the next at any point before it ends, since only the teardown
    // reads them. Gtest builds a new fixture for each test, so they don't carry over.
    bool deviation_expected_ = false;
    bool third_host_allowed_ = false;
};

class TonRpcCallLoop : public FakeApi {};
class TonRestCallLoop : public FakeApi {};
class TonApiSandbox : public FakeApi {};
class TonApiRelay : public FakeApi {};

// ---- the JSON-RPC call loop

TEST_F(TonRpcCallLoop, EmptyUrlListAsksNobody) {
    auto client = TonRpcClient::with_urls(fake_->proxy(), {}, clock_);
    auto info = client->address_information(address_of(1));
    ASSERT_FALSE(info);
    EXPECT_EQ(error_of(info.error()), "no TON API is set up");
    // The error alone would not show that nothing was sent, so the number of connections at the
    // relay is compared as well.
    EXPECT_EQ(fake_->relay().relay_requests().size(), relay_before_);
}

TEST_F(TonRpcCallLoop, ThreeDroppedConnectionsLeaveTheUrl) {
    // Three faults use up the tries that one URL gets after transport failures. The fourth request
    // goes to the second URL and succeeds.
    fault(R"({"op":"fault","surface":"rpc","name":"getAddressInformation","n":3,"kind":"drop_request"})");
    auto info = rpc(2)->address_information(address_of(2));
    ASSERT_TRUE(info) << error_of(info.error());
    const auto requests = requests_since();
    ASSERT_EQ(requests.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_NE(requests[i].find("dropped"), std::string::npos);
    // Dropped connections cause no growing back-off. Only the normal spacing separates the tries.
    EXPECT_TRUE(back_offs().empty());
}

TEST_F(TonRpcCallLoop, RefusalIsTypedAndFinal) {
    // Five such answers are ready, but only one may be used. A refusal is the API's decision about
    // the request, so neither another try nor the second URL would help.
    fault(R"({"op":"fault","surface":"rpc","n":5,"kind":"answer","status":200,"body":"{\"ok\":false,\"error\":\"x\"}"})");
    JsonValue params = JsonValue::object();
    params.add_member("address", JsonValue::string(address_of(1).to_friendly(true, false)));
    auto result = rpc(2)->call("getAddressInformation", params);
    ASSERT_FALSE(result);
    ASSERT_TRUE(std::holds_alternative<RpcRefusal>(result.error()));
    EXPECT_EQ(rpc_error_to_error(result.error()).full_text(),
              "the TON API refused getAddressInformation: x");
    EXPECT_EQ(requests_since().size(), 1u);
}

TEST_F(TonRpcCallLoop, BusySixTimesBacksOffLinearly) {
    // The body says ok is false, yet status 503 makes this a busy server and not a refusal, so the
    // call is tried again.
    fault(R"({"op":"fault","surface":"rpc","n":6,"kind":"answer","status":503,"body":"{\"ok\":false,\"error\":\"x\"}"})");
    auto info = rpc()->address_information(address_of(3));
    ASSERT_FALSE(info);
    EXPECT_EQ(error_of(info.error()), "the TON API at jsonrpc.ton.test is busy (HTTP 503)");
    EXPECT_EQ(requests_since().size(), 6u);
    // Each back-off also covers the spacing, so the waits are the back-offs alone.
    EXPECT_EQ(clock_->waits(), (std::vector<std::chrono::nanoseconds>{
                                   kStep, 2 * kStep, 3 * kStep, 4 * kStep, 5 * kStep, 6 * kStep}));
}

TEST_F(TonRpcCallLoop, OkDecidesNotTheStatus) {
    struct Case {
        std::string status;
        std::string body;
        std::string outcome;
    };
    // Status 500 with a true ok is a success. The string "true" is not the boolean, so it counts
    // as a refusal. An error that isn't a string is passed over, and the reason is then taken from
    // result, here "r".
    for (const auto& c : std::vector<Case>{
             {"500", R"({\"ok\":true,\"result\":{\"a\":1}})", "{\"a\":1}"},
             {"200", R"({\"ok\":\"true\"})", "the TON API refused m: no reason given"},
             {"200", R"({\"ok\":false,\"error\":5,\"result\":\"r\"})", "the TON API refused m: r"}}) {
        // The body is placed inside a JSON string of the control command, which is why its quotes
        // are already escaped in the table.
        fault(R"({"op":"fault","surface":"rpc","n":1,"kind":"answer","status":)" + c.status +
              R"(,"body":")" + c.body + "\"}");
        auto result = rpc()->call("m", JsonValue::object());
        std::string shown;
        if (result) {
            json_write(*result, shown);
        } else {
            shown = rpc_error_to_error(result.error()).full_text();
        }
        EXPECT_EQ(shown, c.outcome) << c.body;
    }
    deviation_expected_ = true;  // the method "m" is none of the three
}

TEST_F(TonRpcCallLoop, NonJsonAnswers) {
    struct Case {
        int status;
        std::string error;
        std::size_t requests;
        std::vector<std::chrono::nanoseconds> back_offs;
    };
    // An empty error marks the case that must succeed. Statuses 403 and 404 give up on a URL after
    // one answer, so two URLs mean two requests. Status 502 is tried again on the same URL, which
    // also makes two.
    for (const auto& c : std::vector<Case>{
             {403, "the TON API at jsonrpc.ton.test refused the request (HTTP 403): it may be blocking Tor", 2, {}},
             {502, "", 2, {}},
             {404, "the TON API at jsonrpc.ton.test answered HTTP 404", 2, {}}}) {
        clock_->clear_waits();
        // The log covers the whole test, so each round counts from its own starting point.
        const auto before = requests_since().size();
        // One fault per URL; with 502 the retry on the first URL succeeds.
        fault(R"({"op":"fault","surface":"rpc","n":)" + std::to_string(c.status == 502 ? 1 : 2) +
              R"(,"kind":"answer","status":)" + std::to_string(c.status) +
              R"(,"body":"<html>no</html>"})");
        auto info = rpc(2)->address_information(address_of(4));
        if (c.error.empty()) {
            ASSERT_TRUE(info) << error_of(info.error());
        } else {
            ASSERT_FALSE(info);
            EXPECT_EQ(error_of(info.error()), c.error);
        }
        EXPECT_EQ(requests_since().size() - before, c.requests) << c.status;
        // Counts the waits of one step directly, because back_offs() leaves exactly those out.
        std::size_t steps = 0;
        for (auto wait : clock_->waits()) steps += wait == kStep ? 1 : 0;
        // 403 and 404: only the spacing before the second URL; 502: the back-off of 1.1 s.
        EXPECT_EQ(steps, 1u) << c.status;
        EXPECT_TRUE(back_offs().empty()) << c.status;
    }
}

TEST_F(TonRpcCallLoop, HugeAnswersAreNoAnswer) {
    // The size is given once in advance by a length header and once piece by piece in chunks. The
    // limit has to hold in both cases.
    for (const bool chunked : {false, true}) {
        const auto before = requests_since().size();
        fault(R"({"op":"fault","surface":"rpc","n":3,"kind":"answer","status":200,"filler":17825792,"chunked":)" +
              std::string(chunked ? "true" : "false") + "}");
        auto info = rpc(2)->address_information(address_of(5));
        ASSERT_TRUE(info) << error_of(info.error());
        // An answer that is too long is treated like a lost connection: three tries on the first
        // URL, then one on the second.
        EXPECT_EQ(requests_since().size() - before, 4u) << chunked;
    }
    // With a single URL the three faults use up all tries, so the error becomes visible. Its outer
    // message is the general one, and the length is named only in the cause.
    fault(R"({"op":"fault","surface":"rpc","n":3,"kind":"answer","status":200,"filler":17825792})");
    auto info = rpc()->address_information(address_of(5));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "cannot reach the TON API at jsonrpc.ton.test");
    EXPECT_NE(error_of(info.error()).find("the answer is too long"), std::string::npos)
        << error_of(info.error());
}

TEST_F(TonRpcCallLoop, BodiesThatAreNotJson) {
    // Three ways to break the parser's rules: arrays nested 100 deep, a byte that isn't valid
    // UTF-8, and a number of 400 digits, which is beyond the range of a double. The bad byte
    // travels as base64 because the control command is itself JSON text.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::string bad_utf8 = base64_encode(as_bytes(std::string_view("{\"ok\":\"\xff\"}")), false);
    const std::string big = "{\\\"ok\\\":true,\\\"result\\\":" + std::string(400, '9') + "}";
    for (const std::string& body : {R"("body":")" + deep + "\"", R"("body_base64":")" + bad_utf8 + "\"",
                                    R"("body":")" + big + "\""}) {
        const auto before = requests_since().size();
        // One such answer per URL: each leaves its URL at once.
        fault(R"({"op":"fault","surface":"rpc","n":2,"kind":"answer","status":200,)" + body + "}");
        auto result = rpc(2)->call("getAddressInformation", JsonValue::object());
        ASSERT_FALSE(result) << body;
        // The status was 200, so the error can only report that. It is not a refusal, since no
        // readable ok was received.
        EXPECT_EQ(rpc_error_to_error(result.error()).full_text(),
                  "the TON API at jsonrpc.ton.test answered HTTP 200");
        EXPECT_EQ(requests_since().size() - before, 2u);
    }
    deviation_expected_ = true;  // getAddressInformation without an address
}

TEST_F(TonRpcCallLoop, TransportFailureOnTryThreeLeavesTheUrl) {
    // The faults are used in order: two busy answers, then a lost connection. The loss is the
    // first of its kind, but it happens on the third try and so ends this URL. Busy answers alone
    // would have been allowed six tries.
    fault(R"({"op":"fault","surface":"rpc","n":2,"kind":"answer","status":503,"body":"busy"})");
    fault(R"({"op":"fault","surface":"rpc","n":1,"kind":"drop_request"})");
    auto info = rpc()->address_information(address_of(6));
    ASSERT_FALSE(info);
    // The error describes the last failure, not the busy answers before it.
    EXPECT_EQ(info.error().message(), "cannot reach the TON API at jsonrpc.ton.test");
    EXPECT_EQ(requests_since().size(), 3u);
}

TEST_F(TonRpcCallLoop, ThreadsShareTheSpacing) {
    // This test needs the real clock, because the jumping one would hide whether the threads truly
    // wait for each other. All three use one client, since the spacing is kept per client.
    auto client = TonRpcClient::with_urls(fake_->proxy(), {fake_->rpc_url()}, real_api_clock());
    constexpr int kThreads = 3;
    // The latch holds each thread until all three are running, so their calls compete for the same
    // slot.
    std::latch start(kThreads);
    // Taken before any thread starts, so slow thread creation can only lengthen the measured time
    // and never make the lower bound fail.
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(client->address_information(address_of(7)));
        });
    }
    for (auto& t : threads) t.join();
    // Three starts 1.1 s apart: the last one at least 2.2 s after the first. A lower bound only.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2 * kStep);
    EXPECT_EQ(requests_since().size(), 3u);
}

// ---- REST

TEST_F(TonRestCallLoop, ErrorPageExcerpt) {
    std::string page;
    // 500 bytes of p, with a line break at position 7 and an invalid byte at position 9 of every
    // 50. The excerpt must deal with both before the text can be shown.
    for (int i = 0; i < 500; ++i) page += i % 50 == 7 ? '\n' : (i % 50 == 9 ? '\xff' : 'p');
    fault(R"({"op":"fault","surface":"rest","n":4,"kind":"answer","status":404,"body_base64":")" +
          base64_encode(as_bytes(std::string_view(page)), false) + "\"}");
    auto account = rest()->account(address_of(8));
    ASSERT_FALSE(account);
    const std::string text = error_of(account.error());
    const std::string prefix = "the public TON REST API answered HTTP 404: ";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    const std::string excerpt = text.substr(prefix.size());
    std::size_t chars = 0;
    // Counts characters by skipping UTF-8 continuation bytes. The excerpt has 200 characters but
    // more bytes, because each replacement character takes three.
    for (const char c : excerpt) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    EXPECT_EQ(chars, 200u);
    EXPECT_EQ(excerpt.find('\n'), std::string::npos);
    EXPECT_NE(excerpt.find("\uFFFD"), std::string::npos);
    // Seven p, a space where the line break was, and the p at position 8. The replacement
    // character follows at position 9.
    EXPECT_EQ(excerpt.substr(0, 9), "ppppppp p");
    // Four faults were ready and one was used: a 404 is final for this client.
    EXPECT_EQ(requests_since().size(), 1u);
}

TEST_F(TonRestCallLoop, ReadLoop) {
    fault(R"({"op":"fault","surface":"rest","n":4,"kind":"answer","status":503,"body":"busy"})");
    auto busy = rest()->account(address_of(9));
    ASSERT_FALSE(busy);
    EXPECT_EQ(error_of(busy.error()), "the public TON REST API is busy (HTTP 503)");
    // Four busy answers cause back-offs of 1, 2, 3 and 4 steps. The first equals the spacing, so
    // back_offs() doesn't list it.
    EXPECT_EQ(back_offs(), (std::vector<std::chrono::nanoseconds>{2 * kStep, 3 * kStep, 4 * kStep}));

    auto before = requests_since().size();
    // A 200 whose body isn't JSON ends the call at once, unlike a busy answer or a lost
    // connection.
    fault(R"({"op":"fault","surface":"rest","n":1,"kind":"answer","status":200,"body":"nope"})");
    auto bad = rest()->account(address_of(9));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "the public TON REST API sent a bad answer");
    ASSERT_NE(bad.error().cause(), nullptr);
    EXPECT_EQ(requests_since().size() - before, 1u);

    before = requests_since().size();
    // The busy part left its back-offs in the clock. Without clearing them the last check of this
    // test would fail.
    clock_->clear_waits();
    fault(R"({"op":"fault","surface":"rest","n":4,"kind":"drop_request"})");
    auto gone = rest()->account(address_of(9));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "cannot reach the public TON REST API");
    // Lost connections also get four tries here, but with plain spacing between them.
    EXPECT_EQ(requests_since().size() - before, 4u);
    EXPECT_TRUE(back_offs().empty());
}

// ---- sandbox state

struct DeployedWallet {
    TonKeys keys;
    WalletV4 wallet;
};

// Puts coins on the wallet's address before the wallet exists, then sends its first transfer with
// seqno 0, which deploys it. Afterwards the seqno is 1, so callers must read the state before they
// sign the next message.
DeployedWallet fund_and_deploy(FakeTonApi& fake, const TonRpcClient& client, std::uint8_t salt,
                               Coins funded) {
    DeployedWallet out{keys_of(salt), {}};
    out.wallet.public_key = out.keys.public_key;
    const std::string raw = out.wallet.address().to_raw();
    EXPECT_TRUE(fake.control(R"({"op":"fund","address":")" + raw + R"(","amount":")" +
                             u128_to_string(funded) + "\"}"));
    // The expiry of the message is judged by the sandbox's time, so the sandbox is asked for it
    // and the computer's clock isn't used.
    auto time = fake.control(R"({"op":"time"})");
    const auto now = time->find("time")->as_u64();
    InternalMessage pay;
    // A payee the caller doesn't use, as long as its own salts stay away from salt + 100. The sum
    // is cut to one byte, so salts above 155 wrap around.
    pay.dest = address_of(salt + 100);
    pay.value = 100'000'000;
    auto message = out.wallet.transfer_message(out.keys, 0, static_cast<std::uint32_t>(now + 180),
                                               kSendModePayFeesIgnoreErrors,
                                               std::span<const InternalMessage>(&pay, 1));
    EXPECT_TRUE(message) << (message ? "" : error_of(message.error()));
    auto sent = client.send_boc(*message);
    EXPECT_TRUE(sent) << (sent ? "" : rpc_error_to_error(sent.error()).full_text());
    return out;
}

TEST_F(TonApiSandbox, FundDeployReadBack) {
    auto client = rpc();
    auto rest_client = rest();
    TonKeys keys = keys_of(21);
    WalletV4 wallet;
    wallet.public_key = keys.public_key;
    const TonAddress address = wallet.address();

    // An address that was never used is not an error. It reads as uninitialised with a balance of
    // zero.
    auto never = client->address_information(address);
    ASSERT_TRUE(never) << error_of(never.error());
    EXPECT_EQ(never->state, AccountState::Uninit);
    EXPECT_TRUE(never->balance == 0);

    ASSERT_TRUE(fake_->control(R"({"op":"fund","address":")" + address.to_raw() +
                               R"(","amount":"3000000000"})"));
    // The address now has coins but still no code. The wallet state must then give seqno 0, the
    // number the first transfer is signed with.
    auto funded = client->wallet_v4_state(wallet);
    ASSERT_TRUE(funded) << error_of(funded.error());
    EXPECT_TRUE(funded->balance == 3'000'000'000);
    EXPECT_EQ(funded->seqno, 0u);

    auto time = fake_->control(R"({"op":"time"})");
    ASSERT_TRUE(time);
    const auto now = time->find("time")->as_u64();
    InternalMessage pay;
    pay.dest = address_of(22);
    pay.value = 100'000'000;
    auto message = wallet.transfer_message(keys, 0, static_cast<std::uint32_t>(now + 180),
                                           kSendModePayFeesIgnoreErrors,
                                           std::span<const InternalMessage>(&pay, 1));
    ASSERT_TRUE(message) << error_of(message.error());
    auto sent = client->send_boc(*message);
    ASSERT_TRUE(sent) << rpc_error_to_error(sent.error()).full_text();

    auto state = client->wallet_v4_state(wallet);
    ASSERT_TRUE(state) << error_of(state.error());
    EXPECT_EQ(state->seqno, 1u);
    // The sandbox's time stands still between calls, so an exact comparison is possible.
    EXPECT_EQ(state->sync_utime, now);

    // Both clients read the same account by different routes. The data is compared by cell hash,
    // since each client builds its own cells from the answer it got.
    auto by_rpc = client->contract_account(address);
    auto by_rest = rest_client->contract_account(address);
    ASSERT_TRUE(by_rpc) << error_of(by_rpc.error());
    ASSERT_TRUE(by_rest) << error_of(by_rest.error());
    EXPECT_EQ(by_rpc->state, AccountState::Active);
    EXPECT_EQ(by_rest->state, AccountState::Active);
    EXPECT_TRUE(by_rpc->balance == by_rest->balance);
    ASSERT_NE(by_rpc->data, nullptr);
    ASSERT_NE(by_rest->data, nullptr);
    EXPECT_EQ(by_rpc->data->hash(), by_rest->data->hash());
    // Asks the sandbox itself, so an error that both clients shared would still be found.
    auto direct = fake_->control(R"({"op":"account","address":")" + address.to_raw() + "\"}");
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->find("balance")->as_string(), u128_to_string(by_rpc->balance));

    // The same message again is refused, by type, with status 500.
    auto again = client->send_boc(*message);
    // The first delivery raised the seqno to 1, so the signed seqno 0 no longer fits. This is what
    // protects a payment from being carried out twice.
    ASSERT_FALSE(again);
    ASSERT_TRUE(std::holds_alternative<RpcRefusal>(again.error()));
    EXPECT_EQ(std::get<RpcRefusal>(again.error()).reason, "external message not accepted");
}

TEST_F(TonApiSandbox, JettonBalances) {
    auto client = rpc();
    const TonAddress owner = address_of(31);
    const TonAddress master = usdt_master_address(true);
    auto minted = fake_->control(R"({"op":"jetton","master":")" + master.to_raw() +
                                 R"(","mints":[{"owner":")" + owner.to_raw() +
                                 R"(","amount":"123456789"}]})");
    ASSERT_TRUE(minted) << error_of(minted.error());
    // The address at which the sandbox really deployed the jetton wallet. The address the client
    // gets for this owner must be the same.
    const std::string deployed = minted->find("wallets")->items()[0].as_string();

    auto wallet = client->jetton_wallet_address(master, owner);
    ASSERT_TRUE(wallet) << error_of(wallet.error());
    EXPECT_EQ(wallet->to_raw(), deployed);
    auto by_rpc = client->jetton_balance(*wallet);
    ASSERT_TRUE(by_rpc) << error_of(by_rpc.error());
    EXPECT_TRUE(*by_rpc == 123456789);
    auto by_rest = rest()->jetton_balance(*wallet);
    ASSERT_TRUE(by_rest) << error_of(by_rest.error());
    EXPECT_TRUE(*by_rest == 123456789);

    const auto before = requests_since().size();
    // Nothing is deployed at this address. The client must see that from the account state and
    // answer zero after one request, without calling a method of a contract that isn't there.
    auto none = client->jetton_balance(address_of(32));
    ASSERT_TRUE(none);
    EXPECT_TRUE(*none == 0);
    const auto after = requests_since();
    ASSERT_EQ(after.size() - before, 1u);
    EXPECT_NE(after.back().find("getAddressInformation"), std::string::npos);
}

TEST_F(TonApiSandbox, OverrideAndDuplicate) {
    auto client = rpc();
    auto deployed = fund_and_deploy(*fake_, *client, 41, 2'000'000'000);
    const TonAddress address = deployed.wallet.address();
    // Changes only what the REST side reports, while the account itself stays as it is. This makes
    // two sources disagree on one field.
    ASSERT_TRUE(fake_->control(R"({"op":"override","surface":"rest","address":")" +
                               address.to_raw() + R"(","key":"balance","value":"5"})"));
    auto by_rpc = client->contract_account(address);
    auto by_rest = rest()->contract_account(address);
    ASSERT_TRUE(by_rpc && by_rest);
    EXPECT_TRUE(by_rest->balance == 5);
    EXPECT_FALSE(by_rpc->balance == 5);
    EXPECT_EQ(by_rpc->state, by_rest->state);
    EXPECT_EQ(by_rpc->data->hash(), by_rest->data->hash());

    auto state = client->wallet_v4_state(deployed.wallet);
    ASSERT_TRUE(state);
    const TonAddress payee = address_of(42);
    InternalMessage pay;
    pay.dest = payee;
    pay.value = 70'000'000;
    auto message = deployed.wallet.transfer_message(
        deployed.keys, state->seqno, static_cast<std::uint32_t>(state->sync_utime + 180),
        kSendModePayFeesIgnoreErrors, std::span<const InternalMessage>(&pay, 1));
    ASSERT_TRUE(message);
    // The fake delivers the same message twice, as a network might. The seqno may rise by only
    // one, and the payee must be paid once.
    fault(R"({"op":"fault","surface":"rpc","name":"sendBoc","n":1,"kind":"duplicate"})");
    ASSERT_TRUE(client->send_boc(*message));
    auto after = client->wallet_v4_state(deployed.wallet);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->seqno, state->seqno + 1);
    auto paid = fake_->control(R"({"op":"account","address":")" + payee.to_raw() + "\"}");
    ASSERT_TRUE(paid);
    // The first deployment paid 100000000 to another address; this one is paid once.
    EXPECT_EQ(paid->find("balance")->as_string(), "70000000");
}

// A read may be repeated, but a send gets one try whatever happens. The caller has to decide what
// to do next, because a failed send may still have arrived.
TEST_F(TonRestCallLoop, SendBocIsOneAttempt) {
    auto client = rpc();
    auto deployed = fund_and_deploy(*fake_, *client, 51, 2'000'000'000);
    auto state = client->wallet_v4_state(deployed.wallet);
    ASSERT_TRUE(state);
    const TonAddress payee = address_of(52);
    InternalMessage pay;
    pay.dest = payee;
    pay.value = 10'000'000;
    auto message = deployed.wallet.transfer_message(
        deployed.keys, state->seqno, static_cast<std::uint32_t>(state->sync_utime + 180),
        kSendModePayFeesIgnoreErrors, std::span<const InternalMessage>(&pay, 1));
    ASSERT_TRUE(message);
    // Status 202 sounds like success and 503 would be tried again on a read. For a send, both are
    // errors after a single request.
    for (const auto& [status, text] : std::initializer_list<std::pair<int, std::string>>{
             {202, "the public TON REST API answered HTTP 202"},
             {503, "the public TON REST API answered HTTP 503"}}) {
        const auto before = requests_since().size();
        fault(R"({"op":"fault","surface":"rest","n":1,"kind":"answer","status":)" +
              std::to_string(status) + "}");
        auto sent = rest()->send_boc(*message);
        ASSERT_FALSE(sent);
        EXPECT_EQ(error_of(sent.error()), text);
        EXPECT_EQ(requests_since().size() - before, 1u);
    }
    const auto before = requests_since().size();
    // Here the answer is lost, not the request, so the client can't know whether the message was
    // taken.
    fault(R"({"op":"fault","surface":"rest","n":1,"kind":"drop_answer"})");
    auto sent = rest()->send_boc(*message);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "cannot reach the public TON REST API");
    EXPECT_EQ(requests_since().size() - before, 1u);
    auto paid = fake_->control(R"({"op":"account","address":")" + payee.to_raw() + "\"}");
    ASSERT_TRUE(paid);
    // The payment was made although all three sends returned an error. An error from send_boc
    // therefore doesn't mean that nothing happened, and the chain has to be read before anything
    // is sent again.
    EXPECT_EQ(paid->find("balance")->as_string(), "10000000");
}

TEST_F(TonApiSandbox, MoveTimeKeepsBothClocksTogether) {
    auto time = fake_->control(R"({"op":"time"})");
    ASSERT_TRUE(time);
    const std::uint64_t later = time->find("time")->as_u64() + 3600;
    // Moves the sandbox and the clock handed to the code under test together. If they drifted
    // apart, expiry times computed from one would be judged by the other.
    ASSERT_TRUE(fake_->move_time(later));
    EXPECT_EQ(fake_->unix_clock()(), later);
    auto info = rpc()->address_information(address_of(71));
    ASSERT_TRUE(info) << error_of(info.error());
    EXPECT_EQ(info->sync_utime, later);
    // A raw time control moves the sandbox alone.
    ASSERT_TRUE(fake_->control(R"({"op":"time","advance":600})"));
    EXPECT_EQ(fake_->unix_clock()(), later);
    auto moved = rpc()->address_information(address_of(71));
    ASSERT_TRUE(moved);
    // The sandbox is now 600 seconds ahead of the unix clock, which a test can use to play a
    // computer whose clock is slow.
    EXPECT_EQ(moved->sync_utime, later + 600);
}

// ---- the relay and the form checker

TEST_F(TonApiRelay, LoginsPerClient) {
    const auto before = fake_->relay().relay_requests().size();
    ASSERT_TRUE(rpc()->address_information(address_of(61)));
    ASSERT_TRUE(rest()->account(address_of(61)));
    const auto relayed = fake_->relay().relay_requests();
    ASSERT_EQ(relayed.size() - before, 2u);
    // Each client gives the proxy its own login. By default Tor keeps streams with different SOCKS
    // logins on separate circuits, so the two APIs don't share one.
    EXPECT_EQ(relayed[before].login, std::optional<std::string>("vorlen-ton"));
    EXPECT_EQ(relayed[before + 1].login, std::optional<std::string>("vorlen-tonweb"));
}

TEST_F(TonApiRelay, HandMadeRequestIsADeviation) {
    // Built by hand, because the client can't be made to send a request of the wrong form. The
    // checker must object to its id, which shows that the clean logs demanded elsewhere mean
    // something.
    const std::string body = R"({"id":1,"jsonrpc":"2.0","method":"getAddressInformation","params":{"address":")" +
                             address_of(62).to_friendly(true, false) + "\"}}";
    auto answer = https_request(fake_->proxy(), std::string_view("vorlen-ton"), "POST",
                                fake_->rpc_url(), as_bytes(body), 20s);
    ASSERT_TRUE(answer) << error_of(answer.error());
    auto log = fake_->log();
    ASSERT_TRUE(log);
    const auto deviations = log->find("deviations")->items();
    ASSERT_GT(deviations.size(), deviations_before_);
    EXPECT_NE(deviations.back().as_string().find("id"), std::string::npos);
    deviation_expected_ = true;
}

TEST_F(TonApiRelay, ThirdHostNameFailsInTls) {
    // The relay notes the host even though the call fails later, so without this flag the teardown
    // would report it.
    third_host_allowed_ = true;
    auto client = TonRpcClient::with_urls(fake_->proxy(), {"https://third.ton.test/api/v2/jsonRPC"},
                                          clock_);
    auto info = client->address_information(address_of(63));
    ASSERT_FALSE(info);
    // The error names the host from the URL that was given, not one of the usual hosts.
    EXPECT_EQ(info.error().message(), "cannot reach the TON API at third.ton.test");
}

}  // namespace
}  // namespace vorlen::ton
