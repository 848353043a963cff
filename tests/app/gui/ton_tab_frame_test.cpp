// Frame tests of the GRAM / USDT tab: a wallet file opened on the start screen's form on the
// private test chain (its node on free loopback ports, HOME a temporary folder), the TON side
// reached through the "--proxy" address: a closed port on 127.0.0.1, or the fake TON API's relay.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/ton_jobs.hpp"
#include "app/core/ton_state.hpp"
#include "app/core/wallet_app.hpp"
#include "app/gui/colours.hpp"
#include "ledger/keys.hpp"
#include "net/proxy.hpp"
#include "support/fake_ton_api.hpp"
#include "support/fake_ton_wallet.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/ui_driver.hpp"
#include "support/wallet_view_fixture.hpp"
#include "ton/coins.hpp"
#include "ton/sent_messages.hpp"
#include "ton/wallet.hpp"
#include "tor/tor.hpp"
#include "util/file_io.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app::ton_tab_frames {
namespace {

using namespace std::chrono_literals;
using test_support::UiDriver;

// Runs during static initialisation, before main, because googletest must know its environments
// before the tests start. Googletest takes ownership of the object and deletes it, so there is no
// matching delete, and the variable exists only to make the call happen.
[[maybe_unused]] auto* const roots =
    ::testing::AddGlobalTestEnvironment(new test_support::FakeTonApiRoots);

constexpr std::string_view kTonFramePassword = "ton tab password";

// The same salt gives the same wallet each time, which the cases rely on when they work out an
// address a second time to compare it. The cases without the fake use salts 1 to 4 and the fixture
// starts at 11, so no two of them share a wallet.
WalletKeys ton_frame_keys(std::uint8_t salt) {
    return test_support::make_test_wallet(static_cast<std::uint8_t>(70 + salt)).keys;
}

// Nothing listens on the port that is picked, so a connection through this "proxy" fails at once
// on the local machine and no TON request gets out.
SocketAddress ton_frame_closed_port() {
    return SocketAddress(IpAddress::loopback_v4(), test_support::free_loopback_ports(1)[0]);
}

// The ports and the listen address have to be set before the start screen opens the wallet. The
// helper returns void and may fail fatally inside, which ends only the helper, so callers wrap it
// in ASSERT_NO_FATAL_FAILURE to stop the case too.
void ton_frame_open(UiDriver& ui, const WalletKeys& keys) {
    const std::vector<std::uint16_t> ports = test_support::free_loopback_ports(2);
    ui.app().open_seams.p2p_port = ports[0];
    ui.app().open_seams.wallet_port = ports[1];
    ui.app().open_seams.listen_ip = IpAddress::loopback_v4();
    test_support::open_wallet_on_start_screen(ui, keys, kTonFramePassword);
}

// Matches a whole text, not a part of one: "3" is found only where the window draws exactly "3",
// never inside "3.5" or an address. Leading spaces count as well.
bool ton_frame_shows(const UiDriver& ui, std::string_view text) {
    const std::vector<std::string> texts = ui.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// For texts whose end the case cannot know in advance, such as the reason in brackets after a read
// error.
bool ton_frame_shows_prefix(const UiDriver& ui, std::string_view prefix) {
    const std::vector<std::string> texts = ui.texts();
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return text.starts_with(prefix); });
}

std::string ton_sent_text_for_frames(const ton::TonKeys& payee) {
    return ton_sent_text("1.5 GRAM", ton::ton_wallet_address_text(payee));
}

// Compares red, green and blue exactly and leaves alpha out. An item recorded without a colour
// never matches.
bool same_colour(const std::optional<ImVec4>& colour, ImVec4 expected) {
    return colour && colour->x == expected.x && colour->y == expected.y && colour->z == expected.z;
}

// False both when the session has no TON state and when the worker has not made its client yet.
// The client is set on the worker's side, so it is looked at under the lock, which is held to the
// end of the return statement.
bool ton_frame_has_client(UiDriver& ui) {
    SharedTonState state = ui.app().session->ton_state;
    return state && state->lock()->client != nullptr;
}


