// The chain link to this computer's own node. Its answers come from the node's own queries, each
// under the node's locks; the routine that started the node keeps it running.
#pragma once

#include <memory>

#include "ledger/chain_view.hpp"

#include "app/core/chain_link.hpp"
#include "node/node.hpp"
#include "util/guarded.hpp"

namespace vorlen::app {

class OwnNodeLink final : public ChainLink {
  public:
    explicit OwnNodeLink(std::shared_ptr<Node> node) : node_(std::move(node)) {}

    ChainKeeper keeper() const override { return ChainKeeper::ThisComputer; }
    std::optional<LinkStatus> status() override;
    Result<LinkView> wallet_view() override;
    // Admitted to the pool and tried once before it returns, whatever `direct` says: the node
    // sends own payments as the route settings say.
    Submission submit_payment(const Transaction& tx, DirectRoute direct) override;
    Submission submit_payment(const Transaction& tx, const Hash32& txid,
                              DirectRoute direct) override;
    Result<void> start_mining(const WalletAddress& payout, std::uint64_t threads) override;
    void stop_mining() override;
    OwnPaymentStanding own_payment(const Hash32& txid) override;
    std::optional<WithoutTorSent> send_without_tor() override;
    std::optional<PeerDialling> peer_dialling() override;

    const std::shared_ptr<Node>& node() const { return node_; }

  private:
    std::shared_ptr<Node> node_;
    // The last view given, which the next one is made from.
    Guarded<ChainViewPtr> last_view_{"own node view", LockRank::leaf};
};

}  // namespace vorlen::app
