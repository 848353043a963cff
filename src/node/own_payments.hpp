// The node's side of the user's own payments: admission, the tries to send each one without
// showing this computer's IP address while a private route is required, and the bookkeeping
// once a payment has left or is given up. Every own payment, from the window, the wallet
// interface or the swap engine, enters through submit_own_transaction.
//
// While a general proxy, an I2P proxy or a Tor SOCKS address is set, or Tor failed to start, an
// own payment leaves only through a peer reached through Tor or I2P, unless the user chose to
// send that payment without Tor. No node lock may be held when any of these is called.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chain/refusal.hpp"
#include "crypto/hash.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"
#include "p2p/peer.hpp"
#include "util/error.hpp"

namespace vorlen {

inline constexpr std::chrono::seconds kOwnAdmissionStemDeadline{80};
inline constexpr std::chrono::seconds kOwnWaitingStemDeadline{20};
// A resubmitted payment last sent at least this long ago is tried again at once.
inline constexpr std::chrono::seconds kOwnResubmissionRetry{120};
// Older than this in the pool (36 hours) an own payment is no longer sent.
inline constexpr std::uint64_t kOwnPaymentGiveUpAge = 129'600;

inline constexpr std::string_view kOutputAlreadySpent = kSpentByPendingText;

// Why the node did not take an own payment, where the pool's TxRefusal does not say.
enum class OwnRefusal : std::uint8_t {
    // The unsent list could not be written to call the payment never-left: it is tried again.
    UnsentListNotSaved,
};

// Admits the payment, writes the unsent list and makes the first try before it returns. A
// resubmission of a payment already pending succeeds. `id` is the transaction's, hashed once by
// whoever made or first took the payment; the overload without it hashes it.
Result<void> submit_own_transaction(Node& node, const Transaction& tx, const Hash32& id);
Result<void> submit_own_transaction(Node& node, const Transaction& tx);

// One try to send the payment whose id is `id`; the overload without it hashes it.
void wait_and_send_own(Node& node, const Transaction& tx, const Hash32& id);
void wait_and_send_own(Node& node, const Transaction& tx);

// Puts an own payment that dropped out of the pool back in; a full pool keeps it for later.
void readmit_own_transaction(Node& node, const Transaction& tx, const Hash32& id);
void readmit_own_transaction(Node& node, Transaction tx);

enum class OwnVerdict : std::uint8_t { GiveUp = 0, StopRetrying = 1, GoOn = 2 };
OwnVerdict own_payment_verdict(Node& node, const Hash32& id);
// Only the ids whose verdict is GiveUp or StopRetrying.
TxIdMap<OwnVerdict> own_payment_verdicts(Node& node, std::span<const Transaction> txs);

bool needs_private_route(Node& node, const Hash32& id);
// The settled dedicated routes, then the outbound connections made through a proxy.
std::vector<std::shared_ptr<p2p::Peer>> route_peers(Node& node);
// True the first time the payment is recorded as waiting.
bool note_own_waiting(Node& node, const Transaction& tx, const Hash32& id, bool route);
void stop_own_retries(Node& node, const Hash32& id);
// True when this was the first confirmation that the payment left.
bool mark_own_tx_left(Node& node, const Hash32& id);
void after_own_tx_left(Node& node, const Hash32& id);
void give_up_own_payments(Node& node, std::span<const Hash32> ids);

struct DroppedOwnPayments {
    std::vector<Hash32> had_left;
    std::vector<Hash32> never_left;
};
// For ids the pool no longer holds; `pool_saved` false keeps them listed as unsent, since the
// pool file on disk may still hold them.
DroppedOwnPayments forget_dropped_own_payments(Node& node, std::span<const Hash32> ids,
                                               bool pool_saved);

// The reason a payment still waits, for the wallet interface; none once it has left.
std::optional<std::string> pending_wait_text(Node& node, const Hash32& id);

}  // namespace vorlen
