// The data behind the node's relay lock: the stem epoch and its destinations, the stem pool, and
// the records that follow each of the user's own payments from the moment it is made until it
// is confirmed, spread by itself or given up. Only data lives here; the code that changes it
// sits with the relay, the own payments and the unsent list.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "crypto/hash.hpp"
#include "ledger/ids.hpp"
#include "ledger/tx.hpp"
#include "util/clock.hpp"

namespace vorlen {

// The first wait before an own payment that went out privately is sent again.
inline constexpr std::chrono::seconds kFirstOwnPaymentBackOff{120};

// A transaction held back from the public broadcast until its deadline.
struct StemEntry {
    Transaction transaction;
    Clock::Instant deadline{};
};

// One own payment in flight.
struct OwnPayment {
    Transaction transaction;
    Clock::Duration back_off = kFirstOwnPaymentBackOff;
    std::optional<Clock::Instant> last_sent{};
    std::optional<Clock::Instant> retry_at{};
    std::set<std::uint64_t> sent_to{};  // peer ids
    bool fluffed = false;               // it went out publicly
    bool reached = false;               // it is known to have reached the network
};

// One line of the unsent list: a payment and whether it may have left this computer.
struct UnsentEntry {
    Hash32 id{};
    bool left = false;
    bool operator==(const UnsentEntry&) const = default;
};

// An own payment seen confirmed, kept for a while in case a reorganisation brings it back.
struct ConfirmedOwn {
    std::uint64_t length = 0;  // the chain length when the confirmation was seen
    bool never_left = false;   // nothing of it could have left this computer
    bool operator==(const ConfirmedOwn&) const = default;
};

template <class T>
using TxIdMap = std::unordered_map<Hash32, T, ByteArrayHash>;

struct RelayState {
    std::vector<std::uint64_t> stem_destinations;  // 0 to 2 peer ids
    std::optional<Clock::Instant> stem_epoch_started;
    TxIdMap<StemEntry> stem_pool;
    TxIdMap<OwnPayment> own_payments;
    TxIdMap<Clock::Instant> waiting;  // since when each own payment waits
    IdSet no_tor_consent;
    IdSet unsent;  // restored from the unsent list at start
    TxIdMap<ConfirmedOwn> confirmed_own;
    IdSet left;
    IdSet guarded;
    IdSet given_up;
    IdSet pool_time_refresh;
    bool fluff_epoch = false;

    // Drops every trace of the transaction but `confirmed_own` and `given_up`.
    void forget_tx(const Hash32& id);
    // The own payment is held back until a Tor or I2P route is found.
    bool waits_for_route(const Hash32& id) const;
};

}  // namespace vorlen
