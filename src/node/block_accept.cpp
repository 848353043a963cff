/*
 * Adds a block to the chain and carries out what follows from the outcome: rerouting transactions
 * that undone blocks gave back, weighing clock evidence, logging and relaying. The chain lock is
 * held only while the block is added and the returned transactions are collected; the later steps
 * work on values taken out under it. Relay, peer and clock state have locks of their own, which
 * are released before anything is sent or logged.
 */
#include "node/block_accept.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "chain/refusal.hpp"
#include "ledger/ids.hpp"
#include "node/own_payments.hpp"
#include "node/relay.hpp"
#include "node/relay_records.hpp"
#include "node/status.hpp"
#include "node/unsent_list.hpp"
#include "p2p/broadcast.hpp"
#include "util/log.hpp"

namespace vorlen {
namespace {

// Carries an own payment out of the locked section to the sending loop, where `never_left` decides
// its route.
struct OwnReturned {
    Transaction tx;
    Hash32 id{};
    bool never_left = false;
};

// Transactions of undone blocks that are pending again: own payments go back to the private
// path unless they may have left already, foreign ones are broadcast again.
void recirculate_returned(Node& node, std::vector<Transaction> returned) {
    // While the node has only ever run alone, its payments can only have gone into its own
    // blocks: nothing of them left this computer.
    const bool never_left_now = node.solo_first_connection && !node.has_connected.load();
    const Clock::Instant now = node.clock.now();
    std::vector<OwnReturned> own;
    std::vector<std::pair<Transaction, Hash32>> foreign;
    {
        // The relay state of the whole batch is settled under one lock before the first
        // transaction is sent.
        auto relay = node.relay.lock();
        for (Transaction& tx : returned) {
            const Hash32 id = transaction_id(tx);
            // Empty means the transaction is foreign; a value means it is an own payment and says
            // whether it has stayed on this computer.
            std::optional<bool> never_left;
            if (auto confirmed = relay->confirmed_own.find(id);
                confirmed != relay->confirmed_own.end()) {
                // The flag stored with the confirmed payment is used rather than the present state
                // of the node. The entry goes because the payment is no longer confirmed.
                never_left = confirmed->second.never_left;
                relay->confirmed_own.erase(confirmed);
            } else if (relay->own_payments.contains(id) || relay->unsent.contains(id)) {
                never_left = never_left_now;
            }
            if (!never_left) {
                // A leftover stem entry would keep the id among the private ones although it is
                // about to be broadcast.
                relay->stem_pool.erase(id);
                foreign.emplace_back(std::move(tx), id);
                continue;
            }
            relay->unsent.erase(id);
            // An existing own payment keeps its recorded state; only a missing one is created.
            if (!relay->own_payments.contains(id)) relay->own_payments.emplace(id, OwnPayment{tx});
            // Assignment replaces any older stem entry, so the deadline starts afresh.
            relay->stem_pool[id] = StemEntry{tx, now + kReturnedStemDeadline};
            if (!*never_left) relay->left.insert(id);
            // `tx` is moved only here, after the copies for the payment and the stem entry were
            // made.
            own.push_back({std::move(tx), id, *never_left});
        }
    }
    if (!own.empty()) {
        node.log(LogTopic::Net, fmt::format("{} own transactions are pending again: the block "
                                            "that held them is no longer in the chain",
                                            own.size()));
        // The loop above may have taken ids off the unsent list, so it is saved before any sending
        // starts.
        save_unsent_list(node);
    }
    for (const OwnReturned& item : own) {
        // Broadcasting a payment that nobody else has seen would show that it comes from this
        // node, so it takes the private route. One that may have left already is broadcast, and
        // takes the private route only if no peer was reached.
        if (item.never_left) {
            wait_and_send_own(node, item.tx, item.id);
            continue;
        }
        const std::vector<std::uint64_t> reached =
            fluff_to_peers(node, item.tx, item.id, std::nullopt);
        if (reached.empty())
            wait_and_send_own(node, item.tx, item.id);
        else
            own_tx_sent_to(node, item.id, reached, true);
    }
    const std::uint64_t now_unix = node.clock.unix_now();
    for (const auto& [tx, id] : foreign) {
        (*node.announce_times.lock())[id] = now_unix;
        (void)fluff_to_peers(node, tx, id, std::nullopt);
    }
    node.change_counter.fetch_add(1);
    save_unsent_list(node);
}

// Adds a sample or a report and warns when the verdict says the clock is off.
void clock_step(Node& node, const Hash32& id, std::uint64_t timestamp, bool accepted,
                std::optional<std::uint64_t> reporter) {
    const Clock::Instant now = node.clock.now();
    ClockVerdict verdict = ClockVerdict::None;
    bool warn = false;
    {
        auto check = node.clock_check.lock();
        // Keyed by block id, so a second report of the same block replaces the first instead of
        // counting twice.
        if (reporter) check->future_reports[id] = FutureReport{*reporter, now};
        if (accepted) {
            // Reports therefore count only as long as no announced block has been accepted after
            // them.
            check->future_reports.clear();
            // Dropping the oldest sample first keeps the list at kMaxSamples at most.
            if (check->samples.size() >= ClockCheck::kMaxSamples) check->samples.pop_front();
            check->samples.push_back({timestamp, now});
        }
        verdict = clock_verdict(*check, node.clock.unix_now(), now);
        // A verdict that persists is logged once per interval. The time is stored under the same
        // lock that tested it, so two threads cannot both warn.
        if (verdict != ClockVerdict::None &&
            (!check->last_warning || now - *check->last_warning >= kClockWarningInterval)) {
            check->last_warning = now;
            warn = true;
        }
    }
    if (!warn) return;
    node.log_colored(
        LogTopic::Chain,
        colored_bold_red("clock warning:") +
            fmt::format(" your computer's clock seems to be {} the network. Turn on \"Set time "
                        "automatically\" in the system settings, or your blocks may be rejected.",
                        verdict == ClockVerdict::Ahead ? "ahead of" : "behind"));
}

// A peer that has disconnected in the meantime counts as not outbound, so its report is not
// recorded.
bool reports_as_outbound(Node& node, std::uint64_t peer_id) {
    auto peers = node.peers.lock();
    const auto found = peers->find(peer_id);
    return found != peers->end() && found->second->outbound;
}

}  // namespace

Result<AddOutcome> accept_block(Node& node, Block block, bool from_peer, std::uint64_t peer_id,
                                bool announced) {
    // The id, time and transaction count are taken now because add_block may move the block away.
    const Hash32 id = block_id(block.header);
    const std::uint64_t timestamp = block.header.timestamp;
    const std::size_t tx_count = block.txs.size();
    // Only a placeholder, overwritten as soon as the lock is held.
    Result<AddOutcome> added = fail("not added");
    std::uint64_t length = 0;
    std::vector<Transaction> returned;
    {
        // A sync accepts block after block: whoever waits for the chain goes in between.
        auto chain = lock_chain_after_waiters(node);
        // Only an announced block is relayed afterwards; the others need no copy.
        added = announced ? chain->add_block(block) : chain->add_block(std::move(block));
        // Read under the same lock as the addition, so another thread's block cannot shift the
        // number that is logged.
        length = chain->blocks.size();
        returned = chain->take_returned_txs();
    }
    // This comes before the error return below, so transactions given back are handled even when
    // adding the block failed.
    if (!returned.empty()) recirculate_returned(node, std::move(returned));

    const bool extended_or_switched =
        added && (std::holds_alternative<AddOutcome::Extended>(added->value) ||
                  std::holds_alternative<AddOutcome::Switched>(added->value));
    if (from_peer) {
        // Only this block's own time counts, not that of a kept block a switch met again.
        if (!added && added.error().own_kind<BlockRefusal>() == BlockRefusal::FutureTimestamp) {
            std::optional<std::uint64_t> reporter;
            // Without a reporter, clock_step records nothing for this block but still evaluates
            // the evidence gathered so far.
            if (reports_as_outbound(node, peer_id)) reporter = peer_id;
            clock_step(node, id, timestamp, false, reporter);
        } else if (extended_or_switched && announced) {
            // Blocks fetched during a sync carry old timestamps and would make the clock look
            // fast, so only announced ones give samples.
            clock_step(node, id, timestamp, true, std::nullopt);
        }
    }
    if (!added) return added;

    bool relay = false;
    if (extended_or_switched) {
        node.change_counter.fetch_add(1);
        if (from_peer) node.mark_peer_useful(peer_id, UsefulKind::Block);
        if (const auto* switched = std::get_if<AddOutcome::Switched>(&added->value)) {
            node.log_colored(LogTopic::Chain,
                             ConsoleText("switched to a branch with more work, undoing ") +
                                 colored_number(switched->undone) + " blocks");
        }
        if (announced) {
            if (from_peer) {
                // Heights count from 0: with a chain length of 101 this logs block 100. A block
                // holding 5 transactions is logged with 4.
                node.log_colored(LogTopic::Chain,
                                 ConsoleText("new block ") + colored_number(length - 1) +
                                     " from the network, " +
                                     fmt::format("{} transactions", tx_count - 1));
            }
            relay = true;
        }
    } else if (std::holds_alternative<AddOutcome::StoredAsSide>(added->value)) {
        // An announced side block is passed on too, but it neither raises the change counter nor
        // marks the peer as useful.
        relay = announced;
    }
    // `relay` is only set for announced blocks, and for those add_block received a copy, so
    // `block` is still whole and can be moved into the message.
    if (relay) {
        std::optional<std::uint64_t> excluded;
        // The sender already has the block and is left out of the broadcast.
        if (from_peer) excluded = peer_id;
        (void)p2p::broadcast_message(node, p2p::Message{p2p::NewBlock{std::move(block)}}, excluded);
    }
    return added;
}

void Node::mark_peer_useful(std::uint64_t peer_id, UsefulKind kind) {
    const std::uint64_t now_unix = clock.unix_now();
    auto held = peers.lock();
    const auto found = held->find(peer_id);
    // The peer may have disconnected while the block was being checked; then there is nothing to
    // stamp.
    if (found == held->end()) return;
    auto& stamp = kind == UsefulKind::Block ? found->second->last_block_at : found->second->last_tx_at;
    stamp.store(now_unix);
}

}  // namespace vorlen
