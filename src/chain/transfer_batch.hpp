// The transfer checks of many transactions at once, with exactly the results that checking them
// one by one gives: the range proofs of all transfers go through one batch, and each transaction
// is checked alone on the worker pool, without its proof when the batch clears it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ledger/transfer_check.hpp"
#include "ledger/tx.hpp"
#include "util/error.hpp"
#include "util/worker_pool.hpp"

namespace vorlen {

// The check of transaction `index` of the list, told whether its range proof passed already.
// Runs on any thread of the pool at the same time as the others, so it reads shared data only.
using TransferCheck = std::function<Result<void>(std::size_t index, RangeProofStatus range)>;

enum class TransferCheckScope {
    Every,           // every transaction gets its result
    UpToFirstFailure // only the results up to the first failure in list order are needed
};

// One entry per transaction, in list order. With UpToFirstFailure the entries after the first
// failure may be empty; every entry up to and including it is filled.
std::vector<std::optional<Result<void>>> check_transfers(std::span<const Transaction* const> txs,
                                                         const TransferCheck& check,
                                                         WorkerPool& workers,
                                                         TransferCheckScope scope);

}  // namespace vorlen
