// Frame tests of the Send tab: the funded wallet opened on the start screen over the base chain,
// the real open routine with its own node on free loopback ports, and a real node M beside it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/send_job.hpp"
#include "app/core/send_texts.hpp"
#include "app/core/wallet_app.hpp"
#include "app/gui/colours.hpp"
#include "app/gui/send_tab.hpp"
#include "app/gui/widgets.hpp"
#include "chain/local_chain_view.hpp"
#include "ledger/ids.hpp"
#include "net/proxy.hpp"
#include "node/admission.hpp"
#include "node/own_payments.hpp"
#include "node/status.hpp"
#include "support/fake_chain_link.hpp"
#include "support/loopback.hpp"
#include "support/node_program.hpp"
#include "support/regtest_harness.hpp"
#include "support/send_tab_steps.hpp"
#include "support/test_files.hpp"
#include "support/transfer_builder.hpp"
#include "support/ui_driver.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"
#include "wallet/amount.hpp"
#include "wallet/records.hpp"
#include "wallet/wallet.hpp"
#include "wallet/wallet_file.hpp"
#include "wallet_interface/owner_cookie.hpp"

namespace vorlen::app::send_frames {
namespace {

using namespace std::chrono_literals;
using test_support::default_wallet_file;
using test_support::UiDriver;

// In the smallest units: 150'000'000 is shown as 1.50000000 VRL, with eight decimals. The expected
// texts below spell that amount out, so they must change together with this number.
constexpr std::uint64_t kSendAmount = 150'000'000;

// Everything on screen in one line, for the failure messages: a missing label is easier to explain
// when the log shows what was drawn instead.
std::string send_texts_joined(const UiDriver& ui) {
    return fmt::format("{}", fmt::join(ui.texts(), " | "));
}

// Compares whole texts, so "Sending" is not found inside a longer sentence. For texts that end in
// a reason or a transaction id, use label_starting, which needs only the beginning.
bool send_shows(const UiDriver& ui, std::string_view text) {
    const std::vector<std::string> texts = ui.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::optional<RecordedItem> label_starting(const UiDriver& ui, std::string_view prefix) {
    return test_support::send_tab_label_starting(ui, prefix);
}

bool send_colour_is(const RecordedItem& item, Tone tone) {
    return test_support::send_tab_colour_is(item, tone);
}

// Returns the job by value, so a test can take a payment out of it and keep that copy while later
// frames move the job on.
SendJob job_of(UiDriver& ui) { return test_support::send_tab_job(ui); }

// The session's lock lasts only for this one statement; the returned shared_ptr keeps the node
// alive afterwards. There must be a session already, so call it only after open().
std::shared_ptr<Node> send_own_node(UiDriver& ui) {
    return test_support::linked_node(*ui.app().session->shared->lock());
}

// The HOME holds the base chain and the funded wallet's file; the wallet is opened on the start
// screen, and the window waits for its view of the base chain on the Send tab.
struct SendSetup {
    // The order of the members matters. M is built from `base`, and the driver's arguments need
    // M's address, so `ui` comes last. Destruction runs the other way, so the window is gone
    // before the node it talks to.
    const test_support::BaseChain& base = test_support::base_chain(80);
    test_support::RegtestNode m{{.name = "M", .base = &base}};
    UiDriver ui{{.network = Network::Regtest, .args = {"--regtest", "--peer", m.p2p_text()}}};

    // `running_copy`: the wallet port of the copy already running on this computer, which holds
    // the chain folder the HOME got already.
    void open(std::optional<std::uint16_t> running_copy = std::nullopt) {
        test_support::send_tab_open(ui, base, running_copy);
    }

    // The form filled and "Review payment" clicked; the review on screen.
    void review(std::string_view priority = "Faster (5x fee)") {
        test_support::send_tab_review(ui, priority);
    }

    // Returns the payment's transaction id in hex once an outcome starting with the prefix is
    // shown. A refused payment has an id too, which lets a test check that it turned up nowhere.
    std::string confirm_and_wait(std::string_view outcome_prefix) {
        return test_support::send_tab_confirm_and_wait(ui, outcome_prefix);
    }
};

// The result of hex_decode is used unchecked, so `hex` must be valid and decode to no more bytes
// than a Hash32 holds. Fewer bytes would leave zeros at the end.
Hash32 hash_of(const std::string& hex) {
    auto bytes = hex_decode(hex);
    Hash32 id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

// Reviews the same payment twice. The first review is cancelled and must leave M's pool empty; the
// second is confirmed and followed into M's pool, into a block, into the history and into the
// payee's balance.
TEST(SendFrames, ARealPaymentIsReviewedCancelledSentMinedAndReceived) {
    SendSetup setup;
    // A fatal failure inside a helper only returns from that helper. The macro turns it into an
    // end of the test, which would otherwise go on with a wallet that never opened.
    ASSERT_NO_FATAL_FAILURE(setup.open());
    UiDriver& ui = setup.ui;
    EXPECT_TRUE(ui.has_item("Send VRL"));
    EXPECT_TRUE(ui.field("To address").enabled);

    setup.review();
    {
        // The total shown must be the amount plus the fee. With a fee of 1'000 units, for example,
        // 150'000'000 becomes 150'001'000, shown as 1.50001000 VRL. The fee is read from the
        // prepared transaction, so the test does not depend on a fixed rate.
        const auto prepared = std::get<send_job::Prepared>(job_of(ui));
        EXPECT_EQ(prepared.amount, kSendAmount);
        EXPECT_TRUE(ui.has_item(
            fmt::format("Total: {} VRL", format_amount(kSendAmount + prepared.transaction.fee))));
        EXPECT_TRUE(
            ui.has_item(fmt::format("Fee:   {} VRL", format_amount(prepared.transaction.fee))));
    }
    EXPECT_TRUE(ui.has_item("A payment cannot be undone."));
    EXPECT_FALSE(ui.has_item("Review payment")) << "no second job while one is under review";
    EXPECT_FALSE(ui.field("To address").enabled);
    // Moves towards the end of the tab, so that the button below the review is in view before it
    // is clicked.
    ui.scroll("send tab", -1000);
    ui.click("Cancel");
    EXPECT_TRUE(std::holds_alternative<send_job::Idle>(job_of(ui)));
    EXPECT_TRUE(ui.has_item("Review payment"));
    // Neither the review nor its cancelling may let the transaction out: before "Confirm and send"
    // it exists in this window only.
    EXPECT_EQ(setup.m.pool_size(), 0u);

    setup.review();
    const std::string txid = setup.confirm_and_wait("Sent 1.50000000 VRL. ");
    const RecordedItem sent = *label_starting(ui, "Sent 1.50000000 VRL. ");
    EXPECT_TRUE(send_colour_is(sent, Tone::Green));
    EXPECT_TRUE(sent.value.ends_with("Transaction " + txid));
    // Clicking where "Confirm and send" was does nothing more: the job holds no payment.
    EXPECT_FALSE(ui.has_item("Confirm and send"));

    // The id on screen is text, while the pool is asked by hash. M's pool can report a payment
    // that is still in its stem phase, so the wait below checks both conditions before the block
    // is mined.
    const Hash32 id = hash_of(txid);
    test_support::wait_until(120s, "M pools the payment past its stem phase",
                             [&] { return setup.m.pool_has(id) && !setup.m.stem_has(id); });
    // The block pays A, so that all B gains is the payment.
    test_support::mine_block(setup.m.node(), test_support::funded_wallet().address);
    ui.app().select_tab(Tab::Overview);
    // A condition on the window has to be waited for through the driver, because rows change only
    // when frames are drawn. Conditions on M alone use wait_until instead.
    ui.run_until([&] { return send_shows(ui, "Sent (with fee)"); }, 180s,
                 "the payment as a Sent row");
    {
        // M's chain stays locked only while the payee's balance is worked out, and is free again
        // before the next frames run.
        auto chain = lock_chain(setup.m.node());
        const WalletBalance payee = balance_of_keys(test_support::funded_payee().keys,
                                                    *chain_view_from_local_chain(*chain));
        // Exact equality works only because the payee owns nothing on the base chain. If the base
        // chain ever paid that wallet, this would have to compare the gain instead.
        EXPECT_EQ(payee.total, kSendAmount);
    }
    ui.app().select_tab(Tab::Send);
    ui.frame();
    ui.frame();
    // The outcome must survive a visit to another tab. It stays until "New payment" is clicked,
    // which empties the form and sets the job back to Idle.
    ASSERT_TRUE(label_starting(ui, "Sent 1.50000000 VRL. ")) << send_texts_joined(ui);
    ui.scroll("send tab", -1000);
    ui.click("New payment");
    EXPECT_EQ(ui.field("To address").value, "");
    EXPECT_EQ(ui.field("Amount (VRL)").value, "");
    EXPECT_TRUE(std::holds_alternative<send_job::Idle>(job_of(ui)));
}

// A 1 MiB paste into "To address" keeps no more than an address and the white space around it
// (which the form trims), so the frames after it cost what an address costs.
// The address text after pasting `text` into an empty "To address".
std::string address_after_paste(const std::string& text) {
    UiDriver ui;
    std::string address;
    std::string amount;
    std::uint8_t priority = 0;
    // Draws the form alone, without a wallet or a session. The lambda holds the locals by
    // reference, so whatever the field accepts ends up in `address`.
    ui.draw([&] {
        begin_central_panel("test");
        draw_send_form(true, address, amount, priority);
        end_panel();
    });
    ui.click_kind("field", "To address");
    ui.paste(text);
    // The field takes in the pasted text while it is drawn, so a frame has to run before `address`
    // is read.
    ui.frame();
    return address;
}

TEST(SendForm, TheAddressFieldHoldsAnAddressNotAHugePaste) {
    // 1 << 20 is 1'048'576 characters, of which exactly kAddressFieldBytes must remain: the paste
    // is cut at the limit, not refused as a whole.
    EXPECT_EQ(address_after_paste(std::string(1 << 20, 'V')).size(), kAddressFieldBytes);
    const std::string valid =
        "   " + address_text(test_support::funded_payee().address) + std::string(40, ' ');
    // Guards the test's own input. If the address with its 3 spaces before and 40 after did not
    // fit, the paste would be cut and the comparison below would fail for the wrong reason.
    ASSERT_LE(valid.size(), kAddressFieldBytes);
    const std::string pasted = address_after_paste(valid);
    EXPECT_EQ(pasted, valid);
    // The field keeps the white space as pasted, so parsing has to accept an address with spaces
    // around it.
    EXPECT_TRUE(parse_address(pasted));
}

TEST(SendFrames, ARecordsFailureStillShowsTheSentPaymentAndSaysSo) {
    SendSetup setup;
    ASSERT_NO_FATAL_FAILURE(setup.open());
    UiDriver& ui = setup.ui;
    setup.review();
    const std::filesystem::path records = records_path(default_wallet_file(ui));
    // No temporary file can be made beside the records.
    set_file_fault(FileFault{.op = FileOp::Open,
                             .file_name = test_support::temporaries_of(records.filename().string()),
                             .fail = 1000,
                             .error = ENOSPC});
    // The fault is set only after the review, so that opening the wallet and preparing the payment
    // still have working files. The capture starts before the confirmation, because the error is
    // written while the payment is being sent.
    testing::internal::CaptureStderr();
    // The same outcome as for a payment without trouble: failing to save its details must neither
    // stop the payment nor make it look unsent.
    const std::string txid = setup.confirm_and_wait("Sent 1.50000000 VRL. ");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("saving the payment's details: "), std::string::npos) << errors;
    const auto details = label_starting(ui, "The payment's details could not be saved (");
    ASSERT_TRUE(details) << send_texts_joined(ui);
    EXPECT_TRUE(send_colour_is(*details, Tone::Amber));
    EXPECT_TRUE(details->value.ends_with(
        "This window keeps them and saves them with the next change that can be saved; if the "
        "wallet is closed before that, they are lost."));
    ui.app().select_tab(Tab::Overview);
    ui.frame();
    ui.frame();
    // The history row can only come from the window's memory here, since the check of the file
    // below finds no such payment in it.
    EXPECT_TRUE(send_shows(ui, "Sending")) << send_texts_joined(ui);
    // The fault is lifted before the records are read back, so that the load tests the content of
    // the file and does not meet the fault itself.
    set_file_fault(std::nullopt);
    auto loaded = records_load(records, test_support::funded_wallet().keys);
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_TRUE(std::none_of(loaded->data.payments.begin(), loaded->data.payments.end(),
                             [&](const Payment& payment) { return payment.txid == txid; }));
}

// The node program as the copy already running on this computer, on the HOME's chain folder with
// M as its peer; the window follows it.
TEST(SendFramesHandOver, HandedToTheRunningCopyWithItsCookieAndAfterTheCookieChanged) {
    SendSetup setup;
    // The chain folder must be filled before the node program starts on it, since that program
    // then holds the folder and the window only follows.
    setup.base.copy_to(data_dir(Network::Regtest));
    test_support::TempFolder logs;
    test_support::NodeProgram copy(test_support::NodeProgram::regtest_arguments(
                                       data_dir(Network::Regtest), {"--peer", setup.m.p2p_text()}),
                                   logs.path(), 1);
    // The program's wallet port is needed for open(), so the program has to be ready first.
    copy.wait_ready();
    ASSERT_NO_FATAL_FAILURE(setup.open(copy.wallet_address().port()));
    UiDriver& ui = setup.ui;
    // Without this link the window would be using a node of its own, and the rest of the test
    // would say nothing about handing a payment over.
    ASSERT_TRUE(test_support::linked_to(*ui.app().session->shared->lock(),
                                        ChainKeeper::RunningProgram));

    setup.review();
    EXPECT_FALSE(label_starting(ui, "The Vorlen program already running on this computer has"));
    // The key image names the coin being spent. It is taken while the job is still Prepared,
    // because after the confirmation the job no longer holds the transaction.
    const Bytes32 first_coin =
        std::get<send_job::Prepared>(job_of(ui)).transaction.inputs.front().key_image;
    const std::string txid = setup.confirm_and_wait(
        "Handed 1.50000000 VRL to the Vorlen program already running on this computer, which "
        "sends it on. ");
    EXPECT_TRUE(send_colour_is(*label_starting(ui, "Handed 1.50000000 VRL"), Tone::Green));
    const std::filesystem::path unsent = data_dir(Network::Regtest) / "unsent-transactions.txt";
    // The file may not exist yet, so its existence is checked before it is read. The id in it
    // shows that the running copy itself took the payment over, apart from what the window claims.
    test_support::wait_until(60s, "the copy lists the payment as unsent", [&] {
        return std::filesystem::exists(unsent) &&
               test_support::NodeProgram::file_text(unsent).find(txid) != std::string::npos;
    });
    test_support::wait_until(120s, "M pools the payment",
                             [&] { return setup.m.pool_has(hash_of(txid)); });
    // The wallet view learns of the spend before the cookie changes, so that the payments after
    // it spend other coins.
    ui.run_until(
        [&] {
            // The view may be missing at first, hence the null check. The coin counts as used
            // whether it is listed as pending or already as spent.
            auto state = ui.app().session->shared->lock();
            return state->wallet_view && (state->wallet_view->pending.contains(first_coin) ||
                                          state->wallet_view->spent.contains(first_coin));
        },
        120s, "a wallet view with the first payment");

    // The copy's cookie changes while the next review is on screen: the copy can no longer prove
    // that it holds the folder, so it gets nothing, and the refusal says which proof failed.
    setup.review();
    // Rewritten between the review and the confirmation, so the proof has to be asked for at the
    // moment of handing over. A check made only when the review opened would have passed.
    auto rewritten = wi::write_owner_cookie(data_dir(Network::Regtest));
    ASSERT_TRUE(rewritten) << rewritten.error().full_text();
    const std::string not_proven = fmt::format(
        "Nothing was sent: the program on 127.0.0.1:{} did not prove, with the cookie of this "
        "wallet's chain folder, that it is the Vorlen program holding that folder",
        copy.wallet_address().port());
    const std::string refused = setup.confirm_and_wait(not_proven);
    EXPECT_TRUE(send_colour_is(*label_starting(ui, "Nothing was sent: "), Tone::Red));
    // Two different refusals begin with "Nothing was sent: ". This one must be about the failed
    // proof, and a failed proof must not mark the running program as open to everyone.
    EXPECT_FALSE(label_starting(ui, "Nothing was sent: the Vorlen program already running on this "
                                    "computer now has its wallet interface open to everyone"));
    EXPECT_FALSE(ui.app().session->shared->lock()->running_program_public);

    // A new review warns of no direct route, and its payment is refused the same way.
    setup.review();
    EXPECT_FALSE(label_starting(ui,
                                "The Vorlen program already running on this computer has its "
                                "wallet interface open to everyone"))
        << send_texts_joined(ui);
    const std::string again = setup.confirm_and_wait(not_proven);
    EXPECT_FALSE(ui.app().session->shared->lock()->running_program_public);
    // Read once after both refusals, so one copy of the list serves for both ids. Together with
    // M's pool it shows that neither payment reached the running copy or the network.
    const std::string listed = test_support::NodeProgram::file_text(unsent);
    EXPECT_EQ(listed.find(refused), std::string::npos);
    EXPECT_EQ(listed.find(again), std::string::npos);
    EXPECT_FALSE(setup.m.pool_has(hash_of(refused)));
    EXPECT_FALSE(setup.m.pool_has(hash_of(again)));
}

// A copy without any peer keeps the payment and says why: amber, with its reason in quotes.
TEST(SendFramesHandOver, ACopyWithoutPeersSaysWhyThePaymentWaits) {
    SendSetup setup;
    setup.base.copy_to(data_dir(Network::Regtest));
    test_support::TempFolder logs;
    // Started without "--peer", so this copy has nobody to pass the payment to, although M is
    // running and the window was given its address.
    test_support::NodeProgram copy(
        test_support::NodeProgram::regtest_arguments(data_dir(Network::Regtest)), logs.path(), 1);
    copy.wait_ready();
    ASSERT_NO_FATAL_FAILURE(setup.open(copy.wallet_address().port()));
    UiDriver& ui = setup.ui;
    setup.review();
    constexpr std::string_view kWaits =
        "Handed 1.50000000 VRL to the Vorlen program already running on this computer. It has "
        "not left yet: \"";
    const std::string txid = setup.confirm_and_wait(kWaits);
    const RecordedItem waiting = *label_starting(ui, kWaits);
    EXPECT_TRUE(send_colour_is(waiting, Tone::Amber));
    // kWaits ends with the opening quote and this text begins with the closing one. The reason
    // between them is the copy's own wording and is left open.
    EXPECT_TRUE(
        waiting.value.ends_with("\". That program sends it as soon as it can. Transaction " + txid))
        << waiting.value;
}

// Raises the process-wide "Tor did not start" flag before the driver starts anything, and lowers it
// once the driver, declared after it, has joined its threads.
struct SendTorFailed {
    SendTorFailed() { set_tor_failed_to_start(); }
    ~SendTorFailed() { reset_proxy_settings_for_tests(); }
};

constexpr std::string_view kWaitsForTor =
    "The payment of 1.50000000 VRL is made, but it waits on this computer until it can leave "
    "through Tor (the top of this tab says why it has not yet).";

// Tor failed: the payment waits; the dialog is dismissed with Escape, then confirmed.
TEST(SendFramesWithoutTor, AWaitingPaymentLeavesOnlyOnceSentWithoutTor) {
    const SendTorFailed tor_failed;
    SendSetup setup;
    ASSERT_NO_FATAL_FAILURE(setup.open());
    UiDriver& ui = setup.ui;
    setup.review();
    EXPECT_TRUE(label_starting(ui,
                               "Tor did not start, so this payment will wait on this "
                               "computer."))
        << send_texts_joined(ui);
    // Tor's failure does not block the confirmation: the payment is made and gets its id, but is
    // held back on this computer.
    const std::string txid = setup.confirm_and_wait(kWaitsForTor);
    const Hash32 id = hash_of(txid);
    EXPECT_TRUE(send_colour_is(*label_starting(ui, kWaitsForTor), Tone::Amber));
    ui.run_until(
        [&] {
            // The button can be on screen while still disabled, so both are checked; the item is
            // looked up only once it is known to be there.
            return ui.has_item("Send without Tor...") && ui.item("Send without Tor...").enabled;
        },
        120s, "the choice to send without Tor");
    EXPECT_TRUE(send_own_node(ui)->own_tx_waits_for_route(id));

    ui.scroll("send tab", 1000);
    // Three labels differ only at the end: "Send without Tor..." opens the dialog, "Send without
    // Tor?" is its title and "Send without Tor" confirms it. The tests rely on exact matches to
    // tell them apart.
    ui.click("Send without Tor...");
    ASSERT_TRUE(ui.has_item("Send without Tor?")) << send_texts_joined(ui);
    ui.press_escape();
    ui.frame();
    EXPECT_FALSE(ui.has_item("Send without Tor?"));
    // The flag must go down along with the dialog. Escape also counts as a no: the payment is
    // still waiting and M has not seen it.
    EXPECT_FALSE(ui.app().send_tab.send_without_tor_open);
    EXPECT_FALSE(setup.m.pool_has(id));
    EXPECT_TRUE(label_starting(ui, kWaitsForTor));

    ui.click("Send without Tor...");
    ASSERT_TRUE(ui.has_item("Send without Tor?"));
    ui.click("Send without Tor");
    ui.run_until([&] { return label_starting(ui, "1 payment left without Tor.").has_value(); }, 60s,
                 "the payment sent without Tor");
    EXPECT_TRUE(send_colour_is(*label_starting(ui, "1 payment left without Tor."), Tone::Green));
    // First M must really have the payment, then the window must replace its waiting text with the
    // ordinary one for a sent payment.
    test_support::wait_until(120s, "M pools the payment", [&] { return setup.m.pool_has(id); });
    ui.run_until([&] { return label_starting(ui, "Sent 1.50000000 VRL. ").has_value(); }, 60s,
                 "the payment shown as sent");
}

// A payment waiting for Tor, confirmed; its transaction.
Transaction send_and_wait_for_tor(SendSetup& setup) {
    // The transaction is copied between the review and the confirmation, the only time the job is
    // Prepared; std::get throws for any other state. The caller must hold a SendTorFailed, or the
    // waiting text would not come.
    setup.review();
    const Transaction tx = std::get<send_job::Prepared>(job_of(setup.ui)).transaction;
    setup.confirm_and_wait(kWaitsForTor);
    return tx;
}

TEST(SendFramesWithoutTor, AGivenUpPaymentIsShownNotSentAndCanBeMadeAgain) {
    const SendTorFailed tor_failed;
    SendSetup setup;
    ASSERT_NO_FATAL_FAILURE(setup.open());
    UiDriver& ui = setup.ui;
    const Transaction tx = send_and_wait_for_tor(setup);
    const Hash32 id = transaction_id(tx);
    const std::vector<Hash32> ids{id};
    // Gives the payment up directly in the window's own node, so the test need not wait out the
    // day and a half that the text speaks of.
    give_up_own_payments(*send_own_node(ui), ids);
    constexpr std::string_view kGivenUp =
        "The payment of 1.50000000 VRL was not sent. It did not leave within a day and a half";
    ui.run_until([&] { return label_starting(ui, kGivenUp).has_value(); }, 60s,
                 "the given-up text");
    EXPECT_TRUE(send_colour_is(*label_starting(ui, kGivenUp), Tone::Red));
    ui.app().select_tab(Tab::Overview);
    ui.run_until([&] { return send_shows(ui, "Not sent: make it again"); }, 60s,
                 "the history's given-up row");
    ui.app().select_tab(Tab::Send);
    ui.frame();
    ui.run_until(
        [&] {
            // The given-up payment's coin must leave the pending set first; until then the wallet
            // counts it as in use, and the new review could not be sure of finding coins.
            auto state = ui.app().session->shared->lock();
            return state->wallet_view &&
                   !state->wallet_view->pending.contains(tx.inputs.front().key_image);
        },
        120s, "a wallet view without the given-up payment");
    setup.review();
    // Making the payment again builds a new transaction with its own id; the old one is not
    // revived, and M never sees it.
    EXPECT_NE(transaction_id(std::get<send_job::Prepared>(job_of(ui)).transaction), id);
    EXPECT_FALSE(setup.m.pool_has(id));
}

TEST(SendFramesWithoutTor, APaymentWhoseCoinsAnotherSpentIsShownNotSent) {
    const SendTorFailed tor_failed;
    SendSetup setup;
    ASSERT_NO_FATAL_FAILURE(setup.open());
    UiDriver& ui = setup.ui;
    const Transaction tx = send_and_wait_for_tor(setup);
    const Bytes32 image = tx.inputs.front().key_image;

    // Another copy of the wallet spends the same coin through M.
    ChainViewPtr view;
    {
        // The view outlives this block but the lock does not, so M's chain is not kept locked
        // while the other transfer is built and submitted.
        auto chain = lock_chain(setup.m.node());
        view = chain_view_from_local_chain(*chain);
    }
    std::vector<OwnedOutput> owned = owned_outputs(test_support::funded_wallet().keys, *view);
    // The wallet's output holds its key image in another form than the transaction input does, so
    // it is encoded before the two are compared.
    const auto coin = std::find_if(owned.begin(), owned.end(), [&](const OwnedOutput& output) {
        return output.key_image.encode() == image;
    });
    ASSERT_NE(coin, owned.end());
    const std::vector<OwnedOutput> spend{*coin};
    // Amount and payee need not match the waiting payment. Spending an output with the same key
    // image is enough to make the two exclude each other.
    auto other =
        test_support::build_test_transfer(*view, spend, test_support::funded_payee().address, 1000,
                                          test_support::funded_wallet().address);
    ASSERT_TRUE(other) << other.error().full_text();
    // M can accept this one because the first payment is still waiting for Tor and never reached
    // M's pool.
    auto handed = submit_foreign_transaction(setup.m.node(), other->tx);
    ASSERT_TRUE(handed) << handed.error().full_text();
    const Hash32 other_id = transaction_id(other->tx);
    test_support::wait_until(120s, "M pools the other payment past its stem phase", [&] {
        return setup.m.pool_has(other_id) && !setup.m.stem_has(other_id);
    });
    // Once the block holds the other payment, the coin is spent on the chain. The window's node
    // gets that block from M, and the waiting payment can no longer be valid.
    test_support::mine_block(setup.m.node(), test_support::funded_wallet().address);
    constexpr std::string_view kReplaced =
        "The payment of 1.50000000 VRL was not sent: another payment spent its coins first, "
        "perhaps from another copy of this wallet. Transaction ";
    ui.run_until([&] { return label_starting(ui, kReplaced).has_value(); }, 180s,
                 "the replaced payment's text");
    EXPECT_TRUE(send_colour_is(*label_starting(ui, kReplaced), Tone::Red));
}

}  // namespace
}  // namespace vorlen::app::send_frames
