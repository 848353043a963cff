/*
 * Takes a user's payment from its first check until it has left or is dropped.
 * submit_own_transaction records it in the relay state, writes the unsent list, puts it in the
 * pool and calls wait_and_send_own, which writes it to a peer or marks it as waiting. Stem
 * deadlines and retry times kept in the relay state bring it up again later. The relay lock and
 * the chain lock are held in turn, not together, so what one block has read may be out of date in
 * the next; hence the repeated lookups.
 */
#include "node/own_payments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "chain/pool.hpp"
#include "ledger/ids.hpp"
#include "net/proxy.hpp"
#include "node/admission.hpp"
#include "node/relay.hpp"
#include "node/relay_records.hpp"
#include "node/route_peers.hpp"
#include "node/status.hpp"
#include "node/unsent_list.hpp"
#include "p2p/p2p_wire.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace vorlen {
namespace {

constexpr std::string_view kCannotSaveUnsent = "cannot save the list of unsent transactions";

// A whole number of seconds in [20, 80]; the private test chain waits a sixtieth of it.
Clock::Duration random_stem_delay(Node& node) {
    // The remainder runs from 0 to 60: a draw of 86 leaves 25 and gives 45 seconds. On Regtest 20
    // to 59 divide to 0 and are raised to 1, and 60 to 80 divide to 1, so the wait there is one
    // second.
    std::uint64_t seconds = 20 + node.random() % 61;
    if (node.network == Network::Regtest) seconds = std::max<std::uint64_t>(seconds / 60, 1);
    return std::chrono::seconds(seconds);
}

// The caller holds the chain lock. A failed save is logged and not returned, so callers go on with
// the pool as it is in memory.
void save_pool_logged(Node& node, Chain& chain) {
    if (!chain.pool_dirty) return;
    if (auto saved = chain.save_mempool(); !saved) {
        node.log_colored(LogTopic::Chain,
                         colored_bold_red(fmt::format("cannot save pending transactions: {}",
                                                      saved.error().full_text())));
    }
}

// Takes back what admission put into the relay state before the pool refused.
void undo_admission_entries(Node& node, const Hash32& id, bool had_stem, bool had_payment) {
    // Entries older than this submission stay: a payment being readmitted keeps its record even if
    // the pool refuses it.
    auto relay = node.relay.lock();
    if (!had_stem) relay->stem_pool.erase(id);
    if (!had_payment) relay->own_payments.erase(id);
}

// Chooses at random among the peers not yet in the payment's sent_to, or among all of them once
// each has been tried. With peers 1, 2 and 3 and sent_to holding 1 and 3, the choice is 2. An
// empty list gives null, which also keeps the modulus from being zero.
std::shared_ptr<p2p::Peer> pick_untried(Node& node, const Hash32& id,
                                        const std::vector<std::shared_ptr<p2p::Peer>>& peers) {
    if (peers.empty()) return nullptr;
    std::set<std::uint64_t> tried;
    {
        auto relay = node.relay.lock();
        if (const auto found = relay->own_payments.find(id); found != relay->own_payments.end())
            tried = found->second.sent_to;
    }
    std::vector<std::shared_ptr<p2p::Peer>> fresh;
    for (const auto& peer : peers)
        if (!tried.contains(peer->id)) fresh.push_back(peer);
    const auto& from = fresh.empty() ? peers : fresh;
    return from[node.random() % from.size()];
}

}  // namespace

Result<void> submit_own_transaction(Node& node, const Transaction& tx) {
    return submit_own_transaction(node, tx, transaction_id(tx));
}

