// The swap engine's door to the VRL side: the wallet's current view of the chain, handing a
// transaction to the network, and why this computer cannot yet be trusted to see the network's
// chain. The window supplies one over its shared record; tests supply one over a running node.
#pragma once

#include <optional>
#include <string>

#include "ledger/chain_view.hpp"
#include "ledger/tx.hpp"
#include "util/error.hpp"

namespace vorlen::swap {

class NodeAccess {
public:
    virtual ~NodeAccess() = default;

    virtual Result<ChainViewPtr> chain() = 0;
    virtual Result<void> submit_transaction(const Transaction& tx) = 0;
    // A text while the chain seen here may be stale or on a minority fork; nothing is locked,
    // swept or set ready from such a view.
    virtual std::optional<std::string> catching_up_reason(const ChainView& view) = 0;
};

}  // namespace vorlen::swap
