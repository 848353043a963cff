#include "chain/transfer_batch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "crypto/random_source.hpp"
#include "crypto/range_proof.hpp"

namespace vorlen {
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
    std::vector<char> batched(count, 0);
    std::vector<RangeProofRef> refs;
    refs.reserve(batchable.size());
    for (const std::size_t i : batchable) {
        batched[i] = 1;
        refs.push_back(RangeProofRef{txs[i]->range_proof, commitments[i]});
    }
    detail::RangeBatch batch(refs, os_random());
    const std::size_t pieces = batch.pieces();
    std::atomic<std::size_t> pieces_left{pieces};
    // One entry per batchable transfer, from the batch: whether its proof is known to pass.
    std::vector<char> proof_passes;

    // The batch and the transfers' own checks run side by side, without a wait between them: a
    // transfer in the batch is checked without its proof, which is right exactly when the proof
    // passes. The pieces of the batch go first, on every thread, so that its one long step, the
    // multiplication that the last piece to end starts, ends long before the last transfers. The
    // few checked against a proof the batch could not clear are checked again, proof and all.
    std::atomic<std::size_t> first_failure{count};
    const auto record = [&](std::size_t i, Result<void> result) {
        if (!result) {
            std::size_t seen = first_failure.load(std::memory_order_relaxed);
            while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
            }
        }
        results[i] = std::move(result);
    };
    workers.run(pieces + count, [&](std::size_t task) {
        if (task < pieces) {
            batch.build(task);
            if (pieces_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                proof_passes = batch.finish(workers);
            }
            return;
        }
        const std::size_t i = task - pieces;
        // A transfer that fails here fails whatever its proof, so it ends the list as surely as
        // its final result would.
        if (scope == TransferCheckScope::UpToFirstFailure &&
            i > first_failure.load(std::memory_order_relaxed)) {
            return;
        }
        record(i, check(i, batched[i] ? RangeProofStatus::Verified : RangeProofStatus::Unchecked));
    });

    std::vector<std::size_t> again;
    for (std::size_t k = 0; k < batchable.size(); ++k) {
        const std::size_t i = batchable[k];
        if (proof_passes[k] || !results[i]) continue;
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
