// Turning one view of the chain into what the window shows (balances, history, the view itself),
// and the meter that turns samples of the miner's hash counter into a speed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app_shared.hpp"
#include "ledger/chain_view.hpp"
#include "util/clock.hpp"
#include "wallet/incremental_scan.hpp"
#include "wallet/wallet.hpp"

namespace vorlen::app {

// What one scan of a view gives, before it is published.
struct WalletScan {
    std::uint64_t height = 0;  // the view's blocks minus 1, 0 when it has none
    std::uint64_t balance_total = 0;
    std::uint64_t balance_unlocked = 0;
    std::vector<HistoryRow> history;  // newest first
};

// Scans without any lock. A view-only wallet sees no spends and no locks: both balances are the
// saturating sum of its rows. A full wallet's output secrets are wiped before they are released.
WalletScan scan_wallet_view(const OpenedWallet& wallet, const ChainView& view);

// Moves the scan and the view into `shared` under one lock: height, balances, history (raising
// `history_generation`), then `local_view` (only without a catching-up text), `wallet_view` and
// `catching_up_text`. What it replaces is freed after the lock is let go. Asks for no repaint.
void publish_wallet_view(Guarded<AppShared>& shared, WalletScan scan, ChainViewPtr view,
                         std::optional<std::string> catching_up_text);

// scan_wallet_view, then publish_wallet_view.
void refresh_wallet_view(Guarded<AppShared>& shared, const OpenedWallet& wallet, ChainViewPtr view,
                         std::optional<std::string> catching_up_text);

// The same scan through `scan`, which follows the views of one chain and scans only what each
// adds to the last. Every view `scan` is given is of the same chain, for the same wallet.
WalletScan scan_wallet_view(const OpenedWallet& wallet, IncrementalScan& scan,
                            const ChainView& view);
void refresh_wallet_view(Guarded<AppShared>& shared, const OpenedWallet& wallet,
                         IncrementalScan& scan, ChainViewPtr view,
                         std::optional<std::string> catching_up_text);

// Samples of an ever-growing counter, oldest first; none older than 960 s is kept.
class RateMeter {
  public:
    static constexpr std::chrono::seconds kKeep{960};

    void add(Clock::Instant now, std::uint64_t counter);
    // Units per second over about `window` (the oldest sample within window + 1 s of the newest);
    // none until the samples span at least 0.9 × window, and none for a window of 0.
    std::optional<double> rate(Clock::Duration window) const;

  private:
    std::deque<std::pair<Clock::Instant, std::uint64_t>> samples_;
};

}  // namespace vorlen::app
