// Every text of the Overview: the balance lines, and each row of the history table, the payments
// the chain does not show yet on top. The drawing side only lays them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_shared.hpp"
#include "app/core/own_payment_queries.hpp"
#include "ledger/chain_view.hpp"
#include "util/bytes.hpp"
#include "wallet/records.hpp"
#include "wallet/wallet.hpp"

namespace vorlen::app {

inline constexpr std::size_t kMaxUnconfirmedRows = 50;
inline constexpr std::size_t kMaxHistoryRows = 500;
// A payment neither held by the node nor in the pool is still "Pending" this long after it was
// made, then "Not confirmed".
inline constexpr std::uint64_t kNotConfirmedAfterSeconds = 600;

// The ids of the Sent rows as 64 lower-case hexadecimal digits, as payments carry them.
std::set<std::string> sent_row_ids(const std::vector<HistoryRow>& history);

// The recorded payments the history does not show as sent, newest first, at most 50. Empty
// without a store.
std::vector<Payment> unconfirmed_payments(const RecordsStore* store,
                                          const std::set<std::string>& sent_ids);

// The newest 500 rows of a history kept newest first.
std::span<const HistoryRow> history_rows_shown(const std::vector<HistoryRow>& history);

// Where a payment the chain does not show yet stands. `id` is its decoded key image; `now` and
// the payment's `time` are Unix seconds.
std::string_view unconfirmed_state_text(OwnPaymentState state, bool given_up, const ChainView* view,
                                        const Bytes32& id, std::uint64_t time, std::uint64_t now);

// Confirmations of a row from the wallet view's height (its number of blocks).
std::string confirmations_text(const HistoryRow& row, std::uint64_t view_height);

std::string_view history_kind_text(std::uint8_t kind);
// "+{} VRL" for mined and received rows, "-{} VRL" for sent ones.
std::string history_amount_text(const HistoryRow& row);
// "-{} VRL" with the amount and the fee, which never wrap.
std::string unconfirmed_amount_text(const Payment& payment);
bool history_amount_incoming(std::uint8_t kind);

// The Details cell: the fee, and for a payment made here a hover text with its recipient and
// transaction.
struct DetailsText {
    std::string text;
    std::string hover;  // empty without a payment
};
DetailsText details_text(const Payment* payment, std::uint64_t fee);

// A Unix time as this computer's local time in the strftime `format`; "" for a time the calendar
// cannot hold.
std::string local_time_text(std::int64_t time, const char* format);
// Local time "%Y-%m-%d %H:%M"; "" for a time the calendar cannot hold.
std::string format_history_time(std::uint64_t time);

struct OverviewLines {
    std::string total;                       // "{} VRL"
    std::optional<std::string> catching_up;  // amber
    std::string spendable;                   // the available amount, or the view-only line
    bool spendable_weak = false;             // the view-only line is an explanation
    std::optional<std::string> locked;       // weak
};
OverviewLines overview_lines(std::uint64_t total, std::uint64_t unlocked, bool view_only,
                             const std::optional<std::string>& catching_up_source = std::nullopt);

// The id as 64 hexadecimal digits decoded, or none (odd length, a digit that is not hexadecimal,
// not 32 bytes).
std::optional<Bytes32> decode_row_id(std::string_view hex);

// What the Overview keeps between frames so that a frame's cost grows neither with the records
// store nor with the history: the Sent rows' ids and the unconfirmed payments, made again only
// when the history is replaced or the payment list changes, and an index of the payments by id.
class HistoryCache {
  public:
    // Brings the cache up to date with `shared` (whose `history_generation` marks a new history)
    // and `store` (none without one). Call with both locked.
    void update(const AppShared& shared, const RecordsStore* store);

    const std::vector<Payment>& unconfirmed() const { return unconfirmed_; }
    // The oldest payment whose id is the row id's hex text, as records_find_payment finds it.
    const Payment* find_payment(const RecordsStore& store, const Bytes32& row_id) const;

  private:
    struct PaymentsMark {
        const RecordsStore* store = nullptr;
        std::uint64_t generation = 0;
        std::size_t count = 0;
        std::string last_txid;
        bool operator==(const PaymentsMark&) const = default;
    };
    const AppShared* history_owner_ = nullptr;
    std::optional<std::uint64_t> generation_;
    std::optional<PaymentsMark> payments_mark_;
    std::set<std::string> sent_ids_;
    std::map<std::string, std::size_t, std::less<>> payment_index_;
    std::vector<Payment> unconfirmed_;
};

// A note typed into the history table, to be saved in the records.
struct NoteChange {
    Bytes32 id{};
    std::string text;
};

// What the Overview tab asks for in one frame: the notes typed, in the order they were changed.
struct OverviewRequests {
    std::vector<NoteChange> notes;
    bool any() const { return !notes.empty(); }
};

// The history table's part of the window state, besides the note drafts.
struct HistoryTableState {
    HistoryCache cache;
    // The row whose note field had the keyboard last frame: drawn even when scrolled out of
    // view, so that its loss of focus is seen and its note saved.
    std::optional<Bytes32> editing_note;
    // "This note could not be saved: {}", until a note is saved.
    std::optional<std::string> note_save_error;
};

// The characters (code points) of a note as typed, which the records count against
// kMaxNoteLength; ImGui counts bytes.
std::size_t note_characters(std::string_view note);
// The ImGui id of the note field of the row `id`: "##note " and the id in hex.
std::string note_field_id(const Bytes32& id);

struct OverviewTab {
    std::map<Bytes32, std::string> note_drafts;  // the note fields' texts, by row id
    HistoryTableState history_table;
    OverviewRequests requests;
};

}  // namespace vorlen::app
