// A private test chain whose coinbases all pay one test wallet, and valid transfers built from
// the wallet's mature coinbase outputs, for tests that need transactions the transfer check
// accepts against a real Chain.
//
// Usage:
//     test_support::FundedChain funded;           // 80 blocks after the genesis block
//     auto transfer = funded.transfer(1);         // spends the coinbase of height 1
//     ASSERT_TRUE(transfer) << transfer.error().full_text();
//     EXPECT_TRUE(funded.test.chain.accept_pool_tx(*transfer));
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "chain/local_chain_view.hpp"
#include "crypto/stealth.hpp"
#include "ledger/chain_view.hpp"
#include "ledger/tx_builder.hpp"
#include "support/test_chain.hpp"
#include "support/transfer_builder.hpp"
#include "support/wallet_view_fixture.hpp"

namespace vorlen::test_support {

class FundedChain {
  public:
    // `blocks` coinbase-only blocks after the genesis block. With 80 of them the chain length is
    // 81 and the coinbases of heights 1 to 21 are mature.
    explicit FundedChain(std::size_t blocks = 80)
        : test(Network::Regtest, [this](std::uint64_t height, std::uint64_t amount) {
              return build_coinbase(height, amount, wallet.address);
          }) {
        test.add_blocks(blocks);
    }
    FundedChain(const FundedChain&) = delete;
    FundedChain& operator=(const FundedChain&) = delete;

    // The wallet's record of the coinbase output of the block at `height`.
    OwnedOutput owned_coinbase(std::uint64_t height) const {
        const Chain& chain = test.chain;
        const Transaction& coinbase = chain.blocks.at(height).txs.at(0);
        const Point key = *Point::decode(coinbase.outputs.at(0).key);
        const auto k = derive_and_check_output_key(wallet.keys.view, wallet.address.spend,
                                                   *Point::decode(coinbase.tx_public), 0, key);
        if (!k) throw std::logic_error("the coinbase pays the test wallet");
        OwnedOutput owned;
        owned.global_index = global_index_of(key);
        owned.amount = coinbase.coinbase->amount;
        owned.mask = Scalar::one();
        owned.one_time_secret = one_time_secret(*k, wallet.keys.spend);
        owned.key = key;
        owned.key_image = key_image(owned.one_time_secret, key);
        owned.height = height;
        owned.coinbase = true;
        return owned;
    }

    // A transfer of 1000 units to another wallet spending the coinbases of these heights, with
    // rings chosen from the chain's mature outputs and the least fee at the chain's median.
    Result<Transaction> transfer(std::vector<std::uint64_t> heights) const {
        std::vector<OwnedOutput> owned;
        for (const std::uint64_t height : heights) owned.push_back(owned_coinbase(height));
        const ChainViewPtr view = chain_view_from_local_chain(test.chain);
        auto built = build_test_transfer(*view, owned, payee.address, 1000, wallet.address);
        if (!built) return std::unexpected(built.error());
        return std::move(built->tx);
    }
    Result<Transaction> transfer(std::uint64_t height) const {
        return transfer(std::vector<std::uint64_t>{height});
    }

    TestWallet wallet = make_test_wallet(41);
    TestWallet payee = make_test_wallet(42);
    TestChain test;

  private:
    std::uint64_t global_index_of(const Point& key) const {
        const auto& outputs = test.chain.outputs;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].key == key) return i;
        }
        throw std::logic_error("the output is on the chain");
    }
};

}  // namespace vorlen::test_support
