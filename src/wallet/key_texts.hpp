// The texts of a wallet's keys that a person sees and types: the 24 recovery words, the view key
// and its check against an address, and the public points of a key set.
#pragma once

#include <optional>
#include <string_view>

#include "crypto/group.hpp"
#include "ledger/keys.hpp"
#include "util/error.hpp"
#include "util/secret_buffer.hpp"

namespace vorlen {

// What a view-only wallet holds. The view secret wipes itself when released.
struct ViewOnlyKeys {
    WalletAddress address;
    Scalar view;
};

// The 24 BIP-39 English words of the seed, lower case, separated by single spaces; nothing for keys
// without a seed.
std::optional<SecretText> recovery_words_text(const WalletKeys& keys);

// The view secret as 64 lower-case hex digits, in its stored byte order.
SecretText view_key_text(const WalletKeys& keys);

// Both texts are trimmed of White_Space. Errors: those of parse_address, then "the view key is not
// valid hex", "a view key has 64 characters", "this is not a view key", "this view key does not
// belong to this address". The address's spend point is not checked (a view key cannot prove it).
Result<ViewOnlyKeys> parse_view_key(std::string_view address_text, std::string_view view_key_text);

// spend·G and view·G.
WalletAddress wallet_public_keys(const WalletKeys& keys);

}  // namespace vorlen
