/*
 * Keeps the relay state's records of own payments in step with what was sent. own_tx_sent_to is
 * called after a send: it updates the payment under the relay lock, then lets go of it before
 * touching the chain, the announce times and the change counter. The two RelayState methods take
 * no lock themselves, so their caller must hold the relay lock.
 */
#include "node/relay_records.hpp"

#include <algorithm>

#include "node/own_payments.hpp"
#include "node/status.hpp"

namespace vorlen {

bool private_route_required(const ProxySettings& settings) {
    return settings.proxy || settings.i2p_proxy || settings.tor_socks || settings.tor_failed ||
           settings.tor_wanted;
}

void RelayState::forget_tx(const Hash32& id) {
    own_payments.erase(id);
    stem_pool.erase(id);
    waiting.erase(id);
    no_tor_consent.erase(id);
    unsent.erase(id);
    left.erase(id);
    guarded.erase(id);
}

bool RelayState::waits_for_route(const Hash32& id) const {
    // A payment waits only while it has a stem entry, lacks the user's consent and the proxy
    // settings still demand a route; a mark in `waiting` alone is not enough.
    return waiting.contains(id) && stem_pool.contains(id) && !no_tor_consent.contains(id) &&
           private_route_required(proxy_settings());
}

void own_tx_sent_to(Node& node, const Hash32& id, const std::vector<std::uint64_t>& peer_ids,
                    bool fluffed) {
    const bool general_proxy = proxy_settings().proxy.has_value();
    bool newly_reached = false;
    {
        auto relay = node.relay.lock();
        relay->stem_pool.erase(id);
        relay->waiting.erase(id);
        const auto found = relay->own_payments.find(id);
        // For an id without an own-payment record, just the stem entry and the waiting mark are
        // cleared.
        if (found == relay->own_payments.end()) return;
        OwnPayment& payment = found->second;
        payment.sent_to.insert(peer_ids.begin(), peer_ids.end());
        if (fluffed) payment.fluffed = true;
        // Through a general proxy the far end is the network itself, not a route we chose.
        if (!payment.reached && (fluffed || general_proxy)) {
            payment.reached = true;
            newly_reached = true;
        }
        const Clock::Instant now = node.clock.now();
        payment.last_sent = now;
        // Tests the stored flag, not the argument, so a private send after a public one does not
        // start the retries again.
        if (payment.fluffed) {
            payment.retry_at.reset();
        } else {
            // The current pause is used before it doubles: 120, 240, 480 and 960 s, then 1800 s,
            // since 1920 is over the cap.
            payment.retry_at = now + payment.back_off;
            payment.back_off = std::min<Clock::Duration>(payment.back_off * 2,
                                                         kOwnPaymentBackOffCap);
        }
    }
    after_own_tx_left(node, id);
    if (fluffed) {
        lock_chain(node)->touch_pool_time(id);
        // Without a last time, announce_due counts from the pool time again, with the shortest gap
        // of 300 s.
        node.announce_times.lock()->erase(id);
    }
    if (newly_reached) node.change_counter.fetch_add(1);
}

}  // namespace vorlen
