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
    // One batch per thread: a batch that fails costs only its own proofs a second look.
    std::vector<char> proven(count, 0);
    const std::size_t pieces = std::min(workers.threads(), batchable.size());
    if (pieces > 0) {
        workers.run(pieces, [&](std::size_t piece) {
            const IndexRange range = piece_of(batchable.size(), pieces, piece);
            std::vector<RangeProofRef> refs;
            refs.reserve(range.end - range.begin);
            for (std::size_t b = range.begin; b < range.end; ++b) {
                const std::size_t i = batchable[b];
                refs.push_back(RangeProofRef{txs[i]->range_proof, commitments[i]});
            }
            if (!detail::range_batch_holds(refs, os_random())) return;
            for (std::size_t b = range.begin; b < range.end; ++b) proven[batchable[b]] = 1;
        });
    }

    std::atomic<std::size_t> first_failure{count};
    workers.run(count, [&](std::size_t i) {
        if (scope == TransferCheckScope::UpToFirstFailure &&
            i > first_failure.load(std::memory_order_relaxed)) {
            return;
        }
        Result<void> result =
            check(i, proven[i] ? RangeProofStatus::Verified : RangeProofStatus::Unchecked);
        if (!result) {
            std::size_t seen = first_failure.load(std::memory_order_relaxed);
            while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
            }
        }
        results[i] = std::move(result);
    });
    return results;
}

}  // namespace vorlen
