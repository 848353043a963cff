// The wallet's picture of this program's own chain.
#pragma once

#include "chain/chain.hpp"
#include "ledger/chain_view.hpp"

namespace vorlen {

// The view of this program's own chain, pool included. The caller holds the chain mutex; the view
// copies what it needs and does not refer to the chain afterwards.
ChainViewPtr chain_view_from_local_chain(const Chain& chain);

}  // namespace vorlen
