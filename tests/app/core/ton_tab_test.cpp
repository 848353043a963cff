// The GRAM / USDT tab's and the TON worker's pure decisions: Tor progress texts, when a read is
// due, what a read writes into TonState, the texts of a sent payment, and the checks of the form.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>

#include "app/core/ton_jobs.hpp"
#include "app/core/ton_route.hpp"
#include "app/core/ton_state.hpp"
#include "app/core/ton_tab.hpp"
#include "app/core/ton_worker.hpp"
#include "app/core/wallet_app.hpp"
#include "ton/address.hpp"
#include "ton/payments.hpp"
#include "ton/sent_messages.hpp"

namespace vorlen::app::ton_tables {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A test-network address nobody owns, in the non-bounceable friendly form.
std::string ton_table_payee_text(std::uint8_t salt) {
    ton::TonAddress address;
    // Salt 1 gives the bytes 12, 15, 18 and so on up to 105, salt 2 starts at 23, so each salt
    // used here makes a different address.
    for (std::size_t i = 0; i < address.account_id.size(); ++i)
        address.account_id[i] = static_cast<std::uint8_t>(salt * 11 + i * 3 + 1);
    return address.to_friendly(false, true);
}

TEST(TonProgressText, FromTheTorStatus) {
    // No status and a finished connection both give no text: there is nothing to wait for. While
    // connecting, a blockage takes the place of the plain percentage and names the bridges in use.
    EXPECT_EQ(tor_progress_text_of(std::nullopt), std::nullopt);
    EXPECT_EQ(tor_progress_text_of(TorStatus{.blockage = {}, .bridges = {}, .percent = 100, .ready = true}), std::nullopt);
    EXPECT_EQ(tor_progress_text_of(TorStatus{.blockage = {}, .bridges = {}, .percent = 45, .ready = false}),
              std::optional<std::string>("Connecting to Tor (45%)..."));
    EXPECT_EQ(tor_progress_text_of(
                  TorStatus{.blockage = "no route", .bridges = "obfs4", .percent = 10, .ready = false}),
              std::optional<std::string>("Tor (through obfs4 bridges) is stuck at 10%: no route"));
}

TEST(TonReadDue, RequestFirstReadAndIntervals) {
    const SteadyClock::time_point start = SteadyClock::now();
    struct Case {
        bool refresh;
        std::optional<SteadyClock::time_point> last;
        SteadyClock::duration since;
        bool waiting;
        bool due;
    };
    // A request wins over the interval, and a wallet never read is due at once. Otherwise the gap
    // is 60 s, or 8 s while a payment waits, and the limit itself counts as due: 59.9 s is too
    // early, 60 s is not. The time is passed in, so nothing sleeps.
    const Case cases[] = {
        {true, start, 1s, false, true},
        {false, std::nullopt, 0s, false, true},
        {false, start, 59900ms, false, false},
        {false, start, 60s, false, true},
        {false, start, 7900ms, true, false},
        {false, start, 8s, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ton_read_due(c.refresh, c.last, start + c.since, c.waiting), c.due)
            << c.refresh << " " << c.since.count() << " " << c.waiting;
    }
}

// Starts with both balances known and a status text showing, so that a test can tell what a read
// replaced from what it left alone. A test puts a payment in flight with wait_for, sets the clock
// and the wallet's transactions, and passes a read to apply.
class TonApplyRead : public ::testing::Test {
  protected:
    TonApplyRead() {
        state_.gram_balance = 3'000'000'000;
        state_.usdt_balance = 5'000'000;
        state_.status_text = "Reading the balances through Tor...";
        for (std::size_t i = 0; i < wallet_.account_id.size(); ++i)
            wallet_.account_id[i] = static_cast<std::uint8_t>(i + 40);
    }

