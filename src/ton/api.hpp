// The client of the public TON JSON-RPC API (or of the endpoint the user names): account reads,
// get-methods and sending signed external messages, every request over HTTPS through a SOCKS5
// proxy with its own isolation name, spaced at least 1.1 s apart per client.
//
// The readers of the answers are pure functions beside the client, so that they can be checked on
// values without a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/socket.hpp"
#include "ton/address.hpp"
#include "ton/cell.hpp"
#include "ton/clock.hpp"
#include "ton/coins.hpp"
#include "ton/contract_source.hpp"
#include "ton/transactions.hpp"
#include "ton/wallet.hpp"
#include "util/error.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"

namespace vorlen::ton {

struct AccountInfo {
    Coins balance = 0;                // nanotons
    std::optional<std::string> data;  // standard base64 of the data's bag of cells
    std::uint64_t sync_utime = 0;     // 0 when the answer carries none
    AccountState state = AccountState::Uninit;
};

struct WalletV4State {
    Coins balance = 0;
    std::uint64_t sync_utime = 0;
    std::uint32_t seqno = 0;
};

// Where a read of a wallet's transactions goes on from: that transaction and the ones before it.
struct TransactionCursor {
    std::uint64_t lt = 0;
    Bytes32 hash{};
};

// The API turned the request down on purpose: a message it refused is not a network failure.
struct RpcRefusal {
    std::string method;
    std::string reason;

    std::string text() const;
    Error to_error() const { return Error(text()); }
};

using RpcError = std::variant<RpcRefusal, Error>;
template <class T>
using RpcResult = std::expected<T, RpcError>;

// The one conversion for display.
Error rpc_error_to_error(const RpcError& error);

inline constexpr std::string_view kRpcSocksLogin = "vorlen-ton";
inline constexpr std::chrono::milliseconds kTonRequestTimeout{60'000};
inline constexpr std::chrono::nanoseconds kTonMinInterval{1'100'000'000};
// How much of a text taken from an answer an error shows.
inline constexpr std::size_t kAnswerExcerptChars = 300;

// At most `max_chars` characters of UTF-8 `text`, every C0, DEL and C1 control character replaced
// by a space, so that a hostile answer cannot write long or control text into the window.
std::string answer_excerpt(std::string_view text, std::size_t max_chars = kAnswerExcerptChars);
// `value` as compact JSON, cut and cleaned as answer_excerpt does.
std::string json_excerpt(const JsonValue& value);
// None, or Some("…") with the text escaped as a JSON string.
std::string debug_text_option(const JsonValue* value);

// A deep copy.
JsonValue json_clone(const JsonValue& value);

// The host part of a URL, for error texts.
std::string url_without_scheme(std::string_view url);

// Readers of the API's results.
std::optional<AccountState> account_state_from_word(std::string_view word);
Result<AccountInfo> parse_address_information(const JsonValue& result);
Result<std::vector<JsonValue>> parse_get_method_result(std::string_view method,
                                                       const JsonValue& result);
Result<TonAddress> parse_jetton_wallet_address_stack(std::span<const JsonValue> stack);
Result<Coins> parse_wallet_data_stack(std::span<const JsonValue> stack);
Result<WalletV4State> wallet_v4_state_from(const AccountInfo& info, const WalletV4& wallet);
// The result of getTransactions: each transaction's raw cell ("data"). Errors: "the TON API sent
// no transactions", "the TON API sent a transaction without data", "the TON API sent a bad
// transaction" around the reader's text.
Result<std::vector<TonTransaction>> parse_transactions_result(const JsonValue& result);

// The root cell of the account's data; null when there is none.
Result<CellRef> account_data_cell(const AccountInfo& info);

class TonRpcClient final : public ContractSource {
public:
    using Instant = ApiClock::Instant;

    static std::shared_ptr<TonRpcClient> public_api(
        bool testnet, const SocketAddress& proxy,
        std::shared_ptr<ApiClock> clock = real_api_clock());
    static std::shared_ptr<TonRpcClient> with_urls(
        const SocketAddress& proxy, std::vector<std::string> urls,
        std::shared_ptr<ApiClock> clock = real_api_clock());

    TonRpcClient(const SocketAddress& proxy, std::vector<std::string> urls,
                 std::shared_ptr<ApiClock> clock);

    const std::vector<std::string>& urls() const { return urls_; }
    const SocketAddress& proxy() const { return proxy_; }
    static constexpr std::chrono::nanoseconds min_interval() { return kTonMinInterval; }

    RpcResult<JsonValue> call(std::string_view method, const JsonValue& params) const;
    Result<std::vector<JsonValue>> run_get_method(const TonAddress& address,
                                                  std::string_view method,
                                                  std::span<const JsonValue> stack) const;
    Result<AccountInfo> address_information(const TonAddress& address) const;
    // The same bytes go out on every try and to every URL: nothing is signed again.
    RpcResult<void> send_boc(const CellRef& message) const;
    Result<WalletV4State> wallet_v4_state(const WalletV4& wallet) const;
    Result<TonAddress> jetton_wallet_address(const TonAddress& master,
                                             const TonAddress& owner) const;
    Result<Coins> jetton_balance(const TonAddress& jetton_wallet) const;
    // At most `limit` transactions of the account, newest first, from the latest or from `from`
    // (that one included).
    Result<std::vector<TonTransaction>> transactions(
        const TonAddress& address, std::uint32_t limit,
        const std::optional<TransactionCursor>& from) const;

    // "the public TON JSON-RPC API", or "the TON JSON-RPC API at {host}" for one the user named.
    std::string source_name() const override;
    Result<ContractAccount> contract_account(const TonAddress& address) const override;
    Result<Coins> contract_jetton_balance(const TonAddress& jetton_wallet) const override;

private:
    void wait_turn() const;

    std::vector<std::string> urls_;
    SocketAddress proxy_;
    std::shared_ptr<ApiClock> clock_;
    // Held only while waiting for the slot and moving it, never during a request.
    mutable Guarded<Instant> next_request_at_;
};

}  // namespace vorlen::ton
