// Building the two kinds of transaction: the coinbase that pays a block's reward to the miner, and
// the signed two-output transfer (payment and change, in random order) of a payment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/random_source.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/decoys.hpp"
#include "ledger/keys.hpp"
#include "ledger/owned_output.hpp"
#include "ledger/tx.hpp"
#include "util/error.hpp"

namespace vorlen {

Transaction build_coinbase(std::uint64_t height, std::uint64_t amount,
                           const WalletAddress& address);

// One ring choice per owned output, in the same order. Fails with "bad inputs", "overflow",
// "insufficient funds", "range proof failed: {}", "ring does not contain the real output",
// ring_sign's own texts, or "key image mismatch"; the first three before anything is drawn.
Result<Transaction> build_transfer(std::span<const OwnedOutput> owned,
                                   std::span<const RingChoice> rings,
                                   const WalletAddress& recipient, std::uint64_t amount,
                                   std::uint64_t fee, const WalletAddress& change_address);
// The same with the random source given; only tests pass anything but os_random().
Result<Transaction> build_transfer(std::span<const OwnedOutput> owned,
                                   std::span<const RingChoice> rings,
                                   const WalletAddress& recipient, std::uint64_t amount,
                                   std::uint64_t fee, const WalletAddress& change_address,
                                   RandomSource& random);

// The global indices of the outputs mature at `view_height`, increasing: the ring candidates.
std::vector<std::uint64_t> mature_output_indices(std::span<const OutputRecord> outputs,
                                                 std::uint64_t view_height);

namespace build_detail {

struct OutputEntry {
    WalletAddress address;
    std::uint64_t amount = 0;
};

// The uniform shuffle of [payment, change] that hides which output is the change.
void shuffle_outputs(std::array<OutputEntry, 2>& entries, RandomSource& random);

}  // namespace build_detail

}  // namespace vorlen
