// Pending transactions that no block has taken yet are broadcast again now and then, so that
// nodes that missed or dropped them hear of them again. The gaps grow with a transaction's age at
// its last announcement, in steps of 300 s up to 4 hours, and after 36 hours it is left alone.
// Whatever the relay still keeps private (stem transactions, own payments in flight, unsent or
// seen confirmed) is never announced here: a public broadcast from this computer would show
// where an own payment came from.
#pragma once

#include <cstdint>
#include <optional>

#include "node/node.hpp"

namespace vorlen {

inline constexpr std::uint64_t kReannounceStep = 300;
inline constexpr std::uint64_t kReannounceMaxInterval = 14'400;
inline constexpr std::uint64_t kReannounceMaxAge = 129'600;

// Whether a transaction that entered the pool at `added` and was last announced at `last` (none:
// never) is due at `now`; all Unix seconds.
bool announce_due(std::uint64_t now, std::uint64_t added, std::optional<std::uint64_t> last);

// Takes the peer table, the chain, the relay state and the announce times one after another and
// broadcasts without any lock held.
void reannounce_pending(Node& node);

}  // namespace vorlen
