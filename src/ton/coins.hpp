// GRAM and USDT amounts: unsigned 128-bit counts of the smallest unit (nanotons, millionths),
// read from and written as decimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ton/address.hpp"
#include "util/error.hpp"

namespace vorlen::ton {

using Coins = unsigned __int128;

// The TON coin of a payment or a swap.
enum class Asset : std::uint8_t { Gram = 0, Usdt = 1 };

// 9 for GRAM, 6 for USDT.
unsigned asset_decimals(Asset asset);

// Typed text to an amount with `decimals` digits after the point: white space at both ends is
// ignored, only ASCII digits and one "." are taken. `decimals` is at most 38.
Result<Coins> parse_coins(std::string_view text, unsigned decimals);

// The amount as decimal text with at most `decimals` digits after the point, trailing zeros and a
// bare point left out. `decimals` is at most 38.
std::string format_coins(Coins amount, unsigned decimals);

// Unsigned integers as the TON APIs write them: an optional "+", then at least one digit, the value
// fitting 128 bits. Nothing else is taken, not even white space.
Result<Coins> parse_u128_decimal(std::string_view text);
// The same with hexadecimal digits of either case and no "0x" (the caller strips it).
Result<Coins> parse_u128_hex(std::string_view text);

// The USDT jetton master contract of the TON main network, or of the test network.
TonAddress usdt_master_address(bool testnet);

}  // namespace vorlen::ton