    // Puts the payment in both places that track it: the list in `sent_` and the state the tab
    // shows. A failed ASSERT here leaves only this helper, not the test that called it.
    void wait_for(std::uint32_t seqno) {
        ton::TonSendReport report;
        report.seqno = seqno;
        report.valid_until = kValidUntil;
        report.wallet = wallet_;
        report.outcome.value = ton::TonSendOutcome::NoAnswer{};
        // The wallet, seqno, payee and amount stored here are what a transaction in the history is
        // compared with later.
        report.sent = {.wallet = wallet_.account_id, .seqno = seqno, .valid_until = kValidUntil,
                       .dest = payee(), .value = kPaid};
        ASSERT_TRUE(sent_.remember(report.sent));
        state_.send_state = ton_send::Waiting{"Sent 1.5 GRAM to someone.", report};
    }

    // What the worker does: the waiting payment settled outside the lock, then the read applied.
    void apply(Result<TonRead> read) {
        // The payment is picked before the read is settled, and its identity travels with the read
        // in `payment_of`. That lets apply_ton_read notice when the state meanwhile holds another
        // payment. A failed read, or a state with no payment to follow, skips the settling but is
        // still applied.
        const std::optional<ton::TonSendReport> followed = ton_payment_followed(state_.send_state);
        if (read && followed) {
            // The history is a function, not a list, so that settling can do without it; the
            // counter shows whether it was asked for. The argument is ignored and `history_` is
            // returned whole.
            const ton::WalletHistory history = [this](std::uint64_t) {
                ++history_reads_;
                if (history_error_) return Result<std::vector<ton::TonTransaction>>(
                    std::unexpected(Error("the TON API at x is busy (HTTP 503)")));
                return Result<std::vector<ton::TonTransaction>>(history_);
            };
            read->payment = settle_ton_payment(*followed, read->wallet, history,
                                               [this] { return clock_; }, sent_);
            read->payment_of = followed->sent;
        }
        apply_ton_read(state_, read);
    }

    static ton::TonAddress payee() {
        ton::TonAddress address;
        address.account_id.fill(0x5a);
        return address;
    }
    // The wallet's transaction that used `seqno` and paid `dest` `value`.
    static ton::TonTransaction used(std::uint32_t seqno, ton::TonAddress dest, ton::Coins value) {
        // By default the transaction happened 60 s before the payment ran out and did run. A test
        // changes `ran` itself to get a failed one.
        ton::TonTransaction tx;
        tx.now = kValidUntil - 60;
        tx.wallet_seqno = seqno;
        tx.ran = true;
        tx.paid_out.push_back({dest, value});
        return tx;
    }

