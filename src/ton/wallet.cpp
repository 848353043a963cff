/*
 * Builds and signs the external messages by which a v4 wallet sends grams or jettons, and derives
 * the wallet's address from its public key. gram_transfer_message and usdt_transfer_message each
 * prepare one internal message and hand it to WalletV4::transfer_message, which signs the body's
 * cell hash and wraps it for the network. Address and first deployment both rest on code_and_data,
 * so the two always agree. Bad input comes back as an error, while a broken internal assumption
 * throws std::logic_error.
 */
#include "ton/wallet.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "ton/boc.hpp"
#include "ton/try.hpp"

namespace vorlen::embedded {
// data/ton/wallet_v4r2_code.b64, compiled in (cmake/embed_file.cmake).
std::string_view wallet_v4r2_code_b64();
}  // namespace vorlen::embedded

namespace vorlen::ton {

namespace {

// Two separate zeros: this one is the 8-bit op in the wallet's signed body, the next one the
// 32-bit op that opens a text comment in a message body.
constexpr std::uint32_t kPlainSendOp = 0;
constexpr std::uint32_t kTextCommentOp = 0;
// Left to the jetton wallet of the recipient, which tells it that tokens arrived.
constexpr Coins kJettonForwardAmount = 1;

Error amount_zero_error() { return Error("Type an amount above 0."); }

// No comment gives a null cell, while an empty text still gives a cell holding just the op.
Result<CellRef> optional_comment(std::optional<std::string_view> comment) {
    if (!comment) return CellRef{};
    return text_comment_cell(*comment);
}

}  // namespace

const CellRef& wallet_v4_code() {
    // Decoded once, on first use, and kept until the program ends, so the returned reference stays
    // valid. Initialisation of a local static is thread-safe.
    static const CellRef code = [] {
        auto cell = boc_from_text(embedded::wallet_v4r2_code_b64());
        if (!cell) throw std::logic_error("the wallet v4r2 code is a valid bag of cells");
        return std::move(*cell);
    }();
    return code;
}

CodeAndData WalletV4::code_and_data() const {
    CellBuilder data;
    // Seqno 0, subwallet, public key and an empty plugin dictionary: 32 + 32 + 256 + 1 = 321 bits
    // of the 1023 a cell can hold. This is the data at deployment, so the seqno stays 0 here
    // however many messages the wallet has sent; another value would give another address.
    const bool stored = data.store_uint(0, 32) && data.store_uint(subwallet_id, 32) &&
                        data.store_bytes(public_key) && data.store_bit(false);
    auto cell = data.build();
    if (!stored || !cell) throw std::logic_error("the wallet v4 data fits one cell");
    return {wallet_v4_code(), std::move(*cell)};
}

TonAddress WalletV4::address() const {
    const CodeAndData init = code_and_data();
    TonAddress address;
    address.workchain = workchain;
    // The account id is the hash of the StateInit cell, so a change to the code, the key or the
    // subwallet id moves the wallet to a different address.
    const CellRef state_init = state_init_cell(init.code, init.data);
    std::copy(state_init->hash().begin(), state_init->hash().end(), address.account_id.begin());
    return address;
}

Result<CellRef> WalletV4::transfer_message(const TonKeys& keys, std::uint32_t seqno,
                                           std::uint32_t valid_until, std::uint8_t mode,
                                           std::span<const InternalMessage> messages) const {
    // A cell has room for four references, and each message takes one.
    if (messages.size() > kWalletV4MaxMessages) {
        return fail("a wallet v4 sends at most {} messages at once", kWalletV4MaxMessages);
    }
    if (keys.public_key != public_key) return fail("the key does not belong to this wallet");

    // The field order is fixed by the wallet contract, and read_wallet_body reads it back in the
    // same order. Four messages make 3 * 32 + 8 + 4 * 8 = 136 bits, which leaves room for the
    // 512-bit signature in the same cell.
    CellBuilder unsigned_body;
    VORLEN_TRY(unsigned_body.store_uint(subwallet_id, 32));
    VORLEN_TRY(unsigned_body.store_uint(valid_until, 32));
    VORLEN_TRY(unsigned_body.store_uint(seqno, 32));
    VORLEN_TRY(unsigned_body.store_uint(kPlainSendOp, 8));
    for (const InternalMessage& message : messages) {
        auto cell = internal_message_cell(message);
        if (!cell) return std::unexpected(std::move(cell.error()));
        // Each message is a mode byte in the bits and a cell among the references; the contract
        // pairs them by position. The same mode goes to every message of the call.
        VORLEN_TRY(unsigned_body.store_uint(mode, 8));
        VORLEN_TRY(unsigned_body.store_ref(std::move(*cell)));
    }
    auto unsigned_cell = unsigned_body.build();
    if (!unsigned_cell) return std::unexpected(std::move(unsigned_cell.error()));

    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    {
        std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_again{};
        std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
        // libsodium signs with a 64-byte secret key, so it is expanded from the seed here and kept
        // to this block, which wipes it on both ways out.
        crypto_sign_seed_keypair(public_again.data(), secret_key.data(), keys.secret_seed.data());
        // TonKeys are made whole, so their seed always gives their public key; a mismatch would
        // sign for another wallet.
        if (public_again != public_key) {
            // Wiped before the throw, because the wipe at the end of the block would not be
            // reached.
            sodium_memzero(secret_key.data(), secret_key.size());
            throw std::logic_error("the secret seed does not give the public key of the keys");
        }
        // The signature covers the hash of the cell without the signature. The contract cuts off
        // the first 512 bits and hashes the rest as a cell again, so what is appended below must
        // match the unsigned cell bit for bit and reference for reference.
        const Hash32& digest = (*unsigned_cell)->hash();
        crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(),
                             secret_key.data());
        sodium_memzero(secret_key.data(), secret_key.size());
    }
    CellBuilder signed_body;
    VORLEN_TRY(signed_body.store_bytes(signature));
    VORLEN_TRY(signed_body.append(**unsigned_cell));
    auto body = signed_body.build();
    if (!body) return std::unexpected(std::move(body.error()));