Result<void> submit_own_transaction(Node& node, const Transaction& tx, const Hash32& id) {
    bool conflict = false;
    bool pending = false;
    {
        auto chain = lock_chain(node);
        // A payment already in the pool conflicts with itself through its own key images, so only
        // the lookup by id tells a resubmission from a second spend of the same output.
        conflict = chain->key_image_conflict(tx);
        if (conflict) {
            pending = chain->pool_contains(id);
        } else if (auto checked = chain->precheck_pool_tx(tx); !checked) {
            return std::unexpected(checked.error());
        }
    }
    if (conflict) {
        if (!pending) return refuse(TxRefusal::Conflict, "{}", kOutputAlreadySpent);
        auto relay = node.relay.lock();
        if (relay->unsent.contains(id)) return {};
        const auto found = relay->own_payments.find(id);
        if (found == relay->own_payments.end())
            return refuse(TxRefusal::Conflict, "{}", kOutputAlreadySpent);
        OwnPayment& payment = found->second;
        const Clock::Instant now = node.clock.now();
        // A retry is asked for only when no stem entry exists, the payment was not fluffed and the
        // last send is old enough: 150 seconds ago passes, 90 does not. Setting retry_at sends
        // nothing here; fire_stem_deadlines picks it up.
        if (!relay->stem_pool.contains(id) && !payment.fluffed && payment.last_sent &&
            now - *payment.last_sent >= kOwnResubmissionRetry)
            payment.retry_at = now;
        return {};
    }

    // The chain lock was released above, so the chain may move on during this check; the pool has
    // the final say when it is offered the result below.
    auto check = preverify_transaction(node, tx);
    if (!check) return std::unexpected(check.error());

    // These remember what was there before, so that a refusal takes back only what this call
    // added.
    bool had_stem = false;
    bool had_payment = false;
    {
        auto relay = node.relay.lock();
        had_stem = relay->stem_pool.contains(id);
        had_payment = relay->own_payments.contains(id);
        // The deadline holds fire_stem_deadlines off the payment during admission;
        // wait_and_send_own then sets a new one.
        if (!had_stem)
            relay->stem_pool.emplace(id, StemEntry{tx, node.clock.now() + kOwnAdmissionStemDeadline});
        if (!had_payment) relay->own_payments.emplace(id, OwnPayment{tx});
    }
    // The list must call the payment never-left before the pool holds it: a pool file saved
    // without it would make a restart take it for a stranger's and announce it from this IP.
    if (auto saved = write_changed_unsent_list(node); !saved) {
        undo_admission_entries(node, id, had_stem, had_payment);
        save_unsent_list(node);
        return refuse(OwnRefusal::UnsentListNotSaved, "{}: {}", kCannotSaveUnsent,
                      saved.error().full_text());
    }

    Result<void> accepted = fail("not offered");
    {
        auto chain = lock_chain(node);
        accepted = chain->accept_preverified_pool_tx(tx, *check, id);
    }
    if (!accepted) {
        undo_admission_entries(node, id, had_stem, had_payment);
        // The list was written with the payment's records in place, so it is saved again once they
        // are undone.
        save_unsent_list(node);
        return accepted;
    }
    // Back in the pool, the payment no longer counts as given up.
    node.relay.lock()->given_up.erase(id);
    {
        auto chain = lock_chain(node);
        save_pool_logged(node, *chain);
    }
    node.change_counter.fetch_add(1);
    // The payment is in the pool by now, so a try that reaches nobody is no failure: it waits, and
    // the submission still succeeds.
    wait_and_send_own(node, tx, id);
    save_unsent_list(node);
    return {};
}

void wait_and_send_own(Node& node, const Transaction& tx) {
    wait_and_send_own(node, tx, transaction_id(tx));
}

