// The TON side of a swap against the fake TON APIs over @ton/sandbox, through the real SOCKS5 and
// TLS path: every contract step built, signed and sent by `TonSide`, and the contract read back
// through both APIs.
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/group.hpp"
#include "support/fake_ton_api.hpp"
#include "swap/ton_side.hpp"
#include "ton/api.hpp"
#include "ton/boc.hpp"
#include "ton/contract.hpp"
#include "ton/rest_api.hpp"
#include "ton/sent_messages.hpp"
#include "ton/wallet.hpp"
#include "util/hex.hpp"

namespace vorlen::swap {
namespace {

using namespace std::chrono_literals;
using test_support::FakeTonApi;
using test_support::TestApiClock;
using ton::Coins;
using ton::PendingStatus;
using ton::SwapContractParams;
using ton::TonAddress;

// Registering in a namespace-scope initializer puts the environment in place before the test run
// starts. GoogleTest owns and deletes the object, so nothing here may free it, and the pointer
// itself is never read.
[[maybe_unused]] auto* const roots = ::testing::AddGlobalTestEnvironment(new test_support::FakeTonApiRoots);

constexpr Coins kGram = 1'000'000'000;
// The checked-read test drops waits of exactly this length, 1.1 s, before it looks at what
// remains. If the clients' request spacing changes, this has to change with it.
constexpr std::chrono::nanoseconds kSpacing = 1'100'000'000ns;

std::string text_of(const Error& error) { return error.full_text(); }

// Test-network keys of their own for every test and role, so that no two tests share a wallet
// when one process runs them all against one sandbox.
ton::TonKeys keys_for(const std::string& label) {
    ton::TonKeys keys;
    // The seed is an unkeyed hash of the label, so one label yields one wallet on each call. The
    // expiry test relies on this when it builds the "buyer" party a second time to stand for a
    // restarted program.
    crypto_generichash(keys.secret_seed.data(), keys.secret_seed.size(),
                       reinterpret_cast<const unsigned char*>(label.data()), label.size(), nullptr, 0);
    // libsodium returns the secret key in its long form, which contains the seed. It is needed
    // just to derive the public key, so it is wiped before the function returns.
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
    crypto_sign_seed_keypair(keys.public_key.data(), secret_key.data(), keys.secret_seed.data());
    sodium_memzero(secret_key.data(), secret_key.size());
    keys.testnet = true;
    return keys;
}

// Whether `bits` (most significant first) stand anywhere in a cell of the tree.
bool tree_has_bits(const ton::CellRef& cell, const std::vector<bool>& bits) {
    // Bit `i` is in byte `i / 8`, counted from the top: for `i` = 10 that is byte 1, shifted right
    // by 5.
    const auto bit = [&](std::size_t i) { return ((cell->data()[i / 8] >> (7 - i % 8)) & 1) != 0; };
    // Adding on the left rather than subtracting on the right keeps the unsigned arithmetic from
    // wrapping when the cell is shorter than the pattern; such a cell simply gets no pass. An
    // empty pattern matches at the first position.
    for (std::size_t start = 0; start + bits.size() <= cell->bit_length(); ++start) {
        std::size_t i = 0;
        while (i < bits.size() && bit(start + i) == bits[i]) ++i;
        if (i == bits.size()) return true;
    }
    for (const auto& child : cell->refs()) {
        // The search restarts in each child, so a match has to lie whole within one cell. A
        // pattern split between a cell and its child is not found.
        if (tree_has_bits(child, bits)) return true;
    }
    return false;
}

// Writes the low `width` bits of `value`, highest first: 5 with width 4 gives 0, 1, 0, 1. The
// width must not exceed 64, since the shift would be undefined beyond that.
std::vector<bool> bits_of(std::uint64_t value, std::size_t width) {
    std::vector<bool> out;
    for (std::size_t i = width; i-- > 0;) out.push_back(((value >> i) & 1) != 0);
    return out;
}

// A TestApiClock that runs a hook once, at the first wait of at least `at_least`.
class HookedApiClock final : public ton::ApiClock {
public:
    Instant now() override { return inner.now(); }
    void sleep_until(Instant instant) override {
        // The hook is emptied before it runs, so it cannot fire twice, and an empty `hook`
        // afterwards proves that a long enough wait was asked for. It runs before the inner clock
        // moves, which places its effect between the work before the wait and the work after it.
        if (hook && instant - inner.now() >= at_least) std::exchange(hook, nullptr)();
        inner.sleep_until(instant);
    }

