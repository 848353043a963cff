// The TON wallet of this program: the published wallet v4 revision 2 contract in the basechain
// with the standard subwallet id, owned by the TonKeys of the recovery words, and every message it
// sends: GRAM transfers, USDT jetton transfers and text comments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ton/address.hpp"
#include "ton/cell.hpp"
#include "ton/coins.hpp"
#include "ton/keys.hpp"
#include "util/error.hpp"

namespace vorlen::ton {

// The standard subwallet id of basechain wallets.
inline constexpr std::uint32_t kWalletV4SubwalletId = 698983191;
inline constexpr std::size_t kWalletV4MaxMessages = 4;
inline constexpr std::size_t kMaxCommentBytes = 123;
// Send modes: pay the fees apart from the value and ignore errors; carry the whole balance.
inline constexpr std::uint8_t kSendModePayFeesIgnoreErrors = 3;
inline constexpr std::uint8_t kSendModeAllIgnoreErrors = 130;
// What a USDT transfer gives the jetton wallets for their fees; the rest comes back.
inline constexpr Coins kJettonTransferValue = 50'000'000;
inline constexpr std::uint32_t kJettonTransferOp = 0x0f8a7ea5;

// The published wallet v4r2 code, made once per process on first use. Thread-safe.
const CellRef& wallet_v4_code();

struct WalletV4 {
    std::array<std::uint8_t, 32> public_key{};
    std::uint32_t subwallet_id = kWalletV4SubwalletId;
    std::int8_t workchain = 0;

    // The code and the data of a wallet that has sent nothing yet (seqno 0, no plugins).
    CodeAndData code_and_data() const;
    TonAddress address() const;

    // The signed external message carrying `messages`, each sent with `mode`. With seqno 0 it
    // also deploys the wallet. Checks the count, then that `keys` own this wallet.
    Result<CellRef> transfer_message(const TonKeys& keys, std::uint32_t seqno,
                                     std::uint32_t valid_until, std::uint8_t mode,
                                     std::span<const InternalMessage> messages) const;
};

// What signs one wallet message. The keys must outlive the context.
struct TransferContext {
    const TonKeys& keys;
    // The wallet's current sequence number.
    std::uint32_t seqno = 0;
    // Unix time after which the wallet refuses the message.
    std::uint32_t valid_until = 0;
};

// The non-bounceable friendly text of the keys' wallet, test-only on the TON test network: the
// address the user gives out ("UQ…" on the main network, "0Q…" on the test network).
std::string ton_wallet_address_text(const TonKeys& keys);

// A TEP-74 jetton transfer body, without a custom payload; a null forward payload is written as
// an empty inline one.
Result<CellRef> jetton_transfer_body(std::uint64_t query_id, Coins amount,
                                     const TonAddress& destination,
                                     const TonAddress& response_destination, Coins forward_amount,
                                     const CellRef& forward_payload);

// A text comment in one cell; at most 123 bytes of UTF-8.
Result<CellRef> text_comment_cell(std::string_view text);

// A GRAM payment to `destination` (the address and its bounceable flag, as typed). `send_all`
// empties the wallet and ignores `amount`.
Result<CellRef> gram_transfer_message(const TransferContext& context,
                                      const std::pair<TonAddress, bool>& destination,
                                      bool destination_active, bool send_all, Coins amount,
                                      std::optional<std::string_view> comment);

// A USDT payment of `amount` millionths, sent through the wallet's own jetton wallet; the change
// of the fees comes back to this wallet.
Result<CellRef> usdt_transfer_message(const TransferContext& context,
                                      const TonAddress& own_jetton_wallet,
                                      const TonAddress& destination, Coins amount,
                                      std::optional<std::string_view> comment,
                                      std::uint64_t query_id);

}  // namespace vorlen::ton
