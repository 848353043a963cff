// Frame tests of the Overview: wallets opened on the start screens in a temporary HOME, the real
// open routine with its own node on free loopback ports, and real nodes beside it.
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

#include "app/core/history.hpp"
#include "app/core/start_screens.hpp"
#include "app/core/wallet_app.hpp"
#include "app/gui/colours.hpp"
#include "chain/chain_open.hpp"
#include "chain/local_chain_view.hpp"
#include "node/own_payments.hpp"
#include "p2p/outbound.hpp"
#include "support/fake_chain_link.hpp"
#include "support/loopback.hpp"
#include "support/regtest_harness.hpp"
#include "support/test_files.hpp"
#include "support/ui_driver.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"
#include "util/unicode.hpp"
#include "wallet/amount.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/records.hpp"
#include "wallet/wallet_file.hpp"

namespace vorlen::app::overview_frames {
namespace {

using namespace std::chrono_literals;
using test_support::default_wallet_file;
using test_support::listen_on_free_ports;
using test_support::shows;
using test_support::UiDriver;

// Used for wallets created on the start screens as well as for those saved first and then opened.
constexpr std::string_view kPassword = "overview password";

// The wallet file saved in the HOME and opened on the start screen's form.
void open_saved_wallet(UiDriver& ui, const WalletKeys& keys) {
    test_support::open_wallet_on_start_screen(ui, keys, kPassword);
}

// Frames until the open routine published a wallet view of `blocks` blocks.
void await_view(UiDriver& ui, std::uint64_t blocks) {
    // The condition takes the lock afresh at each check and lets it go on return, so the open
    // routine can publish its view between checks.
    ui.run_until(
        [&] {
            auto state = ui.app().session->shared->lock();
            return state->wallet_view && state->wallet_view->height == blocks;
        },
        120s, fmt::format("a wallet view of {} blocks", blocks));
    // The wait looks at the shared state, not at what was drawn, so the last frame may be older
    // than the view. Tests that read the recorded items right after this call rely on these extra
    // frames.
    ui.frame();
    ui.frame();
}

// Null until the open routine has linked its node, which can be later than the first wallet view,
// so a caller has to wait for it. The lock guard is a temporary that lasts to the end of the
// return statement, so the state is read under the lock.
std::shared_ptr<Node> own_node(UiDriver& ui) {
    return test_support::linked_node(*ui.app().session->shared->lock());
}

// One row of the history table as the last frame drew it.
struct ShownRow {
    // Details and their hover stay empty when the row draws no label between its confirmations and
    // its note field, as for the payee's received coins.
    std::string date, kind, amount, confirmations, details, details_hover;
    std::optional<ImVec4> amount_colour;
    bool copy_button = false;
    // "note " followed by the row's id in hex. Tests tell rows apart by it and take the id back
    // out of it.
    std::string note_label;
    std::string note;
    bool note_enabled = false;
};

// The rows after the header's "Note": date, type, amount, confirmations, then the details
// items up to the row's note field.
std::vector<ShownRow> shown_rows(const UiDriver& ui) {
    const std::vector<RecordedItem>& items = ui.items();
    // The style matters as well as the label: it picks the header cell, after which the first row
    // begins.
    auto at = std::find_if(items.begin(), items.end(), [](const RecordedItem& item) {
        return item.label == "Note" && item.style == "strong";
    });
    std::vector<ShownRow> rows;
    if (at == items.end()) return rows;
    ++at;
    // A row takes four labels and at least one item more, so the loop ends when fewer than five
    // items are left, or when something other than a label stands where a date would be.
    while (at + 4 < items.end() && at->kind == "label") {
        ShownRow row;
        row.date = at[0].value;
        row.kind = at[1].value;
        row.amount = at[2].value;
        row.amount_colour = at[2].colour;
        row.confirmations = at[3].value;
        at += 4;
        // The number of details items differs from row to row: a label, a copy button, both or
        // neither. The note field is what ends a row, and if several labels come before it the
        // last one wins.
        for (; at != items.end() && at->kind != "field"; ++at) {
            if (at->kind == "label") {
                row.details = at->value;
                row.details_hover = at->hover;
            }
            if (at->kind == "button" && at->label == "Copy ID") row.copy_button = true;
        }
        // The items ran out before a note field came, so what was gathered is text drawn after the
        // table and not a row. It is dropped.
        if (at == items.end()) break;
        row.note_label = at->label;
        row.note = at->value;
        row.note_enabled = at->enabled;
        rows.push_back(std::move(row));
        ++at;
    }
    return rows;
}

// Text for failure messages, one line for each row. Dates, colours and hovers are left out.
std::string describe(const std::vector<ShownRow>& rows) {
    std::vector<std::string> lines;
    for (const ShownRow& row : rows)
        lines.push_back(fmt::format("{} / {} / {} / {} / {}", row.kind, row.amount,
                                    row.confirmations, row.details, row.note));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

std::size_t count_kind(const std::vector<ShownRow>& rows, std::string_view kind) {
    return static_cast<std::size_t>(std::count_if(
        rows.begin(), rows.end(), [&](const ShownRow& row) { return row.kind == kind; }));
}

// Exact comparison of red, green and blue. Opacity is not compared, and an item recorded without a
// colour matches nothing.
bool same_colour(const std::optional<ImVec4>& colour, ImVec4 expected) {
    return colour && colour->x == expected.x && colour->y == expected.y && colour->z == expected.z;
}

// The balances the library gives for the keys over the base chain.
WalletBalance library_balance(const test_support::BaseChain& base, const WalletKeys& keys) {
    // The chain is opened in a copy, so the base chain that other tests share stays untouched. The
    // folder is declared before the chain and so is destroyed after it.
    test_support::TempFolder folder;
    base.copy_to(folder.path());
    auto chain = open_chain_folder(folder.path(), Network::Regtest);
    // Thrown rather than asserted, because the fatal assertions of GoogleTest can only be used in
    // functions that return void.
    if (!chain) throw test_support::HarnessFailure(chain.error().full_text());
    return balance_of_keys(keys, *chain_view_from_local_chain(*chain));
}

// Counts code points, not bytes, by stepping over each one's encoded length. For "aé", three bytes
// in UTF-8, the steps start at 0 and 1 and end at 3, which gives 2.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += code_point_at(text, at).length) ++count;
    return count;
}

TEST(OverviewFrames, ANewWalletShowsZeroBalancesAndNoTransactions) {
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    // Comes before the wallet is opened, since the open routine starts the node that uses these
    // ports.
    listen_on_free_ports(ui);
    test_support::create_wallet_on_start_screens(ui, kPassword);
    ASSERT_TRUE(ui.app().session);
    // No chain was copied into this HOME, so the view has a single block.
    await_view(ui, 1);

    EXPECT_TRUE(shows(ui, "Balance"));
    EXPECT_EQ(ui.item("0.00000000 VRL").size, 32);
    EXPECT_EQ(ui.item("0.00000000 VRL").style, "strong");
    EXPECT_TRUE(shows(ui, "Available to send now: 0.00000000 VRL"));
    EXPECT_EQ(ui.item("No transactions yet.").style, "weak");
    EXPECT_TRUE(shows(ui, "History"));
    // With no rows the table is left out altogether, header included, and the sentence stands in
    // its place.
    EXPECT_FALSE(ui.has_item("overview history"));
    const std::vector<std::string> texts = ui.texts();
    EXPECT_FALSE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.find("is still locked") != std::string::npos;
    }));
}