    TestApiClock inner;
    std::function<void()> hook;
    // Shorter waits, such as the 1.1 s between requests, pass through without firing the hook.
    std::chrono::nanoseconds at_least = kContractRereadDelay;
};

// One wallet and the `TonSide` that acts for it. `side` stays null if its creation failed, which
// `party` records as a test failure.
struct Party {
    ton::TonKeys keys;
    TonAddress address;
    std::unique_ptr<TonSide> side;
};

class TonSideSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        VORLEN_REQUIRE_NODE_TOOLS();
        fake_ = &FakeTonApi::get();
        // The fake is shared by the tests of the process and its logs keep growing, so the counts
        // returned here serve as start indexes: later loops over the logs begin at them and see
        // this test's entries alone.
        auto counts = fake_->reset();
        ASSERT_TRUE(counts) << text_of(counts.error());
        deviations_before_ = counts->deviations;
        requests_before_ = counts->requests;
        // The clock starts equal to the sandbox's time, wherever earlier tests left it.
        auto time = fake_->control(R"({"op":"time"})");
        ASSERT_TRUE(time) << text_of(time.error());
        now_ = time->find("time")->as_u64();
        ASSERT_TRUE(fake_->move_time(now_));
        // Both API clients and each `TonSide` made by `party` get this same clock, so the waits of
        // all of them end up in one record.
        clock_ = std::make_shared<TestApiClock>();
        rpc_ = ton::TonRpcClient::with_urls(fake_->proxy(), {fake_->rpc_url()}, clock_);
        rest_ = ton::TonRestClient::with_base_url(fake_->proxy(), fake_->rest_base_url(), clock_);
        sent_ = std::make_unique<ton::SentMessages>(fake_->unix_clock());
        // The test's name goes into the label from which `party` derives keys, so "buyer" in one
        // test is a different wallet from "buyer" in another.
        label_ = std::string("ton-side/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    void TearDown() override {
        // `fake_` is still null when `SetUp` ended before fetching the fake, and then there is
        // nothing to put back or check.
        if (fake_ == nullptr || !fake_->ready() || IsSkipped()) return;
        (void)fake_->control(R"({"op":"reset"})");
        // Tests that moved only the sandbox's time leave the two clocks equal again for the next.
        if (auto time = fake_->control(R"({"op":"time"})")) {
            EXPECT_TRUE(fake_->move_time(time->find("time")->as_u64()));
        }
        auto log = fake_->log();
        ASSERT_TRUE(log);
        const auto deviations = log->find("deviations")->items();
        // A request whose form the fake found wrong fails the test here even if the test's own
        // expectations all held.
        for (std::size_t i = deviations_before_; i < deviations.size(); ++i) {
            ADD_FAILURE() << "form deviation: " << deviations[i].as_string();
        }
    }

    void control(const std::string& json) {
        auto answer = fake_->control(json);
        // A fatal assertion in a helper leaves the helper, not the test that called it, so the
        // test's following lines still run after a failed control call. Such assertions also need
        // a void function, which is why the helpers that return values use `EXPECT_` instead.
        ASSERT_TRUE(answer) << text_of(answer.error());
    }

    void fund(const TonAddress& address, Coins amount) {
        // The amount travels as a decimal string, so a large `Coins` value does not have to fit a
        // JSON number.
        control(R"({"op":"fund","address":")" + address.to_raw() + R"(","amount":")" + u128_to_string(amount) +
                "\"}");
    }

    Party party(const std::string& role, Coins funded, std::shared_ptr<ton::TonRestClient> rest,
                ton::SentMessages* list = nullptr) {
        // The keys depend on the test and the role alone, so asking for the same role twice in one
        // test gives a second `TonSide` on the same wallet. A null `rest` makes a side that has
        // just the JSON-RPC API, and a null `list` means the shared `sent_`.
        Party p{keys_for(label_ + "/" + role), {}, nullptr};
        p.address = p.keys.wallet_address();
        auto side = TonSide::create(rpc_, std::move(rest), p.keys, fake_->unix_clock(), list ? *list : *sent_,
                                    clock_);
        EXPECT_TRUE(side) << text_of(side.error());
        if (side) p.side = *std::move(side);
        // With 0 no funding is sent at all, so the wallet stays as the sandbox has it; an earlier
        // balance is neither cleared nor topped up.
        if (funded != 0) fund(p.address, funded);
        return p;
    }
    Party party(const std::string& role, Coins funded) { return party(role, funded, rest_); }

