#include "node/send_without_tor.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "ledger/ids.hpp"
#include "node/own_payments.hpp"
#include "node/relay.hpp"
#include "node/status.hpp"
#include "node/unsent_list.hpp"
#include "p2p/p2p_wire.hpp"
#include "util/log.hpp"

namespace vorlen {
namespace {

struct RouteWait {
    Hash32 id{};
    bool left = false;
};

struct Consented {
    Transaction tx;
    Clock::Instant waiting_since{};
};

std::vector<RouteWait> route_waits(Node& node) {
    std::vector<RouteWait> waits;
    auto relay = node.relay.lock();
    for (const auto& [id, since] : relay->waiting)
        if (relay->waits_for_route(id)) waits.push_back({id, relay->left.contains(id)});
    return waits;
}

// Payments 36 hours in the pool are not sent any more: one that never left is given up, one
// that may have left is only no longer retried.
void retire_old_payments(Node& node, const std::vector<RouteWait>& waits) {
    const std::uint64_t now = node.clock.unix_now();
    std::vector<RouteWait> old;
    {
        auto chain = lock_chain(node);
        for (const RouteWait& wait : waits) {
            const auto found = chain->pool_times.find(wait.id);
            if (found != chain->pool_times.end() && now > found->second &&
                now - found->second > kOwnPaymentGiveUpAge)
                old.push_back(wait);
        }
    }
    std::vector<Hash32> give_up;
    for (const RouteWait& wait : old) {
        if (wait.left)
            stop_own_retries(node, wait.id);
        else
            give_up.push_back(wait.id);
    }
    give_up_own_payments(node, give_up);
}

// Moves the payments that still wait for a route into the consent set. Only the ids seen
// waiting when the user's choice was read are taken: a payment that arrives later was never
// part of the choice.
std::vector<Consented> take_consent(Node& node, const std::vector<RouteWait>& waits) {
    std::vector<Consented> consented;
    auto relay = node.relay.lock();
    const Clock::Instant now = node.clock.now();
    for (const RouteWait& wait : waits) {
        if (!relay->waits_for_route(wait.id)) continue;
        const auto waiting = relay->waiting.find(wait.id);
        const Clock::Instant since = waiting->second;
        relay->waiting.erase(waiting);
        relay->no_tor_consent.insert(wait.id);
        const auto entry = relay->stem_pool.find(wait.id);
        if (entry == relay->stem_pool.end()) continue;
        entry->second.deadline = now + stem_delay(node.random);
        consented.push_back({entry->second.transaction, since});
    }
    return consented;
}

// A payment that did not go out loses the consent again and waits as before, from the same
// instant, so the waiting time the window shows does not start over.
void withdraw_consent(Node& node, const Hash32& id, Clock::Instant since) {
    auto relay = node.relay.lock();
    relay->no_tor_consent.erase(id);
    const auto entry = relay->stem_pool.find(id);
    if (entry == relay->stem_pool.end()) return;
    entry->second.deadline = node.clock.now() + kNoTorRetryDeadline;
    relay->waiting[id] = since;
}

bool write_stem(p2p::Peer& peer, const Transaction& tx) {
    auto frame = p2p::encode_frame(p2p::Message{p2p::StemTx{tx}});
    return frame && peer.send_bytes(*frame);
}

}  // namespace

std::uint64_t send_own_transactions(Node& node) {
    const std::shared_ptr<p2p::Peer> peer = pick_stem_peer(node, std::nullopt);
    if (!peer) return 0;
    const std::vector<RouteWait> waits = route_waits(node);
    retire_old_payments(node, waits);
    const std::vector<Consented> consented = take_consent(node, waits);
    if (!consented.empty()) {
        node.log_colored(LogTopic::Net,
                         colored_bold_red(fmt::format(
                             "sending {} own transactions without Tor or I2P, as the user chose",
                             consented.size())));
    }

    std::uint64_t sent = 0;
    std::vector<Hash32> left;
    for (const Consented& payment : consented) {
        const Hash32 id = transaction_id(payment.tx);
        if (!guard_unsent_saved(node, id) || !write_stem(*peer, payment.tx)) {
            withdraw_consent(node, id, payment.waiting_since);
            continue;
        }
        {
            auto relay = node.relay.lock();
            if (const auto own = relay->own_payments.find(id); own != relay->own_payments.end())
                own->second.sent_to.insert(peer->id);
        }
        if (mark_own_tx_left(node, id)) left.push_back(id);
        ++sent;
    }
    touch_or_defer_pool_times(node, left);
    save_unsent_list(node);
    return sent;
}

void touch_or_defer_pool_times(Node& node, std::span<const Hash32> ids) {
    if (ids.empty()) return;
    std::optional<Error> failure;
    {
        auto chain = node.chain.try_lock();
        if (!chain) {
            auto relay = node.relay.lock();
            relay->pool_time_refresh.insert(ids.begin(), ids.end());
            return;
        }
        Chain& held = **chain;
        for (const Hash32& id : ids) held.touch_pool_time(id);
        // No chain is opened read-only, so a changed pool is always written.
        if (held.pool_dirty) {
            if (auto saved = held.save_mempool(); !saved) failure = saved.error();
        }
    }
    if (failure) {
        node.log_colored(LogTopic::Chain,
                         colored_bold_red(fmt::format("cannot save pending transactions: {}",
                                                      failure->full_text())));
    }
}

}  // namespace vorlen