// Follows the tab through its first two stages: no client yet, then a client whose reads fail. The
// form depends on the client alone, so it opens up even though no balance was ever read.
TEST(TonTabFrames, BeforeTheClientTheFormIsGreyedAndThenAReadErrorShows) {
    const SocketAddress closed = ton_frame_closed_port();
    // Declared before the driver, so the proxy is in force when the app starts and is taken away
    // only after the app is gone.
    test_support::ScopedProxy proxy(closed);
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    ASSERT_NO_FATAL_FAILURE(ton_frame_open(ui, ton_frame_keys(1)));
    ui.app().ton_tab.mode = 1;
    ui.click("GRAM / USDT");
    // The worker has only just started: it is still working out the keys.
    if (!ton_frame_has_client(ui)) {
        // Whether the worker is done by now is a matter of timing, so these checks are
        // conditional. The client is looked for after the click has drawn its frame: if it is
        // missing now, it was missing when that frame was recorded, and the recorded items must be
        // greyed.
        EXPECT_FALSE(ui.has_item("Refresh"));
        EXPECT_FALSE(ui.item("Review payment").enabled);
        EXPECT_FALSE(ui.field("To address").enabled);
        EXPECT_FALSE(ui.field("Comment (memo)").enabled);
        EXPECT_FALSE(ui.item("Send all GRAM").enabled);
    }
    EXPECT_TRUE(ton_frame_shows(ui, "This is TON's test network: its GRAM and USDT have no value."));
    EXPECT_TRUE(ton_frame_shows(ui, "     USDT (test jetton)"));
    // "--proxy" may name any SOCKS5 proxy: the tab names it, as the status line does, and makes
    // no claim of Tor.
    const std::string route = "the proxy " + closed.to_string();
    EXPECT_TRUE(ton_frame_shows(
        ui, "Comes with this wallet's 24 recovery words, which bring back both. TON is reached "
            "only through " + route + ", but TON's ledger is public: whoever knows this address "
            "sees its balance and payments. VRL payments stay private."));

    ui.run_until(
        [&] { return ton_frame_shows_prefix(ui, "Cannot read the TON wallet through " + route + " ("); },
        120s, "the read error");
    // A failed read must not lock the user out: the form is enabled and "Refresh" is offered while
    // the error stands.
    EXPECT_TRUE(ui.has_item("Refresh"));
    EXPECT_TRUE(ui.item("Review payment").enabled);
    EXPECT_TRUE(ui.field("To address").enabled);
    // Both balances, GRAM and USDT, show "-" rather than 0, as an unread balance is not an empty
    // one. The size of 28 picks out the large balance figures from any other dash in the window.
    EXPECT_EQ(std::count_if(ui.items().begin(), ui.items().end(),
                            [](const RecordedItem& item) {
                                return item.value == "-" && item.size == 28;
                            }),
              2);
    // A proxy given by address must not make the app start or report a Tor of its own.
    EXPECT_EQ(tor_status(), std::nullopt);

    ui.app().ton_tab.mode = 0;
    ui.frame();
    ui.frame();
    // Works the address out again from the wallet's keys, apart from the session, so the tab is
    // checked against a second derivation and not against its own state.
    const ton::TonKeys keys = *ton::ton_keys_for(ton_frame_keys(1), true);
    EXPECT_EQ(ui.item(ton::ton_wallet_address_text(keys)).style, "mono");
    EXPECT_TRUE(ui.has_item("Copy address"));
}

