// The records of payments as the window keeps them beside the node: which recorded payments may
// still be on their way (their coins are not offered to a new payment), the own payments the node
// holds that no record shows yet, and the reload when another window wrote the file.
//
// Locks: "app shared" before "records", as everywhere on the window thread; the open routine takes
// the chain lock and then "records", never both at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_shared.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"
#include "util/guarded.hpp"
#include "wallet/records.hpp"

namespace vorlen::app {

struct WalletApp;

// The reason clause of a payment whose hand-over got no answer.
inline constexpr std::string_view kMayHaveBeenHandedOver =
    "may have been handed over: it shows in the history once the network sees it; do not make "
    "it again before then";

// A recorded payment that the history does not show keeps its coins from a new payment as long as
// a node keeps an own payment that never left: a day and a half.
inline constexpr std::uint64_t kWaitingRecordSeconds = 129'600;

// The recorded payments that may still be on their way, newest first: not among the history's
// sent rows, not given up by this computer's node, and made less than a day and a half before
// `now` (Unix seconds).
std::vector<Payment> waiting_payments(const AppShared& shared, const RecordsStore& store,
                                      std::uint64_t now);

// The refusal of a payment that spends a coin of one of `waiting` (by its first input's key
// image, the record's "id"); none when it spends none of them.
std::optional<std::string> waiting_coins_refusal(const Transaction& tx,
                                                 const std::vector<Payment>& waiting);

// The amber text of a hand-over that got no answer; `why` is what became of the connection.
std::string unknown_hand_over_text(std::uint64_t amount, std::string_view txid_hex,
                                   std::string_view why);

// At open, with this computer's node, the records and the node are made to agree:
// - each transaction of the node's pool that spends the wallet's coins (its own payments, the
//   unsent ones among them) and has no record gets one, with no recipient and no note, so that
//   it shows as "Sending";
// - a record younger than a day and a half whose payment the node never took goes: its
//   transaction is neither in the pool nor in the unsent list, and its first coin is spent
//   neither in the chain nor in the pool. Only a window that ended between writing the record
//   and handing the payment over leaves one (the node lists a payment as unsent before it takes
//   it into its pool).
// `view` is the own chain's, with the pool.
struct RecordsSettled {
    std::size_t added = 0;
    std::size_t removed = 0;
};
RecordsSettled settle_records_at_open(Node& node, const WalletKeys& keys, const ChainView& view,
                                      Guarded<RecordsStore>& records, std::uint64_t now);

// The line on standard error of a records change that could not be saved: "{what}: {error}".
void print_records_error(std::string_view what, const Error& error);

// Each frame of the wallet window: the records file read again when another window wrote it.
// Note drafts that nobody is editing and that still hold the note as it was follow the new note.
void reload_records(WalletApp& app);

}  // namespace vorlen::app
