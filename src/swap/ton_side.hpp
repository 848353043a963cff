// The swap engine's door to TON: the time the deadlines are measured against, reads of the swap
// contract (from one API, or from two that must agree), the signed wallet message of each contract
// step, handing such a message to the APIs, and whether a sent one was taken.
//
// The engine sees only the abstract `TonSide`, so its tests can script one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "crypto/group.hpp"
#include "swap/swap_records.hpp"
#include "ton/api.hpp"
#include "ton/cell.hpp"
#include "ton/clock.hpp"
#include "ton/coins.hpp"
#include "ton/contract.hpp"
#include "ton/contract_source.hpp"
#include "ton/keys.hpp"
#include "ton/rest_api.hpp"
#include "ton/sent_messages.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen::swap {

// What a read of an active swap contract shows.
struct ContractView {
    ton::Coins balance = 0;  // nanotons of the contract account
    // USDT units of the contract's jetton wallet; 0 when unknown and for GRAM deals.
    ton::Coins jetton_balance = 0;
    std::uint8_t stage = 0;  // 0 open, 1 ready, 2 claimed, 3 refunded
    // The spend-key half the contract revealed: a canonical scalar, little-endian.
    std::optional<Bytes32> secret;
    // Always for GRAM deals; for USDT deals once the contract has learnt its jetton wallet.
    bool jetton_wallet_known = false;

    bool operator==(const ContractView&) const = default;
};

inline constexpr std::uint8_t kContractStageOpen = 0;
inline constexpr std::uint8_t kContractStageReady = 1;
inline constexpr std::uint8_t kContractStageClaimed = 2;
inline constexpr std::uint8_t kContractStageRefunded = 3;

// One contract action.
struct TonStep {
    enum class Kind : std::uint8_t { Deploy = 0, Jettons = 1, SetReady = 2, Claim = 3, Refund = 4 };

    Kind kind = Kind::Deploy;
    // Nanotons the deploy carries; the engine chooses it. Unused by the other kinds.
    ton::Coins value = 0;
    ton::SwapContractParams params;
    // The own spend-key half a claim or refund reveals; zero for the other kinds.
    Scalar secret;

    static TonStep deploy(ton::Coins value, const ton::SwapContractParams& params);
    static TonStep jettons(const ton::SwapContractParams& params);
    static TonStep set_ready(const ton::SwapContractParams& params);
    static TonStep claim(const Scalar& own_half, const ton::SwapContractParams& params);
    static TonStep refund(const Scalar& own_half, const ton::SwapContractParams& params);
};

// "deploy", "jettons", "set-ready", "claim", "refund".
std::string_view ton_step_name(TonStep::Kind kind);

// Between the two reads of a checked read without a second API.
inline constexpr std::chrono::seconds kContractRereadDelay{8};

// The swap contract as one source shows it; nothing when its account is not active. A contract
// that holds other terms, or a stage or secret that cannot be right, is an error, never a view.
Result<std::optional<ContractView>> read_swap_contract(const ton::ContractSource& source,
                                                       const ton::SwapContractParams& params);
// The same through two sources that must agree; the first one's view when they do.
Result<std::optional<ContractView>> read_swap_contract_both(const ton::ContractSource& first,
                                                            const ton::ContractSource& second,
                                                            const ton::SwapContractParams& params);

// A message to the swap contract of `params`; a null body sends none.
Result<ton::InternalMessage> swap_contract_message(const ton::SwapContractParams& params,
                                                   ton::Coins value, bool bounce,
                                                   bool with_state_init, ton::CellRef body);

// Exactly 32 bytes; any other length is a broken invariant (std::logic_error).
Bytes32 bytes32_from_vec(ByteSpan bytes);

class TonSide {
public:
    virtual ~TonSide() = default;

    // The time the deadlines are measured against: the TON network's, checked against this
    // computer's clock.
    virtual Result<std::uint64_t> now() = 0;
    // Through the JSON-RPC API alone.
    virtual Result<std::optional<ContractView>> read_contract(const ton::SwapContractParams& params) = 0;
    // Through both APIs, or through one read twice some seconds apart.
    virtual Result<std::optional<ContractView>> read_contract_checked(
        const ton::SwapContractParams& params) = 0;
    // Builds and signs the step's wallet message and claims the wallet's place among the messages
    // in flight, once the wallet's earlier messages there are settled; while one may still be
    // taken the error is the in-flight text (ton::is_message_in_flight_error). The result's
    // `what` is left empty.
    virtual Result<Pending> build_step(const TonStep& step) = 0;
    // The JSON-RPC API's answer is the result; the REST API gets the message too, unheard.
    virtual Result<void> broadcast_boc(const Pending& pending) = 0;
    // By the wallet's transactions once its seqno passed the message's (ton::sent_message_fate).
    virtual Result<ton::PendingStatus> pending_status(const Pending& pending) = 0;
    // Releases the claim of a built step that will never be sent.
    virtual void forget_step(const Pending& pending) = 0;

    // Without a REST client only on the TON test network: on the main network every checked read
    // must come from two independent services.
    static Result<std::unique_ptr<TonSide>> create(
        std::shared_ptr<ton::TonRpcClient> rpc, std::shared_ptr<ton::TonRestClient> rest,
        ton::TonKeys keys, ton::UnixClock clock = ton::system_clock_seconds,
        ton::SentMessages& sent = ton::sent_messages(),
        std::shared_ptr<ton::ApiClock> api_clock = ton::real_api_clock());
};

}  // namespace vorlen::swap
