#include "wallet/incremental_scan.hpp"

#include <algorithm>
#include <utility>

#include "util/saturating.hpp"

namespace vorlen {

std::size_t IncrementalScan::follow(const ChainView& view) {
    std::size_t fork = 0;
    const std::size_t common = std::min(ids_.size(), view.blocks.size());
    while (fork < common && ids_[fork] == view.blocks[fork].hash) ++fork;
    // What was found is forgotten by height: a view whose blocks do not stand at their own
    // heights is scanned whole, and so is the next one.
    bool placed = true;
    for (std::size_t b = fork; b < view.blocks.size() && placed; ++b) {
        placed = view.blocks[b].height == b;
    }
    if (!placed) fork = 0;
    if (fork < covered_) {
        std::erase_if(accepted_, [&](const auto& entry) { return entry.second >= fork; });
        std::erase_if(rows_, [&](const HistoryRow& row) { return row.height >= fork; });
        // The records are in chain order, so their heights never fall.
        const auto first_dropped =
            std::partition_point(owned_.begin(), owned_.end(),
                                 [&](const OwnedOutput& record) { return record.height < fork; });
        const auto kept = static_cast<std::size_t>(first_dropped - owned_.begin());
        if (kept < owned_.size()) {
            owned_.erase(first_dropped, owned_.end());
            images_.resize(kept);
            amounts_ = {};
            for (std::size_t i = 0; i < kept; ++i) amounts_.add(owned_[i], images_[i]);
        }
    }
    ids_.resize(fork);
    if (placed) {
        for (std::size_t b = fork; b < view.blocks.size(); ++b) ids_.push_back(view.blocks[b].hash);
    }
    covered_ = view.blocks.size();
    last_scan_from_ = fork;
    return fork;
}

WalletSummary IncrementalScan::scan(const WalletKeys& keys, const ChainView& view) {
    const std::size_t from = follow(view);
    for (OwnedOutput& record : owned_outputs_from(keys, view, from, accepted_)) {
        // The records outlive the scan; their secrets do not.
        zeroize_owned_output(record);
        images_.push_back(record.key_image.encode());
        amounts_.add(record, images_.back());
        owned_.push_back(std::move(record));
    }
    // Spends and the pool may have changed for every record, old or new.
    for (std::size_t i = 0; i < owned_.size(); ++i) {
        owned_[i].spent = view.spent.contains(images_[i]);
        owned_[i].pending = view.pending.contains(images_[i]);
    }
    WalletSummary summary;
    summary.balance = wallet_balance(view, owned_);
    summary.history = build_wallet_history(view, amounts_);
    return summary;
}

WalletSummary IncrementalScan::scan(const ViewOnlyKeys& keys, const ChainView& view) {
    const std::size_t from = follow(view);
    std::vector<HistoryRow> rows =
        scan_view_only_outputs_from(keys.address.spend, keys.view, view, from, accepted_);
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    WalletSummary summary;
    for (const HistoryRow& row : rows_) {
        summary.balance.total = saturating_add(summary.balance.total, row.amount);
    }
    summary.balance.unlocked = summary.balance.total;
    summary.history = rows_;
    return summary;
}

}  // namespace vorlen