TEST(OverviewFrames, TheFundedWalletAndItsPayeeOverTheBaseChain) {
    // 80 is the height the views below are awaited at, and 3 is the number of payments: three Sent
    // rows for the funded wallet, three Received rows for the payee.
    const test_support::BaseChain& base = test_support::base_chain(80, 3);
    {
        UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
        listen_on_free_ports(ui);
        // The driver has to exist first, because the data folder lies in its temporary HOME. The
        // copy has to be there before the wallet opens, or the view would not reach 80 blocks.
        base.copy_to(data_dir(Network::Regtest));
        // A fatal failure inside a helper returns only from that helper. The macro makes it end
        // the test too.
        ASSERT_NO_FATAL_FAILURE(open_saved_wallet(ui, test_support::funded_wallet().keys));
        await_view(ui, 80);

        const std::vector<ShownRow> rows = shown_rows(ui);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(count_kind(rows, "Sent (with fee)"), 3u) << describe(rows);
        // A lower bound, because rows out of view are not drawn and so are missing from the
        // recorded items.
        EXPECT_GE(count_kind(rows, "Mined"), 3u) << describe(rows);
        // History rows run from newest to oldest, so the first match is the newest.
        const auto newest_mined = std::find_if(
            rows.begin(), rows.end(), [](const ShownRow& row) { return row.kind == "Mined"; });
        ASSERT_NE(newest_mined, rows.end());
        // The newest mined coin lies in the top block, which counts as its first confirmation.
        // That is far below the 60 blocks mined coins wait for, hence "locked".
        EXPECT_EQ(newest_mined->confirmations, "1 (locked)") << describe(rows);
        EXPECT_TRUE(newest_mined->amount.starts_with("+"));
        EXPECT_TRUE(same_colour(newest_mined->amount_colour, tone_colour(Tone::Green)));
        for (const ShownRow& row : rows) {
            if (row.kind != "Sent (with fee)") continue;
            EXPECT_TRUE(row.amount.starts_with("-")) << row.amount;
            EXPECT_TRUE(same_colour(row.amount_colour, rgb(220, 90, 70)));
            EXPECT_TRUE(row.details.starts_with("fee ")) << row.details;
            // These payments were made with the base chain and this wallet's records know nothing
            // of them. The row can show the fee from the chain, but has no transaction to copy.
            EXPECT_FALSE(row.copy_button);
            EXPECT_TRUE(row.note_enabled);
            EXPECT_EQ(row.date.size(), 16u) << row.date;
        }

        // The expected figures are worked out from the same blocks without the window, so they
        // follow the base chain if it changes.
        const WalletBalance expected = library_balance(base, test_support::funded_wallet().keys);
        EXPECT_TRUE(shows(ui, fmt::format("{} VRL", format_amount(expected.total))));
        EXPECT_TRUE(shows(
            ui, fmt::format("Available to send now: {} VRL", format_amount(expected.unlocked))));
    }
    {
        UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
        listen_on_free_ports(ui);
        base.copy_to(data_dir(Network::Regtest));
        ASSERT_NO_FATAL_FAILURE(open_saved_wallet(ui, test_support::funded_payee().keys));
        await_view(ui, 80);
        const std::vector<ShownRow> rows = shown_rows(ui);
        // An exact count works here, as the payee has only these three rows and they fit in view.
        ASSERT_EQ(rows.size(), 3u) << describe(rows);
        for (const ShownRow& row : rows) {
            EXPECT_EQ(row.kind, "Received");
            EXPECT_TRUE(row.confirmations.ends_with(" (locked)")) << row.confirmations;
            EXPECT_EQ(row.details, "");
        }
        const WalletBalance expected = library_balance(base, test_support::funded_payee().keys);
        // Everything the payee owns is still locked, which is why the sentence below can be
        // checked against the total. Its times follow from 30 seconds a block: 10 blocks are 5
        // minutes and 60 blocks are 30.
        EXPECT_EQ(expected.unlocked, 0u);
        EXPECT_TRUE(shows(ui, fmt::format("{} VRL is still locked: received coins can be spent "
                                          "after 10 blocks (about 5 minutes), mined coins after "
                                          "60 blocks (about 30 minutes).",
                                          format_amount(expected.total))));
    }
}