void wait_and_send_own(Node& node, const Transaction& tx, const Hash32& id) {
    // Age is judged before each try. GiveUp takes a payment that never left out of the pool;
    // StopRetrying leaves it there and clears its timers, since others may already have it.
    switch (own_payment_verdict(node, id)) {
        case OwnVerdict::GiveUp: {
            const Hash32 ids[] = {id};
            give_up_own_payments(node, ids);
            return;
        }
        case OwnVerdict::StopRetrying:
            stop_own_retries(node, id);
            return;
        case OwnVerdict::GoOn:
            break;
    }
    const bool route = needs_private_route(node, id);
    // Without a route requirement (or with the user's consent) the stem destination is chosen
    // as for any own transaction; otherwise only a peer reached through Tor or I2P will do.
    std::shared_ptr<p2p::Peer> peer =
        route ? pick_untried(node, id, route_peers(node)) : pick_stem_peer(node, std::nullopt);

    bool written = false;
    if (peer) {
        // Nothing is written to a peer unless this returns true; otherwise the payment waits and
        // comes up again after 20 seconds.
        if (!guard_unsent_saved(node, id)) {
            note_own_waiting(node, tx, id, route);
            return;
        }
        const Clock::Duration delay = random_stem_delay(node);
        {
            auto relay = node.relay.lock();
            const auto found = relay->own_payments.find(id);
            // The payment may have been forgotten since the verdict, and then it must not be sent.
            if (found == relay->own_payments.end()) return;
            // The peer counts as tried before the write, so after a failed write pick_untried
            // prefers another one.
            found->second.sent_to.insert(peer->id);
            found->second.retry_at.reset();
            // If this entry is still there when the delay ends, fire_stem_deadlines takes the
            // payment up again.
            relay->stem_pool.insert_or_assign(id, StemEntry{tx, node.clock.now() + delay});
        }
        auto frame = p2p::encode_frame(p2p::Message{p2p::StemTx{tx}});
        // A frame that cannot be encoded is treated like a failed write.
        written = frame && peer->send_bytes(*frame).has_value();
        if (written) {
            node.relay.lock()->waiting.erase(id);
            after_own_tx_left(node, id);
            return;
        }
        // Only a payment that needs a private route falls back to all route peers at once; any
        // other is marked as waiting for its next try.
        if (route) {
            const auto reached = fluff_broadcast(node, tx, id, route_peers(node));
            if (!reached.empty()) {
                own_tx_sent_to(node, id, reached, false);
                return;
            }
        }
    }
    // False for a payment already waiting, so the log tells of the wait once and not at every try.
    if (!note_own_waiting(node, tx, id, route)) return;
    if (route) {
        node.log_colored(LogTopic::Net, colored_text("transaction waits for a Tor or I2P connection"));
    } else if (node.count_outbound_peers() == 0) {
        node.log_colored(LogTopic::Net,
                         colored_text("transaction waits until this node has connected to another"));
    } else {
        node.log_colored(LogTopic::Net, colored_text("transaction waits for its next try"));
    }
}

void readmit_own_transaction(Node& node, Transaction tx) {
    readmit_own_transaction(node, tx, transaction_id(tx));
}

void readmit_own_transaction(Node& node, const Transaction& tx, const Hash32& id) {
    {
        // With the old stem entry gone, admission makes a fresh one and takes it back on refusal.
        // The own_payments record stays, so the back-off below can still find it.
        auto relay = node.relay.lock();
        relay->stem_pool.erase(id);
        relay->waiting.erase(id);
    }
    auto submitted = submit_own_transaction(node, tx, id);
    if (submitted) return;
    // A list that cannot be saved is no reason to forget the payment: it waits like a full pool.
    const Error& refusal = submitted.error();
    if (refusal.kind<OwnRefusal>() == OwnRefusal::UnsentListNotSaved ||
        tx_refusal(refusal) == TxRefusal::PoolFull) {
        auto relay = node.relay.lock();
        // When this time comes, fire_stem_deadlines finds the payment outside the pool and
        // readmits it.
        if (const auto found = relay->own_payments.find(id); found != relay->own_payments.end())
            found->second.retry_at = node.clock.now() + found->second.back_off;
        return;
    }
    bool confirmed = false;
    {
        auto chain = lock_chain(node);
        // A spent input means a block may hold the payment, so its records are left for
        // confirm_own_payments to close. Otherwise the refusal is final and the payment is
        // forgotten.
        confirmed = std::any_of(tx.inputs.begin(), tx.inputs.end(), [&](const TxInput& input) {
            return chain->spent_key_images.contains(input.key_image);
        });
    }
    if (!confirmed) node.relay.lock()->forget_tx(id);
}

