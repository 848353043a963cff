// A stored swap of the private test chain, as the swap store's tests write and read it.
#pragma once

#include <string>
#include <utility>

#include "swap/swap_store.hpp"

namespace vorlen::test_support {

// A buyer's swap waiting for its funding; `halves` picks the bytes of the two secret halves.
inline swap::Swap sample_swap(std::string id, char halves = '1') {
    swap::Swap swap;
    swap.id = std::move(id);
    swap.role = swap::Role::Buyer;
    swap.deal =
        swap::Deal{"regtest", 150000000, swap::Asset::Gram, 2500000000, 1800000000, 1800003600};
    swap.spend = WipedString(std::string(64, halves));
    swap.view = WipedString(std::string(64, static_cast<char>(halves + 1)));
    swap.mine = "vorlen-swap-1:e30=";
    swap.ton = "0:" + std::string(64, '3');
    swap.state = swap::SwapState::Funding;
    swap.created = 1700000000;
    return swap;
}

}  // namespace vorlen::test_support
