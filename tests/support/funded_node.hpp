// A node fixture over a private test chain whose coinbases pay funded_wallet(), with transfers
// from those coinbases that the node's own checks accept, and the RingCheck its chain gives them.
//
// Usage:
//     test_support::FundedNode funded;
//     const Transaction tx = funded.transfer({1});
//     auto pooled = pool_and_relay(funded.node(), tx, transaction_id(tx), funded.ring_check(tx),
//                                  false, 0);
//
// With the default 81 blocks the coinbases of heights 1 to 21 are mature. No GoogleTest here.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "chain/consensus.hpp"
#include "chain/local_chain_view.hpp"
#include "chain/pool.hpp"
#include "ledger/tx.hpp"
#include "node/node.hpp"
#include "node/status.hpp"
#include "support/chain_builder.hpp"
#include "support/node_fixture.hpp"
#include "support/transfer_builder.hpp"

namespace vorlen::test_support {

class FundedNode {
  public:
    explicit FundedNode(std::uint64_t length = 81)
        : blocks_(ChainBuilderOptions{.length = length, .pay_to = funded_wallet().address}),
          fixture_(NodeFixtureOptions{
              .write_chain = [this](const std::filesystem::path& folder) { blocks_.write(folder); },
          }) {}

    NodeFixture& fixture() { return fixture_; }
    Node& node() { return fixture_.node(); }

    // A transfer of `amount` to `to` spending the coinbases of these heights, with rings from the
    // node's chain; the least fee at the chain's median unless `fee` is given.
    Transaction transfer(std::vector<std::uint64_t> heights,
                         std::optional<std::uint64_t> fee = std::nullopt,
                         const WalletAddress& to = funded_payee().address,
                         std::uint64_t amount = 1000) {
        std::vector<OwnedOutput> owned;
        for (const std::uint64_t height : heights)
            owned.push_back(blocks_.owned_coinbase(funded_wallet().keys, height));
        ChainViewPtr view;
        {
            auto chain = lock_chain(node());
            view = chain_view_from_local_chain(*chain);
        }
        auto built = build_test_transfer(*view, owned, to, amount, funded_wallet().address, fee);
        if (!built)
            throw std::runtime_error("cannot build a transfer: " + built.error().full_text());
        return std::move(built->tx);
    }

    // What the node's admission check would hand the pool for `tx` at this moment.
    RingCheck ring_check(const Transaction& tx) {
        auto chain = lock_chain(node());
        const std::uint64_t length = chain->blocks.size();
        return RingCheck{ring_outputs_snapshot(*chain, tx), length, kBaseReward,
                         chain->long_term_median(length)};
    }

  private:
    ChainBuilder blocks_;
    NodeFixture fixture_;
};

}  // namespace vorlen::test_support