    SwapContractParams params_for(const Party& buyer, const Party& seller, Coins amount) {
        SwapContractParams p;
        // The points commit to the two halves: a claim must reveal the seller's half and a refund
        // the buyer's, and the tests compare the secret read back with these same scalars.
        p.seller_point = mul_base(seller_half_).encode();
        p.buyer_point = mul_base(buyer_half_).encode();
        p.amount = amount;
        // The timeouts count from the test's start, not from the current time. `usdt_master` is
        // left unset, which makes this a GRAM swap; the USDT tests set it on the returned value.
        p.timeout1 = static_cast<std::uint32_t>(now_ + 1000);
        p.timeout2 = static_cast<std::uint32_t>(now_ + 2000);
        p.buyer = buyer.address;
        p.seller = seller.address;
        return p;
    }

    Coins balance_of(const TonAddress& address) {
        auto account = rpc_->contract_account(address);
        EXPECT_TRUE(account) << text_of(account.error());
        return account ? account->balance : 0;
    }

    // Sends a built step and waits for the sandbox to have taken it: the sandbox runs every
    // message to its end before it answers, so one status read tells.
    void send_and_see_taken(Party& p, const Pending& pending) {
        auto sent = p.side->broadcast_boc(pending);
        ASSERT_TRUE(sent) << text_of(sent.error());
        // The status read does more than check: finding the message taken also removes its entry
        // from the list of sent messages. Without it the next `build_step` for this wallet would
        // be refused as still in flight.
        auto status = p.side->pending_status(pending);
        ASSERT_TRUE(status) << text_of(status.error());
        EXPECT_EQ(*status, PendingStatus::Taken);
    }

    ContractView checked_view(Party& p, const SwapContractParams& params) {
        auto view = p.side->read_contract_checked(params);
        EXPECT_TRUE(view) << text_of(view.error());
        // Two layers are tested: the read can fail, and a read that succeeds can still report that
        // no contract exists. Either way a default view is returned so that the caller can go on,
        // with the failure already recorded.
        if (!view || !view->has_value()) {
            ADD_FAILURE() << "no contract";
            return {};
        }
        // The plain read must give the same view as the checked one, so each use of this helper
        // exercises both ways of reading.
        auto primary = p.side->read_contract(params);
        EXPECT_TRUE(primary && *primary == *view);
        return **view;
    }

    std::size_t send_boc_requests() {
        auto log = fake_->log();
        if (!log) return 0;
        const auto items = log->find("requests")->items();
        std::size_t count = 0;
        for (std::size_t i = requests_before_; i < items.size(); ++i) {
            const std::string name = items[i].find("name")->as_string();
            // One broadcast goes out through both APIs, under the JSON-RPC method name on one and
            // the request path on the other, so a single message can add two to this count.
            if (name == "sendBoc" || name == "/v2/blockchain/message") ++count;
        }
        return count;
    }

    // The answer statuses of the requests named `name` since the test began.
    std::vector<std::int64_t> statuses_of(const std::string& name) {
        std::vector<std::int64_t> out;
        auto log = fake_->log();
        if (!log) return out;
        const auto items = log->find("requests")->items();
        for (std::size_t i = requests_before_; i < items.size(); ++i) {
            // Statuses keep the order of the log, so a test can compare the whole list and thereby
            // also check how many requests were made.
            if (items[i].find("name")->as_string() == name) {
                out.push_back(static_cast<std::int64_t>(items[i].find("status")->as_u64()));
            }
        }
        return out;
    }

    void place_contract(const SwapContractParams& params) {
        // Puts the contract's code and initial data straight at the address derived from `params`,
        // with 1 GRAM on it. No wallet sends anything, so tests that just read the contract can
        // leave both parties unfunded.
        control(R"({"op":"place","address":")" + ton::swap_contract_address(params)->to_raw() +
                R"(","code":")" + ton::boc_to_text(ton::swap_contract_code()) + R"(","data":")" +
                ton::boc_to_text(*ton::swap_contract_data(params)) + R"(","balance":"1000000000"})");
    }

    FakeTonApi* fake_ = nullptr;
    // Unix seconds at the start of the test. It is not updated when a test moves the time, so sums
    // based on it stay relative to the start.
    std::uint64_t now_ = 0;
    std::shared_ptr<TestApiClock> clock_;
    std::shared_ptr<ton::TonRpcClient> rpc_;
    std::shared_ptr<ton::TonRestClient> rest_;
    // The sides record their built messages here, so it has to outlive them; the parties are
    // locals of the test body and are gone before the fixture is destroyed.
    std::unique_ptr<ton::SentMessages> sent_;
    std::string label_;
    // Drawn anew for each test, because GoogleTest constructs a fresh fixture object every time.
    Scalar seller_half_ = Scalar::random();
    Scalar buyer_half_ = Scalar::random();
    std::size_t deviations_before_ = 0;
    std::size_t requests_before_ = 0;
};

