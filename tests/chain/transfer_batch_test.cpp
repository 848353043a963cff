/*
 * Checks that check_transfers gives each transfer the same result as verify_transfer called on it
 * alone. One set of valid transfers is built on a test chain, and every case damages a copy of it,
 * records the separate results as the expected texts, and then runs the batch with 1, 2 and 8
 * threads in both scopes. An entry of the batch's answer may be absent, so presence and content
 * are tested separately.
 */
#include "chain/transfer_batch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain/chain.hpp"
#include "chain/consensus.hpp"
#include "ledger/transfer_check.hpp"
#include "support/chain_builder.hpp"
#include "support/transfer_builder.hpp"
#include "util/worker_pool.hpp"

namespace vorlen {
namespace {

using test_support::ChainBuilder;

// Results are compared as text, so a transfer must fail with the same message, not merely fail.
// The word "ok" stands for success and is also what the search for the first failure looks at.
std::string text_of(const Result<void>& result) {
    return result ? std::string("ok") : result.error().full_text();
}

// Proofs are checked in batches beside the transfers' own checks; whatever fails where, every
// result the list gives is the one that checking each transfer alone gives, on any thread count.
TEST(TransferBatch, ResultsMatchCheckingEachTransferAlone) {
    ChainBuilder test(test_support::written_chain(
        Network::Regtest, [](std::uint64_t height, std::uint64_t amount) {
            return build_coinbase(height, amount, test_support::funded_wallet().address);
        }));
    constexpr std::size_t kTransfers = 34;
    test.add_blocks(kTransfers + 1);
    test.pad(kTransfers + 70);
    Chain& chain = test.chain();
    // Heights start at 0, so the block count is the height of the next block, the one these
    // transfers would go into.
    const std::uint64_t height = chain.blocks.size();
    const std::uint64_t median = chain.long_term_median(height);
    std::vector<Transaction> valid;
    for (std::uint64_t h = 1; h <= kTransfers; ++h) {
        auto built = test.transfer(h);
        ASSERT_TRUE(built) << built.error().full_text();
        valid.push_back(std::move(*built));
    }
    // Each damage flips a single bit, so applying the same one twice to a transfer would undo it.
    // No case does that.
    const auto bad_proof = [](Transaction& tx) { tx.range_proof[100] ^= 1; };
    const auto bad_signature = [](Transaction& tx) { tx.signatures[0].s[5][1] ^= 4; };
    struct Tamper {
        std::size_t index;
        void (*how)(Transaction&);
    };
    // Indexes run from 0 to kTransfers - 1, so 33 is the last transfer of the list.
    const std::vector<std::pair<std::string, std::vector<Tamper>>> cases{
        {"all sound", {}},
        {"proof 5", {{5, bad_proof}}},
        {"signature 7, proof 20", {{7, bad_signature}, {20, bad_proof}}},
        {"proof 3, proof 30", {{3, bad_proof}, {30, bad_proof}}},
        {"proof 33", {{33, bad_proof}}},
        {"signature 0, proof 1", {{0, bad_signature}, {1, bad_proof}}},
        // The proof comes first in a transfer's checks: its error, not the signature's, is named.
        {"proof and signature 9", {{9, bad_proof}, {9, bad_signature}}},
    };
    for (const auto& [name, tampers] : cases) {
        // The tampering works on a copy, so every case starts from valid transfers.
        std::vector<Transaction> txs = valid;
        for (const Tamper& tamper : tampers) tamper.how(txs[tamper.index]);
        // The list points into txs, which must keep its size from here on, as growing it could
        // move the transfers.
        std::vector<const Transaction*> list;
        std::vector<std::string> alone;
        // Stays empty when all transfers are sound. In the case "signature 7, proof 20" it becomes
        // 7.
        std::optional<std::size_t> first_failure;
        for (std::size_t i = 0; i < txs.size(); ++i) {
            list.push_back(&txs[i]);
            alone.push_back(text_of(verify_transfer(txs[i], height, chain.outputs, kBaseReward,
                                                    median)));
            if (alone.back() != "ok" && !first_failure) first_failure = i;
        }
        // The batch hands over what it found out about the range proof, and the callback passes it
        // on to verify_transfer. The separate call above leaves that argument out.
        const TransferCheck check = [&](std::size_t i, RangeProofStatus range) {
            return verify_transfer(*list[i], height, chain.outputs, kBaseReward, median, range);
        };
        for (std::size_t threads : {1, 2, 8}) {
            WorkerPool pool(threads);
            const std::string where = name + ", " + std::to_string(threads) + " threads";
            // With this scope every entry must be present, even those behind a failure.
            const auto every = check_transfers(list, check, pool, TransferCheckScope::Every);
            ASSERT_EQ(every.size(), txs.size()) << where;
            for (std::size_t i = 0; i < txs.size(); ++i) {
                ASSERT_TRUE(every[i]) << where << ", transfer " << i;
                EXPECT_EQ(text_of(*every[i]), alone[i]) << where << ", transfer " << i;
            }
            // The answer keeps its full length here too. In the case "proof 3, proof 30" entries 0
            // to 3 must be present, while 4 to 33 may be missing.
            const auto upto =
                check_transfers(list, check, pool, TransferCheckScope::UpToFirstFailure);
            ASSERT_EQ(upto.size(), txs.size()) << where;
            for (std::size_t i = 0; i < txs.size(); ++i) {
                if (!first_failure || i <= *first_failure) {
                    ASSERT_TRUE(upto[i]) << where << ", transfer " << i;
                }
                // Past the first failure an entry may be missing, but never wrong.
                if (upto[i]) {
                    EXPECT_EQ(text_of(*upto[i]), alone[i]) << where << ", transfer " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace vorlen
