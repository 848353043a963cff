#include "node/delayed_sender.hpp"

#include <algorithm>
#include <utility>

#include "node/relay.hpp"

namespace vorlen {
namespace {

void keep_earliest(std::optional<Clock::Instant>& earliest, Clock::Instant at) {
    if (!earliest || at < *earliest) earliest = at;
}

// Takes the due batch out of one peer's queue and sets the queue's next flush.
std::vector<std::shared_ptr<const Bytes>> take_due_batch(Node& node, p2p::Peer& peer,
                                                         Clock::Instant now,
                                                         std::optional<Clock::Instant>& earliest) {
    std::vector<std::shared_ptr<const Bytes>> batch;
    auto fluff = peer.fluff.lock();
    // At most one writer per peer: behind a slow one the frames wait in the queue, each id once,
    // and its end wakes the loop again.
    if (!fluff->flush_at || fluff->writing) return batch;
    if (*fluff->flush_at > now) {
        keep_earliest(earliest, *fluff->flush_at);
        return batch;
    }
    const std::size_t count = std::min(fluff->queue.size(), kFluffBatchLimit);
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto [id, frame] = std::move(fluff->queue.front());
        fluff->queue.pop_front();
        fluff->queued_ids.erase(id);
        batch.push_back(std::move(frame));
    }
    fluff->writing = count > 0;
    const auto pause = std::chrono::milliseconds(1000) * static_cast<std::int64_t>(count) /
                       static_cast<std::int64_t>(kFluffFramesPerSecond);
    fluff->not_before = now + pause;
    if (fluff->queue.empty()) {
        fluff->flush_at.reset();
    } else {
        fluff->flush_at = std::max(now + flush_delay(node.random, peer.outbound), *fluff->not_before);
        keep_earliest(earliest, *fluff->flush_at);
    }
    return batch;
}

}  // namespace

bool start_delayed_sender(Node& node) {
    return node.threads.spawn("delayed sender",
                              [&node](std::stop_token stop) { delayed_sender_thread(node, stop); });
}

void delayed_sender_thread(Node& node, std::stop_token stop) { delayed_sender_loop(node, stop); }

void delayed_sender_loop(Node& node, std::stop_token stop) {
    while (!stop.stop_requested()) {
        const std::optional<Clock::Instant> earliest = delayed_sender_pass(node, node.clock.now());
        Clock::Duration wait = kDelayedSenderIdleWait;
        if (earliest) wait = std::max(Clock::Duration::zero(), *earliest - node.clock.now());
        // A broadcast during the pass left the signal set, so this returns at once.
        (void)node.sender_wake.wait_for(wait, stop);
    }
}

std::optional<Clock::Instant> delayed_sender_pass(Node& node, Clock::Instant now) {
    std::vector<std::shared_ptr<p2p::Peer>> peers;
    {
        auto table = node.peers.lock();
        peers.reserve(table->size());
        for (const auto& [id, peer] : *table) peers.push_back(peer);
    }
    std::optional<Clock::Instant> earliest;
    for (const auto& peer : peers) {
        auto batch = take_due_batch(node, *peer, now, earliest);
        if (batch.empty()) continue;
        // Each peer's batch writes on its own thread, so a slow peer holds up only itself.
        const bool started = node.threads.spawn(
            "fluff writer", [&node, batch = std::move(batch), peer](std::stop_token) mutable {
                delayed_send_thread(node, std::move(batch), std::move(peer));
            });
        if (!started) peer->fluff.lock()->writing = false;
    }
    return earliest;
}

void delayed_send_thread(Node& node, std::vector<std::shared_ptr<const Bytes>> batch,
                         std::shared_ptr<p2p::Peer> peer) {
    for (const auto& frame : batch) {
        if (!peer->send_bytes(*frame)) {
            // The reader then fails and the connection ends; the rest of the batch is dropped.
            peer->shut_down();
            break;
        }
    }
    peer->fluff.lock()->writing = false;
    node.sender_wake.notify();
}

}  // namespace vorlen