TEST_F(TonSideSandbox, DeployNeedsItsValuePlusTwoHundredths) {
    // The step sends 1.05 GRAM and needs 0.02 on top, 1'070'000'000 in the smallest unit. The
    // wallet starts one unit below that, and the later `fund` of 1 reaches the limit exactly.
    Party buyer = party("buyer", 1'070'000'000 - 1);
    Party seller = party("seller", 0);
    const auto params = params_for(buyer, seller, kGram);
    const TonStep deploy = TonStep::deploy(1'050'000'000, params);

    auto short_funds = buyer.side->build_step(deploy);
    ASSERT_FALSE(short_funds);
    EXPECT_EQ(text_of(short_funds.error()), "this TON wallet needs at least 1.07 GRAM for this step");
    // A refused step must leave no entry behind, or the retry after funding would be blocked by a
    // message that was never built.
    EXPECT_TRUE(sent_->entries().empty());

    fund(buyer.address, 1);
    auto now = buyer.side->now();
    ASSERT_TRUE(now) << text_of(now.error());
    EXPECT_EQ(*now, now_);
    auto pending = buyer.side->build_step(deploy);
    ASSERT_TRUE(pending) << text_of(pending.error());
    EXPECT_EQ(pending->what, "");
    EXPECT_EQ(pending->seqno, 0u);
    EXPECT_EQ(pending->valid_until, now_ + 180);
    ASSERT_EQ(sent_->entries().size(), 1u);
    EXPECT_EQ(sent_->entries()[0].wallet, buyer.address.account_id);

    // Building has sent nothing yet. A missing contract is a successful read with an empty value,
    // not an error.
    auto none = buyer.side->read_contract_checked(params);
    ASSERT_TRUE(none) << text_of(none.error());
    EXPECT_FALSE(none->has_value());

    send_and_see_taken(buyer, *pending);
    EXPECT_TRUE(sent_->entries().empty());
    auto account = fake_->control(R"({"op":"account","address":")" + ton::swap_contract_address(params)->to_raw() +
                                  "\"}");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->find("state")->as_string(), "active");
    const ContractView view = checked_view(buyer, params);
    EXPECT_EQ(view.stage, kContractStageOpen);
    EXPECT_FALSE(view.secret.has_value());
    EXPECT_TRUE(view.jetton_wallet_known);
    // Fees come out of the 1.05 GRAM sent, so the balance may fall short of it, but by less than
    // 0.01 GRAM.
    EXPECT_TRUE(view.balance > 1'040'000'000 && view.balance <= 1'050'000'000)
        << u128_to_string(view.balance);
}

