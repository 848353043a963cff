// The delayed sender: one node thread that watches every peer's fluff queue and, when a queue's
// flush time has come, hands up to 100 frames of it to a short-lived writer thread, one per peer
// at a time. After a batch of k frames the next batch to that peer waits at least k / 10 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "node/node.hpp"
#include "p2p/peer.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"

namespace vorlen {

inline constexpr std::size_t kFluffBatchLimit = 100;
// Frames per second a peer's batches are spaced by.
inline constexpr std::size_t kFluffFramesPerSecond = 10;
inline constexpr std::chrono::seconds kDelayedSenderIdleWait{60};

// Starts the loop as a thread of the node ("delayed sender"); false when it could not start.
bool start_delayed_sender(Node& node);

void delayed_sender_thread(Node& node, std::stop_token stop);
// Passes until stop is requested; between them it waits on `sender_wake`.
void delayed_sender_loop(Node& node, std::stop_token stop);

// One scan of every peer's queue at `now`: due batches go to writer threads. Returns the
// earliest flush time still waiting, none when no queue waits.
std::optional<Clock::Instant> delayed_sender_pass(Node& node, Clock::Instant now);

// Writes the batch in order; at the first failed write the socket is shut down both ways and
// the rest is dropped. Then the peer's next batch may go, and the loop is woken for it.
void delayed_send_thread(Node& node, std::vector<std::shared_ptr<const Bytes>> batch,
                         std::shared_ptr<p2p::Peer> peer);

}  // namespace vorlen