// Judges an own payment by its time in the pool: at 129,600 seconds it goes on, at 129,601 it gets
// StopRetrying if it had left and GiveUp if not. An id that is not an own payment, or has no pool
// time, gets GoOn.
OwnVerdict own_payment_verdict(Node& node, const Hash32& id) {
    bool left = false;
    {
        auto relay = node.relay.lock();
        if (!relay->own_payments.contains(id) && !relay->unsent.contains(id)) return OwnVerdict::GoOn;
        left = relay->left.contains(id);
    }
    std::optional<std::uint64_t> pool_time;
    {
        auto chain = lock_chain(node);
        if (const auto found = chain->pool_times.find(id); found != chain->pool_times.end())
            pool_time = found->second;
    }
    if (!pool_time) return OwnVerdict::GoOn;
    const std::uint64_t now = node.clock.unix_now();
    if (now == 0) return OwnVerdict::GoOn;  // the clock reads before 1970
    // A pool time ahead of the clock counts as age 0 instead of wrapping round to a huge unsigned
    // number.
    const std::uint64_t age = now > *pool_time ? now - *pool_time : 0;
    if (age <= kOwnPaymentGiveUpAge) return OwnVerdict::GoOn;
    return left ? OwnVerdict::StopRetrying : OwnVerdict::GiveUp;
}

TxIdMap<OwnVerdict> own_payment_verdicts(Node& node, std::span<const Transaction> txs) {
    TxIdMap<OwnVerdict> verdicts;
    for (const Transaction& tx : txs) {
        const Hash32 id = transaction_id(tx);
        // Each call takes the locks anew, so the verdicts are not all from one instant.
        const OwnVerdict verdict = own_payment_verdict(node, id);
        if (verdict != OwnVerdict::GoOn) verdicts[id] = verdict;
    }
    return verdicts;
}

bool needs_private_route(Node& node, const Hash32& id) {
    // Consent is kept per payment and matters only while the settings require a private route.
    if (!private_route_required(proxy_settings())) return false;
    return !node.relay.lock()->no_tor_consent.contains(id);
}

std::vector<std::shared_ptr<p2p::Peer>> route_peers(Node& node) {
    std::vector<std::shared_ptr<p2p::Peer>> peers = classify_route_peers(node).settled;
    auto table = node.peers.lock();
    // Dedicated routes come from the settled list alone, so this loop passes over own_tx_route
    // peers. A peer with this node's own nonce is the node connected to itself.
    for (const auto& [peer_id, peer] : *table)
        if (peer->outbound && peer->anonymous && !peer->own_tx_route && peer->nonce != node.own_nonce)
            peers.push_back(peer);
    return peers;
}

bool note_own_waiting(Node& node, const Transaction& tx, const Hash32& id, bool route) {
    const Clock::Instant now = node.clock.now();
    auto relay = node.relay.lock();
    // Consent given after the caller worked out `route` makes that answer stale, so the payment is
    // not marked as waiting for a route.
    if (route && relay->no_tor_consent.contains(id)) return false;
    const auto found = relay->own_payments.find(id);
    if (found == relay->own_payments.end()) return false;
    relay->stem_pool.insert_or_assign(id, StemEntry{tx, now + kOwnWaitingStemDeadline});
    // The stem deadline is now the only timer, so the payment is not taken up twice.
    found->second.retry_at.reset();
    // The first waiting time is kept: noted at 0 and again at 20 seconds, the payment still waits
    // since 0 and the second call returns false.
    return relay->waiting.emplace(id, now).second;
}

void stop_own_retries(Node& node, const Hash32& id) {
    // Only the timers go. The own_payments record stays, so confirm_own_payments can still notice
    // the payment in a block.
    auto relay = node.relay.lock();
    relay->stem_pool.erase(id);
    relay->waiting.erase(id);
    if (const auto found = relay->own_payments.find(id); found != relay->own_payments.end())
        found->second.retry_at.reset();
}

bool mark_own_tx_left(Node& node, const Hash32& id) {
    {
        auto relay = node.relay.lock();
        if (!relay->own_payments.contains(id)) return false;
        // An id new to `left` is a first confirmation. One already there counts only if it is in
        // `guarded`, and erasing it from there makes the next call return false.
        if (!relay->left.insert(id).second && relay->guarded.erase(id) == 0) return false;
    }
    save_unsent_list(node);
    return true;
}