TEST(TonTabFrames, CancelKeepsTheTextsAndTheCommentStopsAt123Characters) {
    test_support::ScopedProxy proxy(ton_frame_closed_port());
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    ASSERT_NO_FATAL_FAILURE(ton_frame_open(ui, ton_frame_keys(2)));
    ui.app().ton_tab.mode = 1;
    ui.click("GRAM / USDT");
    ui.run_until([&] { return ton_frame_has_client(ui); }, 120s, "the TON client");
    ui.frame();

    // One character over the limit: the first 123 stay and the last is dropped, instead of the
    // whole text being refused.
    ui.type("Comment (memo)", std::string(124, 'c'));
    EXPECT_EQ(ui.field("Comment (memo)").value, std::string(123, 'c'));

    // The reads fail through the closed port and leave the balances as they were.
    ui.app().session->ton_state->lock()->gram_balance = 3'000'000'000;
    const ton::TonKeys payee = *ton::ton_keys_for(ton_frame_keys(3), true);
    ui.type("To address", ton::ton_wallet_address_text(payee));
    ui.type("Amount (GRAM)", "1.5");
    // The balance set above is 3 GRAM in units of a billionth, so 1.5 GRAM and a fee of about
    // 0.005 fit within it and the review can open without a successful read.
    ui.click("Review payment");
    EXPECT_TRUE(ton_frame_shows(ui, "Check the payment"));
    EXPECT_TRUE(ton_frame_shows(ui, "1.5 GRAM"));
    EXPECT_TRUE(ton_frame_shows(ui, "about 0.005 GRAM"));
    // The form is greyed during the review, so what is confirmed is what was checked.
    EXPECT_FALSE(ui.field("To address").enabled);
    ui.click("Cancel");
    EXPECT_TRUE(std::holds_alternative<ton_send::Idle>(
        ui.app().session->ton_state->lock()->send_state));
    EXPECT_FALSE(ton_frame_shows(ui, "Check the payment"));
    // Cancel goes back to editing and keeps what was typed, unlike "New payment" after a finished
    // one, which empties the fields.
    EXPECT_EQ(ui.field("To address").value, ton::ton_wallet_address_text(payee));
    EXPECT_EQ(ui.field("Amount (GRAM)").value, "1.5");
    EXPECT_EQ(ui.field("Comment (memo)").value, std::string(123, 'c'));
}

// Such a wallet is opened from an address and a view key, without the full keys that the TON keys
// are derived from, so the session holds no TON state and the tab is not offered.
TEST(TonTabFrames, AViewOnlyWalletHasNoTonTab) {
    test_support::ScopedProxy proxy(ton_frame_closed_port());
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    const WalletKeys keys = ton_frame_keys(4);
    ui.frame();
    ui.frame();
    ui.click("Open a view-only wallet (an address and its view key)");
    ui.type("Address", address_text(wallet_public_keys(keys)));
    ui.type("View key", std::string(view_key_text(keys).view()));
    ui.press_enter();
    // Fatal, because the lines below dereference the session.
    ASSERT_TRUE(ui.app().session);
    ui.frame();
    EXPECT_FALSE(ui.has_item("GRAM / USDT"));
    EXPECT_EQ(ui.app().session->ton_state, nullptr);
    // Forces the hidden tab to be the current one. Drawing a frame must cope with the missing
    // state, and the app's accessor must give null too.
    ui.app().tab = Tab::GramUsdt;
    ui.frame();
    EXPECT_EQ(ui.app().ton_state(), nullptr);
}


