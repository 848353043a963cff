/*
 * Looks after the user's payments once they are submitted: closes those found in a block, fires
 * stem deadlines and retry times, writes the unsent list again after a failed save, drops what
 * stayed too long in the pool and warns about long waits. Work on payments is copied out under a
 * lock and done after its release, because the sending functions take the relay and chain locks
 * themselves. State can change in between, so it is looked up again before a send.
 */
#include "node/own_upkeep.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain/pool.hpp"
#include "ledger/ids.hpp"
#include "net/proxy.hpp"
#include "node/own_payments.hpp"
#include "node/relay.hpp"
#include "node/relay_records.hpp"
#include "node/status.hpp"
#include "node/unsent_list.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace vorlen {
namespace {

// Nothing of an own payment can have left while the node runs alone and no peer ever connected.
bool never_left_now(Node& node) {
    return node.solo_first_connection && !node.has_connected.load();
}

}  // namespace

void confirm_own_payments(Node& node) {
    std::vector<std::pair<Hash32, Transaction>> payments;
    {
        auto relay = node.relay.lock();
        payments.reserve(relay->own_payments.size());
        for (const auto& [id, payment] : relay->own_payments)
            payments.emplace_back(id, payment.transaction);
    }
    std::vector<Hash32> confirmed;
    std::uint64_t length = 0;
    {
        auto chain = lock_chain(node);
        for (const auto& [id, tx] : payments) {
            for (const TxInput& input : tx.inputs) {
                // One spent input settles it, and the break keeps the id from being listed twice.
                if (chain->spent_key_images.contains(input.key_image)) {
                    confirmed.push_back(id);
                    break;
                }
            }
        }
        length = chain->blocks.size();
    }
    const bool never_left = never_left_now(node);

    auto relay = node.relay.lock();
    for (const Hash32& id : confirmed) {
        relay->own_payments.erase(id);
        relay->stem_pool.erase(id);
        relay->waiting.erase(id);
        relay->no_tor_consent.erase(id);
        relay->unsent.erase(id);
        relay->left.erase(id);
        relay->guarded.erase(id);
        // Keeps the chain length at which the payment was found, from which the entry's age is
        // counted below.
        relay->confirmed_own[id] = ConfirmedOwn{length, never_left};
    }
    // The sum avoids a subtraction that could wrap round when the chain has become shorter. If
    // kConfirmedOwnMemory were 10, an entry made at length 100 would stay at 110 and go at 111.
    std::erase_if(relay->confirmed_own, [&](const auto& item) {
        return item.second.length + kConfirmedOwnMemory < length;
    });
    // These two sweeps also catch entries whose payment record went away by another path than
    // confirmation.
    std::erase_if(relay->waiting,
                  [&](const auto& item) { return !relay->own_payments.contains(item.first); });
    std::erase_if(relay->no_tor_consent,
                  [&](const Hash32& id) { return !relay->own_payments.contains(id); });
}

namespace {

// The lock ends with this statement, so the answer can be out of date by the time it is used.
bool in_pool(Node& node, const Hash32& id) { return lock_chain(node)->pool_contains(id); }

std::vector<std::shared_ptr<p2p::Peer>> ordinary_peers(Node& node) {
    std::vector<std::shared_ptr<p2p::Peer>> list;
    auto peers = node.peers.lock();
    for (const auto& [id, peer] : *peers)
        if (!peer->own_tx_route) list.push_back(peer);
    return list;
}

// A payment whose stem timer fired while it was not waiting: sent again, or marked waiting.
void resend_own(Node& node, const Hash32& id, const Transaction& tx) {
    // Readmission submits the payment afresh and makes a try itself, so nothing more is sent here.
    if (!in_pool(node, id)) {
        readmit_own_transaction(node, tx, id);
        return;
    }
    // The stem entry may have gone since the timer fired, for instance when the payment was
    // confirmed or stopped; then there is nothing to resend.
    if (!node.relay.lock()->stem_pool.contains(id)) return;
    const bool route = needs_private_route(node, id);
    const std::vector<std::shared_ptr<p2p::Peer>> peers =
        route ? route_peers(node) : ordinary_peers(node);
    // With no peers nothing can leave, so the guard is not asked.
    if (!peers.empty() && !guard_unsent_saved(node, id)) {
        (void)note_own_waiting(node, tx, id, route);
        return;
    }
    const std::vector<std::uint64_t> sent = fluff_broadcast(node, tx, id, peers);
    if (!sent.empty()) {
        // When nobody was reached and no route is needed, the payment is not marked as waiting:
        // fire_stem_deadlines has already moved its deadline, which brings it back.
        own_tx_sent_to(node, id, sent, !route);
    } else if (route && note_own_waiting(node, tx, id, true)) {
        node.log_colored(LogTopic::Net, colored_text("transaction waits for a Tor or I2P connection"));
    }
}

std::string id_text(const Hash32& id) { return hex_encode(id); }

}  // namespace

