/*
 * Turns a chain view into balances and history, publishes them to the window's shared state, and
 * measures a counter's speed. Each refresh scans first, without the lock, and then publishes
 * everything in one locked step, so a reader never sees new balances beside an old history. The
 * scan either goes through the whole view or lets an IncrementalScan carry on from its last one;
 * both give the same kind of result.
 */
#include "app/core/wallet_refresh.hpp"

#include <algorithm>
#include <variant>

#include "util/saturating.hpp"

namespace vorlen::app {

WalletScan scan_wallet_view(const OpenedWallet& wallet, const ChainView& view) {
    WalletScan scan;
    // Blocks count from height 0, so a view of 5 blocks has height 4; the check keeps an empty
    // view from wrapping around.
    scan.height = view.height == 0 ? 0 : view.height - 1;
    if (const auto* view_only = std::get_if<ViewOnlyKeys>(&wallet)) {
        scan.history = scan_view_only_outputs(view_only->address.spend, view_only->view, view);
        std::uint64_t sum = 0;
        for (const HistoryRow& row : scan.history) sum = saturating_add(sum, row.amount);
        scan.balance_total = sum;
        scan.balance_unlocked = sum;
    } else {
        std::vector<OwnedOutput> owned = owned_outputs(std::get<WalletKeys>(wallet), view);
        const WalletBalance balance = wallet_balance(view, owned);
        scan.balance_total = balance.total;
        scan.balance_unlocked = balance.unlocked;
        scan.history = build_wallet_history(view, owned);
        // Wiped only now, since both the balance and the history are worked out from these
        // records.
        for (OwnedOutput& record : owned) zeroize_owned_output(record);
    }
    // The rows arrive oldest first, and the window shows the newest on top.
    std::reverse(scan.history.begin(), scan.history.end());
    return scan;
}

void publish_wallet_view(Guarded<AppShared>& shared, WalletScan scan, ChainViewPtr view,
                         std::optional<std::string> catching_up_text) {
    // Swapped out under the lock, freed after it: a long history never lengthens the lock.
    std::vector<HistoryRow> old_history;
    // Declared outside the locked block, so these may drop the last reference to a view only once
    // the lock is released.
    ChainViewPtr old_local;
    ChainViewPtr old_wallet;
    {
        auto state = shared.lock();
        state->wallet_height = scan.height;
        state->balance_total = scan.balance_total;
        state->balance_unlocked = scan.balance_unlocked;
        old_history.swap(state->history);
        state->history.swap(scan.history);
        // Raised with each new history, so a reader can tell by the number alone that its copy is
        // out of date.
        ++state->history_generation;
        // While catching up, local_view keeps its earlier value. This step copies the pointer
        // because the next one moves it away.
        if (!catching_up_text) {
            old_local = std::exchange(state->local_view, view);
        }
        old_wallet = std::exchange(state->wallet_view, std::move(view));
        state->catching_up_text = std::move(catching_up_text);
    }
}

void refresh_wallet_view(Guarded<AppShared>& shared, const OpenedWallet& wallet, ChainViewPtr view,
                         std::optional<std::string> catching_up_text) {
    // A statement of its own: the scan has to finish reading the view before the pointer is moved
    // into the call below.
    WalletScan scan = scan_wallet_view(wallet, *view);
    publish_wallet_view(shared, std::move(scan), std::move(view), std::move(catching_up_text));
}

WalletScan scan_wallet_view(const OpenedWallet& wallet, IncrementalScan& scan,
                            const ChainView& view) {
    const WalletSummary summary =
        std::visit([&](const auto& keys) { return scan.scan(keys, view); }, wallet);
    WalletScan result;
    result.height = view.height == 0 ? 0 : view.height - 1;
    result.balance_total = summary.balance.total;
    result.balance_unlocked = summary.balance.unlocked;
    // Copied in reverse, since the summary belongs to the incremental scan, which goes on using
    // it.
    result.history.assign(summary.history.rbegin(), summary.history.rend());
    return result;
}

void refresh_wallet_view(Guarded<AppShared>& shared, const OpenedWallet& wallet,
                         IncrementalScan& scan, ChainViewPtr view,
                         std::optional<std::string> catching_up_text) {
    WalletScan result = scan_wallet_view(wallet, scan, *view);
    publish_wallet_view(shared, std::move(result), std::move(view), std::move(catching_up_text));
}

void RateMeter::add(Clock::Instant now, std::uint64_t counter) {
    samples_.emplace_back(now, counter);
    while (!samples_.empty() && now - samples_.front().first > kKeep) samples_.pop_front();
}

std::optional<double> RateMeter::rate(Clock::Duration window) const {
    if (samples_.empty() || window <= Clock::Duration::zero()) return std::nullopt;
    const auto& [newest_at, newest] = samples_.back();
    // One second of slack, so that samples arriving slightly late still cover the window.
    const Clock::Duration reach = window + std::chrono::seconds(1);
    for (const auto& [at, counter] : samples_) {
        // Samples run oldest first, so the first one within reach gives the longest span and
        // decides alone; later ones could only be shorter.
        if (newest_at - at > reach) continue;
        const double span = seconds_between(at, newest_at);
        // For a 60 s window the span must reach 54 s. A sample 58 s old with the counter up by
        // 5800 since gives 100 per second.
        if (span < 0.9 * std::chrono::duration<double>(window).count() || span <= 0)
            return std::nullopt;
        // A counter that went back, as after a restart, gives 0 instead of a huge unsigned
        // difference.
        const double moved = newest >= counter ? static_cast<double>(newest - counter) : 0.0;
        return moved / span;
    }
    return std::nullopt;
}

}  // namespace vorlen::app
