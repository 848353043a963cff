#include "chain/transfer_batch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "crypto/random_source.hpp"
#include "crypto/range_proof.hpp"

namespace vorlen {
namespace {

// Below this many proofs a batch saves too little over checking them alone to be worth a thread
// of its own; above it, fewer and larger batches keep the shared terms from being paid again.
constexpr std::size_t kMinBatchProofs = 16;

constexpr std::size_t kNoBatch = SIZE_MAX;

}  // namespace

std::vector<std::optional<Result<void>>> check_transfers(std::span<const Transaction* const> txs,
                                                         const TransferCheck& check,
                                                         WorkerPool& workers,
                                                         TransferCheckScope scope) {
    const std::size_t count = txs.size();
    std::vector<std::optional<Result<void>>> results(count);
    if (count == 0) return results;

    // Only the proofs of well-formed transfers take part; the others meet their own error long
    // before the proof, in the check of their own.
    std::vector<std::size_t> batchable;
    std::vector<std::array<CommitmentBytes, kTransferOutputs>> commitments(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Transaction& tx = *txs[i];
        if (tx.outputs.size() != kTransferOutputs) continue;
        commitments[i] = {tx.outputs[0].commitment, tx.outputs[1].commitment};
        batchable.push_back(i);
    }
    const std::size_t batches =
        std::min(workers.threads(), (batchable.size() + kMinBatchProofs - 1) / kMinBatchProofs);
    std::vector<std::size_t> batch_of(count, kNoBatch);
    for (std::size_t b = 0; b < batches; ++b) {
        const IndexRange range = piece_of(batchable.size(), batches, b);
        for (std::size_t k = range.begin; k < range.end; ++k) batch_of[batchable[k]] = b;
    }
    std::vector<char> batch_holds(batches, 0);

    // The batches and the transfers' own checks run side by side, without a wait between them:
    // a transfer in a batch is checked without its proof, which is right exactly when its batch
    // holds. The few checked against a batch that failed are checked again, proof and all.
    std::atomic<std::size_t> first_failure{count};
    const auto record = [&](std::size_t i, Result<void> result) {
        if (!result) {
            std::size_t seen = first_failure.load(std::memory_order_relaxed);
            while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
            }
        }
        results[i] = std::move(result);
    };
    workers.run(batches + count, [&](std::size_t task) {
        if (task < batches) {
            const IndexRange range = piece_of(batchable.size(), batches, task);
            std::vector<RangeProofRef> refs;
            refs.reserve(range.end - range.begin);
            for (std::size_t k = range.begin; k < range.end; ++k) {
                const std::size_t i = batchable[k];
                refs.push_back(RangeProofRef{txs[i]->range_proof, commitments[i]});
            }
            batch_holds[task] = detail::range_batch_holds(refs, os_random()) ? 1 : 0;
            return;
        }
        const std::size_t i = task - batches;
        // A transfer that fails here fails whatever its proof, so it ends the list as surely as
        // its final result would.
        if (scope == TransferCheckScope::UpToFirstFailure &&
            i > first_failure.load(std::memory_order_relaxed)) {
            return;
        }
        record(i, check(i, batch_of[i] != kNoBatch ? RangeProofStatus::Verified
                                                   : RangeProofStatus::Unchecked));
    });

    std::vector<std::size_t> again;
    for (std::size_t i = 0; i < count; ++i) {
        if (batch_of[i] == kNoBatch || batch_holds[batch_of[i]] || !results[i]) continue;
        if (scope == TransferCheckScope::UpToFirstFailure &&
            i > first_failure.load(std::memory_order_relaxed)) {
            // Past the first failure nothing is needed, and a result taken on trust is no result.
            results[i].reset();
            continue;
        }
        again.push_back(i);
    }
    workers.run(again.size(), [&](std::size_t k) {
        const std::size_t i = again[k];
        record(i, check(i, RangeProofStatus::Unchecked));
    });
    return results;
}

}  // namespace vorlen