// The row of the payment whose key image is `id`, or none.
std::optional<ShownRow> row_of(const UiDriver& ui, const std::string& id) {
    // Looks only at what the last frame drew, so a row scrolled out of view counts as none. The
    // result is a copy and stays valid after further frames.
    for (ShownRow& row : shown_rows(ui))
        if (row.note_label == "note " + id) return row;
    return std::nullopt;
}

TEST(OverviewFrames, APaymentGoesFromNotSentYetToPendingToSentAndTakesNotes) {
    const test_support::BaseChain& base = test_support::base_chain(80, 3);
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    listen_on_free_ports(ui);
    base.copy_to(data_dir(Network::Regtest));
    const WalletKeys& keys = test_support::funded_wallet().keys;
    ASSERT_NO_FATAL_FAILURE(open_saved_wallet(ui, keys));
    await_view(ui, 80);
    // The view and the link to the node are waited for separately, as the view alone does not show
    // that there is a node to submit to.
    ui.run_until([&] { return own_node(ui) != nullptr; }, 60s, "the own node");
    const std::shared_ptr<Node> node = own_node(ui);

    // As the send thread makes a payment: built over the wallet view, recorded, then submitted.
    ChainViewPtr view = ui.app().session->shared->lock()->wallet_view;
    const WalletAddress& payee = test_support::funded_payee().address;
    constexpr std::uint64_t kAmount = 150'000'000;
    auto tx = build_send(keys, *view, payee, kAmount, 0);
    ASSERT_TRUE(tx) << tx.error().full_text();
    const Hash32 txid = transaction_id(*tx);
    Payment payment;
    payment.txid = hex_encode(txid);
    // The key image of the first input is the id under which the chain's history lists a sent
    // payment. Using it here is what later ties the record to its Sent row, and keeps its note
    // when the row changes kind.
    payment.id = hex_encode(tx->inputs.at(0).key_image);
    payment.to = address_text(payee);
    payment.amount = kAmount;
    payment.fee = tx->fee;
    payment.time = system_clock().unix_now();
    {
        // The block ends the hold on the records before the next frames, which read the same store
        // to draw the payment.
        auto store = ui.app().session->records->lock();
        auto added = records_add_payment(*store, payment);
        ASSERT_TRUE(added) << added.error().full_text();
    }
    auto submitted = submit_own_transaction(*node, *tx);
    ASSERT_TRUE(submitted) << submitted.error().full_text();

    ui.frame();
    ui.frame();
    std::vector<ShownRow> rows = shown_rows(ui);
    ASSERT_FALSE(rows.empty());
    // Payments not yet in the history stand above it, so the new one is the top row.
    EXPECT_EQ(rows[0].kind, "Sending") << describe(rows);
    // The row shows what leaves the wallet, the amount and the fee together.
    EXPECT_EQ(rows[0].amount, fmt::format("-{} VRL", format_amount(kAmount + tx->fee)));
    // The node has no peer yet, so the payment is in its own pool but has reached nobody.
    // Connecting to M below is what turns this into "Pending".
    EXPECT_EQ(rows[0].confirmations, "Not sent yet");
    EXPECT_EQ(rows[0].note_label, "note " + payment.id);
    EXPECT_TRUE(rows[0].copy_button);
    EXPECT_EQ(rows[0].details_hover,
              fmt::format("To {}\nTransaction {}", payment.to, payment.txid));
    EXPECT_EQ(count_kind(rows, "Sending"), 1u);
    // The wallet view does not show it yet.
    EXPECT_FALSE(sent_row_ids(ui.app().session->shared->lock()->history).contains(payment.id));

    // M starts from the same base chain, so it knows the outputs the payment spends and can accept
    // it.
    test_support::RegtestNode m({.name = "M", .base = &base});
    p2p::connect_user_address(*node, m.p2p_address());
    ui.run_until(
        [&] {
            auto row = row_of(ui, payment.id);
            return row && row->confirmations == "Pending";
        },
        120s, "the payment pending");
    // The block mined next has to carry the payment, so the test first waits until M holds it in
    // its pool and no longer in the stem phase.
    ui.run_until([&] { return m.pool_has(txid) && !m.stem_has(txid); }, 120s,
                 "M pools the payment past its stem phase");
    test_support::mine_block(m.node(), payee);
    ui.run_until(
        [&] {
            auto row = row_of(ui, payment.id);
            return row && row->kind == "Sent (with fee)";
        },
        180s, "the payment as a Sent row");
    rows = shown_rows(ui);
    // Once the history has a row with the payment's id, the record no longer gives a row of its
    // own, so the payment is not listed twice.
    EXPECT_EQ(count_kind(rows, "Sending"), 0u) << describe(rows);
    const ShownRow sent = *row_of(ui, payment.id);
    EXPECT_EQ(sent.details, fmt::format("fee {}", format_amount(payment.fee)));
    // The recipient is not shown for sent rows without a record, so this hover proves that the
    // record was joined to the row from the chain.
    EXPECT_EQ(sent.details_hover, fmt::format("To {}\nTransaction {}", payment.to, payment.txid));
    EXPECT_EQ(sent.confirmations, "1");
    ASSERT_TRUE(sent.copy_button);
    // A turn of the sideways wheel leaves every column in view.
    ui.scroll_sideways("overview history", -100);
    // The button can be found by its label alone because only a recorded payment has one, and this
    // wallet has a single record.
    ui.click("Copy ID");
    EXPECT_EQ(ui.clipboard(), payment.txid);

    // A note typed and confirmed with Enter is saved under the row's id.
    const std::string field = "note " + payment.id;
    ui.type(field, "rent");
    ui.press_enter();
    {
        // Loaded again from the disk instead of read from the session, so this checks that the
        // note reached the file.
        auto loaded = records_load(records_path(default_wallet_file(ui)), keys);
        ASSERT_TRUE(loaded) << loaded.error().full_text();
        EXPECT_EQ(loaded->data.notes.at(payment.id), "rent");
    }

    // A long paste of a two-byte letter stops at 200 characters.
    rows = shown_rows(ui);
    // A mined row has no payment record, so this also shows that notes hang on the row's id and
    // not on a payment.
    const auto mined = std::find_if(rows.begin(), rows.end(),
                                    [](const ShownRow& row) { return row.kind == "Mined"; });
    ASSERT_NE(mined, rows.end());
    const std::string mined_field = mined->note_label;
    std::string letters;
    // 250 letters of two bytes each are 500 bytes. The field keeps 200 of them, 400 bytes, so the
    // two checks below tell a limit in characters from one in bytes.
    for (int n = 0; n < 250; ++n) letters += "é";
    ui.click(mined_field);
    ui.paste(letters);
    ui.frame();
    EXPECT_EQ(characters(ui.field(mined_field).value), 200u);
    EXPECT_EQ(ui.field(mined_field).value.size(), 400u);
    ui.press_enter();
    {
        auto loaded = records_load(records_path(default_wallet_file(ui)), keys);
        ASSERT_TRUE(loaded) << loaded.error().full_text();
        // Cutting the five characters of "note " off the label leaves the id under which the note
        // is stored.
        EXPECT_EQ(characters(loaded->data.notes.at(mined_field.substr(5))), 200u);
    }

    // No temporary file can be made beside the records: the note stays typed and the window
    // says so.
    set_file_fault(FileFault{
        .op = FileOp::Open,
        .file_name = test_support::temporaries_of(records_path(default_wallet_file(ui))
                                                      .filename()
                                                      .string()),
        .fail = 1000,
        .error = ENOSPC});
    // Started before the failing save, because the error goes to stderr as well as to the window.
    testing::internal::CaptureStderr();
    // Typing goes on after the saved text, which gives "rent and heat".
    ui.type(field, " and heat");
    ui.press_enter();
    ui.frame();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("saving a note: "), std::string::npos) << errors;
    const auto amber =
        std::find_if(ui.items().begin(), ui.items().end(), [](const RecordedItem& item) {
            return item.value.starts_with("This note could not be saved: ");
        });
    ASSERT_NE(amber, ui.items().end()) << fmt::format("{}", fmt::join(ui.texts(), " | "));
    EXPECT_TRUE(same_colour(amber->colour, tone_colour(Tone::Amber)));
    EXPECT_TRUE(amber->visible());
    // The failed save must not put back the last saved text, or the user would lose what was
    // typed.
    EXPECT_EQ(ui.field(field).value, "rent and heat");
    // The fault is set through a free function and not through the driver, so it has to be lifted
    // here or later file writes would meet it too.
    set_file_fault(std::nullopt);
}

