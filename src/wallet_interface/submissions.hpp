// Stand-ins for the node's public admission until the relay is wired in: foreign submissions
// are refused, and every id the relay state holds counts as private.
#pragma once

#include <optional>
#include <string>

#include "crypto/hash.hpp"
#include "ledger/ids.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"
#include "util/error.hpp"

namespace vorlen::wi {

inline Result<void> submit_foreign(Node&, const Transaction&) {
    return fail("this node does not take transactions yet");
}
inline IdSet private_transaction_ids(Node& node) {
    IdSet ids;
    auto relay = node.relay.lock();
    for (const auto& [id, entry] : relay->stem_pool) ids.insert(id);
    for (const auto& [id, payment] : relay->own_payments) ids.insert(id);
    ids.insert(relay->unsent.begin(), relay->unsent.end());
    for (const auto& [id, confirmed] : relay->confirmed_own) ids.insert(id);
    return ids;
}

}  // namespace vorlen::wi
