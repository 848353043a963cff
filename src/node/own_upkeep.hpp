// The maintenance loop's care of the transactions the relay state follows: own payments that a
// block confirmed, the deadlines of the stem pool and the retry times of own payments, the
// three-day expiry of the pool with its given-up payments, and the warning about an own payment
// held back for minutes. Each takes the chain lock or the relay lock alone, copies what it needs
// and calls out with no lock held.
#pragma once

#include <chrono>
#include <cstdint>

#include "node/node.hpp"

namespace vorlen {

// Confirmed own payments are remembered for this many blocks, in case a reorganisation brings
// them back.
inline constexpr std::uint64_t kConfirmedOwnMemory = 2880;
// An own payment held back this long is worth a warning; the next one comes only once the last
// is more than 599 s old.
inline constexpr std::uint64_t kHeldWarningSeconds = 180;
inline constexpr std::chrono::seconds kHeldWarningRepeat{599};

// Own payments with a key image spent on the chain (by themselves or by any other transaction)
// leave every own-payment record and enter the confirmed-own map; old entries of that map go,
// and so do waiting marks of payments no longer followed.
void confirm_own_payments(Node& node);

// Fires the stem pool's deadlines and the own payments' retry times: another node's stem
// transaction goes out publicly, an own payment is sent again (or readmitted when it dropped out
// of the pool).
void fire_stem_deadlines(Node& node);

// Unsent list: the change-driven save, then the retry of a save that failed before (silent).
void keep_unsent_list_saved(Node& node);

// Three days after entering the pool a transaction goes; own payments among them are given up,
// each with a line that says whether it may have left this computer.
void expire_pool_payments(Node& node);

// At most every 600 s, a line about an own payment held back 180 s or more.
void warn_held_payments(Node& node);

}  // namespace vorlen