TEST(OverviewFrames, ARecordsFileOfAnotherWalletLeavesNotesDisabled) {
    const test_support::BaseChain& base = test_support::base_chain(80, 3);
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    listen_on_free_ports(ui);
    base.copy_to(data_dir(Network::Regtest));
    {
        // Written with the payee's keys beside the funded wallet's file.
        ASSERT_TRUE(create_folders(ui.home() / ".vorlen"));
        // A missing file loads as an empty store bound to the given keys. Adding the payment below
        // is what puts the file on disk, where the funded wallet then finds it and cannot read it.
        auto other =
            records_load(records_path(default_wallet_file(ui)), test_support::funded_payee().keys);
        ASSERT_TRUE(other) << other.error().full_text();
        Payment payment;
        payment.txid = std::string(64, 'a');
        payment.id = std::string(64, 'b');
        payment.to = address_text(test_support::funded_wallet().address);
        auto added = records_add_payment(*other, payment);
        ASSERT_TRUE(added) << added.error().full_text();
    }
    // Opening still succeeds: the history comes from the chain, and only payment details and notes
    // depend on the records.
    ASSERT_NO_FATAL_FAILURE(open_saved_wallet(ui, test_support::funded_wallet().keys));
    await_view(ui, 80);

    const auto problem =
        std::find_if(ui.items().begin(), ui.items().end(), [](const RecordedItem& item) {
            return item.value.starts_with("Payment details and notes are unavailable: ");
        });
    ASSERT_NE(problem, ui.items().end()) << fmt::format("{}", fmt::join(ui.texts(), " | "));
    EXPECT_TRUE(same_colour(problem->colour, tone_colour(Tone::Amber)));
    // Vertical positions grow downwards, so the message stands above the table's header.
    EXPECT_LT(problem->rect.y, ui.item("Date").rect.y);
    const std::vector<ShownRow> rows = shown_rows(ui);
    ASSERT_FALSE(rows.empty());
    // The payment in the other wallet's file must not turn up as one of this wallet's.
    EXPECT_EQ(count_kind(rows, "Sending"), 0u);
    for (const ShownRow& row : rows) EXPECT_FALSE(row.note_enabled) << row.kind;
}

