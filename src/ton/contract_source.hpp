// One way of reading TON: what the swap side needs of an API to check a contract. Both TON clients
// implement it, so that a contract can be read through two independent services.
#pragma once

#include <cstdint>
#include <string>

#include "ton/address.hpp"
#include "ton/cell.hpp"
#include "ton/coins.hpp"
#include "util/error.hpp"

namespace vorlen::ton {

enum class AccountState : std::uint8_t { Uninit = 0, Active = 1, Frozen = 2 };

struct ContractAccount {
    Coins balance = 0;  // nanotons
    AccountState state = AccountState::Uninit;
    CellRef data;  // null when the account has no data
};

class ContractSource {
public:
    virtual ~ContractSource() = default;
    // A short label of the service for messages.
    virtual std::string source_name() const = 0;
    virtual Result<ContractAccount> contract_account(const TonAddress& address) const = 0;
    // Units held by a jetton wallet.
    virtual Result<Coins> contract_jetton_balance(const TonAddress& jetton_wallet) const = 0;
};

}  // namespace vorlen::ton
