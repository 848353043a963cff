// The VRL side of swap tests: a `NodeAccess` over a running node, and a block mined on the node's
// tip at once (proof of work of the test engine), paid to an address the test chooses.
//
//     test_support::NodeFixture fixture({.funded = true});
//     test_support::NodeSwapAccess access(fixture.node());
//     ASSERT_TRUE(test_support::mine_swap_block(fixture.node(), third_party_address));
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chain/local_chain_view.hpp"
#include "chain/miner.hpp"
#include "ledger/ids.hpp"
#include "node/block_accept.hpp"
#include "node/mining.hpp"
#include "node/node.hpp"
#include "node/own_payments.hpp"
#include "node/status.hpp"
#include "support/regtest_harness.hpp"
#include "support/test_pow_engine.hpp"
#include "swap/node_access.hpp"

namespace vorlen::test_support {

// One block with the node's own payments, paid to `payee`, added as a mined block is, with the
// test engine's proof of work that the node's fixture checks.
inline Result<void> mine_swap_block(Node& node, const WalletAddress& payee) {
    try {
        mine_block(node, payee, std::make_shared<TestPowEngine>());
    } catch (const HarnessFailure& failure) {
        return fail("{}", failure.what());
    }
    return {};
}

// A hostile miner's block: the node's own payments that create `key` are left out, and the
// coinbase's output takes `key` for itself, so that no node ever takes those payments after it.
inline Result<void> mine_swap_block_taking_key(Node& node, const WalletAddress& payee,
                                               const Bytes32& key) {
    IdSet excluded = template_transactions(node);
    MiningJob job;
    {
        auto chain = lock_chain(node);
        for (const Transaction& tx : chain->pool)
            for (const TxOutput& output : tx.outputs)
                if (output.key == key) excluded.insert(transaction_id(tx));
        job = make_mining_job(*chain, payee, excluded);
    }
    Block& block = job.block_template;
    block.txs.front().outputs.front().key = key;
    block.header.tx_root = transaction_root(block.txs);
    MinerState state;
    state.engine = std::make_shared<TestPowEngine>();
    auto mined = mine_template(state, block, job.difficulty, job.seed, [] { return false; });
    if (!mined) return std::unexpected(mined.error());
    if (!*mined) return fail("mining stopped without a block");
    auto added = accept_block(node, std::move(**mined), false, 0, true);
    if (!added) return std::unexpected(added.error());
    return {};
}

inline constexpr std::string_view kBehindText =
    "nothing is paid yet: this computer is still catching up with the network";

class NodeSwapAccess final : public swap::NodeAccess {
public:
    explicit NodeSwapAccess(Node& node) : node_(node) {}

    Result<ChainViewPtr> chain() override {
        {
            std::lock_guard lock(mutex_);
            if (chain_error_) return fail("{}", *chain_error_);
        }
        auto chain = lock_chain(node_);
        return chain_view_from_local_chain(*chain);
    }

    Result<void> submit_transaction(const Transaction& tx) override {
        std::function<void(const Transaction&)> hook;
        {
            std::lock_guard lock(mutex_);
            submitted_.push_back(transaction_id(tx));
            hook = on_submit_;
            if (swallow_) return fail("the node refused the transaction");
        }
        if (hook) hook(tx);
        return submit_own_transaction(node_, clone_transaction(tx));
    }

    std::optional<std::string> catching_up_reason(const ChainView&) override {
        {
            std::lock_guard lock(mutex_);
            if (catching_up_) return *catching_up_;
        }
        if (node_.blocks_behind() > 100) return std::string(kBehindText);
        return std::nullopt;
    }

    // ---- What the test sets
    void set_catching_up(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        catching_up_ = std::move(text);
    }
    void set_chain_error(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        chain_error_ = std::move(text);
    }
    // A node that refuses: submissions are counted and go nowhere.
    void set_swallow(bool on) {
        std::lock_guard lock(mutex_);
        swallow_ = on;
    }
    // Runs at each submission, before the node sees it.
    void on_submit(std::function<void(const Transaction&)> hook) {
        std::lock_guard lock(mutex_);
        on_submit_ = std::move(hook);
    }
    std::vector<Hash32> submitted() {
        std::lock_guard lock(mutex_);
        return submitted_;
    }

private:
    Node& node_;
    std::mutex mutex_;
    std::optional<std::string> catching_up_;
    std::optional<std::string> chain_error_;
    bool swallow_ = false;
    std::function<void(const Transaction&)> on_submit_;
    std::vector<Hash32> submitted_;
};

}  // namespace vorlen::test_support
