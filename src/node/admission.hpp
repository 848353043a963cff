// How transactions from outside reach the node's pool: the costly transfer check made with no
// lock held, the public submission with its first hop into the stem, and the ids the relay
// still keeps private.
#pragma once

#include "chain/pool.hpp"
#include "ledger/ids.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"
#include "node/relay_state.hpp"
#include "util/error.hpp"

namespace vorlen {

// The ring members, the chain length and the median are read under the chain lock; the
// signatures and the range proof are checked after it is released. The pool later reuses the
// result while nothing it depended on changed. A refusal is the check's own.
Result<RingCheck> preverify_transaction(Node& node, const Transaction& tx);

// A transaction handed in by anybody through the public wallet interface: refused while this
// node has no ordinary peer (unless it mines on a test chain), checked, pooled, and sent on as a
// stem to one peer, or fluffed when there is none. Refusals carry the chain's own texts.
Result<void> submit_foreign_transaction(Node& node, Transaction tx);

// Run with the relay lock held. `stem_only`: the foreign transactions being stem-relayed, which
// solo mining leaves out. Otherwise everything still kept private: stem entries and own payments
// not yet seen on the network, the unsent list and the confirmed own payments.
IdSet relay_state_ids(const RelayState& relay, bool stem_only = true);

// relay_state_ids without `stem_only`, under the relay lock: what public answers leave out.
IdSet pool_transactions(Node& node);

}  // namespace vorlen
