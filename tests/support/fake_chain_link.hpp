// The window's chain link in tests: a stand-in that needs no node and answers as the test says
// (who keeps the chain, the status, the view, what becomes of a payment, how a payment stands)
// while it records what it was asked; and the ways a test looks through the window's own link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app_shared.hpp"
#include "app/core/chain_link.hpp"
#include "app/core/own_node_link.hpp"
#include "app/core/running_program_link.hpp"
#include "node/node.hpp"
#include "util/network.hpp"

namespace vorlen::test_support {

class FakeChainLink final : public app::ChainLink {
  public:
    struct MiningStart {
        WalletAddress payout;
        std::uint64_t threads = 0;
    };

    explicit FakeChainLink(app::ChainKeeper keeper = app::ChainKeeper::ThisComputer)
        : keeper_(keeper) {}

    // ---- What it answers
    void answer_status(std::optional<app::LinkStatus> status) {
        std::lock_guard lock(mutex_);
        status_ = std::move(status);
    }
    void answer_view(Result<app::LinkView> view) {
        std::lock_guard lock(mutex_);
        view_ = std::move(view);
    }
    // What every later submission ends with; at first each is refused.
    void answer_submissions(app::Submission submission) {
        std::lock_guard lock(mutex_);
        submission_ = std::move(submission);
    }
    void answer_standing(const Hash32& txid, app::OwnPaymentStanding standing) {
        std::lock_guard lock(mutex_);
        standings_[txid] = standing;
    }
    void answer_without_tor(std::optional<app::WithoutTorSent> sent) {
        std::lock_guard lock(mutex_);
        without_tor_ = std::move(sent);
    }

    // ---- What it was asked
    std::vector<Transaction> submitted() const {
        std::lock_guard lock(mutex_);
        return submitted_;
    }
    std::vector<app::DirectRoute> submitted_routes() const {
        std::lock_guard lock(mutex_);
        return routes_;
    }
    std::vector<MiningStart> mining_starts() const {
        std::lock_guard lock(mutex_);
        return mining_starts_;
    }
    std::size_t mining_stops() const {
        std::lock_guard lock(mutex_);
        return mining_stops_;
    }
    std::size_t without_tor_calls() const {
        std::lock_guard lock(mutex_);
        return without_tor_calls_;
    }

    // ---- The link
    app::ChainKeeper keeper() const override { return keeper_; }
    std::optional<app::LinkStatus> status() override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    Result<app::LinkView> wallet_view() override {
        std::lock_guard lock(mutex_);
        return view_;
    }
    app::Submission submit_payment(const Transaction& tx, app::DirectRoute direct) override {
        std::lock_guard lock(mutex_);
        submitted_.push_back(tx);
        routes_.push_back(direct);
        return submission_;
    }
    Result<void> start_mining(const WalletAddress& payout, std::uint64_t threads) override {
        std::lock_guard lock(mutex_);
        mining_starts_.push_back({payout, threads});
        return {};
    }
    void stop_mining() override {
        std::lock_guard lock(mutex_);
        ++mining_stops_;
    }
    app::OwnPaymentStanding own_payment(const Hash32& txid) override {
        std::lock_guard lock(mutex_);
        const auto found = standings_.find(txid);
        return found == standings_.end() ? app::OwnPaymentStanding{} : found->second;
    }
    std::optional<app::WithoutTorSent> send_without_tor() override {
        std::lock_guard lock(mutex_);
        ++without_tor_calls_;
        return without_tor_;
    }
    std::optional<app::PeerDialling> peer_dialling() override { return std::nullopt; }

  private:
    const app::ChainKeeper keeper_;
    mutable std::mutex mutex_;
    std::optional<app::LinkStatus> status_;
    Result<app::LinkView> view_ = std::unexpected(Error("no view yet"));
    app::Submission submission_{Error("refused by the test"), std::nullopt};
    std::map<Hash32, app::OwnPaymentStanding> standings_;
    std::optional<app::WithoutTorSent> without_tor_;
    std::vector<Transaction> submitted_;
    std::vector<app::DirectRoute> routes_;
    std::vector<MiningStart> mining_starts_;
    std::size_t mining_stops_ = 0;
    std::size_t without_tor_calls_ = 0;
};

inline std::shared_ptr<FakeChainLink> fake_link(
    app::ChainKeeper keeper = app::ChainKeeper::ThisComputer) {
    return std::make_shared<FakeChainLink>(keeper);
}

// The link to this computer's node `node`.
inline std::shared_ptr<app::ChainLink> own_node_link(std::shared_ptr<Node> node) {
    return std::make_shared<app::OwnNodeLink>(std::move(node));
}

// The link to a running program at `address`, proven with the cookie in `cookie_folder` (none:
// nothing is asked of it).
inline std::shared_ptr<app::ChainLink> running_program_link(
    std::string address, std::optional<std::filesystem::path> cookie_folder = std::nullopt,
    Network network = Network::Regtest) {
    return std::make_shared<app::RunningProgramLink>(std::move(address), network,
                                                     std::move(cookie_folder));
}

// The own node behind the window's link; none before it is linked or when the wallet follows
// the running program.
inline std::shared_ptr<Node> linked_node(const app::AppShared& shared) {
    const auto own = std::dynamic_pointer_cast<app::OwnNodeLink>(shared.chain_link);
    return own ? own->node() : nullptr;
}

// Whether the window's link is there and `keeper` keeps its chain.
inline bool linked_to(const app::AppShared& shared, app::ChainKeeper keeper) {
    return app::kept_by(shared.chain_link.get(), keeper);
}

// The running program's address behind the window's link, if it is one.
inline std::optional<std::string> running_program_address(const app::AppShared& shared) {
    const auto running = std::dynamic_pointer_cast<app::RunningProgramLink>(shared.chain_link);
    if (!running) return std::nullopt;
    return running->address();
}

}  // namespace vorlen::test_support
