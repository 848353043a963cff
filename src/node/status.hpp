// Short queries of the running node for the window, the wallet interface and the own-payment
// texts (the Node members they belong to are declared with the node), and the clock rule that
// block acceptance shares with them.
#pragma once

#include <chrono>
#include <cstdint>

#include "chain/chain.hpp"
#include "node/node.hpp"
#include "util/clock.hpp"
#include "util/guarded.hpp"

namespace vorlen {

// A block request older than this no longer counts a peer as synced or ahead.
inline constexpr std::chrono::milliseconds kBlockRequestTimeLimit{120000};
// Future-block reports older than this are dropped; samples older than the next are ignored.
inline constexpr std::chrono::seconds kFutureReportLifetime{600};
inline constexpr std::chrono::seconds kClockSampleLifetime{1800};

// The held chain lock; released when the returned lock goes.
Guarded<Chain>::Lock lock_chain(Node& node);
// The same for a thread that takes the lock again and again: the threads already waiting for it
// go first (within kChainTurnLimit), so that a status query never starves behind a sync. Runs
// with no node lock held.
Guarded<Chain>::Lock lock_chain_after_waiters(Node& node);

// Whether this computer's clock looks wrong, from the clock check at `now_unix` / `now`. Drops
// the future-block reports that have aged out first.
ClockVerdict clock_verdict(ClockCheck& clock_check, std::uint64_t now_unix, Clock::Instant now);

}  // namespace vorlen
