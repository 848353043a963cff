// Aggregated Bulletproofs range proofs: one proof shows that every amount behind a list of
// commitments v·H + γ·G lies in [0, 2^64), without revealing the amounts. Every node must run
// exactly the same transcript steps, or proofs made by one stop verifying on the others.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/group.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen {

using CommitmentBytes = std::array<std::uint8_t, kPointBytes>;

inline constexpr std::string_view kRangeProofLabel = "Vorlen range proof v1";
// Values per proof: a power of two up to this.
inline constexpr std::size_t kRangeProofMaxValues = 16;

// The size in bytes of a proof of `values` amounts, a power of two: seven items, two for each of
// the log2(64 · values) rounds, and the two final scalars, 32 bytes each.
constexpr std::size_t range_proof_size(std::size_t values) {
    std::size_t rounds = 0;
    while ((std::size_t{1} << rounds) < 64 * values) ++rounds;
    return 32 * (7 + 2 * rounds + 2);
}

struct RangeProof {
    Bytes proof;
    std::vector<CommitmentBytes> commitments;  // c(v_j·H + γ_j·G), in the order of the amounts
};

// Proves amounts[j] with masks[j]. Fails with "range proof failed: {kind}".
Result<RangeProof> prove_range(std::span<const std::uint64_t> amounts,
                               std::span<const Scalar> masks);

// Checks a proof against the commitments in output order. Fails with
// "malformed range proof: FormatError" or "range proof does not verify: {kind}".
Result<void> verify_range(ByteSpan proof, std::span<const CommitmentBytes> commitments);

class RandomSource;
class WorkerPool;

// One proof with the commitments it is checked against.
struct RangeProofRef {
    ByteSpan proof;
    std::span<const CommitmentBytes> commitments;
};

// Checks many proofs at once: their equations, each times an independent 128-bit weight drawn
// from `random`, are summed in one multiscalar multiplication. When that fails the proofs are
// checked one at a time, and the error is verify_range's for the first failing proof, whose
// position goes to `failed` when given. An empty list passes.
Result<void> verify_range_batch(std::span<const RangeProofRef> proofs, RandomSource& random,
                                std::size_t* failed = nullptr);

namespace detail {

// The terms whose sum is the identity exactly when the proof verifies; verify_range adds them up
// in one multiscalar multiplication. Fails like verify_range.
struct RangeCheckTerms {
    std::vector<Scalar> scalars;
    std::vector<Point> points;
};
Result<RangeCheckTerms> range_check_terms(std::string_view label, ByteSpan proof,
                                          std::span<const CommitmentBytes> commitments);

// The batch equation alone: true when every proof passes (up to the weights' 2^-128), false when
// some proof is malformed or fails, without finding which. With a pool, the proofs' equations
// and the parts of the one multiscalar multiplication are tasks on it.
bool range_batch_holds(std::span<const RangeProofRef> proofs, RandomSource& random);
bool range_batch_holds(std::span<const RangeProofRef> proofs, RandomSource& random,
                       WorkerPool& workers);

// The same batch, giving for each proof whether it is known to pass: all of them when the batch
// holds. When it does not, the proofs are taken again in groups of a few, each group's share of
// the batch checked alone, and the proofs of the groups that hold still pass; the others are
// left for checking one at a time, which alone names the failure.
std::vector<char> range_batch_passes(std::span<const RangeProofRef> proofs, RandomSource& random,
                                     WorkerPool& workers);

// The same batch with its work handed out by the caller: the proofs' equations are built in
// pieces, each on any thread and beside the others, and once every piece is built, finish()
// sums and multiplies them (its parts on `workers`) and gives what range_batch_passes gives, or
// with `search` off all zeros at once for a batch that fails.
class RangeBatch {
  public:
    // Draws the proofs' weights here, in proof order: the source need not serve many threads.
    // The proofs must outlive the batch.
    RangeBatch(std::span<const RangeProofRef> proofs, RandomSource& random);
    ~RangeBatch();
    RangeBatch(const RangeBatch&) = delete;
    RangeBatch& operator=(const RangeBatch&) = delete;

    std::size_t pieces() const;
    void build(std::size_t piece);
    std::vector<char> finish(WorkerPool& workers, bool search = true);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// verify_range under another transcript label, to show that the label binds the proof.
Result<void> verify_range_with_label(std::string_view label, ByteSpan proof,
                                     std::span<const CommitmentBytes> commitments);

}  // namespace detail

}  // namespace vorlen
