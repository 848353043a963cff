// The maintenance loop's care of the transactions the relay state follows: own payments that a
// block confirmed, the deadlines of the stem pool and the retry times of own payments, the
// three-day expiry of the pool with its given-up payments, and the warning about an own payment
// held back for minutes. Each takes the chain lock or the relay lock alone, copies what it needs
// and calls out with no lock held.
#pragma once

#include <cstdint>

#include "node/node.hpp"

namespace vorlen {

// Confirmed own payments are remembered for this many blocks, in case a reorganisation brings
// them back.
inline constexpr std::uint64_t kConfirmedOwnMemory = 2880;

// Own payments with a key image spent on the chain (by themselves or by any other transaction)
// leave every own-payment record and enter the confirmed-own map; old entries of that map go,
// and so do waiting marks of payments no longer followed.
void confirm_own_payments(Node& node);

}  // namespace vorlen