TEST(OverviewFrames, AViewOnlyWalletNeverShowsTheSendBody) {
    UiDriver ui({.network = Network::Regtest, .args = {"--regtest"}});
    listen_on_free_ports(ui);
    const WalletKeys& keys = test_support::funded_payee().keys;
    // The start screen has to be drawn before its items can be clicked.
    ui.frame();
    ui.frame();
    ui.click("Open a view-only wallet (an address and its view key)");
    ui.type("Address", address_text(wallet_public_keys(keys)));
    // The key text is a temporary that lasts until the call ends, so the view into it holds while
    // it is typed.
    ui.type("View key", view_key_text(keys).view());
    ui.click("Open");
    ASSERT_TRUE(ui.app().session);
    ASSERT_TRUE(ui.app().session->view_only());
    await_view(ui, 1);

    EXPECT_EQ(ui.item("View-only: this is everything that came in, change of own payments "
                      "included. Coins already spent are not subtracted.")
                  .style,
              "weak");
    const std::vector<std::string> texts = ui.texts();
    EXPECT_FALSE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.starts_with("Available to send now: ");
    }));

    // Set directly rather than by a click, to show that even with the Send tab selected its body
    // is not drawn for a view-only wallet.
    ui.app().tab = Tab::Send;
    ui.frame();
    ui.frame();
    EXPECT_FALSE(shows(ui, "Send VRL"));
    EXPECT_FALSE(shows(ui, "Balance"));
    EXPECT_TRUE(std::none_of(ui.items().begin(), ui.items().end(),
                             [](const RecordedItem& item) { return item.kind == "field"; }));
}