TEST_F(TonSideSandbox, DeploySetReadyClaimThroughTheSideAlone) {
    Party buyer = party("buyer", 3 * kGram);
    Party seller = party("seller", kGram / 2);
    const auto params = params_for(buyer, seller, kGram);

    auto deploy = buyer.side->build_step(TonStep::deploy(1'050'000'000, params));
    ASSERT_TRUE(deploy) << text_of(deploy.error());
    send_and_see_taken(buyer, *deploy);
    EXPECT_EQ(checked_view(buyer, params).stage, kContractStageOpen);

    auto ready = buyer.side->build_step(TonStep::set_ready(params));
    ASSERT_TRUE(ready) << text_of(ready.error());
    // The deploy used sequence number 0 and was taken, so the wallet's next message carries 1.
    EXPECT_EQ(ready->seqno, 1u);
    send_and_see_taken(buyer, *ready);
    // Read through the seller's side although the buyer acted: the stage comes from the chain and
    // not from anything a side remembers.
    EXPECT_EQ(checked_view(seller, params).stage, kContractStageReady);

    const Coins before = balance_of(seller.address);
    auto claim = seller.side->build_step(TonStep::claim(seller_half_, params));
    ASSERT_TRUE(claim) << text_of(claim.error());
    send_and_see_taken(seller, *claim);
    const ContractView claimed = checked_view(seller, params);
    EXPECT_EQ(claimed.stage, kContractStageClaimed);
    ASSERT_TRUE(claimed.secret.has_value());
    EXPECT_EQ(*claimed.secret, seller_half_.encode());
    EXPECT_EQ(checked_view(buyer, params), claimed);
    const Coins after = balance_of(seller.address);
    // The seller must gain the full amount even after paying for the claim message, so the
    // contract has to pass on enough beyond the amount to cover those fees.
    EXPECT_TRUE(after >= before + kGram) << u128_to_string(before) << " → " << u128_to_string(after);
}

TEST_F(TonSideSandbox, RefundOnceTheSecondTimeoutPassed) {
    Party buyer = party("buyer", 2 * kGram);
    Party seller = party("seller", 0);
    const auto params = params_for(buyer, seller, kGram);
    auto deploy = buyer.side->build_step(TonStep::deploy(1'050'000'000, params));
    ASSERT_TRUE(deploy) << text_of(deploy.error());
    send_and_see_taken(buyer, *deploy);

    // `move_time` moves the sandbox and the local clock together. Moving the sandbox alone by 2001
    // s would make `build_step` refuse because the clocks are too far apart.
    ASSERT_TRUE(fake_->move_time(params.timeout2 + 1));
    auto refund = buyer.side->build_step(TonStep::refund(buyer_half_, params));
    ASSERT_TRUE(refund) << text_of(refund.error());
    // The deadline is counted from the moved time: start + 2001 + 180, so start + 2181.
    EXPECT_EQ(refund->valid_until, params.timeout2 + 1 + 180u);
    send_and_see_taken(buyer, *refund);
    const ContractView refunded = checked_view(buyer, params);
    EXPECT_EQ(refunded.stage, kContractStageRefunded);
    ASSERT_TRUE(refunded.secret.has_value());
    EXPECT_EQ(*refunded.secret, buyer_half_.encode());
}

TEST_F(TonSideSandbox, OtherStepsNeedSevenHundredthsOfAGram) {
    Party buyer = party("buyer", 0);
    Party seller = party("seller", 70'000'000 - 1);
    const auto params = params_for(buyer, seller, kGram);
    const TonStep claim = TonStep::claim(seller_half_, params);
    auto refused = seller.side->build_step(claim);
    ASSERT_FALSE(refused);
    EXPECT_EQ(text_of(refused.error()), "this TON wallet needs at least 0.07 GRAM for this step");
    EXPECT_TRUE(sent_->entries().empty());

    fund(seller.address, 1);
    // No contract was ever placed at this address, yet the claim builds: `build_step` succeeds on
    // the wallet's balance without requiring the contract to exist.
    auto built = seller.side->build_step(claim);
    EXPECT_TRUE(built) << text_of(built.error());
}

TEST_F(TonSideSandbox, UsdtDealDeployThenJettons) {
    Party buyer = party("buyer", kGram);
    Party seller = party("seller", 0);
    // Here the amount counts jetton units; USDT has six decimals, so this is 5 USDT. The minted
    // 15000000 is three times that.
    auto params = params_for(buyer, seller, 5'000'000);
    params.usdt_master = ton::usdt_master_address(true);
    control(R"({"op":"jetton","master":")" + params.usdt_master->to_raw() + R"(","mints":[{"owner":")" +
            buyer.address.to_raw() + R"(","amount":"15000000"}]})");

    // The 0.2 GRAM sent along does not contain the swap amount, since that follows as jettons in a
    // step of its own.
    auto deploy = buyer.side->build_step(TonStep::deploy(200'000'000, params));
    ASSERT_TRUE(deploy) << text_of(deploy.error());
    send_and_see_taken(buyer, *deploy);
    const ContractView deployed = checked_view(buyer, params);
    // A known jetton wallet with balance 0 is a different answer from an unknown wallet, so both
    // fields are checked.
    EXPECT_TRUE(deployed.jetton_wallet_known);
    EXPECT_TRUE(deployed.jetton_balance == 0);

    auto jettons = buyer.side->build_step(TonStep::jettons(params));
    ASSERT_TRUE(jettons) << text_of(jettons.error());
    send_and_see_taken(buyer, *jettons);
    const ContractView funded = checked_view(buyer, params);
    EXPECT_TRUE(funded.jetton_wallet_known);
    EXPECT_TRUE(funded.jetton_balance == params.amount) << u128_to_string(funded.jetton_balance);
    // The arrival of the jettons does not change the stage; it remains open, just as after the
    // deploy.
    EXPECT_EQ(funded.stage, kContractStageOpen);
}