    static constexpr std::uint64_t kValidUntil = 1'800'000'000;
    static constexpr ton::Coins kPaid = 1'500'000'000;
    // The local clock starts 100 s before the payment runs out, so a test that wants an expiry has
    // to move it.
    std::uint64_t clock_ = kValidUntil - 100;
    // The list has a clock of its own, fixed at kValidUntil. Moving `clock_` therefore changes
    // what settling decides but not how old the entries look to the list.
    ton::SentMessages sent_{[] { return kValidUntil; }};
    std::vector<ton::TonTransaction> history_;
    bool history_error_ = false;
    int history_reads_ = 0;
    ton::TonAddress wallet_;
    TonState state_;
};

TEST_F(TonApplyRead, AnErrorKeepsTheBalances) {
    // A failed read knows nothing about the funds, so the last known balances stay. The status
    // text goes, as no read is running any more, and the error takes its place.
    apply(std::unexpected(Error("the TON API at x is busy (HTTP 503)")));
    EXPECT_EQ(state_.gram_balance, std::optional<ton::Coins>(3'000'000'000));
    EXPECT_EQ(state_.usdt_balance, std::optional<ton::Coins>(5'000'000));
    EXPECT_EQ(state_.status_text, std::nullopt);
    EXPECT_EQ(state_.error_text,
              std::optional<std::string>("Cannot read the TON wallet through Tor (the TON API at "
                                         "x is busy (HTTP 503)). Trying again soon."));
}

TEST_F(TonApplyRead, AGoodReadWithoutUsdtKeepsTheUsdtBalance) {
    state_.error_text = "an earlier error";
    // The empty second member means that USDT was not read, which is not the same as 0, so the
    // older 5 USDT stay. The good read also wipes the earlier error.
    apply(TonRead{{.balance = 2'000'000'000, .sync_utime = 10, .seqno = 1}, std::nullopt});
    EXPECT_EQ(state_.gram_balance, std::optional<ton::Coins>(2'000'000'000));
    EXPECT_EQ(state_.usdt_balance, std::optional<ton::Coins>(5'000'000));
    EXPECT_EQ(state_.status_text, std::nullopt);
    EXPECT_EQ(state_.error_text, std::nullopt);
}

TEST_F(TonApplyRead, AHigherSeqnoTakesTheWaitingPayment) {
    wait_for(4);
    history_ = {used(4, payee(), kPaid)};
    // The wallet's seqno is the next one it accepts, so 5 means that 4 was used, and the history
    // shows by what. The payment changed the balance, hence the new read requested below, and its
    // entry leaves the list.
    apply(TonRead{{.balance = 1, .sync_utime = kValidUntil - 50, .seqno = 5}, std::nullopt});
    const auto* taken = std::get_if<ton_send::Taken>(&state_.send_state);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->text, "Sent 1.5 GRAM to someone.");
    EXPECT_TRUE(state_.refresh_requested);
    EXPECT_TRUE(sent_.entries().empty());
}

TEST_F(TonApplyRead, ExpiredOnlyOnceBothClocksArePastTheMargin) {
    wait_for(4);
    // The margin is 30 s and must be exceeded. Here the network's clock is 31 s past the end but
    // the local one only 30 s, so the payment still waits and keeps its entry.
    clock_ = kValidUntil + 30;
    apply(TonRead{{.balance = 1, .sync_utime = kValidUntil + 31, .seqno = 4}, std::nullopt});
    EXPECT_TRUE(std::holds_alternative<ton_send::Waiting>(state_.send_state));
    EXPECT_EQ(sent_.entries().size(), 1u);

    clock_ = kValidUntil + 31;
    // Raised by hand so that the false expected below shows the read cleared it. An expired
    // payment moved no money and asks for no further read, unlike one that was taken or replaced.
    state_.refresh_requested = true;
    apply(TonRead{{.balance = 1, .sync_utime = kValidUntil + 31, .seqno = 4}, std::nullopt});
    const auto* failed = std::get_if<ton_send::Failed>(&state_.send_state);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text,
              "The payment expired before the TON network took it, so nothing was sent. You can "
              "send it again.");
    EXPECT_FALSE(state_.refresh_requested);
    EXPECT_TRUE(sent_.entries().empty());
}

// Once the wallet's seqno moved past the payment's, only its transactions tell what happened: a
// higher seqno alone is no proof, as another payment from this wallet may have used it.
TEST_F(TonApplyRead, PastTheSeqnoTheTransactionThatUsedItTells) {
    ton::TonAddress stranger;
    stranger.account_id.fill(0x33);
    // Matches the payment in seqno, payee and amount, and differs only in not having run.
    ton::TonTransaction failed_run = used(4, payee(), kPaid);
    failed_run.ran = false;
    constexpr std::string_view kTaken = "Sent 1.5 GRAM to someone.";
    constexpr std::string_view kSuperseded =
        "Not sent: another payment from this wallet took its place. The money is still in this "
        "wallet; you can send it again.";
    constexpr std::string_view kUnknown =
        "The TON network moved past this payment, but its record does not show whether it went "
        "out. Look at this wallet's payments in a TON explorer before you send it again.";
    // At most one of the three texts is set in a row; a row with none expects the payment to go on
    // waiting.
    struct Case {
        const char* name;
        std::vector<ton::TonTransaction> history;
        std::uint64_t clock;
        std::optional<std::string_view> taken;      // the green text
        std::optional<std::string_view> failed;     // the red text
        std::optional<std::string_view> unknown{};  // the amber text
    };
    // The wallet is at seqno 6 in each row, so the history decides. A match needs the payee and
    // the exact amount: 1'500'000'001 instead of 1'500'000'000 is another payment. The failed run
    // does not count as paid although all else fits. With nothing to see, the payment waits until
    // 330 s past its end and becomes unknown at 331 s.
    const std::vector<Case> cases{
        {"it paid the payee", {used(4, payee(), kPaid)}, kValidUntil - 100, kTaken, {}},
        {"another payee", {used(4, stranger, kPaid)}, kValidUntil - 100, {}, kSuperseded},
        {"another amount", {used(4, payee(), kPaid + 1)}, kValidUntil - 100, {}, kSuperseded},
        {"a failed run, then another payment",
         {used(4, stranger, 7), failed_run},
         kValidUntil - 100,
         {},
         kSuperseded},
        {"a newer payment over it", {used(5, stranger, 9), used(4, payee(), kPaid)},
         kValidUntil - 100, kTaken, {}},
        {"nothing shows yet", {}, kValidUntil + 330, {}, {}},
        {"nothing shows past the keeping time", {}, kValidUntil + 331, {}, {}, kUnknown},
    };
    for (const Case& c : cases) {
        // Each row starts from an empty state and without an entry for seqno 4, since a row that
        // ends in waiting leaves its entry behind. The result of forget is dropped because the
        // entry is often gone already.
        state_ = TonState{};
        (void)sent_.forget(wallet_.account_id, 4);
        wait_for(4);
        history_ = c.history;
        clock_ = c.clock;
        apply(TonRead{{.balance = 1, .sync_utime = kValidUntil, .seqno = 6}, std::nullopt,
                      std::nullopt});
        if (c.taken) {
            const auto* taken = std::get_if<ton_send::Taken>(&state_.send_state);
            ASSERT_NE(taken, nullptr) << c.name;
            EXPECT_EQ(taken->text, *c.taken) << c.name;
        } else if (c.failed) {
            const auto* failed = std::get_if<ton_send::Failed>(&state_.send_state);
            ASSERT_NE(failed, nullptr) << c.name;
            EXPECT_EQ(failed->text, *c.failed) << c.name;
            // The seqno was used by another payment, so the shown balance is out of date and a new
            // read is requested.
            EXPECT_TRUE(state_.refresh_requested) << c.name;
        } else if (c.unknown) {
            const auto* unknown = std::get_if<ton_send::Unknown>(&state_.send_state);
            ASSERT_NE(unknown, nullptr) << c.name;
            EXPECT_EQ(unknown->text, *c.unknown) << c.name;
            EXPECT_TRUE(state_.refresh_requested) << c.name;
        } else {
            EXPECT_TRUE(std::holds_alternative<ton_send::Waiting>(state_.send_state)) << c.name;
        }
        // Each final verdict, the unknown one included, removes the entry; only a waiting payment
        // keeps it.
        EXPECT_EQ(sent_.entries().size(), c.taken || c.failed || c.unknown ? 0u : 1u) << c.name;
    }
    // Below the payment's seqno the clocks decide, and the transactions are never read.
    history_reads_ = 0;
    state_ = TonState{};
    (void)sent_.forget(wallet_.account_id, 4);
    wait_for(4);
    // Seqno 4 is still the next one to be used, so payment 4 cannot have gone through yet and
    // there is nothing to look up. The network's clock is not past the margin either, so it waits.
    apply(TonRead{{.balance = 1, .sync_utime = kValidUntil, .seqno = 4}, std::nullopt,
                  std::nullopt});
    EXPECT_TRUE(std::holds_alternative<ton_send::Waiting>(state_.send_state));
    EXPECT_EQ(history_reads_, 0);
}

// An unknown fate is not a failure: the payment may have gone out, and a later read whose record
// shows its transaction still tells. A new payment made meanwhile is not settled by that read.
TEST_F(TonApplyRead, AnUnknownFateIsLookedAtAgainByLaterReads) {
    // Used for several reads in a row. apply takes its argument by value, so the verdict it writes
    // into its copy does not carry over to the next call.
    const TonRead past_it{{.balance = 1, .sync_utime = kValidUntil + 400, .seqno = 6},
                          std::nullopt, std::nullopt};
    wait_for(4);
    clock_ = kValidUntil + 331;
    apply(past_it);
    ASSERT_TRUE(std::holds_alternative<ton_send::Unknown>(state_.send_state));
    // This is what keeps the later reads looking: apply settles only a payment that is returned
    // here.
    EXPECT_TRUE(ton_payment_followed(state_.send_state).has_value());

    // The balances were read well and only the history failed, so no error is shown and the fate
    // stays unknown rather than turning into a failure.
    history_error_ = true;
    apply(past_it);
    EXPECT_TRUE(std::holds_alternative<ton_send::Unknown>(state_.send_state));
    EXPECT_EQ(state_.error_text, std::nullopt);
    history_error_ = false;
    apply(past_it);
    EXPECT_TRUE(std::holds_alternative<ton_send::Unknown>(state_.send_state));

    // The entry left the list when the fate became unknown, so what is compared now comes from the
    // report kept in the state. The text of the original payment was kept there too and is shown
    // again.
    history_ = {used(4, payee(), kPaid)};
    apply(past_it);
    const auto* taken = std::get_if<ton_send::Taken>(&state_.send_state);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->text, "Sent 1.5 GRAM to someone.");

    // The read began for the unknown payment; a new one waits when it ends.
    state_ = TonState{};
    history_.clear();
    wait_for(4);
    apply(past_it);
    ASSERT_TRUE(std::holds_alternative<ton_send::Unknown>(state_.send_state));
    // Built by hand instead of through apply, which would pick the payment from the current state
    // and so could not produce a verdict about an older one.
    TonRead stale = past_it;
    stale.payment = Result<ton::PendingStatus>(ton::PendingStatus::Taken);
    // Has to be copied before wait_for(7) overwrites the state it comes from. The verdict then
    // names payment 4 while payment 7 waits, and must not mark 7 as taken.
    stale.payment_of = std::get<ton_send::Unknown>(state_.send_state).report.sent;
    wait_for(7);
    apply_ton_read(state_, stale);
    EXPECT_TRUE(std::holds_alternative<ton_send::Waiting>(state_.send_state));
}

TEST(TonStateTexts, TorOrTheProxyOfTheStatusLine) {
    struct Case {
        std::optional<std::string> proxy;
        std::string_view route;
        std::string_view intro_part;
    };
    // One field, the proxy, decides the route named in all four texts; without it the route is
    // Tor. The introduction is checked only for the part that changes.
    for (const Case& c : std::initializer_list<Case>{
             {std::nullopt, "Tor",
              "TON is reached only through Tor, so its servers never see this computer's "
              "address, but TON's ledger is public"},
             {"127.0.0.1:1080", "the proxy 127.0.0.1:1080",
              "TON is reached only through the proxy 127.0.0.1:1080, but TON's ledger is public"},
         }) {
        const std::string route(c.route);
        TonState state;
        state.proxy = c.proxy;
        // A null client and null keys will do here, as only the texts are compared.
        ton_state_reading(state, nullptr, nullptr);
        EXPECT_EQ(state.status_text, "Reading the balances through " + route + "...") << route;
        apply_ton_read(state, std::unexpected(Error("no answer")));
        EXPECT_EQ(state.error_text,
                  "Cannot read the TON wallet through " + route + " (no answer). Trying again "
                  "soon.")
            << route;
        EXPECT_EQ(ton_sending_text(state), "Sending through " + route + "...") << route;
        EXPECT_NE(ton_tab_intro_text(state).find(c.intro_part), std::string::npos) << route;
    }
}

TEST(TonStateTexts, ReadingKeepsTheErrorAndTorFailedClearsTheStatus) {
    TonState state;
    state.error_text = "an earlier error";
    // The client is built only to be compared as a pointer; this test sends nothing through it.
    auto client = ton::TonRpcClient::with_urls(SocketAddress(IpAddress::loopback_v4(), 9),
                                               {"https://127.0.0.1/api/v2/jsonRPC"});
    auto keys = std::make_shared<const ton::TonKeys>();
    ton_state_reading(state, client, keys);
    EXPECT_EQ(state.client, client);
    EXPECT_EQ(state.keys, keys);
    EXPECT_EQ(state.status_text, std::optional<std::string>("Reading the balances through Tor..."));
    // An old error stays in view while a new read runs. When Tor cannot start, that message
    // replaces it and the status goes, since no read will follow.
    EXPECT_EQ(state.error_text, std::optional<std::string>("an earlier error"));
    ton_state_tor_failed(state);
    EXPECT_EQ(state.status_text, std::nullopt);
    EXPECT_EQ(state.error_text,
              std::optional<std::string>("TON is reached only through Tor, and Tor could not "
                                         "start on this computer."));
}

TEST(TonSentText, AmountAndShortenedAddress) {
    const std::string address = ton_table_payee_text(1);
    // A friendly address is 36 bytes in base64, which makes 48 characters, so substr(42) is its
    // last six.
    ASSERT_EQ(address.size(), 48u);
    EXPECT_EQ(ton_sent_text("1.5 GRAM", address),
              "Sent 1.5 GRAM to " + address.substr(0, 6) + "..." + address.substr(42) +
                  ". The TON network has taken the payment.");
    // These 14 characters are shown whole: six, three dots and six would make 15, longer than the
    // text itself.
    EXPECT_EQ(ton_sent_text("all the GRAM in this wallet", "abcdefghijklmn"),
              "Sent all the GRAM in this wallet to abcdefghijklmn. The TON network has taken the "
              "payment.");
}

// The review takes the form from `app_` and the funds from `state_`, and leaves its result in the
// send state: Failed with a text, or Review with the request. The form starts with a good address
// and both balances known, so a test spoils just the part it is about.
class TonReview : public ::testing::Test {
  protected:
    TonReview() {
        app_.ton_tab.address_text = ton_table_payee_text(2);
        state_.gram_balance = 3'000'000'000;
        state_.usdt_balance = 5'000'000;
    }
    // Runs the review again on each call, so it reflects the form and balances as they are now.
    // The fixed text makes a comparison fail readably when the review passed.
    std::string failure() {
        review_ton_payment(app_, state_);
        const auto* failed = std::get_if<ton_send::Failed>(&state_.send_state);
        return failed ? failed->text : "not failed";
    }
    WalletApp app_{Network::Regtest};
    TonState state_;
};

TEST_F(TonReview, FormAndFundsErrors) {
    // A comma is not read as a decimal point, so this is a malformed number. "0.0" is well formed
    // but worth nothing and gets its own message.
    app_.ton_tab.amount_text = "1,5";
    EXPECT_EQ(failure(), "Type the amount as a number with a dot, e.g. 1.5 (at most 9 decimals).");
    app_.ton_tab.amount_text = "0.0";
    EXPECT_EQ(failure(), "Type an amount above 0.");

    app_.ton_tab.amount_text = "1";
    // An empty balance means not yet read, so the user is told to wait and not that there is too
    // little.
    state_.gram_balance.reset();
    EXPECT_EQ(failure(), "The balances are not read yet; wait a moment.");
    // A USDT payment is never checked against a balance that was not read.
    state_.gram_balance = 3'000'000'000;
    state_.usdt_balance.reset();
    app_.ton_tab.coin = ton::Asset::Usdt;
    EXPECT_EQ(failure(), "The balances are not read yet; wait a moment.");
}

TEST_F(TonReview, SendAllIgnoresTheAmountText) {
    app_.ton_tab.send_all = true;
    app_.ton_tab.amount_text = "abc";
    review_ton_payment(app_, state_);
    const auto* review = std::get_if<ton_send::Review>(&state_.send_state);
    ASSERT_NE(review, nullptr);
    // An empty amount in the request stands for everything in the wallet. The text in the form is
    // neither parsed nor changed, so "abc" raises no error.
    EXPECT_EQ(review->request.amount, std::nullopt);
    EXPECT_EQ(app_.ton_tab.amount_text, "abc");
}

TEST_F(TonReview, OneGramNeedsItsFeeReserve) {
    app_.ton_tab.amount_text = "1";
    // One GRAM is 1'000'000'000 units and 10'000'000 more, 0.01 GRAM, must stay for fees.
    // 1'009'999'999 is one unit short, and 1'010'000'000 is just enough. Searching backwards from
    // position 0 checks that the message starts with this text.
    state_.gram_balance = 1'009'999'999;
    EXPECT_EQ(failure().rfind("Not enough GRAM: this wallet has 1.009999999 GRAM, ", 0), 0u)
        << failure();
    state_.gram_balance = 1'010'000'000;
    review_ton_payment(app_, state_);
    EXPECT_TRUE(std::holds_alternative<ton_send::Review>(state_.send_state));
}

TEST(TonFormEditable, ByClientAndSendState) {
    TonState state;
    // Without a client nothing could be sent, so the form is locked even though no payment is
    // under way.
    EXPECT_FALSE(ton_form_editable(state));
    state.client = ton::TonRpcClient::with_urls(SocketAddress(IpAddress::loopback_v4(), 9),
                                                {"https://127.0.0.1/api/v2/jsonRPC"});
    for (TonSendState value : {TonSendState{ton_send::Idle{}}, TonSendState{ton_send::Taken{"t"}},
                               TonSendState{ton_send::Failed{"f"}}}) {
        state.send_state = value;
        EXPECT_TRUE(ton_form_editable(state)) << value.index();
    }
    // An unknown payment locks the form like a waiting one, since it may have gone out and a later
    // read can still settle it.
    for (TonSendState value :
         {TonSendState{ton_send::Review{}}, TonSendState{ton_send::Sending{}},
          TonSendState{ton_send::Waiting{}}, TonSendState{ton_send::Unknown{}}}) {
        state.send_state = value;
        EXPECT_FALSE(ton_form_editable(state)) << value.index();
    }
}

TEST(TonNoGramLeftNote, OnlyForSendAllWithUsdtLeft) {
    constexpr std::string_view kNote =
        "Afterwards this wallet has no GRAM left, and its USDT cannot be sent without some.";
    ton::TonSendRequest all;
    // Left without an amount, `all` asks for the whole balance; `some` names 1 GRAM.
    ton::TonSendRequest some;
    some.amount = 1'000'000'000;
    TonState state;
    state.usdt_balance = 0;
    EXPECT_EQ(ton_no_gram_left_note(all, state), std::nullopt);
    // A balance not read gives no note, just like 0: the note appears only when there is known to
    // be USDT left, and the smallest unit is enough.
    state.usdt_balance.reset();
    EXPECT_EQ(ton_no_gram_left_note(all, state), std::nullopt);
    state.usdt_balance = 1;
    EXPECT_EQ(ton_no_gram_left_note(all, state), std::optional<std::string_view>(kNote));
    // The state still holds USDT here, so the named amount alone keeps the note away.
    EXPECT_EQ(ton_no_gram_left_note(some, state), std::nullopt);
}

TEST(TonTabTexts, BalancesLabelsAndNotes) {
    // A balance not read shows as a dash, so it cannot be mistaken for 0. The decimals differ by
    // coin, 9 for GRAM and 6 for USDT, and trailing zeros are dropped: 2'500'000 at 6 decimals is
    // 2.5.
    EXPECT_EQ(ton_balance_text(std::nullopt, 9), "-");
    EXPECT_EQ(ton_balance_text(ton::Coins{3'000'000'000}, 9), "3");
    EXPECT_EQ(ton_balance_text(ton::Coins{2'500'000}, 6), "2.5");
    EXPECT_EQ(usdt_label(Network::Main), "USDT");
    EXPECT_EQ(usdt_label(Network::Test), "USDT (test jetton)");
    EXPECT_EQ(usdt_label(Network::Regtest), "USDT (test jetton)");
    EXPECT_EQ(ton_waiting_note({ton::TonSendOutcome::Accepted{}}), std::nullopt);
    // The reason given by the API is quoted in the note. The empty fallback turns a missing note
    // into a failed comparison, because the text is then not found at position 0.
    EXPECT_EQ(ton_waiting_note({ton::TonSendOutcome::Refused{"rate limit"}}).value_or("").find(
                  "The TON API turned the payment down (rate limit), so"),
              0u);
}

}  // namespace
}  // namespace vorlen::app::ton_tables