TEST(OverviewFrames, TheRoutinesProgressAndErrorsShowAboveTheOverview) {
    UiDriver ui({.network = Network::Regtest,
                 .args = {"--regtest"},
                 .open_routine = [](const OpenInput& input, std::stop_token) {
                     auto state = input.shared->lock();
                     state->status_text = "Checking the chain...";
                     state->open_error = "The chain could not be opened.";
                     input.repaint.request();
                 }});
    // Starts the session without the start screens and without a records store. The session exists
    // once this returns, so the next line can set its warning.
    start_opening(ui.app(), test_support::funded_wallet().keys, std::nullopt, std::nullopt);
    ui.app().session->wallet_file_warning = "The wallet file keeps its old password.";
    ui.run_until([&] { return shows(ui, "Checking the chain..."); }, 60s, "the status row");

    const std::vector<RecordedItem>& items = ui.items();
    const auto spinner = std::find_if(items.begin(), items.end(), [](const RecordedItem& item) {
        return item.kind == "spinner";
    });
    ASSERT_NE(spinner, items.end());
    // Items are recorded in drawing order, so the one after the spinner is the text beside it.
    EXPECT_EQ((spinner + 1)->value, "Checking the chain...");
    const RecordedItem& error = ui.item("The chain could not be opened.");
    const RecordedItem& warning = ui.item("The wallet file keeps its old password.");
    EXPECT_TRUE(same_colour(error.colour, tone_colour(Tone::Red)));
    EXPECT_TRUE(same_colour(warning.colour, tone_colour(Tone::Red)));
    // From top to bottom: progress, the routine's error, the wallet file's warning, then the
    // balance.
    EXPECT_LT(spinner->rect.y, error.rect.y);
    EXPECT_LT(error.rect.y, warning.rect.y);
    EXPECT_LT(warning.rect.y, ui.item("Balance").rect.y);
    // Without a records store there are no payments to list.
    EXPECT_TRUE(shows(ui, "No transactions yet."));
}

