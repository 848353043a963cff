#include "ton/keys.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorlen::ton {

// Stands in until the TON client's derivation is built: a program that reaches it stops at once,
// so that no made-up TON keys can ever be shown or used.
TonKeys ton_keys_from_seed(std::span<const std::uint8_t, kTonSeedBytes>, bool) {
    std::fputs("internal error: the TON key derivation is not part of this program yet\n", stderr);
    std::abort();
}

std::optional<TonKeys> ton_keys_for(const WalletKeys& keys, bool testnet) {
    if (!keys.seed) return std::nullopt;
    return ton_keys_from_seed(*keys.seed, testnet);
}

}  // namespace vorlen::ton
