// A TON side whose every answer the test sets, for the swap engine and its callers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "swap/ton_side.hpp"

namespace vorlen::test_support {

// A TonSide whose every answer the test sets, and which records what the engine asked of it.
class ScriptedTonSide final : public swap::TonSide {
public:
    std::uint64_t now_value = 1800000000;
    // When set, now() fails with this text.
    std::optional<std::string> now_error;
    std::optional<swap::ContractView> contract;
    // What a checked read shows when it differs from the primary read.
    std::optional<std::optional<swap::ContractView>> checked_contract;
    ton::PendingStatus status = ton::PendingStatus::Waiting;
    std::uint32_t next_seqno = 5;
    // When set, build_step fails with this text (after recording the step).
    std::optional<std::string> build_error;

    std::size_t calls = 0;
    std::vector<swap::TonStep> built;
    std::vector<swap::Pending> broadcasts;
    std::vector<swap::Pending> forgotten;
    std::function<void(const swap::Pending&)> on_broadcast;

    Result<std::uint64_t> now() override {
        ++calls;
        if (now_error) return fail("{}", *now_error);
        return now_value;
    }
    Result<std::optional<swap::ContractView>> read_contract(const ton::SwapContractParams&) override {
        ++calls;
        return contract;
    }
    Result<std::optional<swap::ContractView>> read_contract_checked(
        const ton::SwapContractParams&) override {
        ++calls;
        return checked_contract ? *checked_contract : contract;
    }
    Result<swap::Pending> build_step(const swap::TonStep& step) override {
        ++calls;
        built.push_back(step);
        if (build_error) return fail("{}", *build_error);
        const std::uint32_t seqno = next_seqno++;
        return swap::Pending{"", seqno, now_value + 180, "boc-" + std::to_string(seqno)};
    }
    Result<void> broadcast_boc(const swap::Pending& pending) override {
        ++calls;
        if (on_broadcast) on_broadcast(pending);
        broadcasts.push_back(pending);
        return {};
    }
    Result<ton::PendingStatus> pending_status(const swap::Pending&) override {
        ++calls;
        return status;
    }
    void forget_step(const swap::Pending& pending) override {
        ++calls;
        forgotten.push_back(pending);
    }
};

}  // namespace vorlen::test_support
