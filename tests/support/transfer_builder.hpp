// A valid signed transfer built with the project's own builders from given owned outputs: rings
// chosen from the view's mature outputs, fee at the fee rule's minimum unless one is given.
//
// Usage:
//     auto built = test_support::build_test_transfer(*view, owned, payee.address, 1000,
//                                                    wallet.address);
//     ASSERT_TRUE(built) << built.error().full_text();
//     EXPECT_TRUE(verify_transfer_with_ring_outputs(built->tx, view->height,
//                                                   built->ring_outputs, kReward, kMedian));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ledger/chain_view.hpp"
#include "ledger/decoys.hpp"
#include "ledger/owned_output.hpp"
#include "ledger/transfer_check.hpp"
#include "ledger/tx_builder.hpp"

namespace vorlen::test_support {

inline constexpr std::uint64_t kTestReward = 285192790;
inline constexpr std::uint64_t kTestMedian = 300000;

struct BuiltTransfer {
    Transaction tx;
    std::vector<RingChoice> rings;
    std::vector<RingOutput> ring_outputs;  // every ring entry with its member, input by input
};

inline std::vector<RingOutput> ring_outputs_of_choices(std::span<const RingChoice> rings) {
    std::vector<RingOutput> list;
    for (const RingChoice& choice : rings) {
        for (std::size_t i = 0; i < choice.ring.size(); ++i) {
            list.emplace_back(choice.ring[i], choice.members[i]);
        }
    }
    return list;
}

inline Result<BuiltTransfer> build_test_transfer(const ChainView& view,
                                                 std::span<const OwnedOutput> owned,
                                                 const WalletAddress& recipient,
                                                 std::uint64_t amount,
                                                 const WalletAddress& change_address,
                                                 std::optional<std::uint64_t> fee = std::nullopt) {
    const std::vector<std::uint64_t> candidates = mature_output_indices(view.outputs, view.height);
    std::vector<std::uint64_t> spent;
    for (const OwnedOutput& output : owned) spent.push_back(output.global_index);
    auto rings = choose_rings(view, candidates, spent);
    if (!rings) return std::unexpected(rings.error());
    if (!fee) {
        // The weight does not depend on the fee's value, so one trial build fixes it.
        auto trial = build_transfer(owned, *rings, recipient, amount, 0, change_address);
        if (!trial) return std::unexpected(trial.error());
        fee = minimum_fee(transaction_weight(*trial), kTestReward, kTestMedian);
    }
    auto tx = build_transfer(owned, *rings, recipient, amount, *fee, change_address);
    if (!tx) return std::unexpected(tx.error());
    BuiltTransfer built{std::move(*tx), std::move(*rings), {}};
    built.ring_outputs = ring_outputs_of_choices(built.rings);
    return built;
}

}  // namespace vorlen::test_support