void fire_stem_deadlines(Node& node) {
    const Clock::Instant now = node.clock.now();
    // Each with the id it is kept under, so that nothing is hashed again.
    std::vector<std::pair<Hash32, Transaction>> waiting;  // W
    std::vector<std::pair<Hash32, Transaction>> others;   // S
    std::vector<std::pair<Hash32, Transaction>> expired;  // F
    std::vector<std::pair<Hash32, Transaction>> retries;  // R
    {
        auto relay = node.relay.lock();
        std::vector<Hash32> expired_ids;  // E
        for (auto& [id, entry] : relay->stem_pool) {
            if (entry.deadline > now) continue;
            if (relay->own_payments.contains(id)) {
                // Moved on before the try, so that a try which changes nothing is repeated later
                // and not on every pass: due at 100 and found at 103, it is next due at 123.
                entry.deadline = now + kOwnWaitingStemDeadline;
                auto& list = relay->waiting.contains(id) ? waiting : others;
                list.emplace_back(id, entry.transaction);
            } else {
                expired_ids.push_back(id);
            }
        }
        // Taken out after the loop, since removing the current entry inside it would invalidate
        // the iterator. The lock is still held, so each id is found.
        for (const Hash32& id : expired_ids) {
            auto taken = relay->stem_pool.extract(id);
            expired.emplace_back(id, std::move(taken.mapped().transaction));
        }
        for (auto& [id, payment] : relay->own_payments) {
            // A payment with a stem entry is left to that timer and keeps its retry_at for a later
            // pass. A retry_at equal to now is due.
            if (!payment.retry_at || *payment.retry_at > now || relay->stem_pool.contains(id))
                continue;
            // Cleared so that one request makes one retry.
            payment.retry_at.reset();
            retries.emplace_back(id, payment.transaction);
        }
    }

    for (const auto& [id, tx] : waiting) {
        if (!in_pool(node, id)) {
            readmit_own_transaction(node, tx, id);
            continue;
        }
        bool still = false;
        {
            auto relay = node.relay.lock();
            // An earlier send in this pass or another thread may have settled the payment since
            // the lists were made.
            still = relay->waiting.contains(id) && relay->stem_pool.contains(id);
        }
        if (still) wait_and_send_own(node, tx, id);
    }
    for (const auto& [id, tx] : others) resend_own(node, id, tx);
    for (auto& [id, tx] : expired) {
        // These are not own payments, and their stem entries are already gone, so this pass is the
        // only one to fluff them.
        const bool pooled = in_pool(node, id);
        fluff_transaction(node, std::move(tx), std::nullopt, pooled);
    }
    for (const auto& [id, tx] : retries) {
        if (!in_pool(node, id)) {
            readmit_own_transaction(node, tx, id);
            continue;
        }
        bool still = false;
        {
            auto relay = node.relay.lock();
            if (relay->own_payments.contains(id)) {
                // A due retry had no stem entry, so it gets one before the try; wait_and_send_own
                // replaces the deadline when it picks a peer or marks a wait.
                relay->stem_pool.insert_or_assign(id, StemEntry{tx, now + kOwnAdmissionStemDeadline});
                still = true;
            }
        }
        if (still) wait_and_send_own(node, tx, id);
    }
}