    std::optional<CodeAndData> init;
    // A wallet at seqno 0 may not be deployed yet, so its first message carries the code and data
    // that create it. Later messages go without them.
    if (seqno == 0) init = code_and_data();
    return external_message_cell(address(), init, *body);
}

// Sets only the key, leaving workchain and subwallet id at WalletV4's defaults. The transfer
// functions below build their wallet the same way, so they send from this address.
TonAddress TonKeys::wallet_address() const { return WalletV4{.public_key = public_key}.address(); }

std::string ton_wallet_address_text(const TonKeys& keys) {
    // Non-bounceable, so that coins sent before the wallet is deployed stay there instead of being
    // returned.
    return keys.wallet_address().to_friendly(/*bounceable=*/false, /*test_only=*/keys.testnet);
}

// Follows the standard jetton `transfer` layout, so the field order and widths are fixed.
// `response_destination` is where the jetton wallet sends the unspent grams.
Result<CellRef> jetton_transfer_body(std::uint64_t query_id, Coins amount,
                                     const TonAddress& destination,
                                     const TonAddress& response_destination, Coins forward_amount,
                                     const CellRef& forward_payload) {
    CellBuilder builder;
    VORLEN_TRY(builder.store_uint(kJettonTransferOp, 32));
    VORLEN_TRY(builder.store_uint(query_id, 64));
    VORLEN_TRY(builder.store_coins(amount));
    VORLEN_TRY(builder.store_address(destination));
    VORLEN_TRY(builder.store_address(response_destination));
    VORLEN_TRY(builder.store_bit(false));  // no custom payload
    VORLEN_TRY(builder.store_coins(forward_amount));
    // Either bit of the forward payload: 1 puts it in a reference, 0 means it is inline, and with
    // nothing stored after it, empty.
    if (forward_payload) {
        VORLEN_TRY(builder.store_bit(true));
        VORLEN_TRY(builder.store_ref(forward_payload));
    } else {
        VORLEN_TRY(builder.store_bit(false));
    }
    return builder.build();
}

Result<CellRef> text_comment_cell(std::string_view text) {
    // The text has to fit one cell: 1023 bits less the 32-bit op leave 991, which is 123 whole
    // bytes. The limit counts bytes, not characters.
    if (text.size() > kMaxCommentBytes) {
        return fail("A comment can be at most {} bytes (letters with accents take two or three).",
                    kMaxCommentBytes);
    }
    CellBuilder builder;
    VORLEN_TRY(builder.store_uint(kTextCommentOp, 32));
    VORLEN_TRY(builder.store_bytes(
        ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    return builder.build();
}

// With `send_all` the amount is ignored: the value is written as 0 and the send mode carries the
// balance, so an amount of 0 is refused only for an ordinary transfer.
Result<CellRef> gram_transfer_message(const TransferContext& context,
                                      const std::pair<TonAddress, bool>& destination,
                                      bool destination_active, bool send_all, Coins amount,
                                      std::optional<std::string_view> comment) {
    if (!send_all && amount == 0) return std::unexpected(amount_zero_error());
    auto body = optional_comment(comment);
    if (!body) return std::unexpected(std::move(body.error()));
    // Bounce is set only when the flag paired with the address asks for it and the account is
    // active. An account not yet deployed cannot process the message, and a bounce would send the
    // coins back.
    const InternalMessage message{.value = send_all ? Coins{0} : amount,
                                  .state_init = std::nullopt,
                                  .body = std::move(*body),
                                  .dest = destination.first,
                                  .bounce = destination_active && destination.second};
    const WalletV4 wallet{.public_key = context.keys.public_key};
    return wallet.transfer_message(
        context.keys, context.seqno, context.valid_until,
        send_all ? kSendModeAllIgnoreErrors : kSendModePayFeesIgnoreErrors, std::span(&message, 1));
}

Result<CellRef> usdt_transfer_message(const TransferContext& context,
                                      const TonAddress& own_jetton_wallet,
                                      const TonAddress& destination, Coins amount,
                                      std::optional<std::string_view> comment,
                                      std::uint64_t query_id) {
    if (amount == 0) return std::unexpected(amount_zero_error());
    auto payload = optional_comment(comment);
    if (!payload) return std::unexpected(std::move(payload.error()));
    const WalletV4 wallet{.public_key = context.keys.public_key};
    auto body = jetton_transfer_body(query_id, amount, destination, wallet.address(),
                                     kJettonForwardAmount, *payload);
    if (!body) return std::unexpected(std::move(body.error()));
    // The message goes to the sender's own jetton wallet; the recipient appears only inside the
    // body. So read_wallet_message reports the jetton wallet as `dest` and the attached grams, not
    // the token amount, as `value`. Bounce is on so that the grams left over come back if the
    // jetton wallet rejects the transfer.
    const InternalMessage message{.value = kJettonTransferValue,
                                  .state_init = std::nullopt,
                                  .body = std::move(*body),
                                  .dest = own_jetton_wallet,
                                  .bounce = true};
    return wallet.transfer_message(context.keys, context.seqno, context.valid_until,
                                   kSendModePayFeesIgnoreErrors, std::span(&message, 1));
}

#undef VORLEN_TRY

}  // namespace vorlen::ton
