// The Send tab's texts and choices: the form checks, readiness, ages, the review, the waiting
// panel, the "until" part and how a submitted payment is worded from the node and the views.
#include "app/core/send_texts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/core/send_job.hpp"
#include "app/core/tor_start.hpp"
#include "support/chain_builder.hpp"
#include "support/fake_chain_link.hpp"
#include "support/regtest_harness.hpp"
#include "wallet/amount.hpp"

namespace vorlen::app {
namespace {

using std::chrono::seconds;

// The payee's address as a user would type it. ReviewChecksInOrder feeds it to review_checks and
// expects back both the same text and the address it was made from.
std::string payee_text() { return address_text(test_support::funded_payee().address); }

// State with a wallet view that holds no blocks and no pending spends. That is enough for
// review_checks to take the chain as loaded, while a default AppShared has no view at all and gets
// the "still loading" text.
AppShared with_view() {
    AppShared shared;
    shared.wallet_view = build_chain_view(1, 1, {}, {});
    return shared;
}

// The failure text tells which check spoke first. The row with "V123" and "abc" has two wrong
// fields and must report the address, so the address is checked before the amount. The last row
// has both fields right and fails on the missing view alone.
TEST(SendTexts, ReviewChecksInOrder) {
    const AppShared ready = with_view();
    struct Case {
        std::string address, amount;
        bool view;
        std::string failed;
    };
    // One text covers five kinds of bad amount: nine decimals where a coin has eight, an empty
    // field, letters, a decimal comma, and a number too large. 99999999999999999999 is about 1e20,
    // already above the 64-bit limit of about 1.8e19 before it is scaled to the smallest unit.
    const std::string bad_amount = "Type the amount as a number, e.g. 1.5";
    const std::vector<Case> cases = {
        {"V123", "1.5", true, "This is not a valid Vorlen address."},
        {"V123", "abc", true, "This is not a valid Vorlen address."},
        {payee_text(), "1.123456789", true, bad_amount},
        {payee_text(), "", true, bad_amount},
        {payee_text(), "abc", true, bad_amount},
        {payee_text(), "1,5", true, bad_amount},
        {payee_text(), "99999999999999999999", true, bad_amount},
        {payee_text(), "1.5", false, "The wallet is still loading the chain."},
    };
    for (const Case& c : cases) {
        auto checked = review_checks(c.address, c.amount, c.view ? ready : AppShared{});
        auto* failed = std::get_if<send_job::Failed>(&checked);
        ASSERT_NE(failed, nullptr) << c.address << " / " << c.amount;
        EXPECT_EQ(failed->text, c.failed) << c.address << " / " << c.amount;
    }
    // Blanks around both fields are dropped before parsing, and to_text keeps the trimmed address.
    // The amount is counted in units of a hundred-millionth, so 1.5 becomes 150,000,000.
    auto checked = review_checks("  " + payee_text() + " ", " 1.5 ", ready);
    auto* passed = std::get_if<PaymentToPrepare>(&checked);
    ASSERT_NE(passed, nullptr);
    EXPECT_EQ(passed->amount, 150'000'000u);
    EXPECT_EQ(passed->to_text, payee_text());
    EXPECT_EQ(passed->to, test_support::funded_payee().address);
}

// One state is changed step by step, so an expectation depends on the fields set and reset above
// it. Moving a block, or leaving out a reset, changes which reason is the one under test.
TEST(SendTexts, Readiness) {
    constexpr std::uint64_t kNow = 1'800'000'000;
    AppShared shared;
    // The tip is 180 seconds older than kNow, which the texts below show as 3 min.
    shared.tip_time = kNow - 180;
    shared.chain_height = 10;
    // Being 100 blocks behind still counts as ready, and 101 does not. The text follows the same
    // limit: at 100 it speaks of reaching another node, while at 101 it gives the block count,
    // with 10 + 101 = 111 as the goal.
    shared.blocks_behind = 100;
    EXPECT_FALSE(send_not_ready(shared));
    EXPECT_EQ(send_readiness_text(shared, kNow),
              "You can send once this computer has reached another node and caught up with the "
              "network. Its newest block is 3 min old.");
    shared.blocks_behind = 101;
    EXPECT_TRUE(send_not_ready(shared));
    EXPECT_EQ(send_readiness_text(shared, kNow),
              "You can send once this computer has caught up with the network (block 10 of "
              "111).");
    // With no blocks behind, the catching-up text alone is enough to hold sending back. The goal
    // is then 10 + 0, hence "block 10 of 10".
    shared.blocks_behind = 0;
    shared.catching_up_text = "Catching up";
    EXPECT_TRUE(send_not_ready(shared));
    EXPECT_NE(send_readiness_text(shared, kNow).find("(block 10 of 10)"), std::string::npos);
    shared.catching_up_text.reset();
    // The catching-up text was taken away first, so not_synced is the one thing left that can make
    // this state not ready.
    shared.not_synced = true;
    EXPECT_TRUE(send_not_ready(shared));

    // From here the chain is kept by another program, and the texts name that program instead of
    // this computer. not_synced is still set from above, so the three variants differ just by
    // behind_unknown and running_program_public.
    shared.chain_link = test_support::fake_link(ChainKeeper::RunningProgram);
    shared.behind_unknown = true;
    EXPECT_EQ(send_readiness_text(shared, kNow),
              "You can send once the Vorlen program already running on this computer has caught "
              "up with the network. Its newest block is 3 min old. That program is an older "
              "version of Vorlen, which does not say how far behind it is: update it, and this "
              "app can tell.");
    shared.behind_unknown = false;
    shared.running_program_public = true;
    EXPECT_EQ(send_readiness_text(shared, kNow),
              "You can send once the Vorlen program already running on this computer has caught "
              "up with the network. Its newest block is 3 min old, and it does not say whether "
              "it has reached another node.");
    shared.running_program_public = false;
    EXPECT_EQ(send_readiness_text(shared, kNow),
              "You can send once the Vorlen program already running on this computer has reached "
              "another node and caught up with the network. Its newest block is 3 min old.");
    // A tip ahead of the clock is 0 old.
    shared.tip_time = kNow + 1000;
    // A plain unsigned subtraction of a tip time 1000 seconds in the future would wrap to a huge
    // age, so the age has to stop at zero.
    EXPECT_NE(send_readiness_text(shared, kNow).find("is 0 min old"), std::string::npos);

    // The goal height must not wrap. UINT64_MAX - 10 plus 101 would come out as 90 in 64 bits, a
    // goal far below the current block, so the text stops at UINT64_MAX.
    AppShared far;
    far.chain_height = UINT64_MAX - 10;
    far.blocks_behind = 101;
    EXPECT_EQ(send_readiness_text(far, kNow),
              fmt::format("You can send once this computer has caught up with the network "
                          "(block {} of {}).",
                          UINT64_MAX - 10, UINT64_MAX));
}

// A larger unit is used from two of it on, and parts of a unit are cut off, not rounded. 7199 s is
// 119 full minutes and 7200 s is 2 hours; 172799 s is 47 full hours and 172800 s is 2 days.
TEST(SendTexts, Ages) {
    EXPECT_EQ(format_age(7199), "119 min");
    EXPECT_EQ(format_age(7200), "2 hours");
    EXPECT_EQ(format_age(172799), "47 hours");
    EXPECT_EQ(format_age(172800), "2 days");
}

TEST(SendTexts, ReviewLinesAndFeeNames) {
    // The total is the sum of both arguments: 150,000,000 + 10,000 = 150,010,000 units, shown as
    // 1.50010000.
    const auto lines = review_lines(150'000'000, 10'000, "Vabc");
    EXPECT_EQ(lines[0], "Send:  1.50000000 VRL");
    EXPECT_EQ(lines[1], "Fee:   0.00010000 VRL");
    EXPECT_EQ(lines[2], "Total: 1.50010000 VRL");
    EXPECT_EQ(lines[3], "To:    Vabc");
    // UINT64_MAX + 5 would wrap to 4 and show a tiny total, so the sum has to stay at the maximum.
    // substr(7) cuts off the label "Total: ", which is seven characters long.
    EXPECT_EQ(review_lines(UINT64_MAX, 5, "")[2].substr(7), format_amount(UINT64_MAX) + " VRL");
    EXPECT_EQ(fee_priority_name(0), "Normal fee (cheapest)");
    EXPECT_EQ(fee_priority_name(1), "Faster (5x fee)");
    EXPECT_EQ(fee_priority_name(2), "Fast (25x fee)");
    EXPECT_EQ(fee_priority_name(3), "Fastest (1000x fee)");
}

// The rows fix which fact wins when several hold, and when the review says nothing about the route
// (no value). A row's function sets just the fields it needs on a default state.
TEST(SendTexts, RouteNote) {
    // Several rows capture this link by reference, so it has to be declared before the table and
    // outlive the loop that calls them.
    const auto own = test_support::fake_link();
    struct Case {
        std::function<void(AppShared&)> set;
        std::optional<std::string> note;
    };
    const std::string wait_here =
        ": it will wait on this computer. The top of this tab then says more, and offers sending "
        "it without Tor.";
    const std::vector<Case> cases = {
        {[](AppShared& s) {
             // Tor has failed here as well, but the open wallet interface of the running program
             // decides: that program sends the payment on directly, so this computer's Tor does
             // not matter to it.
             s.chain_link = test_support::fake_link(ChainKeeper::RunningProgram);
             s.running_program_public = true;
             s.tor_failed = true;
         },
         "The Vorlen program already running on this computer has its wallet interface open to "
         "everyone, so it takes this payment as anyone's: it leaves directly, hidden by "
         "Dandelion++ only, not through Tor."},
        {[](AppShared& s) { s.tor_failed = true; },
         "Tor did not start, so this payment will wait on this computer. The top of this tab "
         "then offers Tor bridges, or sending it without Tor."},
        {[](AppShared& s) {
             // With an I2P proxy beside the failed Tor the payment may have another way out, so
             // the note says "may wait" where the row above says "will wait".
             s.tor_failed = true;
             s.i2p_proxy_set = true;
         },
         "Tor did not start, so this payment may wait on this computer. The top of this tab "
         "then offers Tor bridges, or sending it without Tor."},
        {[&](AppShared& s) {
             s.chain_link = own;
             s.no_tor = true;
             s.outbound_peer_count = 1;
         },
         "This payment leaves directly, without Tor (see the Tor section below)."},
        {[&](AppShared& s) {
             // The same choice as in the row above but with no outbound peer: the first sentence
             // stays, and a second one explains why the payment still waits.
             s.chain_link = own;
             s.no_tor = true;
         },
         "This payment leaves directly, without Tor (see the Tor section below). This computer "
         "has not connected to another node yet, so it waits here until it has."},
        {[&](AppShared& s) {
             s.chain_link = own;
             // A route wait of 180 seconds is long enough for the note. Which Tor is in use picks
             // the first half of the sentence, and wait_here is the half that both kinds share.
             s.tor_route_wait = seconds(180);
             s.tor_in_use = std::string(tor_kind_label(TorKind::LocalTor));
         },
         "No node has been reached through the Tor on this computer" + wait_here},
        {[&](AppShared& s) {
             s.chain_link = own;
             s.tor_route_wait = seconds(180);
             s.tor_in_use = std::string(tor_kind_label(TorKind::BuiltIn));
         },
         "No node has been found yet to pass this payment on through Tor" + wait_here},
        {[&](AppShared& s) {
             // The same wait of 180 seconds, but a route the user set themselves silences the
             // note.
             s.chain_link = own;
             s.tor_route_wait = seconds(180);
             s.own_route_setting = true;
         },
         std::nullopt},
        {[&](AppShared& s) {
             // No note comes from either side: a proxy that is set takes away the "without Tor"
             // note that no_tor gives in the rows above, and 179 seconds is one short of the wait
             // that counts.
             s.chain_link = own;
             s.no_tor = true;
             s.proxy_set = true;
             s.tor_route_wait = seconds(179);
         },
         std::nullopt},
        {[](AppShared&) {}, std::nullopt},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        AppShared shared;
        cases[n].set(shared);
        EXPECT_EQ(review_route_note(shared), cases[n].note) << "case " << n;
    }
}

// Checks when the panel appears, which of its three cases it shows and which wait it reports. The
// payment's wait counts from 180 seconds on, or earlier when Tor failed or no route has been found
// for that long.
TEST(SendTexts, WaitingPanelChoice) {
    struct Case {
        std::function<void(AppShared&)> set;
        std::optional<WaitingCase> waiting;
        seconds waited;
    };
    const std::vector<Case> cases = {
        {[](AppShared& s) { s.own_payment_wait = seconds(180); }, WaitingCase::WaitingForTor,
         seconds(180)},
        {[](AppShared& s) {
             s.own_payment_wait = seconds(30);
             s.tor_failed = true;
         },
         WaitingCase::WaitingForTor, seconds(30)},
        {[](AppShared& s) {
             // The route's wait of 180 seconds opens the panel, but the time reported is the
             // payment's own 30 seconds.
             s.own_payment_wait = seconds(30);
             s.tor_route_wait = seconds(180);
         },
         WaitingCase::WaitingForTor, seconds(30)},
        {[](AppShared& s) {
             s.own_payment_wait = seconds(30);
             s.tor_route_wait = seconds(180);
             s.own_route_setting = true;
         },
         std::nullopt, seconds(0)},
        {[](AppShared& s) { s.own_payment_route_wait = seconds(180); },
         WaitingCase::WaitingWithoutTor, seconds(180)},
        {[](AppShared& s) { s.tor_failed = true; }, WaitingCase::TorNotStarted, seconds(0)},
        {[](AppShared& s) { s.own_payment_route_wait = seconds(179); }, std::nullopt, seconds(0)},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        AppShared shared;
        cases[n].set(shared);
        const std::optional<WaitingPanel> panel = waiting_panel_choice(shared);
        ASSERT_EQ(panel.has_value(), cases[n].waiting.has_value()) << "case " << n;
        // Rows without a panel stop here, so the waited value they carry is just a filler and is
        // not compared.
        if (!panel) continue;
        EXPECT_EQ(panel->waiting, *cases[n].waiting) << "case " << n;
        EXPECT_EQ(panel->waited, cases[n].waited) << "case " << n;
    }
}

// Like Readiness, this walks one state through several changes. The order of the steps shows which
// reason comes first when a payment has more than one to wait for.
TEST(SendTexts, UntilPart) {
    AppShared shared;
    // An unsent list that cannot be saved comes before the route, so the text names the file and
    // what may hold it open. The path is reset below to let the route reasons through.
    shared.unsent_list_path = "/data/unsent.txt";
    EXPECT_EQ(waiting_until_text(shared, OwnPaymentState::WaitsForRoute),
              "its list of unsent payments, /data/unsent.txt, can be saved: close any program "
              "that keeps that file open, such as a backup tool or a virus scanner");
    shared.unsent_list_path.reset();
    EXPECT_EQ(waiting_until_text(shared, OwnPaymentState::WaitsToLeaveDirectly),
              "this computer has connected to another node; it then leaves directly, without "
              "Tor");
    shared.outbound_peer_count = 1;
    EXPECT_EQ(waiting_until_text(shared, OwnPaymentState::WaitsToLeaveDirectly),
              "its next try, within a minute, through a node this computer connected to; it "
              "leaves directly, without Tor");
    // The two endings point to different places. The status line is named while the payment's wait
    // is short; once it reaches 180 seconds, the wait at which waiting_panel_choice opens a panel,
    // the text points to the top of the tab.
    const std::string status = " (the status line shows how that is doing)";
    const std::string top = " (the top of this tab says why it has not yet)";
    EXPECT_EQ(waiting_until_text(shared, OwnPaymentState::WaitsForRoute),
              "it can leave through Tor" + status);
    shared.i2p_proxy_set = true;
    EXPECT_EQ(waiting_until_text(shared, OwnPaymentState::WaitsForRoute),
              "it can leave through I2P" + status);
    // One of these three signs of Tor beside the I2P proxy is enough to name both routes, and a
    // Tor that failed to start counts too. The functions work on a copy, so a sign is tested
    // without the ones before it.
    for (auto set : std::vector<std::function<void(AppShared&)>>{
             [](AppShared& s) { s.tor_in_use = "built-in Tor"; },
             [](AppShared& s) { s.proxy_set = true; }, [](AppShared& s) { s.tor_failed = true; }}) {
        AppShared both = shared;
        set(both);
        EXPECT_EQ(waiting_until_text(both, OwnPaymentState::WaitsForRoute),
                  "it can leave through Tor or I2P" + status);
    }
    shared.i2p_proxy_set = false;
    shared.own_payment_wait = seconds(180);
    EXPECT_EQ(waiting_until_text(shared, OwnPaymentState::WaitsForRoute),
              "it can leave through Tor" + top);
}

// A view of `heights` blocks; block `spend_at` holds a transaction with `tx_public` spending
// `key_image`, and the pool spends `pending`.
ChainViewPtr view_spending(std::uint64_t heights, std::optional<std::uint64_t> spend_at,
                           const Bytes32& key_image, const Bytes32& tx_public,
                           std::vector<Bytes32> pending = {}) {
    std::vector<CompactBlock> blocks;
    for (std::uint64_t height = 0; height < heights; ++height) {
        CompactBlock block;
        block.height = height;
        // The first hash byte is the height plus one, so block 0 does not get the all-zero hash
        // and neighbours differ. That holds for the short chains used here; the byte would repeat
        // after 256 blocks.
        block.hash[0] = static_cast<std::uint8_t>(height + 1);
        if (height > 0) block.prev = blocks.back().hash;
        CompactTx coinbase;
        coinbase.coinbase = 1;
        block.txs.push_back(coinbase);
        // The spend goes behind the coinbase in its block. A spend_at of `heights` or more matches
        // no block, and the view then holds no spend at all.
        if (spend_at && *spend_at == height) {
            CompactTx tx;
            tx.tx_public = tx_public;
            tx.key_images = {key_image};
            block.txs.push_back(tx);
        }
        blocks.push_back(std::move(block));
    }
    return build_chain_view(1, 1, std::move(blocks), std::move(pending));
}

// note_wallet_view writes what it saw into the job inside shared.send_job, and submitted_outcome
// words the result from that. The checks therefore fetch the job from the state again, while the
// local `job` stays as first made and serves as a template further down.
TEST(SendTexts, SubmittedOutcome) {
    const Bytes32 image{1};
    const Bytes32 ours{2};
    const Bytes32 theirs{3};
    send_job::Submitted job;
    job.txid_hex = std::string(64, 'a');
    job.amount = 150'000'000;
    job.key_image = image;
    job.tx_public = ours;
    // The first view has blocks 0 to 4, and the later spends lie in blocks 6 and 7, so they are at
    // or above this height and can be the payment's own.
    job.made_at_height = 5;
    AppShared shared;
    const std::string green =
        "Sent 1.50000000 VRL. It is confirmed by the next block, in about "
        "30 seconds. Transaction " +
        job.txid_hex;
    const std::string forgotten =
        "The payment of 1.50000000 VRL is no longer kept by this computer's node, and no block "
        "holds it. Its coins may be free again: check the history before making it again. "
        "Transaction " +
        job.txid_hex;
    const std::string replaced =
        "The payment of 1.50000000 VRL was not sent: another payment spent its coins first, "
        "perhaps from another copy of this wallet. Transaction " +
        job.txid_hex;

    // Seen in one new view only: not judged yet.
    shared.send_job = job;
    shared.wallet_view = view_spending(5, std::nullopt, image, ours);
    note_wallet_view(shared);
    auto outcome = submitted_outcome(shared, std::get<send_job::Submitted>(shared.send_job));
    EXPECT_EQ(outcome.tone, Tone::Green);
    EXPECT_EQ(outcome.text, green);
    // The same view again counts once.
    note_wallet_view(shared);
    EXPECT_EQ(std::get<send_job::Submitted>(shared.send_job).views_seen, 1u);
    // A second view without it anywhere, and no node that keeps it.
    shared.chain_link = test_support::fake_link();
    shared.wallet_view = view_spending(6, std::nullopt, image, ours);
    note_wallet_view(shared);
    outcome = submitted_outcome(shared, std::get<send_job::Submitted>(shared.send_job));
    EXPECT_EQ(outcome.tone, Tone::Green) << "without a node to ask, nothing says it is gone";
    // Waiting in the view's pool set: green.
    shared.wallet_view = view_spending(6, std::nullopt, image, ours, {image});
    note_wallet_view(shared);
    EXPECT_EQ(submitted_outcome(shared, std::get<send_job::Submitted>(shared.send_job)).text,
              green);
    // Spent in a block by itself: green; by another: red; not while catching up.
    shared.wallet_view = view_spending(8, 6, image, ours);
    note_wallet_view(shared);
    EXPECT_EQ(submitted_outcome(shared, std::get<send_job::Submitted>(shared.send_job)).text,
              green);
    // The same coin is spent, but by a transaction with another public key, which is how a rival
    // payment is told from this one.
    shared.wallet_view = view_spending(8, 7, image, theirs);
    note_wallet_view(shared);
    outcome = submitted_outcome(shared, std::get<send_job::Submitted>(shared.send_job));
    EXPECT_EQ(outcome.tone, Tone::Red);
    EXPECT_EQ(outcome.text, replaced);
    // The recorded spend has not changed. While the node is catching up the red text is held back,
    // and it is the catching-up text alone that turns the tone green.
    shared.catching_up_text = "Catching up";
    EXPECT_EQ(submitted_outcome(shared, std::get<send_job::Submitted>(shared.send_job)).tone,
              Tone::Green);
    shared.catching_up_text.reset();

    // Without inputs nothing is judged from views.
    send_job::Submitted bare = job;
    // Without a key image there is no coin to look for, so even five views and a spend marked as
    // another's leave the text green.
    bare.key_image.reset();
    bare.views_seen = 5;
    bare.spend = SpendSeen::ByAnother;
    EXPECT_EQ(submitted_outcome(shared, bare).text, green);
    // The forgotten text needs the second view.
    send_job::Submitted gone = job;
    gone.spend = SpendSeen::Nowhere;
    gone.views_seen = 2;
    // A state without a link has no node that could say the payment is gone, so two views without
    // it are not enough.
    AppShared no_link;
    EXPECT_EQ(submitted_outcome(no_link, gone).text, green);

    // This computer's node, which does not keep it: forgotten after the second view only.
    test_support::RegtestNode node({.name = "own"});
    AppShared own;
    own.chain_link = test_support::own_node_link(node.shared());
    gone.views_seen = 1;
    EXPECT_EQ(submitted_outcome(own, gone).text, green);
    gone.views_seen = 2;
    EXPECT_EQ(submitted_outcome(own, gone).tone, Tone::Red);
    EXPECT_EQ(submitted_outcome(own, gone).text, forgotten);
    // Given up while a pool transaction still spends its key image: the given-up text.
    Hash32 id{};
    id.fill(0xaa);
    // The set holds ids as bytes: the job's 64 letters 'a' are 32 bytes of 0xaa. The lock lasts
    // for this statement, so submitted_outcome can take it again below.
    node.node().relay.lock()->given_up.insert(id);
    gone.spend = SpendSeen::InPool;
    EXPECT_TRUE(submitted_outcome(own, gone).text.starts_with(
        "The payment of 1.50000000 VRL was not sent. It did not leave within a day and a half"));
}

TEST(SendTexts, FindSpendWalksOnlyNewBlocks) {
    const Bytes32 image{9};
    const Bytes32 ours{7};
    // Blocks 0 to 9 with the spend in block 8. A search from 5 reaches it and compares the
    // transaction's public key. A search from 9 starts past it, so even the matching key does not
    // make it this payment's spend.
    const ChainViewPtr view = view_spending(10, 8, image, ours);
    EXPECT_EQ(find_spend(*view, image, ours, 5), SpendSeen::ByThisPayment);
    EXPECT_EQ(find_spend(*view, image, Bytes32{8}, 5), SpendSeen::ByAnother);
    // Spent below the height the payment was made at: by something else.
    EXPECT_EQ(find_spend(*view, image, ours, 9), SpendSeen::ByAnother);
    EXPECT_EQ(find_spend(*view, Bytes32{4}, ours, 0), SpendSeen::Nowhere);
    const ChainViewPtr pooled = view_spending(3, std::nullopt, image, ours, {image});
    EXPECT_EQ(find_spend(*pooled, image, ours, 0), SpendSeen::InPool);
}

TEST(SendTexts, JobTransitions) {
    SendJob job = send_job::Prepared{Transaction{}, "V", 5};
    EXPECT_FALSE(send_form_editable(job));
    // Taking the prepared payment leaves Sending in its place. That swap is what stops a second
    // click on the confirmation from sending twice.
    auto taken = take_prepared(job);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->amount, 5u);
    EXPECT_TRUE(std::holds_alternative<send_job::Sending>(job));
    EXPECT_FALSE(take_prepared(job)) << "a second confirmation finds nothing to send";
    EXPECT_FALSE(send_form_editable(job));
    EXPECT_FALSE(send_form_editable(send_job::Preparing{}));
    // The form opens again in all the states where nothing is being prepared, confirmed or sent,
    // after a failure as well as after a success.
    for (const SendJob& open :
         std::vector<SendJob>{send_job::Idle{}, send_job::HandedOn{}, send_job::HandedWaiting{},
                              send_job::Submitted{}, send_job::Failed{}})
        EXPECT_TRUE(send_form_editable(open));
    EXPECT_TRUE(send_job_has_result(send_job::Submitted{}));
    EXPECT_FALSE(send_job_has_result(send_job::Failed{}));
    EXPECT_FALSE(send_job_has_result(send_job::Idle{}));
}

}  // namespace
}  // namespace vorlen::app