// ---- Limits: the open routine replaced by one that fills the shared record and writes nothing
// else.

std::vector<HistoryRow> numbered_history(std::size_t count) {
    std::vector<HistoryRow> rows;
    // Counts down so that the newest row comes first, as the window expects.
    for (std::size_t n = count; n > 0; --n) {
        HistoryRow row;
        row.height = n;
        row.time = 1'700'000'000 + n * 30;
        row.amount = n;
        // The first two bytes hold the row's number, low byte first: 600 is 0x258 and gives 58 02.
        // The third byte keeps these ids apart from the payments' ids in the test below, which
        // begin with zeros.
        row.id[0] = static_cast<std::uint8_t>(n & 0xff);
        row.id[1] = static_cast<std::uint8_t>(n >> 8);
        row.id[2] = 0xee;
        row.kind = static_cast<std::uint8_t>(n % 3);
        rows.push_back(row);
    }
    return rows;
}

TEST(OverviewFrames, ManyRowsShowTheNewestFiveHundredBelowFiftyPendingOnes) {
    const std::vector<HistoryRow> history = numbered_history(600);
    UiDriver ui({.network = Network::Regtest,
                 .args = {"--regtest"},
                 .open_routine = [history](const OpenInput& input, std::stop_token) {
                     auto state = input.shared->lock();
                     state->history = history;
                     // Raised under the same lock as the history, so a reader sees the new rows
                     // and the new number together.
                     ++state->history_generation;
                     state->wallet_height = 600;
                     input.repaint.request();
                 }});
    auto store = records_load(ui.home() / "limits.records", test_support::funded_wallet().keys);
    ASSERT_TRUE(store) << store.error().full_text();
    // Ten more than the window lists. The ids run from 1000 to 1059 and none is in the history, so
    // all 60 count as unconfirmed.
    for (std::uint32_t n = 0; n < 60; ++n) {
        Payment payment;
        payment.txid = fmt::format("{:064x}", n);
        payment.id = fmt::format("{:064x}", 1000 + n);
        payment.to = address_text(test_support::funded_payee().address);
        payment.amount = 1000 + n;
        payment.time = system_clock().unix_now();
        // Put straight into the loaded data, which changes only memory.
        store->data.payments.push_back(std::move(payment));
    }
    start_opening(ui.app(), test_support::funded_wallet().keys, std::move(*store), std::nullopt);
    ui.run_until([&] { return !ui.app().session->shared->lock()->history.empty(); }, 60s,
                 "the filled record");
    ui.frame();
    ui.frame();

    std::vector<ShownRow> rows = shown_rows(ui);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].kind, "Sending");
    // The payment added last comes first: n = 59 has the id 1059.
    EXPECT_EQ(rows[0].note_label, fmt::format("note {:064x}", 1059));
    // Up to 550 rows are listed, 50 payments and 500 of the history, but only those near the view
    // are drawn.
    EXPECT_LT(rows.size(), 100u) << "the rows out of view are drawn too";
    {
        auto state = ui.app().session->shared->lock();
        auto records = ui.app().session->records->lock();
        EXPECT_EQ(unconfirmed_payments(&*records, sent_row_ids(state->history)).size(), 50u);
    }

    // The note of the top row is being typed while the list scrolls to its end: that row stays
    // drawn, and its note is saved when Enter ends the edit.
    const std::string top_field = rows[0].note_label;
    ui.scroll_sideways("overview history", -100);
    ui.type(top_field, "first");
    EXPECT_EQ(ui.field(top_field).value, "first") << "typed";
    ui.scroll("overview history", -100000);
    rows = shown_rows(ui);
    ASSERT_FALSE(rows.empty());
    // The 500th newest row. The list starts at 600, so index 499 is the row numbered 101, and the
    // hundred older ones are not listed.
    const HistoryRow& last = history[499];
    EXPECT_EQ(rows.back().note_label, "note " + hex_encode(last.id)) << describe(rows);
    // A field that was no longer drawn would lose its edit, so the row being typed in is kept even
    // when it is far out of view.
    EXPECT_TRUE(ui.has_item(top_field));
    EXPECT_EQ(ui.field(top_field).value, "first");
    ui.press_enter();
    EXPECT_EQ(ui.app().session->records->lock()->data.notes.at(fmt::format("{:064x}", 1059)),
              "first");
}

}  // namespace
}  // namespace vorlen::app::overview_frames

