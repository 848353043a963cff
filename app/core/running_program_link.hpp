// The chain link to the copy of the program already running on this computer, through its wallet
// interface at "127.0.0.1:{port}". Every exchange goes only to a program that proves, with the
// owner cookie of this wallet's chain folder, that it holds that folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/chain_link.hpp"
#include "util/network.hpp"

namespace vorlen::app {

class RunningProgramLink final : public ChainLink {
  public:
    // `cookie_folder`: where the running program keeps its owner cookie; none: nothing is asked
    // and nothing handed over. `answer_limit` bounds a status query as a whole.
    RunningProgramLink(std::string address, Network network,
                       std::optional<std::filesystem::path> cookie_folder,
                       std::chrono::milliseconds answer_limit = std::chrono::seconds(10))
        : address_(std::move(address)),
          network_(network),
          cookie_folder_(std::move(cookie_folder)),
          answer_limit_(answer_limit) {}

    ChainKeeper keeper() const override { return ChainKeeper::RunningProgram; }
    // Its "info": the blocks, how far behind it is, its peers and whether its interface is
    // public; none without a cookie, a proof or an answer within the limit.
    std::optional<LinkStatus> status() override;
    // Synced over one connection in pages of compact blocks; no pool size.
    Result<LinkView> wallet_view() override;
    // Refused and Accepted ask how it would send the payment first and refuse as the review did
    // not warn; NotAsked hands it over as the owner's whatever its route.
    Submission submit_payment(const Transaction& tx, DirectRoute direct) override;
    // Mining is done there, never from this window.
    Result<void> start_mining(const WalletAddress& payout, std::uint64_t threads) override;
    void stop_mining() override {}
    // That program says how its payments wait; nothing here knows better.
    OwnPaymentStanding own_payment(const Hash32&) override { return {}; }
    std::optional<WithoutTorSent> send_without_tor() override { return std::nullopt; }
    std::optional<PeerDialling> peer_dialling() override { return std::nullopt; }

    const std::string& address() const { return address_; }

  private:
    std::string address_;
    Network network_;
    std::optional<std::filesystem::path> cookie_folder_;
    std::chrono::milliseconds answer_limit_;
};

}  // namespace vorlen::app
