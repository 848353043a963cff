// The client of the public TON REST API: the second, independent road to TON. It reads accounts
// and jetton balances and sends messages, over HTTPS through the SOCKS5 proxy with an isolation
// name of its own, so that Tor keeps it on other circuits than the JSON-RPC client. Its address
// is always the public service's; nothing the user sets replaces it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/socket.hpp"
#include "ton/address.hpp"
#include "ton/cell.hpp"
#include "ton/clock.hpp"
#include "ton/coins.hpp"
#include "ton/contract_source.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"

namespace vorlen::ton {

inline constexpr std::string_view kRestSocksLogin = "vorlen-tonweb";
// How much of an error page the answered-HTTP text shows.
inline constexpr std::size_t kRestExcerptChars = 200;

Result<ContractAccount> parse_rest_account(const JsonValue& answer);
// The jetton balance in an answer of get_wallet_data.
Result<Coins> parse_rest_wallet_data(const JsonValue& answer);

class TonRestClient final : public ContractSource {
public:
    using Instant = ApiClock::Instant;

    static std::shared_ptr<TonRestClient> public_api(
        bool testnet, const SocketAddress& proxy,
        std::shared_ptr<ApiClock> clock = real_api_clock());
    // For tests, which point the client at a local fake.
    static std::shared_ptr<TonRestClient> with_base_url(
        const SocketAddress& proxy, std::string base_url,
        std::shared_ptr<ApiClock> clock = real_api_clock());

    TonRestClient(const SocketAddress& proxy, std::string base_url,
                  std::shared_ptr<ApiClock> clock);

    const std::string& base_url() const { return base_url_; }
    const SocketAddress& proxy() const { return proxy_; }

    void wait_turn() const;
    Result<JsonValue> get_json(std::string_view path) const;
    Result<ContractAccount> account(const TonAddress& address) const;
    Result<Coins> jetton_balance(const TonAddress& jetton_wallet) const;
    // One attempt only.
    Result<void> send_boc(const CellRef& message) const;

    std::string source_name() const override;
    Result<ContractAccount> contract_account(const TonAddress& address) const override {
        return account(address);
    }
    Result<Coins> contract_jetton_balance(const TonAddress& jetton_wallet) const override {
        return jetton_balance(jetton_wallet);
    }

private:
    std::string base_url_;
    SocketAddress proxy_;
    std::shared_ptr<ApiClock> clock_;
    // Held only while waiting for the slot and moving it, never during a request.
    mutable Guarded<Instant> next_request_at_;
};

}  // namespace vorlen::ton
