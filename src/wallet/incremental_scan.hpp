// A wallet's scan of one chain, carried from one view of it to the next, so that a refresh
// scans only the blocks that are new since the last one. Blocks are known by their ids: when the
// chain switched branch, the scan goes back to the fork and what it found above is forgotten.
// Every call gives what a scan of the whole view would give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/hash.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/keys.hpp"
#include "ledger/owned_output.hpp"
#include "wallet/key_texts.hpp"
#include "wallet/wallet.hpp"

namespace vorlen {

// What a scan of a view shows the user.
struct WalletSummary {
    // A view-only wallet sees no spends and no locks: both sums are the saturating sum of its
    // rows' amounts.
    WalletBalance balance;
    std::vector<HistoryRow> history;  // oldest first
};

// One object follows one wallet: every call passes the same keys, always full or always
// view-only. Not for use from two threads at once.
class IncrementalScan {
  public:
    // wallet_balance and build_wallet_history of owned_outputs over `view`.
    WalletSummary scan(const WalletKeys& keys, const ChainView& view);
    // scan_view_only_outputs over `view`, with the balance of its rows.
    WalletSummary scan(const ViewOnlyKeys& keys, const ChainView& view);

    // What owned_outputs gives for the last view, the secrets wiped; empty for view-only keys.
    std::span<const OwnedOutput> outputs() const { return owned_; }
    // The first block the last call scanned: the number of blocks it took over from the call
    // before.
    std::size_t last_scan_from() const { return last_scan_from_; }

  private:
    // Forgets what was found at or above `first_block` and remembers the view's ids; gives the
    // block to scan from.
    std::size_t follow(const ChainView& view);

    std::vector<Hash32> ids_;  // of the blocks scanned, by height
    std::size_t covered_ = 0;  // the blocks of the last view, which what is kept was found in
    AcceptedKeys accepted_;
    // Full keys: the records, the compressed key image of each, and the history's tables.
    std::vector<OwnedOutput> owned_;
    std::vector<Bytes32> images_;
    OwnedAmounts amounts_;
    // View-only keys: the rows, oldest first.
    std::vector<HistoryRow> rows_;
    std::size_t last_scan_from_ = 0;
};

}  // namespace vorlen
