// One output of the main chain as a ring member: the chain's output table holds one per global
// output index, and the wallet's ring choice builds the same record from its view of the chain.
#pragma once

#include <cstdint>

#include "crypto/group.hpp"

namespace vorlen {

struct RingMember {
    Point key;         // the output's one-time key
    Point commitment;  // its amount commitment
    std::uint64_t height = 0;  // height of the block that created it
    bool coinbase = false;

    friend bool operator==(const RingMember&, const RingMember&) = default;
};

}  // namespace vorlen
