// What the window shares with the background threads of an opened wallet: one record behind one
// lock, the wallet's keys, and the window's own part of the opened wallet.
//
// Lock order: "app shared" (LockRank::outside), then "records" (LockRank::records), then the
// node's locks. A writer locks, writes, unlocks, and then asks for a repaint.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/chain_link.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/tx.hpp"
#include "util/guarded.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/records.hpp"
#include "wallet/wallet.hpp"

namespace vorlen::app {

// Where a wallet view found the first input's key image of a submitted payment.
enum class SpendSeen : std::uint8_t {
    Nowhere,        // neither in a block nor in the view's pool set
    InPool,         // spent by a pool transaction
    ByThisPayment,  // spent in a block by this payment
    ByAnother,      // spent in a block by another transaction
};

// The Send tab's job, written by the tab and its prepare and send threads.
namespace send_job {
struct Idle {};
struct Preparing {};
struct Prepared {
    Transaction transaction;
    std::string to_text;
    std::uint64_t amount = 0;
};
struct Sending {};
// `records_error`: why the payment's details could not be saved, if they could not.
struct HandedOn {
    std::string text;
    std::optional<std::string> records_error;
};
struct HandedWaiting {
    std::string text;
    std::optional<std::string> records_error;
};
// The request reached the running program, but no answer came back: the payment may have been
// handed over. The window empties the form once (`form_emptied`), so that the same payment is not
// simply made again.
struct HandedUnknown {
    std::string text;
    std::optional<std::string> records_error;
    bool form_emptied = false;
};
struct Submitted {
    std::string txid_hex;
    std::uint64_t amount = 0;
    std::optional<Bytes32> key_image;  // none for a payment without inputs
    Bytes32 tx_public{};
    // The wallet view's block count when the payment was made: no block below holds its spend.
    std::uint64_t made_at_height = 0;
    // Wallet views seen since the state was written, the last of them, and what it found.
    std::uint64_t views_seen = 0;
    ChainViewPtr last_view;
    SpendSeen spend = SpendSeen::Nowhere;
    std::optional<std::string> records_error;
};
struct Failed {
    std::string text;
};
}  // namespace send_job
using SendJob = std::variant<send_job::Idle, send_job::Preparing, send_job::Prepared,
                             send_job::Sending, send_job::HandedOn, send_job::HandedWaiting,
                             send_job::Submitted, send_job::Failed, send_job::HandedUnknown>;

// What sending the waiting payments without Tor left behind.
enum class WithoutTorOutcome : std::uint8_t { SentWithoutTor, NothingSentWithoutTor };
struct SendWithoutTorResult {
    WithoutTorOutcome outcome = WithoutTorOutcome::NothingSentWithoutTor;
    std::string text;
};

using Seconds = std::chrono::seconds;

struct AppShared {
    std::optional<std::uint64_t> wallet_height;
    std::optional<double> hash_rate;
    std::optional<SendWithoutTorResult> send_without_tor_result;
    SendJob send_job;
    std::vector<std::string> chain_open_report;
    std::vector<HistoryRow> history;  // newest first
    // Raised each time `history` is replaced, so that what the window derives from it is made
    // again only then.
    std::uint64_t history_generation = 0;
    std::optional<std::string> status_text;
    std::optional<std::string> open_error;
    std::optional<std::string> catching_up_text;
    std::optional<std::filesystem::path> unsent_list_path;
    // The node the wallet follows; none until the open routine linked one. A call that may wait
    // on a connection is made on a copy, after the record's lock is let go.
    std::shared_ptr<ChainLink> chain_link;
    std::optional<Seconds> tor_route_wait;
    std::optional<Seconds> own_payment_wait;
    std::optional<Seconds> own_payment_route_wait;
    std::uint64_t tip_time = 0;
    std::uint64_t peer_count = 0;
    // The peers that announce a longer chain than this computer's: while there are any, it is
    // catching up.
    std::uint64_t peers_ahead = 0;
    std::uint64_t outbound_peer_count = 0;
    std::uint64_t route_peer_count = 0;
    std::optional<std::string> tor_in_use;  // "Tor on this computer" or "built-in Tor"
    // The Tor step is starting Tor; own payments wait for it meanwhile.
    bool tor_starting = false;
    // Why the built-in Tor ended, while it is started again.
    std::optional<std::string> tor_stopped;
    // "--proxy"'s address as the status line names it; none without one, or when it is the Tor
    // this program started or found.
    std::optional<std::string> proxy_shown;
    std::uint64_t chain_height = 0;
    std::uint64_t blocks_behind = 0;
    std::uint64_t balance_total = 0;
    std::uint64_t balance_unlocked = 0;
    ChainViewPtr wallet_view;
    ChainViewPtr local_view;
    std::uint64_t mined_accepted = 0;
    std::uint64_t mined_rejected = 0;
    bool proxy_set = false;
    bool i2p_proxy_set = false;
    bool tor_failed = false;
    bool no_tor = false;
    bool tor_ready = false;
    bool own_route_setting = false;
    bool not_synced = false;
    bool behind_unknown = false;
    bool running_program_public = false;
    bool mining = false;
    // Why the node's mining stopped by itself, until mining starts again.
    std::optional<std::string> mining_stopped_reason;
    bool refresh_requested = false;
    std::optional<bool> clock_warning;
    // Why this computer's wallet interface did not open (its whole error chain): a second copy
    // of the wallet cannot use this one then.
    std::optional<std::string> wallet_interface_error;
};

using SharedState = std::shared_ptr<Guarded<AppShared>>;
using SharedRecords = std::shared_ptr<Guarded<RecordsStore>>;

SharedState make_app_shared();
SharedRecords make_shared_records(RecordsStore store);

// The wallet as the open routine and the scans need it, shared read-only by every thread.
using OpenedWallet = std::variant<WalletKeys, ViewOnlyKeys>;

// Made for a full wallet whose keys carry recovery words (app/core/ton_state.hpp).
struct TonState;
using SharedTonState = std::shared_ptr<Guarded<TonState>>;

enum class TonAvailability : std::uint8_t { NotStarted = 0, Started = 1, None = 2 };

// The TON keys that the TON wallet worker and the swap workers share (app/core/ton_route.hpp).
class SharedTonKeys;

// The opened-wallet part of the window state; present from start_opening on.
struct WalletSession {
    // The wallet file, absolute, as it was opened (empty for a view-only wallet): the records,
    // swaps and TON messages files lie beside it.
    std::filesystem::path wallet_file;
    std::string address_text;
    std::optional<std::string> records_problem;
    // A wallet file without a password that could not be saved with the one chosen on opening.
    std::optional<std::string> wallet_file_warning;
    SharedTonState ton_state;
    TonAvailability ton_availability = TonAvailability::None;
    // Made with ton_state; worked out by the first TON or swap worker that needs them.
    std::shared_ptr<SharedTonKeys> ton_keys;
    std::shared_ptr<const OpenedWallet> wallet;
    SharedState shared;
    SharedRecords records;  // empty when the records are unavailable

    bool view_only() const { return std::holds_alternative<ViewOnlyKeys>(*wallet); }
};

}  // namespace vorlen::app