TEST_F(TonSideSandbox, JettonStepRefusals) {
    Party buyer = party("buyer", kGram);
    Party seller = party("seller", 0);
    const auto gram = params_for(buyer, seller, kGram);
    auto not_jettons = buyer.side->build_step(TonStep::jettons(gram));
    ASSERT_FALSE(not_jettons);
    EXPECT_EQ(text_of(not_jettons.error()), "not a jetton swap");

    auto usdt = params_for(buyer, seller, 5'000'000);
    usdt.usdt_master = ton::usdt_master_address(true);
    // One unit less than the 5'000'000 the swap needs. The buyer's 1 GRAM is ample for the step,
    // so the refusal can be about the jettons alone.
    control(R"({"op":"jetton","master":")" + usdt.usdt_master->to_raw() + R"(","mints":[{"owner":")" +
            buyer.address.to_raw() + R"(","amount":"4999999"}]})");
    auto too_few = buyer.side->build_step(TonStep::jettons(usdt));
    ASSERT_FALSE(too_few);
    EXPECT_EQ(text_of(too_few.error()), "this TON wallet does not hold enough USDT for the swap");
    EXPECT_TRUE(sent_->entries().empty());
}

TEST_F(TonSideSandbox, OneMessagePerWalletInFlight) {
    Party buyer = party("buyer", 2 * kGram);
    Party seller = party("seller", 0);
    const auto params = params_for(buyer, seller, kGram);
    auto deploy = buyer.side->build_step(TonStep::deploy(1'050'000'000, params));
    ASSERT_TRUE(deploy) << text_of(deploy.error());

    // The first message has not been broadcast yet. Building it was enough to claim the wallet,
    // because two messages signed with the same sequence number could not both be taken.
    auto second = buyer.side->build_step(TonStep::set_ready(params));
    ASSERT_FALSE(second);
    EXPECT_EQ(text_of(second.error()), ton::kMessageInFlightText);
    EXPECT_EQ(sent_->entries().size(), 1u);

    auto before = buyer.side->pending_status(*deploy);
    ASSERT_TRUE(before) << text_of(before.error());
    EXPECT_EQ(*before, PendingStatus::Waiting);
    ASSERT_TRUE(buyer.side->broadcast_boc(*deploy));
    auto taken = buyer.side->pending_status(*deploy);
    ASSERT_TRUE(taken) << text_of(taken.error());
    EXPECT_EQ(*taken, PendingStatus::Taken);
    // The claim is released by the status read that saw the message taken, not by the broadcast.
    EXPECT_TRUE(sent_->entries().empty());

    auto next = buyer.side->build_step(TonStep::set_ready(params));
    ASSERT_TRUE(next) << text_of(next.error());
    EXPECT_EQ(next->seqno, 1u);
}

TEST_F(TonSideSandbox, ClockFarFromTheNetworkSignsNothing) {
    Party buyer = party("buyer", kGram);
    Party seller = party("seller", 0);
    const auto params = params_for(buyer, seller, kGram);
    // Advances the sandbox alone, while the local clock stays put. 301 s is 5 minutes and 1
    // second, which the text rounds up to 6 minutes.
    control(R"({"op":"time","advance":301})");
    const std::string text =
        "the TON network's time and this computer's clock are 6 minutes apart, so nothing is signed. Make "
        "sure this computer sets its time automatically, then try again";
    auto built = buyer.side->build_step(TonStep::set_ready(params));
    ASSERT_FALSE(built);
    EXPECT_EQ(text_of(built.error()), text);
    EXPECT_TRUE(sent_->entries().empty());
    // `now()` makes the same comparison and gives the same text, so a caller cannot obtain a time
    // while the clocks disagree this much.
    auto now = buyer.side->now();
    ASSERT_FALSE(now);
    EXPECT_EQ(text_of(now.error()), text);
}

TEST_F(TonSideSandbox, ExpiryNeedsBothClocksPastTheDeadline) {
    Party buyer = party("buyer", kGram);
    Party seller = party("seller", 0);
    const auto params = params_for(buyer, seller, kGram);
    auto pending = buyer.side->build_step(TonStep::set_ready(params));
    ASSERT_TRUE(pending) << text_of(pending.error());
    // The deadline is 180 s after the start, so this is 211 s after it. That is under the 301 s
    // that makes the clocks count as too far apart, so the refusal further down is about the
    // message in flight.
    const std::uint64_t past = pending->valid_until + 31;

    // Only the network past the deadline: still waiting, also for a restarted program, whose
    // empty list the pending step fills again.
    control(R"({"op":"time","set":)" + std::to_string(past) + "}");
    ton::SentMessages restarted(fake_->unix_clock());
    // The same role in the same test gives the same keys, so this is the buyer's wallet again, but
    // with an empty list as after a restart.
    Party again = party("buyer", 0, rest_, &restarted);
    auto waiting = again.side->pending_status(*pending);
    ASSERT_TRUE(waiting) << text_of(waiting.error());
    EXPECT_EQ(*waiting, PendingStatus::Waiting);
    // The list was empty a moment ago, so this refusal shows that the status read entered the
    // pending message into it.
    auto claim = restarted.claim(buyer.address.account_id, pending->seqno, pending->valid_until);
    ASSERT_FALSE(claim);
    EXPECT_EQ(text_of(claim.error()), ton::kMessageInFlightText);
    auto blocked = again.side->build_step(TonStep::set_ready(params));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(text_of(blocked.error()), ton::kMessageInFlightText);

    // Now both clocks are past the deadline, and the message, which was never broadcast, can be
    // given up; its entry in `sent_` goes with it.
    ASSERT_TRUE(fake_->move_time(past));
    auto expired = buyer.side->pending_status(*pending);
    ASSERT_TRUE(expired) << text_of(expired.error());
    EXPECT_EQ(*expired, PendingStatus::Expired);
    EXPECT_TRUE(sent_->entries().empty());
}

TEST_F(TonSideSandbox, BroadcastAnswers) {
    Party buyer = party("buyer", kGram);
    Party seller = party("seller", kGram);
    const auto params = params_for(buyer, seller, kGram);

    // A failing REST send changes nothing: the JSON-RPC API took the message.
    control(R"({"op":"fault","surface":"rest","name":"/v2/blockchain/message","kind":"answer","status":500,"body":"down"})");
    auto ready = buyer.side->build_step(TonStep::set_ready(params));
    ASSERT_TRUE(ready) << text_of(ready.error());
    send_and_see_taken(buyer, *ready);
    EXPECT_EQ(statuses_of("/v2/blockchain/message"), std::vector<std::int64_t>{500});
    EXPECT_EQ(statuses_of("sendBoc"), std::vector<std::int64_t>{200});

    control(R"({"op":"reset"})");
    // The HTTP status is 200 and the refusal stands in the body's `ok` field, so a broadcast
    // judged by the status alone would pass for a success. Unlike the REST failure above, this one
    // makes the whole broadcast fail.
    control(R"({"op":"fault","surface":"rpc","name":"sendBoc","kind":"answer","status":200,"body":"{\"ok\":false,\"error\":\"x\"}"})");
    auto claim = seller.side->build_step(TonStep::claim(seller_half_, params));
    ASSERT_TRUE(claim) << text_of(claim.error());
    auto refused = seller.side->broadcast_boc(*claim);
    ASSERT_FALSE(refused);
    EXPECT_EQ(text_of(refused.error()), "the TON API refused sendBoc: x");

    // Counted just before the damaged broadcast, because the sends above are already in the log.
    // An unchanged count shows that text which does not decode is rejected before either API is
    // contacted.
    const std::size_t sends = send_boc_requests();
    Pending damaged = *claim;
    damaged.boc = "te6c!!not base64";
    auto bad = seller.side->broadcast_boc(damaged);
    ASSERT_FALSE(bad);
    EXPECT_EQ(text_of(bad.error()), text_of(ton::boc_from_text(damaged.boc).error()));
    EXPECT_EQ(send_boc_requests(), sends);
}

TEST_F(TonSideSandbox, ForgetStepReleasesTheClaim) {
    Party buyer = party("buyer", kGram);
    Party seller = party("seller", 0);
    const auto params = params_for(buyer, seller, kGram);
    auto built = buyer.side->build_step(TonStep::set_ready(params));
    ASSERT_TRUE(built) << text_of(built.error());
    buyer.side->forget_step(*built);
    EXPECT_TRUE(sent_->entries().empty());
    auto again = buyer.side->build_step(TonStep::set_ready(params));
    ASSERT_TRUE(again) << text_of(again.error());
    // Nothing reached the network, so the wallet's sequence number has not moved and the new
    // message reuses it.
    EXPECT_EQ(again->seqno, built->seqno);
}

TEST_F(TonSideSandbox, StepBodiesCarryTheQueryId) {
    Party buyer = party("buyer", 3 * kGram);
    Party seller = party("seller", 0);
    const auto params = params_for(buyer, seller, kGram);
    auto deploy = buyer.side->build_step(TonStep::deploy(1'050'000'000, params));
    ASSERT_TRUE(deploy) << text_of(deploy.error());
    send_and_see_taken(buyer, *deploy);

    auto ready = buyer.side->build_step(TonStep::set_ready(params));
    ASSERT_TRUE(ready) << text_of(ready.error());
    // The deadline fills the upper 32 bits and the sequence number the lower ones: a deadline of
    // 1000 with number 1 would give 4294967296001. The deploy comes first so that the number is 1
    // and not 0, which would leave the lower half blank.
    const std::uint64_t query_id = (ready->valid_until << 32) + ready->seqno;
    auto message = ton::boc_from_text(ready->boc);
    ASSERT_TRUE(message) << text_of(message.error());
    // The operation code and the query id must stand next to each other, 96 bits in one cell.
    // Searching the whole tree spares the test from knowing how deep the wallet message nests the
    // body.
    auto pattern = bits_of(ton::kSwapOpReady, 32);
    const auto id_bits = bits_of(query_id, 64);
    pattern.insert(pattern.end(), id_bits.begin(), id_bits.end());
    EXPECT_TRUE(tree_has_bits(*message, pattern));
    // The counter-check: the same code followed by an id one higher must not be found, so the
    // match above cannot come from the code alone.
    auto wrong = bits_of(ton::kSwapOpReady, 32);
    const auto other_bits = bits_of(query_id + 1, 64);
    wrong.insert(wrong.end(), other_bits.begin(), other_bits.end());
    EXPECT_FALSE(tree_has_bits(*message, wrong));
}

TEST_F(TonSideSandbox, CheckedReadWithoutRestReadsTwiceEightSecondsApart) {
    // Without a REST client there is no second source to compare with, so the checked read
    // compares two reads of the JSON-RPC API over time.
    Party buyer = party("buyer", 0, nullptr);
    Party seller = party("seller", 0);
    const auto params = params_for(buyer, seller, kGram);
    place_contract(params);

    // Setting up the parties and the contract may have caused waits of its own; clearing them
    // leaves those of the read under test.
    clock_->clear_waits();
    auto view = buyer.side->read_contract_checked(params);
    ASSERT_TRUE(view) << text_of(view.error());
    ASSERT_TRUE(view->has_value());
    EXPECT_TRUE((*view)->balance == kGram);
    std::vector<std::chrono::nanoseconds> long_waits;
    for (auto wait : clock_->waits()) {
        if (wait != kSpacing) long_waits.push_back(wait);
    }
    EXPECT_EQ(long_waits, std::vector<std::chrono::nanoseconds>{8s});
}

TEST_F(TonSideSandbox, CheckedReadWithoutRestRefusesReadsThatDiffer) {
    auto hooked = std::make_shared<HookedApiClock>();
    // `rpc_` is bound to the fixture's clock, so this test needs a client of its own on the hooked
    // one. The buyer party serves here for its keys and address; its own side is not used.
    auto rpc = ton::TonRpcClient::with_urls(fake_->proxy(), {fake_->rpc_url()}, hooked);
    Party seller = party("seller", 0);
    Party buyer = party("buyer", 0);
    const auto params = params_for(buyer, seller, kGram);
    place_contract(params);
    auto side = TonSide::create(rpc, nullptr, buyer.keys, fake_->unix_clock(), *sent_, hooked);
    ASSERT_TRUE(side) << text_of(side.error());
    // Runs during the wait between the two reads and changes the reported balance from 1 GRAM to 5
    // units, so the first read sees the old value and the second the new one.
    hooked->hook = [&] {
        control(R"({"op":"override","surface":"rpc","address":")" + ton::swap_contract_address(params)->to_raw() +
                R"(","key":"balance","value":"5"})");
    };
    auto read = (*side)->read_contract_checked(params);
    ASSERT_FALSE(read);
    EXPECT_EQ(text_of(read.error()), "two reads of the swap contract disagree; trying again later");
    EXPECT_FALSE(hooked->hook) << "the reads were not 8 s apart";
}

TEST_F(TonSideSandbox, SourcesThatDifferInTheBalanceDisagree) {
    Party buyer = party("buyer", 0);
    Party seller = party("seller", 0);
    const auto params = params_for(buyer, seller, kGram);
    place_contract(params);
    // The REST API reports one unit less than the 1000000000 placed: the smallest possible
    // difference must already count as a disagreement.
    control(R"({"op":"override","surface":"rest","address":")" + ton::swap_contract_address(params)->to_raw() +
            R"(","key":"balance","value":999999999})");
    auto read = buyer.side->read_contract_checked(params);
    ASSERT_FALSE(read);
    EXPECT_EQ(text_of(read.error()),
              "the TON JSON-RPC API at jsonrpc.ton.test and the public TON REST API disagree about "
              "the swap contract: nothing is done until they agree");
    // The plain read asks the JSON-RPC API alone, so the altered REST answer does not reach it and
    // it still returns the placed balance.
    auto primary = buyer.side->read_contract(params);
    ASSERT_TRUE(primary && primary->has_value());
    EXPECT_TRUE((*primary)->balance == kGram);
}

}  // namespace
}  // namespace vorlen::swap
