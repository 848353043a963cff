// TON account addresses: the record, its 48-character friendly text (flags and a checksum) and its
// raw text (workchain, colon, hexadecimal account id), and the stricter check of a typed address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen::ton {

inline constexpr std::size_t kFriendlyTonAddressChars = 48;

struct TonAddress {
    // 0 is the basechain, where every wallet and contract of this program lives.
    std::int8_t workchain = 0;
    // For a contract, the hash of its StateInit cell.
    Bytes32 account_id{};

    bool operator==(const TonAddress&) const = default;

    // URL-safe base64 of tag, workchain, account id and CRC-16/XMODEM: always 48 characters.
    std::string to_friendly(bool bounceable, bool test_only) const;
    // The workchain in decimal, a colon and 64 lower-case hex digits.
    std::string to_raw() const;
};

struct FriendlyTonAddress {
    TonAddress address;
    bool bounceable = false;
    bool test_only = false;

    bool operator==(const FriendlyTonAddress&) const = default;
};

// Either base64 alphabet; nothing is trimmed or case-folded.
Result<FriendlyTonAddress> parse_friendly_ton_address(std::string_view text);

// Hex digits of either case; nothing is trimmed.
Result<TonAddress> parse_raw_ton_address(std::string_view text);

// The address typed into the send form: the address and its bounceable flag, or a sentence for
// the window. `testnet` is set when the wallet runs on the TON test network.
Result<std::pair<TonAddress, bool>> parse_ton_send_address(std::string_view text, bool testnet);

// "This is not a valid TON address: {}." with the outermost text of the parse error.
Error invalid_ton_address_error(const Error& parse_error);

}  // namespace vorlen::ton
