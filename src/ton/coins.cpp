/*
 * Turns decimal or hexadecimal text into 128-bit counts of the smallest unit, and such counts back
 * into decimal text, in integers alone, so nothing is rounded. `parse_coins` and `format_coins`
 * share `power_of_ten` as their scale, and the two plain integer parsers share one digit loop.
 * Unsigned arithmetic wraps silently, so steps that could pass 128 bits are tested beforehand. Bad
 * text comes back as an error, while more than 38 decimals throws.
 */
#include "ton/coins.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "util/hex.hpp"
#include "util/unicode.hpp"

namespace vorlen::ton {

namespace {

// 10^38 is the largest power of ten below 2^128.
constexpr unsigned kMaxDecimals = 38;

Coins power_of_ten(unsigned decimals) {
    if (decimals > kMaxDecimals) throw std::logic_error("at most 38 decimals in an amount");
    Coins value = 1;
    for (unsigned i = 0; i < decimals; ++i) value *= 10;
    return value;
}

// True for empty text as well, so `parse_coins` tests for that case itself.
bool all_digits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// value · 10 + digit, or nothing past 128 bits.
bool append_digit(Coins& value, char digit) {
    constexpr Coins kMax = ~Coins{0};
    const auto d = static_cast<Coins>(digit - '0');
    // Rearranged so that the test cannot overflow. The maximum ends in 5: when `value` is already
    // a tenth of it, rounded down, the digit 5 passes and 6 is refused.
    if (value > (kMax - d) / 10) return false;
    value = value * 10 + d;
    return true;
}

}  // namespace

TonAddress usdt_master_address(bool testnet) {
    constexpr std::string_view kMain =
        "0:b113a994b5024a16719f69139328eb759596c38a25f59028b146fecdc3621dfe";
    constexpr std::string_view kTest =
        "0:1f24e74dbaabfe25ad79a2ce74441ad6fa7ad48b85013bdbe337c19707d758ec";
    auto address = parse_raw_ton_address(testnet ? kTest : kMain);
    if (!address) throw std::logic_error("a valid address");
    return *address;
}

unsigned asset_decimals(Asset asset) { return asset == Asset::Usdt ? 6 : 9; }

Result<Coins> parse_coins(std::string_view text, unsigned decimals) {
    const Coins unit = power_of_ten(decimals);
    const std::string_view trimmed = trim_white_space(text);
    const std::size_t point = trimmed.find('.');
    const std::string_view whole = trimmed.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : trimmed.substr(point + 1);
    // Both ".5" and "5." pass, the empty side counting as zero, but a lone "." does not. A second
    // point lands in `fraction` and fails the digit test.
    if ((whole.empty() && fraction.empty()) || !all_digits(whole) || !all_digits(fraction)) {
        return fail(fmt::format("not an amount: {}", trimmed));
    }
    // Extra digits are refused even when they are zeros: "1.0000000" fails with 6 decimals.
    if (fraction.size() > decimals) return fail(fmt::format("at most {} decimals", decimals));

    constexpr Coins kMax = ~Coins{0};
    Coins whole_value = 0;
    for (const char c : whole) {
        if (!append_digit(whole_value, c)) return fail("amount too large");
    }
    if (whole_value > kMax / unit) return fail("amount too large");
    Coins fraction_value = 0;
    // "1.5" with 6 decimals gives 500000 here, which is added to 1 · 1000000 for 1500000.
    for (unsigned i = 0; i < decimals; ++i) {
        // Padded on the right with zeros to exactly `decimals` digits; it stays below `unit`.
        fraction_value =
            fraction_value * 10 + static_cast<Coins>(i < fraction.size() ? fraction[i] - '0' : 0);
    }
    const Coins scaled = whole_value * unit;
    // The product can fit while the sum does not, so the sum needs its own test.
    if (scaled > kMax - fraction_value) return fail("amount too large");
    return scaled + fraction_value;
}

namespace {

Result<Coins> parse_u128_digits(std::string_view text, unsigned base) {
    std::string_view digits = text;
    // Takes one sign at most; a second "+" or a "-" fails as a character that is no digit.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fail("not a number: no digits");
    constexpr Coins kMax = ~Coins{0};
    Coins value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return fail(base == 16 ? "not a number: a character that is no hexadecimal digit"
                                   : "not a number: a character that is no decimal digit");
        }
        // The limit is on the value, not the length, so leading zeros are accepted in any number.
        if (value > (kMax - digit) / base) return fail("the number does not fit in 128 bits");
        value = value * base + digit;
    }
    return value;
}

}  // namespace

Result<Coins> parse_u128_decimal(std::string_view text) { return parse_u128_digits(text, 10); }

Result<Coins> parse_u128_hex(std::string_view text) { return parse_u128_digits(text, 16); }

std::string format_coins(Coins amount, unsigned decimals) {
    const Coins unit = power_of_ten(decimals);
    if (decimals == 0) return u128_to_string(amount);
    const Coins whole = amount / unit;
    Coins rest = amount % unit;
    if (rest == 0) return u128_to_string(whole);
    std::string digits(decimals, '0');
    // Filling from the right keeps the zeros after the point: 1050000 with 6 decimals leaves a
    // rest of 50000, which becomes "050000" and, once trimmed, "1.05".
    for (unsigned i = decimals; i-- > 0;) {
        digits[i] = static_cast<char>('0' + static_cast<int>(rest % 10));
        rest /= 10;
    }
    // The rest was not zero, so a digit other than "0" is found and at least one stays after the
    // point.
    digits.erase(digits.find_last_not_of('0') + 1);
    return u128_to_string(whole) + "." + digits;
}

}  // namespace vorlen::ton