void keep_unsent_list_saved(Node& node) {
    save_unsent_list(node);
    // A flag still set after the ordinary save means the file is behind, so the list is built and
    // written here.
    if (!node.unsent_unsaved.load()) return;
    auto saved = node.saved_unsent.lock();
    // Another thread may have written the list while this one waited for the lock.
    if (!node.unsent_unsaved.load()) return;
    // The relay lock is taken inside the saved_unsent lock and ends with this statement, so the
    // file is written without it. saved_unsent stays locked until the file and the copy in memory
    // agree.
    std::vector<UnsentEntry> list = build_unsent_list(*node.relay.lock());
    // On failure the flag stays set, and the next call tries again.
    if (!write_node_unsent_file(node, list)) return;
    *saved = std::move(list);
    node.unsent_unsaved.store(false);
}

void expire_pool_payments(Node& node) {
    std::vector<Transaction> removed;
    bool saved = true;
    {
        auto chain = lock_chain(node);
        removed = chain->expire_pool(node.clock.unix_now(), kPoolLifetime);
        // A failed save is not logged: the ids then stay in the unsent list, as the pool file on
        // disk may still hold them.
        if (!removed.empty() && chain->pool_dirty) saved = chain->save_mempool().has_value();
    }
    if (removed.empty()) return;
    node.change_counter.fetch_add(1);
    std::vector<Hash32> ids;
    ids.reserve(removed.size());
    // Hashing is done here, after the chain lock is released.
    for (const Transaction& tx : removed) ids.push_back(transaction_id(tx));
    // Transactions that are not the user's own come back in neither list, so they expire without a
    // message.
    const DroppedOwnPayments dropped = forget_dropped_own_payments(node, ids, saved);
    for (const Hash32& id : dropped.had_left) {
        node.log_colored(LogTopic::Net,
                         colored_bold_red("payment dropped:") +
                             fmt::format(" no block took your payment {} within three days, so "
                                         "this node gave up on it. Its coins can be spent again.",
                                         id_text(id)));
    }
    for (const Hash32& id : dropped.never_left) {
        node.log_colored(
            LogTopic::Net,
            colored_bold_red("payment not sent:") +
                fmt::format(" your payment {} did not leave within a day and a half, and a payment "
                            "that old is not sent any more. Nothing left this computer. Its coins "
                            "can be spent again: make the payment again.",
                            id_text(id)));
    }
}

void warn_held_payments(Node& node) {
    const Clock::Instant now = node.clock.now();
    std::optional<std::uint64_t> route_wait;
    std::optional<std::uint64_t> direct_wait;
    {
        auto relay = node.relay.lock();
        for (const auto& [id, since] : relay->waiting) {
            if (!relay->stem_pool.contains(id)) continue;
            // An entry noted after `now` was read gives a negative span, which would turn into a
            // huge unsigned number; it counts as 0.
            const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now - since).count(), 0));
            auto& longest = relay->waits_for_route(id) ? route_wait : direct_wait;
            longest = std::max(longest.value_or(0), seconds);
        }
    }
    const bool route_long = route_wait && *route_wait >= kHeldWarningSeconds;
    const bool direct_long = direct_wait && *direct_wait >= kHeldWarningSeconds;
    if (!route_long && !direct_long) return;
    {
        // The time is checked and set under one lock, so two callers cannot both warn.
        auto last = node.held_warning_at.lock();
        if (*last && now - **last <= kHeldWarningRepeat) return;
        *last = now;
    }
    // When both kinds of wait are long, the text for the private route is used.
    const WaitTexts texts = unsent_status_text(node, route_long);
    const std::string advice = texts.advice.empty() ? std::string() : " " + texts.advice;
    node.log_colored(LogTopic::Net, colored_bold_red("transaction not sent:") +
                                        fmt::format(" your own transaction is held: {}.{}",
                                                    texts.reason, advice));
}

}  // namespace vorlen