namespace vorlen::app::overview_frames {
namespace {

// The default window of 760 points shows every column of the history whole, without scrolling
// sideways: large amounts, sent rows with their recipient, and payments not confirmed.
TEST(OverviewFrames, EveryColumnOfTheHistoryFitsTheDefaultWidth) {
    std::vector<HistoryRow> history;
    const auto row_of_kind = [](std::uint8_t kind, std::uint8_t n) {
        HistoryRow row;
        row.height = 1000 + n;
        row.time = 1'700'000'000 + n * 600;
        row.amount = 12'345'678'901'234'567ull;
        row.fee = 123'456'789;
        // Each id is one byte repeated, so the three rows differ from each other and from the ids
        // of the payments.
        row.id.fill(n);
        row.kind = kind;
        return row;
    };
    history.push_back(row_of_kind(kHistorySent, 1));
    history.push_back(row_of_kind(1, 2));
    history.push_back(row_of_kind(0, 3));
    UiDriver ui({.network = Network::Regtest,
                 .args = {"--regtest"},
                 .open_routine = [history](const OpenInput& input, std::stop_token) {
                     auto state = input.shared->lock();
                     state->history = history;
                     ++state->history_generation;
                     state->wallet_height = 1010;
                     input.repaint.request();
                 }});
    auto store = records_load(ui.home() / "fit.records", test_support::funded_wallet().keys);
    ASSERT_TRUE(store) << store.error().full_text();
    Payment sent;
    sent.txid = fmt::format("{:064x}", 7);
    // The same id as the first history row, which joins this payment to it and gives that row its
    // recipient and copy button.
    sent.id = hex_encode(history[0].id);
    sent.to = address_text(test_support::funded_payee().address);
    sent.amount = history[0].amount;
    sent.fee = history[0].fee;
    sent.time = history[0].time;
    store->data.payments.push_back(sent);
    // Its id is not in the history, so it gets a row of its own above the others.
    Payment waiting = sent;
    waiting.txid = fmt::format("{:064x}", 8);
    waiting.id = fmt::format("{:064x}", 9);
    // An hour old and still not in a block, which makes it "Not confirmed" instead of "Sending".
    waiting.time = system_clock().unix_now() - 3600;
    store->data.payments.push_back(waiting);
    start_opening(ui.app(), test_support::funded_wallet().keys, std::move(*store), std::nullopt);
    ui.run_until([&] { return !ui.app().session->shared->lock()->history.empty(); }, 60s,
                 "the filled record");
    ui.frame();
    ui.frame();

    const std::vector<ShownRow> rows = shown_rows(ui);
    // One waiting payment and three history rows. The recorded sent payment is part of its history
    // row and adds none.
    ASSERT_EQ(rows.size(), 4u) << describe(rows);
    EXPECT_EQ(rows[0].confirmations, "Not confirmed");
    const RecordedItem& area = ui.item("overview history");
    const float right = area.rect.x + area.rect.w;
    auto at = std::find_if(ui.items().begin(), ui.items().end(), [](const RecordedItem& item) {
        return item.label == "Date" && item.style == "strong";
    });
    ASSERT_NE(at, ui.items().end());
    // The scroll area's own item is recorded after its contents, so this goes through the header
    // and every cell drawn in it.
    for (; at != ui.items().end() && at->label != "overview history"; ++at) {
        // Half a point is allowed for rounding.
        EXPECT_LE(at->rect.x + at->rect.w, right + 0.5f)
            << at->kind << " " << (at->kind == "label" ? at->value : at->label) << " ends at "
            << at->rect.x + at->rect.w << ", the area at " << right;
        EXPECT_TRUE(at->visible()) << at->kind << " " << at->label;
    }
    // What the row leaves out is in its hover: the whole recipient and transaction.
    EXPECT_EQ(rows[1].details_hover, fmt::format("To {}\nTransaction {}", sent.to, sent.txid))
        << describe(rows);
    EXPECT_TRUE(rows[1].copy_button);
}

}  // namespace
}  // namespace vorlen::app::overview_frames
