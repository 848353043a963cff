/*
 * Turns wallet history and the recorded payments into the texts of the Overview, and caches the
 * lookups those rows need. HistoryCache::update compares marks of the history and of the payment
 * list, and rebuilds only what depends on a changed one. Payments and history rows are matched by
 * the row id's hex text, so sent_row_ids, the payment index and find_payment must all use the same
 * hex form. The text functions keep no state and depend only on their arguments and the clock or
 * time zone settings.
 */
#include "app/core/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "app/core/options.hpp"
#include "util/hex.hpp"
#include "util/saturating.hpp"
#include "util/unicode.hpp"
#include "wallet/amount.hpp"

namespace vorlen::app {

std::set<std::string> sent_row_ids(const std::vector<HistoryRow>& history) {
    std::set<std::string> ids;
    for (const HistoryRow& row : history)
        if (row.kind == kHistorySent) ids.insert(hex_encode(row.id));
    return ids;
}

std::vector<Payment> unconfirmed_payments(const RecordsStore* store,
                                          const std::set<std::string>& sent_ids) {
    std::vector<Payment> taken;
    if (store == nullptr) return taken;
    const std::vector<Payment>& payments = store->data.payments;
    // The list is walked from its end because new payments are appended there. The limit counts
    // the rows taken, not those looked at, so payments already in the history use up no place.
    for (auto it = payments.rbegin(); it != payments.rend() && taken.size() < kMaxUnconfirmedRows;
         ++it)
        if (!sent_ids.contains(it->id)) taken.push_back(*it);
    return taken;
}

std::span<const HistoryRow> history_rows_shown(const std::vector<HistoryRow>& history) {
    return std::span(history).first(std::min(history.size(), kMaxHistoryRows));
}

// The order matters: a payment still held for sending is "Not sent yet" whatever its age, and one
// given up is never called pending. Only then do the pool and the age decide.
std::string_view unconfirmed_state_text(OwnPaymentState state, bool given_up, const ChainView* view,
                                        const Bytes32& id, std::uint64_t time, std::uint64_t now) {
    if (state != OwnPaymentState::NotWaiting) return "Not sent yet";
    if (given_up) return "Not sent: make it again";
    if (view != nullptr && pool_spends_key_image(*view, id)) return "Pending";
    // A time ahead of the clock gives age 0 instead of wrapping to a huge number. A payment made
    // at 1000 is "Pending" at 1599 and "Not confirmed" at 1600.
    const std::uint64_t age = now > time ? now - time : 0;
    return age < kNotConfirmedAfterSeconds ? "Pending" : "Not confirmed";
}

std::string confirmations_text(const HistoryRow& row, std::uint64_t view_height) {
    const std::uint64_t confirmations = view_height > row.height ? view_height - row.height : 0;
    // A sent row keeps the limit 0 and so is never marked locked. For a received row at height 91,
    // a view height of 100 gives "9 (locked)" and 101 gives "10".
    std::uint64_t locked_below = 0;
    if (row.kind == kHistoryMined) locked_below = 60;
    if (row.kind == kHistoryReceived) locked_below = 10;
    if (confirmations < locked_below) return fmt::format("{} (locked)", confirmations);
    return fmt::format("{}", confirmations);
}

std::string_view history_kind_text(std::uint8_t kind) {
    switch (kind) {
        case kHistoryMined:
            return "Mined";
        case kHistoryReceived:
            return "Received";
        case kHistorySent:
            return "Sent (with fee)";
        default:
            return "";
    }
}

bool history_amount_incoming(std::uint8_t kind) { return kind != kHistorySent; }

std::string history_amount_text(const HistoryRow& row) {
    return fmt::format("{}{} VRL", history_amount_incoming(row.kind) ? "+" : "-",
                       format_amount(row.amount));
}

std::string unconfirmed_amount_text(const Payment& payment) {
    return fmt::format("-{} VRL", format_amount(saturating_add(payment.amount, payment.fee)));
}

DetailsText details_text(const Payment* payment, std::uint64_t fee) {
    // A payment recorded at open from the node's list has no recipient to show.
    if (payment != nullptr && payment->to.empty())
        return {fmt::format("fee {}", format_amount(fee)),
                fmt::format("Transaction {}", payment->txid)};
    // The recipient waits in the hover, so that every column fits the window's default width.
    if (payment != nullptr)
        return {fmt::format("fee {}", format_amount(fee)),
                fmt::format("To {}\nTransaction {}", payment->to, payment->txid)};
    // Without a recorded payment a zero fee means there is nothing to tell, so the cell stays
    // empty; a recorded payment shows its fee even when it is zero.
    if (fee == 0) return {};
    return {fmt::format("fee {}", format_amount(fee)), {}};
}

std::string local_time_text(std::int64_t time, const char* format) {
    // This matters where time_t is narrower than 64 bits: the cast below would otherwise change
    // the time.
    if (time > std::numeric_limits<std::time_t>::max() || time < std::numeric_limits<std::time_t>::min())
        return "";
    const auto seconds = static_cast<std::time_t>(time);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return "";
    char text[64];
    // strftime returns 0 when the result does not fit in the buffer, which gives an empty text;
    // the buffer's contents are not used then.
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

std::string format_history_time(std::uint64_t time) {
    // A larger value would turn negative in the cast and show a date before 1970.
    if (time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "";
    return local_time_text(static_cast<std::int64_t>(time), "%Y-%m-%d %H:%M");
}

OverviewLines overview_lines(std::uint64_t total, std::uint64_t unlocked, bool view_only,
                             const std::optional<std::string>& catching_up_source) {
    OverviewLines lines;
    lines.total = fmt::format("{} VRL", format_amount(total));
    if (catching_up_source)
        lines.catching_up = fmt::format(
            "Temporary: read from {} while this computer downloads the chain. It is checked again "
            "once the download is done; until then, do not count on newly received coins. "
            "Payments can be made once it is done.",
            *catching_up_source);
    if (view_only) {
        lines.spendable =
            "View-only: this is everything that came in, change of own payments included. Coins "
            "already spent are not subtracted.";
        lines.spendable_weak = true;
    } else {
        lines.spendable = fmt::format("Available to send now: {} VRL", format_amount(unlocked));
    }
    // The comparison also keeps the subtraction from wrapping. A total of 5 with 3 unlocked
    // reports 2 as locked; equal amounts leave the line out.
    if (total > unlocked)
        lines.locked = fmt::format(
            "{} VRL is still locked: received coins can be spent after 10 blocks (about 5 "
            "minutes), mined coins after 60 blocks (about 30 minutes).",
            format_amount(total - unlocked));
    return lines;
}

std::optional<Bytes32> decode_row_id(std::string_view hex) {
    // Checking the length first rejects wrong ids before decoding, and 64 digits make exactly the
    // 32 bytes that the copy below has room for.
    if (hex.size() != 64) return std::nullopt;
    auto bytes = hex_decode(hex);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Bytes32 id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

// On the first call both marks are empty, so everything is built. Later calls with nothing changed
// only compare the marks and copy one txid.
void HistoryCache::update(const AppShared& shared, const RecordsStore* store) {
    bool history_changed = false;
    // The owner's address is compared too, since another wallet's state may carry the same
    // generation number.
    if (history_owner_ != &shared || generation_ != shared.history_generation) {
        history_owner_ = &shared;
        generation_ = shared.history_generation;
        sent_ids_ = sent_row_ids(shared.history);
        history_changed = true;
    }
    // The mark joins the store's address, its generation, the payment count and the last txid, so
    // that a change in any of them rebuilds the index.
    PaymentsMark mark;
    mark.store = store;
    if (store != nullptr) mark.generation = store->generation;
    if (store != nullptr && !store->data.payments.empty()) {
        mark.count = store->data.payments.size();
        mark.last_txid = store->data.payments.back().txid;
    }
    const bool payments_changed = payments_mark_ != mark;
    if (payments_changed) {
        payment_index_.clear();
        if (store != nullptr) {
            const std::vector<Payment>& payments = store->data.payments;
            // The first of an id is kept: the oldest, as records_find_payment finds it.
            for (std::size_t at = 0; at < payments.size(); ++at)
                payment_index_.emplace(payments[at].id, at);
        }
        payments_mark_ = std::move(mark);
    }
    // This comes last because it reads sent_ids_, which must already match the new history. Either
    // change can alter the result: a payment leaves the list once its row appears as sent.
    if (history_changed || payments_changed) unconfirmed_ = unconfirmed_payments(store, sent_ids_);
}

// The index holds positions, so run update on the same store first; the bounds check covers only a
// list that has become shorter. The pointer returned lasts until the payment list changes.
const Payment* HistoryCache::find_payment(const RecordsStore& store, const Bytes32& row_id) const {
    auto found = payment_index_.find(hex_encode(row_id));
    if (found == payment_index_.end() || found->second >= store.data.payments.size())
        return nullptr;
    return &store.data.payments[found->second];
}

std::size_t note_characters(std::string_view note) {
    std::size_t count = 0;
    // Each step skips a whole code point, so "é" stored as two UTF-8 bytes counts once. The loop
    // ends only because a code point's length is never 0.
    for (std::size_t at = 0; at < note.size(); at += code_point_at(note, at).length) ++count;
    return count;
}

std::string note_field_id(const Bytes32& id) { return "##note " + hex_encode(id); }

}  // namespace vorlen::app
