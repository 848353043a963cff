// A TON wallet on the fake TON API (fake_ton_api.hpp): GRAM given to an address, and test USDT
// minted to it by the test network's USDT master, which the mint also places in the sandbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/fake_ton_api.hpp"
#include "ton/address.hpp"
#include "ton/coins.hpp"
#include "util/error.hpp"

namespace vorlen::test_support {

// What a case starts from: the faults of earlier cases cleared (their accounts stay), both
// clocks at the sandbox's time.
struct FakeTonCase {
    std::size_t requests_before = 0;  // the log's length after the reset
    std::uint64_t now = 0;            // the sandbox's time, also the unix clock's
};

inline Result<FakeTonCase> fake_ton_start_case(FakeTonApi& fake) {
    auto counts = fake.reset();
    if (!counts) return std::unexpected(counts.error());
    auto time = fake.control(R"({"op":"time"})");
    if (!time) return std::unexpected(time.error());
    const std::uint64_t now = time->find("time")->as_u64();
    if (auto moved = fake.move_time(now); !moved) return std::unexpected(moved.error());
    return FakeTonCase{counts->requests, now};
}

inline Result<void> fake_ton_fund(const FakeTonApi& fake, const ton::TonAddress& address,
                                  std::string_view nanotons) {
    auto answer = fake.control(R"({"op":"fund","address":")" + address.to_raw() +
                               R"(","amount":")" + std::string(nanotons) + "\"}");
    if (!answer) return std::unexpected(answer.error());
    return {};
}

inline Result<void> fake_ton_mint_usdt(const FakeTonApi& fake, const ton::TonAddress& owner,
                                       std::string_view millionths) {
    auto answer = fake.control(R"({"op":"jetton","master":")" +
                               ton::usdt_master_address(true).to_raw() +
                               R"(","mints":[{"owner":")" + owner.to_raw() + R"(","amount":")" +
                               std::string(millionths) + "\"}]}");
    if (!answer) return std::unexpected(answer.error());
    return {};
}

}  // namespace vorlen::test_support