// The same window with the fake TON API behind "--proxy" and "--ton-api": the wallet funded
// with 3 GRAM and minted 5 test USDT, the payments' clock the fake's, the list of messages in
// flight the case's own.
class TonTabFakeFrames : public ::testing::Test {
  protected:
    void SetUp() override {
        VORLEN_REQUIRE_NODE_TOOLS();
        fake_ = &test_support::FakeTonApi::get();
        ASSERT_TRUE(fake_->ready()) << fake_->failure();
        auto started = test_support::fake_ton_start_case(*fake_);
        ASSERT_TRUE(started) << started.error().full_text();
        // The fake is shared by the cases of one process and its log goes on growing, so the case
        // remembers where its own requests begin.
        requests_before_ = started->requests_before;
        proxy_.emplace(fake_->proxy());
        ui_.emplace(test_support::UiOptions{
            .network = Network::Regtest, .args = {"--regtest", "--ton-api", fake_->rpc_url()}});
        // These have to be set before the wallet is opened below, since opening it starts the TON
        // worker that uses them.
        ui_->app().ton_seams.clock = fake_->unix_clock();
        ui_->app().ton_seams.sent = &sent_;
        ui_->app().ton_seams.api_clock = std::make_shared<test_support::TestApiClock>();
        // The fake's reset keeps the sandbox's accounts, so each case of one process takes two
        // wallets of its own: balances and seqnos start where the case expects them.
        static std::uint8_t next_salt = 11;
        // The first case takes salts 11 and 12, the second 13 and 14, and so on. The counter moves
        // on before anything below can fail, so a failed case does not pass its wallets on to the
        // next.
        const std::uint8_t salt = next_salt;
        next_salt = static_cast<std::uint8_t>(next_salt + 2);
        keys_ = *ton::ton_keys_for(ton_frame_keys(salt), true);
        payee_ = *ton::ton_keys_for(ton_frame_keys(static_cast<std::uint8_t>(salt + 1)), true);
        // GRAM has nine decimals and USDT six, so 3000000000 is 3 GRAM and 5000000 is 5 USDT. Both
        // are paid in before the wallet opens, so the first read already finds them. The payee
        // gets nothing and starts at zero.
        auto funded = test_support::fake_ton_fund(*fake_, keys_.wallet_address(), "3000000000");
        ASSERT_TRUE(funded) << funded.error().full_text();
        auto minted = test_support::fake_ton_mint_usdt(*fake_, keys_.wallet_address(), "5000000");
        ASSERT_TRUE(minted) << minted.error().full_text();
        ASSERT_NO_FATAL_FAILURE(ton_frame_open(*ui_, ton_frame_keys(salt)));
        ui_->app().select_tab(Tab::GramUsdt);
        ui_->run_until(
            [&] {
                // The lock lasts for one check only. If it were held across frames, the worker
                // could not store the balances this loop is waiting for. Each balance is an
                // optional that stays empty until it has been read.
                auto state = ui_->app().session->ton_state->lock();
                return state->gram_balance && state->usdt_balance;
            },
            120s, "the balances");
        ui_->frame();
        ui_->frame();
    }
    void TearDown() override {
        // The app goes first, while the proxy and the message list it points to still exist. Left
        // to the members' own destruction the list would go before the app, as it is declared
        // after it.
        ui_.reset();
        proxy_.reset();
        // Googletest calls TearDown even when SetUp stopped early, so the fake may be unset or not
        // ready. The reset keeps faults set by this case from reaching the next one.
        if (fake_ != nullptr && fake_->ready()) (void)fake_->control(R"({"op":"reset"})");
    }

    void ton_fake_control(const std::string& json) {
        auto answer = fake_->control(json);
        ASSERT_TRUE(answer) << answer.error().full_text();
    }
    // A failed request or an unreadable number counts as 0, so a check for a positive balance
    // fails instead of crashing.
    ton::Coins ton_fake_balance(const ton::TonAddress& address) {
        auto answer =
            fake_->control(R"({"op":"account","address":")" + address.to_raw() + "\"}");
        if (!answer) return 0;
        return ton::parse_u128_decimal(answer->find("balance")->as_string()).value_or(0);
    }
    // The requests logged since the case began: each one's name and bag of cells.
    std::vector<std::pair<std::string, std::string>> ton_fake_requests() {
        std::vector<std::pair<std::string, std::string>> out;
        auto log = fake_->log();
        if (!log) return out;
        const auto items = log->find("requests")->items();
        // Starts at the case's first request and keeps the log's order. A request without a
        // message still gets an entry, with an empty text, so positions in two results taken at
        // different times line up.
        for (std::size_t i = requests_before_; i < items.size(); ++i) {
            const JsonValue* boc = items[i].find("boc");
            out.emplace_back(items[i].find("name")->as_string(),
                             boc != nullptr && boc->kind() == JsonValue::Kind::String
                                 ? boc->as_string()
                                 : std::string());
        }
        return out;
    }
    // Returns a copy, so the lock is released before the caller looks at the state.
    TonSendState ton_fake_send_state() {
        return ui_->app().session->ton_state->lock()->send_state;
    }
    // The GRAM payment of `amount` to the payee, reviewed and confirmed.
    void ton_fake_pay(std::string_view amount) {
        UiDriver& ui = *ui_;
        ui.app().ton_tab.mode = 1;
        ui.frame();
        ui.frame();
        ui.type("To address", ton::ton_wallet_address_text(payee_));
        ui.type("Amount (GRAM)", amount);
        ui.click("Review payment");
        ASSERT_TRUE(ton_frame_shows(ui, "Check the payment"));
        // Sending goes on in the background after this click, so callers wait for the state or the
        // text they expect.
        ui.click("Confirm and send");
    }

    test_support::FakeTonApi* fake_ = nullptr;
    std::size_t requests_before_ = 0;
    std::optional<test_support::ScopedProxy> proxy_;
    std::optional<UiDriver> ui_;
    // The list's own clock stands still at zero, whatever the case does to the fake's time.
    ton::SentMessages sent_{[] { return std::uint64_t{0}; }};
    ton::TonKeys keys_;
    ton::TonKeys payee_;
};

