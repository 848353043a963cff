/*
 * Sends pool transactions out again in one pass over short-lived copies: ids and entry times from
 * the chain, then the ids the relay state keeps private, then a choice by announce_due against the
 * announce times. The locks are taken one after another, so each later step works with a copy that
 * may already be slightly out of date.
 */
#include "node/reannounce.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "ledger/ids.hpp"
#include "node/relay.hpp"
#include "node/status.hpp"

namespace vorlen {
namespace {

// When the clock has been set back this gives 0, not a huge wrapped number, so announce_due
// answers no.
std::uint64_t seconds_after(std::uint64_t later, std::uint64_t earlier) {
    return later > earlier ? later - earlier : 0;
}

struct PoolRow {
    Hash32 id{};
    std::uint64_t added = 0;
};

}  // namespace

bool announce_due(std::uint64_t now, std::uint64_t added, std::optional<std::uint64_t> last) {
    if (seconds_after(now, added) > kReannounceMaxAge) return false;
    const std::uint64_t previous = last.value_or(added);
    // Added at 1000 and never announced: one step, so due from 1301. Last announced at 1301: 301 /
    // 300 + 1 is two steps, so due again from 1902.
    const std::uint64_t steps = seconds_after(previous, added) / kReannounceStep + 1;
    const std::uint64_t interval = std::min(steps * kReannounceStep, kReannounceMaxInterval);
    return seconds_after(now, previous) > interval;
}

void reannounce_pending(Node& node) {
    {
        auto peers = node.peers.lock();
        const bool someone = std::any_of(peers->begin(), peers->end(), [](const auto& item) {
            return !item.second->own_tx_route;
        });
        // Leaving here keeps the announce times unchanged, so nothing counts as announced while no
        // ordinary peer is connected.
        if (!someone) return;
    }
    const std::uint64_t now = node.clock.unix_now();

    std::vector<PoolRow> rows;
    {
        auto chain = lock_chain(node);
        rows.reserve(chain->pool.size());
        for (const Transaction& tx : chain->pool) {
            const Hash32 id = transaction_id(tx);
            const auto time = chain->pool_times.find(id);
            rows.push_back({id, time != chain->pool_times.end() ? time->second : now});
        }
    }

    IdSet hidden;
    {
        auto relay = node.relay.lock();
        for (const auto& [id, entry] : relay->stem_pool) hidden.insert(id);
        for (const auto& [id, payment] : relay->own_payments) hidden.insert(id);
        hidden.insert(relay->unsent.begin(), relay->unsent.end());
        for (const auto& [id, confirmed] : relay->confirmed_own) hidden.insert(id);
    }

    IdSet chosen;
    {
        IdSet pooled;
        for (const PoolRow& row : rows) pooled.insert(row.id);
        auto times = node.announce_times.lock();
        // Ids that left the pool are dropped, which keeps the map no larger than the pool.
        std::erase_if(*times, [&](const auto& item) { return !pooled.contains(item.first); });
        for (const PoolRow& row : rows) {
            if (hidden.contains(row.id)) continue;
            std::optional<std::uint64_t> last;
            if (auto found = times->find(row.id); found != times->end()) last = found->second;
            if (announce_due(now, row.added, last)) chosen.insert(row.id);
        }
        // Noted under the same lock as the choice, so a second call at the same moment cannot
        // choose these ids too.
        for (const Hash32& id : chosen) (*times)[id] = now;
    }
    if (chosen.empty()) return;

    std::vector<Transaction> announced;
    {
        // A chosen transaction that has left the pool since the first look is not found here and
        // is not sent.
        auto chain = lock_chain(node);
        for (const Transaction& tx : chain->pool)
            if (chosen.contains(transaction_id(tx))) announced.push_back(tx);
    }
    for (const Transaction& tx : announced) (void)fluff_to_peers(node, tx, std::nullopt);
}

}  // namespace vorlen
