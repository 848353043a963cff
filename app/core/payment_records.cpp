/*
 * Keeps the saved payment records in step with what the node and the chain know. A record's id is
 * the hex text of a key image, which is what ties it to history rows, to the inputs of a new
 * transaction and to the chain view's spent and pending sets. At open, settle_records_at_open
 * drops records the node does not hold and adds those it lacks; later, waiting_payments picks the
 * ones still under way and waiting_coins_refusal checks a new transaction against them.
 * reload_records brings in changes made to the file elsewhere.
 */
#include "app/core/payment_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <span>

#include "app/core/history.hpp"
#include "app/core/own_payment_queries.hpp"
#include "app/core/wallet_app.hpp"
#include "ledger/compact.hpp"
#include "ledger/ids.hpp"
#include "node/node_snapshot.hpp"
#include "util/hex.hpp"
#include "wallet/amount.hpp"
#include "wallet/wallet.hpp"

namespace vorlen::app {

// Walks the records from last to first, so the latest added comes first in the result. A record
// stops waiting when it is too old, when the history shows its row as sent, or when the node gave
// the payment up.
std::vector<Payment> waiting_payments(const AppShared& shared, const RecordsStore& store,
                                      std::uint64_t now) {
    const std::set<std::string> sent = sent_row_ids(shared.history);
    std::vector<Payment> waiting;
    const std::vector<Payment>& payments = store.data.payments;
    for (auto it = payments.rbegin(); it != payments.rend(); ++it) {
        // A record stamped later than now, as after the clock was set back, gets age 0. Plain
        // unsigned subtraction of 100 from 90 would wrap to a huge age and drop it from the list.
        const std::uint64_t age = now > it->time ? now - it->time : 0;
        if (age >= kWaitingRecordSeconds) continue;
        if (sent.contains(it->id) || own_payment_given_up(shared, it->txid)) continue;
        waiting.push_back(*it);
    }
    return waiting;
}

std::optional<std::string> waiting_coins_refusal(const Transaction& tx,
                                                 const std::vector<Payment>& waiting) {
    for (const TxInput& input : tx.inputs) {
        // Encoded as text because that is the form a record's id is stored in. The first input
        // that matches decides which payment the refusal names.
        const std::string coin = hex_encode(input.key_image);
        for (const Payment& payment : waiting) {
            if (payment.id != coin) continue;
            const std::string to =
                payment.to.empty() ? std::string() : fmt::format(" to {}", payment.to);
            return fmt::format(
                "Nothing was sent: its coins are those of the payment of {} VRL{}, which {}. "
                "Transaction {}",
                format_amount(payment.amount), to, kMayHaveBeenHandedOver, payment.txid);
        }
    }
    return std::nullopt;
}

std::string unknown_hand_over_text(std::uint64_t amount, std::string_view txid_hex,
                                   std::string_view why) {
    // Neither success nor failure is claimed, since the request left but its outcome is unknown.
    // The transaction id is included so that the user can look the payment up.
    return fmt::format(
        "The payment of {} VRL went to the Vorlen program already running on this computer, but "
        "no answer came back ({}). It {}. Transaction {}",
        format_amount(amount), why, kMayHaveBeenHandedOver, txid_hex);
}

void print_records_error(std::string_view what, const Error& error) {
    std::fputs(fmt::format("{}: {}\n", what, error.full_text()).c_str(), stderr);
}

namespace {

// The records the pool's own payments lack.
std::vector<Payment> missing_records(const WalletKeys& keys, std::span<const OwnedOutput> owned,
                                     const std::vector<Transaction>& own,
                                     const RecordsStore& store, std::uint64_t now) {
    std::vector<Payment> missing;
    for (const Transaction& tx : own) {
        const std::optional<HistoryRow> row =
            pending_sent_row(keys, owned, compact_tx_from_transaction(tx));
        if (!row) continue;
        const std::string txid = hex_encode(transaction_id(tx));
        const std::string id = hex_encode(row->id);
        // Either match is enough: a different transaction spending the same coin has another txid
        // but the same row id, and must not get a second record.
        const bool recorded = std::any_of(
            store.data.payments.begin(), store.data.payments.end(),
            [&](const Payment& payment) { return payment.txid == txid || payment.id == id; });
        if (recorded) continue;
        // The row's amount includes the fee, so 500 with a fee of 20 is recorded as 480, and a fee
        // at or above the amount gives 0 instead of wrapping. The receiver stays empty, and
        // waiting_coins_refusal then leaves out the " to" part.
        missing.push_back(Payment{.txid = txid,
                                  .id = id,
                                  .to = "",
                                  .amount = row->amount > row->fee ? row->amount - row->fee : 0,
                                  .fee = row->fee,
                                  .time = now});
    }
    return missing;
}

// The transaction ids of the records whose payment the node never took.
std::vector<std::string> never_taken(const RecordsStore& store, const ChainView& view,
                                     const std::set<std::string>& pool,
                                     const std::set<std::string>& unsent, std::uint64_t now) {
    // Ids are collected first and removed by the caller, because removing records here would
    // change the list being walked.
    std::vector<std::string> gone;
    for (const Payment& payment : store.data.payments) {
        const std::uint64_t age = now > payment.time ? now - payment.time : 0;
        // Records past the waiting time are left alone: they no longer count as waiting, so they
        // stay as plain details of old payments.
        if (age >= kWaitingRecordSeconds) continue;
        if (pool.contains(payment.txid) || unsent.contains(payment.txid)) continue;
        const std::optional<Bytes32> coin = decode_row_id(payment.id);
        // A coin that is spent or pending in the view shows that some transaction with it did
        // arrive, so the record stays. An id that does not decode proves nothing, and its record
        // stays as well.
        if (!coin || view.spent.contains(*coin) || view.pending.contains(*coin)) continue;
        gone.push_back(payment.txid);
    }
    return gone;
}

}  // namespace

// Works in a fixed order: list the wallet's outputs, ask the node which pool transactions spend
// them, then lock the records and change them. The node is asked before the records are locked, so
// the two locks are not nested here.
RecordsSettled settle_records_at_open(Node& node, const WalletKeys& keys, const ChainView& view,
                                      Guarded<RecordsStore>& records, std::uint64_t now) {
    std::vector<OwnedOutput> owned = owned_outputs(keys, view);
    IdSet coins;
    for (const OwnedOutput& record : owned)
        if (!record.spent) coins.insert(record.key_image.encode());
    OwnPoolPicture picture = own_pool_picture(node, coins);
    const std::vector<Transaction>& own = picture.spending;
    std::set<std::string> pool;
    for (const Hash32& id : picture.pool_ids) pool.insert(hex_encode(id));
    std::set<std::string> unsent;
    for (const Hash32& id : picture.unsent_ids) unsent.insert(hex_encode(id));

    RecordsSettled settled;
    {
        auto store = records.lock();
        // never_taken returns a finished list before the first removal, so the loop does not
        // depend on the store it is changing. A failed removal is printed and the loop goes on;
        // the count includes it.
        for (const std::string& txid : never_taken(*store, view, pool, unsent, now)) {
            if (auto removed = records_remove_payment(*store, txid); !removed)
                print_records_error("removing the payment's details", removed.error());
            ++settled.removed;
        }
        // Computed after the removals, so the comparison runs against the records that remain, and
        // completed before the first one is added.
        const std::vector<Payment> missing = missing_records(keys, owned, own, *store, now);
        for (const Payment& payment : missing)
            if (auto added = records_add_payment(*store, payment); !added)
                print_records_error("saving the payment's details", added.error());
        settled.added = missing.size();
    }
    // Wiped only here because missing_records still needs the outputs above.
    for (OwnedOutput& record : owned) zeroize_owned_output(record);
    return settled;
}

// Picks up a records file that changed on disk and refreshes the note drafts the user has not
// touched. The records stay locked until it returns.
void reload_records(WalletApp& app) {
    if (!app.session || !app.session->records) return;
    // A save in progress (it may wait for another window's lock) is not waited for: the next
    // frame looks again.
    auto locked = app.session->records->try_lock();
    if (!locked) return;
    auto& store = *locked;
    if (!records_file_changed(*store)) return;
    // Copied before the reload replaces them: the old notes are the only way to tell an untouched
    // draft from one with unsaved typing.
    const std::map<std::string, std::string> before = store->data.notes;
    auto reloaded = records_reload(*store);
    // A file that cannot be read now is tried again at the next frame; the window keeps what
    // it has.
    if (!reloaded || !*reloaded) return;
    for (auto& [id, draft] : app.overview_tab.note_drafts) {
        // The note being typed right now is left alone, even if its text still equals the old
        // note.
        if (app.overview_tab.history_table.editing_note == id) continue;
        const std::string key = hex_encode(id);
        const auto old_note = before.find(key);
        const std::string_view was =
            old_note == before.end() ? std::string_view() : std::string_view(old_note->second);
        // A draft that differs from the old note holds unsaved text and is kept. With an old note
        // "rent" and a new one "rent May", the draft "rent" becomes "rent May", while "rent?"
        // stays. A missing note counts as empty on both sides, so a note deleted elsewhere clears
        // its draft.
        if (draft != was) continue;
        const auto new_note = store->data.notes.find(key);
        draft = new_note == store->data.notes.end() ? "" : new_note->second;
    }
}

}  // namespace vorlen::app