TEST_F(TonTabFakeFrames, BalancesAndAGramPaymentTaken) {
    UiDriver& ui = *ui_;
    EXPECT_TRUE(ton_frame_shows(ui, "3"));
    EXPECT_TRUE(ton_frame_shows(ui, "5"));
    EXPECT_EQ(ui.item("3").size, 28);
    EXPECT_TRUE(ton_frame_shows(ui, "     USDT (test jetton)"));
    EXPECT_TRUE(ton_frame_shows(ui, ton::ton_wallet_address_text(keys_)));
    EXPECT_EQ(tor_status(), std::nullopt);

    ui.app().ton_tab.mode = 1;
    ui.frame();
    ui.frame();
    ui.type("To address", ton::ton_wallet_address_text(payee_));
    ui.type("Amount (GRAM)", "1.5");
    ui.click("Review payment");
    EXPECT_TRUE(ton_frame_shows(ui, "1.5 GRAM"));
    EXPECT_TRUE(ton_frame_shows(ui, "about 0.005 GRAM"));
    ui.click("Confirm and send");
    // The click itself takes the state out of Idle, before any answer from the network.
    EXPECT_FALSE(std::holds_alternative<ton_send::Idle>(ton_fake_send_state()));
    ui.run_until([&] { return ton_frame_shows_prefix(ui, "Sent 1.5 GRAM to "); }, 60s,
                 "the payment taken");
    const RecordedItem& sent = ui.item(ton_sent_text_for_frames(payee_));
    // More green than red: the text has the colour of a success.
    EXPECT_TRUE(sent.colour && sent.colour->y > sent.colour->x);
    // The payee gets exactly 1.5 GRAM, so the fee comes out of the sender's balance and not out of
    // the amount.
    EXPECT_TRUE(ton_fake_balance(payee_.wallet_address()) == 1'500'000'000u);

    ui.click("New payment");
    EXPECT_EQ(ui.field("To address").value, "");
    EXPECT_EQ(ui.field("Amount (GRAM)").value, "");
    EXPECT_EQ(ui.field("Comment (memo)").value, "");
    EXPECT_EQ(ui.item("Send all GRAM").value, "0");
}

TEST_F(TonTabFakeFrames, ALostAnswerSettlesAsTakenWithoutASecondMessage) {
    UiDriver& ui = *ui_;
    // The first three sendBoc answers are lost, so the wallet cannot tell from them whether its
    // message arrived.
    ton_fake_control(R"({"op":"fault","surface":"rpc","name":"sendBoc","kind":"drop_answer","n":3})");
    ASSERT_NO_FATAL_FAILURE(ton_fake_pay("1"));
    ui.run_until([&] { return ton_frame_shows_prefix(ui, "TON's answer was lost on the way"); },
                 60s, "the lost-answer note");
    // Marks the log's length once the note is up, so the requests made while waiting can be told
    // from those made while sending.
    std::size_t waiting_from = ton_fake_requests().size();
    ui.run_until([&] { return std::holds_alternative<ton_send::Taken>(ton_fake_send_state()); },
                 60s, "the payment taken");
    const auto requests = ton_fake_requests();
    std::vector<std::string> bocs;
    for (const auto& [name, boc] : requests)
        if (name == "sendBoc") bocs.push_back(boc);
    ASSERT_EQ(bocs.size(), 3u);
    // Repeating the same bytes cannot pay twice, as the wallet contract accepts a given seqno
    // once. A newly signed message with another seqno could.
    EXPECT_EQ(bocs[0], bocs[1]);
    EXPECT_EQ(bocs[1], bocs[2]);
    // While it waited, only the wallet's account was read.
    for (std::size_t i = waiting_from; i < requests.size(); ++i)
        EXPECT_NE(requests[i].first, "runGetMethod") << i;
    ui.run_until(
        [&] {
            // Looks only at requests after the snapshot above: reading the USDT balance must start
            // again once the payment has settled.
            const auto later = ton_fake_requests();
            return std::any_of(later.begin() + static_cast<std::ptrdiff_t>(requests.size()),
                               later.end(),
                               [](const auto& entry) { return entry.first == "runGetMethod"; });
        },
        30s, "the USDT read after the payment");
    // A separate client asks the chain itself. The seqno began at 0, so 1 means that the three
    // sends came to a single accepted message.
    auto client = ton::TonRpcClient::with_urls(fake_->proxy(), {fake_->rpc_url()},
                                               std::make_shared<test_support::TestApiClock>());
    auto wallet = client->wallet_v4_state(ton::WalletV4{.public_key = keys_.public_key});
    ASSERT_TRUE(wallet) << wallet.error().full_text();
    EXPECT_EQ(wallet->seqno, 1u);
}

TEST_F(TonTabFakeFrames, ARefusedPaymentExpiresAndANewOneGoesOut) {
    UiDriver& ui = *ui_;
    ton_fake_control(
        R"({"op":"fault","surface":"rpc","name":"sendBoc","kind":"answer","status":200,"body":"{\"ok\":false,\"error\":\"rate limit\"}"})");
    ASSERT_NO_FATAL_FAILURE(ton_fake_pay("1"));
    ui.run_until([&] { return ton_frame_shows_prefix(ui, "The TON API turned the payment down (rate limit)"); },
                 60s, "the refused note");
    // A refusal does not end the payment: the signed message stays valid until its deadline, so
    // the form remains greyed and the state is Waiting, not failed.
    EXPECT_FALSE(ui.field("To address").enabled);
    const auto waiting = ton_fake_send_state();
    ASSERT_TRUE(std::holds_alternative<ton_send::Waiting>(waiting));
    const std::uint64_t valid_until = std::get<ton_send::Waiting>(waiting).report.valid_until;
    // Moves the fake's clock past the deadline, after which the network can no longer accept the
    // message and a new one cannot become a second payment.
    ASSERT_TRUE(fake_->move_time(valid_until + 31));
    ui.run_until(
        [&] {
            return ton_frame_shows(ui, "The payment expired before the TON network took it, so "
                                       "nothing was sent. You can send it again.");
        },
        10s, "the expiry text");
    // Nothing is typed again: an expired payment leaves its texts in the form. No reset comes in
    // between either, so the fault must have been used up by the first payment.
    ui.click("Review payment");
    ui.click("Confirm and send");
    ui.run_until([&] { return std::holds_alternative<ton_send::Taken>(ton_fake_send_state()); },
                 60s, "the new payment taken");
}

// An API whose record of the wallet's transactions never shows the payment: past the keeping time
// its fate is unknown, which is no failure, as it may have gone out. Once the record shows it, a
// later read tells.
TEST_F(TonTabFakeFrames, APaymentTheRecordDoesNotShowIsUnknownUntilItDoes) {
    UiDriver& ui = *ui_;
    constexpr std::string_view kUnknown =
        "The TON network moved past this payment, but its record does not show whether it went "
        "out. Look at this wallet's payments in a TON explorer before you send it again.";
    // The high count keeps the empty record in place through all the reads of this case until the
    // reset below lifts it.
    ton_fake_control(
        R"({"op":"fault","surface":"rpc","name":"getTransactions","kind":"answer","status":200,"body":"{\"ok\":true,\"result\":[]}","n":100000})");
    ASSERT_NO_FATAL_FAILURE(ton_fake_pay("1"));
    ui.run_until([&] { return std::holds_alternative<ton_send::Waiting>(ton_fake_send_state()); },
                 60s, "the payment waiting");
    const auto waiting = std::get<ton_send::Waiting>(ton_fake_send_state());
    // One second beyond the deadline plus the keeping time, the point from which the wallet stops
    // waiting for the record.
    ASSERT_TRUE(fake_->move_time(waiting.report.valid_until + ton::kSentMessageKeepSeconds + 1));
    ui.run_until([&] { return ton_frame_shows(ui, kUnknown); }, 30s, "the unknown fate");
    ui.frame();
    // Amber and not the colour of a failure, since the money may have left.
    EXPECT_TRUE(same_colour(ui.item(kUnknown).colour, tone_colour(Tone::Amber)));
    EXPECT_TRUE(ui.has_item("New payment"));
    EXPECT_FALSE(ui.has_item("Review payment"));
    // The form is emptied and greyed and only "New payment" is offered, so paying again takes a
    // deliberate step.
    EXPECT_FALSE(ui.field("To address").enabled);
    EXPECT_EQ(ui.field("To address").value, "");
    EXPECT_EQ(ui.field("Amount (GRAM)").value, "");
    // A message of unknown fate no longer counts as being in flight.
    EXPECT_TRUE(sent_.entries().empty());

    // Lifts the fault but keeps the accounts, so the record now shows the payment that had gone
    // through all along.
    ton_fake_control(R"({"op":"reset"})");
    const std::string taken = ton_sent_text("1 GRAM", ton::ton_wallet_address_text(payee_));
    ui.run_until(
        [&] {
            ui.app().session->ton_state->lock()->refresh_requested = true;
            return ton_frame_shows(ui, taken);
        },
        30s, "the payment taken once the record shows it");
    EXPECT_TRUE(ui.has_item("Review payment"));
}

TEST_F(TonTabFakeFrames, AUsdtPaymentAndAReadErrorThatGoesAway) {
    UiDriver& ui = *ui_;
    ui.app().ton_tab.mode = 1;
    // The coin also changes the amount field's label, hence "Amount (USDT)" below.
    ui.app().ton_tab.coin = ton::Asset::Usdt;
    ui.frame();
    ui.frame();
    ui.type("To address", ton::ton_wallet_address_text(payee_));
    ui.type("Amount (USDT)", "2");
    ui.click("Review payment");
    EXPECT_TRUE(ton_frame_shows(ui, "0.05 GRAM goes along with it; what is not used comes back"));
    ui.click("Confirm and send");
    ui.run_until([&] { return std::holds_alternative<ton_send::Taken>(ton_fake_send_state()); },
                 60s, "the USDT payment taken");
    ui.run_until(
        [&] {
            // Taken is reported before the balance is read again, so this waits for 5 less 2 USDT,
            // which is 3'000'000 at six decimals.
            auto state = ui.app().session->ton_state->lock();
            return state->usdt_balance && *state->usdt_balance == 3'000'000u;
        },
        30s, "USDT 3");

    // Six busy answers are enough to make a read fail visibly, and then they run out, so a later
    // read can succeed without a reset.
    ton_fake_control(R"({"op":"fault","surface":"rpc","name":"getAddressInformation","kind":"answer","status":503,"body":"busy","n":6})");
    ui.click("Refresh");
    const std::string read_error =
        "Cannot read the TON wallet through the proxy " + fake_->proxy().to_string() + " (";
    ui.run_until([&] { return ton_frame_shows_prefix(ui, read_error); }, 30s, "the read error");
    // The last known USDT balance stays on screen beside the error instead of going back to "-".
    EXPECT_TRUE(ton_frame_shows(ui, "3"));
    ui.run_until(
        [&] {
            // Asks for a new read on each pass, which uses up the remaining busy answers sooner
            // than waiting for the regular reads.
            ui.app().session->ton_state->lock()->refresh_requested = true;
            return !ton_frame_shows_prefix(ui, read_error);
        },
        60s, "the read error gone");
}

}  // namespace
}  // namespace vorlen::app::ton_tab_frames
