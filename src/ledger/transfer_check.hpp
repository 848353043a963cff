// The consensus checks of one transaction (a transfer, or a block's coinbase) and the fee rule.
// Each check returns its first failure as one short text and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "ledger/maturity.hpp"
#include "ledger/ring_member.hpp"
#include "ledger/tx.hpp"
#include "util/error.hpp"

namespace vorlen {

inline constexpr std::size_t kTransferOutputs = 2;
inline constexpr std::size_t kMaxInputs = 16;
inline constexpr std::size_t kRingSize = 16;

// A ring entry copied out of the output table; the member is absent when the index lay beyond
// the table at the time of the copy.
using RingOutput = std::pair<std::uint64_t, std::optional<RingMember>>;

// The least fee of a transfer of `weight` bytes:
// max(weight, ⌈R·weight·300000 / (200·M'²)⌉) with M' = max(M, 300000).
std::uint64_t minimum_fee(std::uint64_t weight, std::uint64_t reward, std::uint64_t median);

// Whether the range proof still has to be checked, or passed already in a batch with others.
enum class RangeProofStatus { Unchecked, Verified };

// The full check of a transfer at check height `height`, its ring members read from `outputs`,
// the output table indexed by global output index. Spent key images and known output keys are the
// caller's business.
Result<void> verify_transfer(const Transaction& tx, std::uint64_t height,
                             std::span<const RingMember> outputs, std::uint64_t reward,
                             std::uint64_t median,
                             RangeProofStatus range = RangeProofStatus::Unchecked);

// The same check with the ring members taken from a copy: for each ring index, the first pair
// with that index.
Result<void> verify_transfer_with_ring_outputs(
    const Transaction& tx, std::uint64_t height, std::span<const RingOutput> ring_outputs,
    std::uint64_t reward, std::uint64_t median,
    RangeProofStatus range = RangeProofStatus::Unchecked);

// The check of a block's first transaction; gives the amount it pays.
Result<std::uint64_t> check_coinbase(const Transaction& tx, std::uint64_t block_height);

}  // namespace vorlen