void after_own_tx_left(Node& node, const Hash32& id) {
    // Later sends stop here and leave the pool time alone.
    if (!mark_own_tx_left(node, id)) return;
    auto chain = lock_chain(node);
    chain->touch_pool_time(id);
    save_pool_logged(node, *chain);
}

void give_up_own_payments(Node& node, std::span<const Hash32> ids) {
    if (ids.empty()) return;
    std::vector<Hash32> removed;
    bool saved = true;
    {
        auto chain = lock_chain(node);
        // The pool's answer decides what follows: ids it did not remove keep their relay records.
        removed = chain->remove_pool_txs(ids);
        if (!removed.empty() && chain->pool_dirty) saved = chain->save_mempool().has_value();
    }
    if (removed.empty()) return;
    node.change_counter.fetch_add(1);
    const DroppedOwnPayments dropped = forget_dropped_own_payments(node, removed, saved);
    for (const Hash32& id : dropped.never_left) {
        node.log_colored(
            LogTopic::Net,
            colored_bold_red("payment not sent:") +
                fmt::format(" your payment {} did not leave within a day and a half, and a "
                            "payment that old is not sent any more. Nothing left this computer. "
                            "Its coins can be spent again: make the payment again.",
                            hex_encode(id)));
    }
}

DroppedOwnPayments forget_dropped_own_payments(Node& node, std::span<const Hash32> ids,
                                               bool pool_saved) {
    DroppedOwnPayments dropped;
    {
        auto relay = node.relay.lock();
        for (const Hash32& id : ids) {
            // Both facts are read before forget_tx, and the entries that must outlive it are
            // inserted after it.
            const bool own = relay->own_payments.contains(id) || relay->unsent.contains(id);
            const bool was_left = relay->left.contains(id);
            relay->forget_tx(id);
            if (!own) continue;
            if (was_left) {
                dropped.had_left.push_back(id);
            } else {
                dropped.never_left.push_back(id);
                relay->given_up.insert(id);
            }
            if (!pool_saved) {
                relay->unsent.insert(id);
                // Without this, a payment that had left would be listed as one that never did.
                if (was_left) relay->left.insert(id);
            }
        }
    }
    save_unsent_list(node);
    return dropped;
}

bool Node::own_tx_waits_for_route(const Hash32& id) { return relay.lock()->waits_for_route(id); }

bool Node::own_tx_given_up(const Hash32& id) { return relay.lock()->given_up.contains(id); }

std::optional<Clock::Duration> Node::own_payment_wait() {
    const Clock::Instant now = clock.now();
    auto held = relay.lock();
    std::optional<Clock::Duration> longest;
    // `now` was read before the lock, so an entry added in between would give a negative wait; the
    // maximum with zero covers that.
    for (const auto& [id, since] : held->waiting)
        if (held->waits_for_route(id)) longest = std::max(longest.value_or(Clock::Duration{}), now - since);
    return longest;
}

std::optional<Clock::Duration> Node::no_tor_payment_wait() {
    const bool required = private_route_required(proxy_settings());
    const Clock::Instant now = clock.now();
    auto held = relay.lock();
    std::optional<Clock::Duration> longest;
    for (const auto& [id, since] : held->waiting) {
        if (!held->stem_pool.contains(id)) continue;
        // While a private route is required, only payments with consent count here; otherwise
        // every waiting one with a stem entry does.
        if (required && !held->no_tor_consent.contains(id)) continue;
        longest = std::max(longest.value_or(Clock::Duration{}), now - since);
    }
    return longest;
}

std::optional<std::string> pending_wait_text(Node& node, const Hash32& id) {
    // The route is asked about first because it selects which text is given.
    const bool route = node.own_tx_waits_for_route(id);
    if (!route && !node.own_tx_waiting(id)) return std::nullopt;
    return unsent_status_text(node, route).reason;
}

}  // namespace vorlen
