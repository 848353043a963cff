// The TON identity that belongs to a wallet's recovery words, one per TON network.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ledger/keys.hpp"
#include "ton/address.hpp"
#include "util/bytes.hpp"

namespace vorlen::ton {

inline constexpr std::size_t kTonSeedBytes = 32;

struct TonKeys {
    // The 24 TON words joined by single spaces: a standard TON mnemonic without a password.
    WipedString mnemonic;
    // The Ed25519 key pair of the mnemonic (RFC 8032): the secret seed and the public key.
    std::array<std::uint8_t, 32> secret_seed{};
    std::array<std::uint8_t, 32> public_key{};
    // True for the TON test network.
    bool testnet = false;

    TonKeys() = default;
    TonKeys(const TonKeys&) = default;
    TonKeys& operator=(const TonKeys&) = default;
    ~TonKeys() { sodium_memzero(secret_seed.data(), secret_seed.size()); }

    // The address of the wallet v4 these keys own (defined with the wallet, ton/wallet.cpp).
    TonAddress wallet_address() const;
};

// Derives the TON keys from the 32-byte wallet seed entropy; `testnet` selects the TON test
// network (global id -3) instead of the main network (-239). Cannot fail. The words are a standard
// TON mnemonic without a password that never passes the BIP-39 checksum. One derivation costs
// about 300,000 HMAC-SHA512 runs: never call it on the window's thread.
TonKeys ton_keys_from_seed(std::span<const std::uint8_t, kTonSeedBytes> seed, bool testnet);

#ifdef VORLEN_TEST_HOOKS
// Test builds count, per thread, the derivations made and the passes of the word loop in the
// last one.
std::size_t ton_derivations_on_this_thread();
std::size_t ton_word_passes_of_last_derivation();
#endif

// The TON keys of a wallet's seed, for the TON test network when `testnet` is set; nothing for
// keys made from a spend secret, which have no seed.
std::optional<TonKeys> ton_keys_for(const WalletKeys& keys, bool testnet);

}  // namespace vorlen::ton
