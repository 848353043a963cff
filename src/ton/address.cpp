/*
 * Converts TON account addresses between the TonAddress record and its two text forms, and screens
 * what a user types as a destination. The friendly form is base64 over tag, workchain, account id
 * and a big-endian checksum of the 34 bytes before it; writer and reader share that layout and the
 * tag constants, so a change to one must be made in the other. The send-form check trims its text,
 * turns the raw form away, hands the rest to the friendly reader and then adds its own rules on
 * network and workchain. Nothing here keeps state between calls.
 */
#include "ton/address.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "ton/crc.hpp"
#include "util/base64.hpp"
#include "util/decimal.hpp"
#include "util/hex.hpp"
#include "util/unicode.hpp"

namespace vorlen::ton {

namespace {

// 1 tag + 1 workchain + 32 account id + 2 checksum bytes. 36 is a multiple of 3, so the base64
// text is 48 characters without padding.
constexpr std::size_t kFriendlyBytes = 36;
constexpr std::uint8_t kTagBounceable = 0x11;
constexpr std::uint8_t kTagNonBounceable = 0x51;
// A flag bit laid over either tag: a bounceable test address starts with 0x11 | 0x80 = 0x91, a
// non-bounceable one with 0xD1.
constexpr std::uint8_t kTagTestOnly = 0x80;
constexpr std::size_t kRawHashDigits = 64;

}  // namespace

std::string TonAddress::to_friendly(bool bounceable, bool test_only) const {
    std::array<std::uint8_t, kFriendlyBytes> bytes{};
    bytes[0] = static_cast<std::uint8_t>((bounceable ? kTagBounceable : kTagNonBounceable) |
                                         (test_only ? kTagTestOnly : 0));
    // Keeps the two's complement byte, so workchain -1 is written as 0xFF; the reader's cast to
    // int8_t turns it back.
    bytes[1] = static_cast<std::uint8_t>(workchain);
    std::memcpy(bytes.data() + 2, account_id.data(), account_id.size());
    const std::uint16_t crc = crc16_xmodem(ByteSpan(bytes).first(34));
    bytes[34] = static_cast<std::uint8_t>(crc >> 8);
    bytes[35] = static_cast<std::uint8_t>(crc & 0xFF);
    return base64_encode(bytes, true);
}

std::string TonAddress::to_raw() const {
    return fmt::format("{}:{}", static_cast<int>(workchain), hex_encode(account_id));
}

Result<FriendlyTonAddress> parse_friendly_ton_address(std::string_view text) {
    // The length is checked on the text itself, so that an overlong paste is never decoded.
    if (text.size() != kFriendlyTonAddressChars) return fail("a TON address is 48 characters");
    auto bytes = base64_decode(text);
    if (!bytes) return std::unexpected(std::move(bytes.error()).wrap("not a TON address"));
    // The fixed indexes up to 35 and the 32-byte copy below rely on this size.
    if (bytes->size() != kFriendlyBytes) return fail("not a TON address");
    // Compared before the tag is looked at, so a mistyped first character is reported as a typo
    // and not as an unknown tag.
    const std::uint16_t crc = crc16_xmodem(ByteSpan(*bytes).first(34));
    if ((*bytes)[34] != (crc >> 8) || (*bytes)[35] != (crc & 0xFF)) {
        return fail("the address has a typo (wrong checksum)");
    }
    const std::uint8_t tag = (*bytes)[0];
    const std::uint8_t kind = tag & static_cast<std::uint8_t>(~kTagTestOnly);
    if (kind != kTagBounceable && kind != kTagNonBounceable) {
        return fail("not a TON address (unknown tag)");
    }
    FriendlyTonAddress parsed;
    parsed.bounceable = kind == kTagBounceable;
    parsed.test_only = (tag & kTagTestOnly) != 0;
    parsed.address.workchain = static_cast<std::int8_t>((*bytes)[1]);
    std::memcpy(parsed.address.account_id.data(), bytes->data() + 2, parsed.address.account_id.size());
    return parsed;
}

Result<TonAddress> parse_raw_ton_address(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return fail("not a raw address");
    std::string_view number = text.substr(0, colon);
    const std::string_view hash = text.substr(colon + 1);

    // The sign comes off first because the limit depends on it: 128 after a minus and 127
    // otherwise, the range of int8_t. So "-128" is read and "128" is refused.
    bool negative = false;
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    // The decimal reader takes a '+' of its own; a second sign must not slip through it.
    Result<std::uint64_t> magnitude =
        !number.empty() && (number.front() == '+' || number.front() == '-')
            ? Result<std::uint64_t>(std::unexpected(Error("invalid digit")))
            : parse_unsigned_decimal(number, negative ? 128 : 127);
    if (!magnitude) {
        return std::unexpected(std::move(magnitude.error()).wrap("not a raw address: bad workchain"));
    }

    // 64 digits make exactly the 32 bytes that the copy below takes.
    if (hash.size() != kRawHashDigits) return fail("not a raw address: the hash is 64 hex digits");
    auto account = hex_decode(hash);
    if (!account) return std::unexpected(std::move(account.error()).wrap("not a raw address: bad hash"));

    TonAddress address;
    const auto value = static_cast<std::int64_t>(*magnitude);
    address.workchain = static_cast<std::int8_t>(negative ? -value : value);
    std::memcpy(address.account_id.data(), account->data(), address.account_id.size());
    return address;
}

Result<std::pair<TonAddress, bool>> parse_ton_send_address(std::string_view text, bool testnet) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return fail("Type or paste the TON address to send to.");
    // Neither base64 alphabet has a colon, so one marks the raw form. Testing it before the
    // friendly reader gives the user this advice instead of a complaint about the length.
    if (trimmed.find(':') != std::string_view::npos) {
        return fail(
            "Use the address in its usual form, starting with UQ, EQ, 0Q or kQ: the raw form has no "
            "checksum to catch typos.");
    }
    auto parsed = parse_friendly_ton_address(trimmed);
    if (!parsed) return std::unexpected(invalid_ton_address_error(parsed.error()));
    // One-sided: on the test network both kinds of address pass.
    if (!testnet && parsed->test_only) {
        return fail(
            "This address is for TON's test network, where coins have no value. Ask for a normal TON "
            "address.");
    }
    // Turns away the masterchain (-1) too, although the friendly reader accepts any workchain
    // byte.
    if (parsed->address.workchain != 0) {
        return fail("This address is not on TON's basechain, where every wallet and exchange is.");
    }
    return std::pair{parsed->address, parsed->bounceable};
}

Error invalid_ton_address_error(const Error& parse_error) {
    return Error(fmt::format("This is not a valid TON address: {}.", parse_error.message()));
}

}  // namespace vorlen::ton
