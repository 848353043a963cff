// How Chain::validate_block is to check a block: whether to hold its timestamp against the local
// clock, whether to run the costly checks of its transactions, and where the proof-of-work hash
// comes from.
#pragma once

#include <variant>

#include "crypto/hash.hpp"

namespace vorlen {

struct PowCheck {
    // Hash the header now.
    struct Compute {
        bool operator==(const Compute&) const = default;
    };
    // The caller hashed the header already, for instance in a parallel batch.
    struct Given {
        Hash32 hash{};
        bool operator==(const Given&) const = default;
    };
    // No hash when the required difficulty is below 2, where every hash would meet it; otherwise
    // as Compute.
    struct SkipIfTrivial {
        bool operator==(const SkipIfTrivial&) const = default;
    };

    PowCheck() = default;
    PowCheck(Compute compute) : kind(compute) {}
    PowCheck(Given given) : kind(given) {}
    PowCheck(SkipIfTrivial skip) : kind(skip) {}
    bool operator==(const PowCheck&) const = default;

    std::variant<Compute, Given, SkipIfTrivial> kind;
};

struct BlockCheckOptions {
    bool check_clock = true;  // refuse timestamps more than 180 s ahead of the chain's clock
    bool full = true;         // check the transaction root and verify every transfer
    PowCheck pow;
};

}  // namespace vorlen
