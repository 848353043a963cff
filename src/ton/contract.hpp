// The swap contract as this program carries it: its built code, the initial data that fixes one
// swap (and with it the contract's address), and the bodies of the messages the program sends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ton/address.hpp"
#include "ton/cell.hpp"
#include "ton/coins.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen::ton {

// Operations, four ASCII bytes with the first one most significant.
inline constexpr std::uint32_t kSwapOpDepositNote = 0x56524c64;  // "VRLd"
inline constexpr std::uint32_t kSwapOpReady = 0x56524c72;        // "VRLr"
inline constexpr std::uint32_t kSwapOpClaim = 0x56524c63;        // "VRLc"
inline constexpr std::uint32_t kSwapOpRefund = 0x56524c66;       // "VRLf"

// Everything that fixes one swap contract; both parties build it from the deal alone.
struct SwapContractParams {
    // Compressed Ristretto255 points of the two spend-key halves.
    Bytes32 seller_point{};
    Bytes32 buyer_point{};
    // Nanotons for GRAM, millionths for USDT.
    Coins amount = 0;
    // Unix times; timeout1 comes strictly before timeout2.
    std::uint32_t timeout1 = 0;
    std::uint32_t timeout2 = 0;
    TonAddress buyer;
    TonAddress seller;
    // The USDT master of the deal's network; nothing for a GRAM swap.
    std::optional<TonAddress> usdt_master;

    bool operator==(const SwapContractParams&) const = default;
};

// The built-in code, checked against its hash once per process. A fault of the built-in file is a
// broken invariant (std::logic_error).
const CellRef& swap_contract_code();
Result<CellRef> load_swap_contract_code();
// The same from the text of a swap.json.
Result<CellRef> load_swap_contract_code(std::string_view json_text);

// Root (stage 0, secret 0, no jetton wallet, ^terms), terms (buyer, seller, timeout1, timeout2,
// amount, USDT master, ^points) and points (seller point, buyer point).
Result<CellRef> swap_contract_data(const SwapContractParams& params);
// The basechain address of the contract with the built-in code and these params' data.
Result<TonAddress> swap_contract_address(const SwapContractParams& params);

// The 32-bit operation and the 64-bit query id that begin every body.
CellBuilder swap_body_header(std::uint32_t operation, std::uint64_t query_id);
// A secret scalar (32 little-endian bytes) as the contract reads it: one 256-bit big-endian integer.
Result<void> store_swap_secret(CellBuilder& builder, const Bytes32& secret);

CellRef swap_deposit_body(std::uint64_t query_id);
CellRef swap_ready_body(std::uint64_t query_id);
// The body carries the secret in the clear: a claim or refund is what reveals it.
Result<CellRef> swap_claim_body(const Bytes32& seller_secret, std::uint64_t query_id);
Result<CellRef> swap_refund_body(const Bytes32& buyer_secret, std::uint64_t query_id);

}  // namespace vorlen::ton
