/*
 * Derives wallet keys from recovery words, seed entropy or a hex spend key, and converts addresses
 * between curve points and text. A phrase is split, trimmed to letters, lower-cased, looked up in
 * the BIP 39 list and packed into bits whose checksum must match before the entropy becomes keys.
 * On every route the view key is derived from the spend key. Addresses are written as base58
 * blocks and read in that form or as bech32, and both readers end in the same point decoding.
 * Copies of secret text go into wiping buffers or are zeroed by hand.
 */
#include "ledger/keys.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "crypto/bip39_english.hpp"
#include "crypto/hash.hpp"
#include "crypto/mnemonic_kdf.hpp"
#include "util/hex.hpp"
#include "util/unicode.hpp"

namespace vorlen {

namespace {

// ---- keys -------------------------------------------------------------------------------------

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The view key is a hash of the encoded spend key, so the spend key alone restores both. The
// encoding is a plain copy of the secret and is zeroed before returning.
Scalar view_from_spend(const Scalar& spend) {
    auto bytes = spend.encode();
    Scalar view = hash_to_scalar("vrl_view_key", {ByteSpan(bytes)});
    sodium_memzero(bytes.data(), bytes.size());
    return view;
}

// ---- recovery words ---------------------------------------------------------------------------

constexpr std::size_t kBitsPerWord = 11;
constexpr std::size_t kMnemonicBytes = (kRecoveryWordCount * kBitsPerWord + 7) / 8;  // 33
// Lets restore_keys_from_words hand its packed bits to the checksum test as a fixed-size span.
static_assert(kMnemonicBytes == kBip39MnemonicBytes);

bool is_letter(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) != 0; }

// ICU counts in int32_t. A piece longer than this is lower-cased in slices cut at code points;
// that can only change the final-sigma form at a slice edge, far beyond any real word.
constexpr std::size_t kLowerSliceBytes = std::size_t{1} << 24;

// Appends the full root-locale lower case of `piece` (UTF-8) to `out`, through buffers that are
// all wiped. `out` has room for 3 bytes per input byte.
void append_lower(std::string_view piece, SecretText& out, std::size_t& used) {
    // The cast cannot overflow, since normalized_word passes slices of about 16 MiB at most.
    const auto length = static_cast<std::int32_t>(piece.size());
    UErrorCode status = U_ZERO_ERROR;
    // At most one UTF-16 unit per UTF-8 byte, bad sequences included.
    SecretBuffer<UChar> utf16(piece.size());
    std::int32_t utf16_length = 0;
    // Malformed sequences become U+FFFD instead of failing. A result that exactly fills the buffer
    // only sets ICU's not-terminated warning, which U_FAILURE does not count as an error.
    u_strFromUTF8WithSub(utf16.data(), static_cast<std::int32_t>(utf16.size()), &utf16_length,
                         piece.data(), length, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) throw std::runtime_error("converting a phrase from UTF-8 failed");

    // Full lower-casing grows a text only a little (U+0130 gives two units); measure when it does.
    SecretBuffer<UChar> lower(static_cast<std::size_t>(utf16_length) + 16);
    status = U_ZERO_ERROR;
    // The empty locale is ICU's root locale, so the result does not depend on the machine: "I"
    // becomes "i" even on a Turkish system, where it would otherwise become a dotless i.
    std::int32_t lower_length =
        u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), utf16.data(),
                     utf16_length, "", &status);
    // On overflow ICU returns the full length it needs, so one retry with exactly that size is
    // enough. The status must be reset first, because ICU functions return at once when handed a
    // failure code.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower = SecretBuffer<UChar>(static_cast<std::size_t>(lower_length));
        status = U_ZERO_ERROR;
        lower_length = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()),
                                    utf16.data(), utf16_length, "", &status);
    }
    if (U_FAILURE(status)) throw std::runtime_error("lower-casing a phrase failed");

    std::int32_t utf8_length = 0;
    status = U_ZERO_ERROR;
    // Writes directly behind the text of the earlier slices, so no further copy of the word is
    // made; `used` then moves past the new bytes.
    u_strToUTF8WithSub(out.data() + used, static_cast<std::int32_t>(out.size() - used),
                       &utf8_length, lower.data(), lower_length, 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) throw std::runtime_error("converting a phrase to UTF-8 failed");
    used += static_cast<std::size_t>(utf8_length);
}

SecretText normalized_word(std::string_view piece) {
    // Each UTF-16 unit becomes at most 3 UTF-8 bytes, and lower-casing at most triples the units
    // of any one character; 3 bytes per input byte plus slack covers every case.
    SecretText out(piece.size() * 3 + 16 * (piece.size() / kLowerSliceBytes + 1));
    std::size_t used = 0;
    std::size_t start = 0;
    while (start < piece.size()) {
        std::size_t end = piece.size();
        // A remainder within the limit is taken whole. Otherwise the slice grows by whole code
        // points, so it may end a few bytes past the limit but never splits a character.
        if (end - start > kLowerSliceBytes) {
            end = start;
            while (end - start < kLowerSliceBytes) end += code_point_at(piece, end).length;
        }
        append_lower(piece.substr(start, end - start), out, used);
        start = end;
    }
    // Cuts the generous allocation down to the bytes written, so that size and comparisons see
    // only the word.
    out.truncate(used);
    return out;
}

// Strips everything that is not a letter from both ends of `piece`.
std::string_view letters_core(std::string_view piece) {
    // These start crossed over, so a piece without any letter leaves begin >= end and yields an
    // empty view. For "3)zoo." the first letter sets begin to 2 and the last sets end to 5, which
    // gives "zoo". Characters between two letters are kept, as in "don't".
    std::size_t begin = piece.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < piece.size();) {
        const CodePoint cp = code_point_at(piece, at);
        if (is_letter(cp.value)) {
            begin = std::min(begin, at);
            end = at + cp.length;
        }
        at += cp.length;
    }
    if (begin >= end) return {};
    return piece.substr(begin, end - begin);
}

// The index of a word known to be in the list.
std::size_t word_index(std::string_view word) {
    // The search relies on the list being sorted. A word outside it would silently give the
    // position of its successor, so restore_keys_from_words checks all words before it asks for an
    // index.
    const auto words = bip39_english_words();
    return static_cast<std::size_t>(std::lower_bound(words.begin(), words.end(), word) -
                                    words.begin());
}

bool has_non_ascii(std::string_view word) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and the
    // comparison would never hold.
    return std::any_of(word.begin(), word.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The words joined by single spaces, the key of the TON scheme's entropy.
SecretText joined_phrase(const std::vector<SecretText>& words) {
    // One separator fewer than there are words, plus the words themselves, so the buffer is filled
    // exactly.
    std::size_t total = words.empty() ? 0 : words.size() - 1;
    for (const auto& w : words) total += w.size();
    SecretText joined(total);
    std::size_t at = 0;
    for (const auto& w : words) {
        // The position stands in for "not the first word". This works because split_phrase_words
        // never returns an empty word.
        if (at != 0) joined[at++] = ' ';
        std::copy(w.data(), w.data() + w.size(), joined.data() + at);
        at += w.size();
    }
    return joined;
}

// Runs TON's test for a phrase without a password: PBKDF2 with 390 rounds over the phrase's
// entropy must give a first byte of zero. About one unrelated phrase in 256 passes by chance, so
// the result suits a hint in a message and not a decision.
bool is_ton_wallet_phrase(const std::vector<SecretText>& words) {
    const SecretText joined = joined_phrase(words);
    const SecretBytes entropy = ton_mnemonic_entropy(as_bytes(joined.view()));
    const SecretBytes seed = pbkdf2_sha512(entropy.span(), as_bytes("TON seed version"), 390);
    return seed[0] == 0;
}

// `position` counts from 1, as it is shown to the user.
std::unexpected<Error> unknown_word(std::size_t position, std::string_view word) {
    // Built by hand into one exact-size heap string, so that the only copy of the word is the one
    // the sensitive error wipes.
    constexpr std::string_view kHint =
        " It has accents: switch off any typing tool that adds them.";
    const std::string number = std::to_string(position);
    const bool accents = has_non_ascii(word);
    std::string message;
    // Room for every fixed part, so that no append moves the word to a new buffer.
    message.reserve(word.size() + number.size() + 160);
    message.append("Word ").append(number).append(" (\"").append(word);
    message.append("\") is not one of the recovery words. Check its spelling.");
    if (accents) message.append(kHint);
    return std::unexpected(Error::sensitive(std::move(message)));
}

// ---- base58 blocks ----------------------------------------------------------------------------

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Indexed by byte count, giving the characters needed for that many bytes. One byte needs 2, as 58
// < 256 <= 58²; eight bytes need 11, as 58^10 < 2^64 <= 58^11. Widths 1, 4 and 8 are absent, so no
// block can have them.
constexpr std::array<std::size_t, 9> kBlockChars = {0, 2, 3, 5, 6, 7, 9, 10, 11};
constexpr std::size_t kFullBlockBytes = 8;
constexpr std::size_t kFullBlockChars = 11;
// One version byte, two encoded points of 32 bytes and the 4 checksum bytes.
constexpr std::size_t kAddressBytes = 69;
constexpr std::size_t kChecksumBytes = 4;
constexpr std::size_t kKeysEnd = 1 + 2 * kPointBytes;  // 65

int base58_value(char c) {
    const auto at = kBase58Alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The byte count of a piece of `chars` characters, or nothing for a width no block has.
std::optional<std::size_t> block_bytes(std::size_t chars) {
    // The index is the byte count, so 7 characters give 5 bytes and 8 characters give nothing.
    for (std::size_t n = 0; n < kBlockChars.size(); ++n)
        if (kBlockChars[n] == chars) return n;
    return std::nullopt;
}

// Reads at most 8 bytes as one big-endian number and writes it at the fixed width for that size.
// The string starts as all '1', the zero digit, so leading zeros need no work. The single byte 58
// leaves digit 0 and carries 1, giving "21".
void encode_block(ByteSpan block, std::string& out) {
    std::uint64_t value = 0;
    for (std::uint8_t b : block) value = value << 8 | b;
    const std::size_t width = kBlockChars[block.size()];
    std::string digits(width, kBase58Alphabet[0]);
    for (std::size_t i = width; i-- > 0 && value != 0;) {
        digits[i] = kBase58Alphabet[value % 58];
        value /= 58;
    }
    out += digits;
}

// The first 4 bytes of SHA3-256 over the version byte and both keys; address_text and
// parse_base58_address share it, so they must agree on that range.
std::array<std::uint8_t, kChecksumBytes> address_checksum(ByteSpan first65) {
    const Hash32 digest = sha3_256({first65});
    std::array<std::uint8_t, kChecksumBytes> checksum;
    std::copy_n(digest.begin(), kChecksumBytes, checksum.begin());
    return checksum;
}

Result<WalletAddress> address_from_points(ByteSpan spend, ByteSpan view) {
    // Both spans must hold at least kPointBytes. Longer ones are allowed: the base58 reader passes
    // the view key with the checksum still behind it.
    auto b = Point::decode(std::span<const std::uint8_t, kPointBytes>(spend.first<kPointBytes>()));
    auto a = Point::decode(std::span<const std::uint8_t, kPointBytes>(view.first<kPointBytes>()));
    if (!b || !a) return fail("address contains an invalid key");
    return WalletAddress{*b, *a};
}

Result<WalletAddress> parse_base58_address(std::string_view text) {
    if (text.empty()) return fail("address is not a Vorlen address");
    // Only the first 69 bytes are kept; the rest are only counted, since any more is refused.
    std::array<std::uint8_t, kAddressBytes> bytes{};
    std::size_t total = 0;
    for (std::size_t start = 0; start < text.size(); start += kFullBlockChars) {
        // Only the last piece can be shorter than 11 characters, and its width decides how many
        // bytes it holds.
        const std::string_view piece = text.substr(start, kFullBlockChars);
        const auto n = block_bytes(piece.size());
        if (!n) return fail("invalid address: not a Vorlen address");
        // Eleven digits can reach 58^11 - 1, about 2.5e19, which is more than 64 bits hold, so the
        // value is built in 128 bits and range-checked afterwards.
        unsigned __int128 value = 0;
        for (char c : piece) {
            const int digit = base58_value(c);
            if (digit < 0) return fail("invalid address: not a Vorlen address");
            value = value * 58 + static_cast<unsigned>(digit);
        }
        // Refuses a number too large for the block's bytes. "zz" is 57 × 58 + 57 = 3363, which
        // does not fit the single byte a two-character block stands for.
        if (value >> (8 * *n) != 0) return fail("invalid address: not a Vorlen address");
        // Unpacks the most significant byte first, mirroring encode_block. `total` keeps counting
        // past the array, so an overlong address fails the length test below.
        for (std::size_t i = 0; i < *n; ++i, ++total)
            if (total < kAddressBytes)
                bytes[total] = static_cast<std::uint8_t>(value >> (8 * (*n - 1 - i)));
    }
    // The length comes first: a short address leaves zeros at the end of `bytes`, and the checksum
    // must not be computed over them.
    if (total != kAddressBytes || bytes[0] != kAddressVersion)
        return fail("address is not a Vorlen address");
    const ByteSpan all(bytes);
    const auto checksum = address_checksum(all.first(kKeysEnd));
    if (!std::equal(checksum.begin(), checksum.end(), all.begin() + kKeysEnd))
        return fail("invalid address: a character is wrong or missing");
    return address_from_points(all.subspan(1, kPointBytes), all.subspan(1 + kPointBytes));
}

// ---- bech32 / bech32m -------------------------------------------------------------------------

constexpr std::string_view kBech32Alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32mConstant = 0x2bc830a3;
constexpr std::uint32_t kBech32Constant = 1;
// An address here has 65 bytes, or 104 five-bit characters. With "vrl1" and six checksum
// characters that makes 114, more than the 90 BIP 173 allows, hence a larger limit.
constexpr std::size_t kBech32MaxLength = 1023;
constexpr std::size_t kBech32MaxHrp = 83;
constexpr std::size_t kBech32ChecksumChars = 6;

// One step of the bech32 checksum. `chk` holds 30 bits: the top five are shifted out and select
// which generators are mixed back in, while `value`, which must be below 32, enters at the bottom.
std::uint32_t polymod_step(std::uint32_t chk, std::uint8_t value) {
    constexpr std::uint32_t kGenerators[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                              0x2a1462b3};
    const std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ value;
    for (int i = 0; i < 5; ++i)
        if ((top >> i) & 1) chk ^= kGenerators[i];
    return chk;
}

Result<WalletAddress> parse_bech32_address(std::string_view text) {
    // The last '1' is the separator, since the data alphabet has no '1' while the prefix may
    // contain one.
    const std::size_t separator = text.rfind('1');
    if (separator == std::string_view::npos) return fail("invalid address: parsing failed");
    const std::string_view hrp = text.substr(0, separator);
    const std::string_view data = text.substr(separator + 1);
    if (hrp.empty() || hrp.size() > kBech32MaxHrp) return fail("invalid address: parsing failed");
    bool lower = false;
    bool upper = false;
    for (char c : text) {
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
    }
    // Bech32 allows either case but not a mixture. The check covers the whole text, prefix
    // included.
    if (lower && upper) return fail("invalid address: parsing failed");
    for (char c : hrp)
        if (c < 33 || c > 126) return fail("invalid address: parsing failed");
    std::vector<std::uint8_t> values;
    values.reserve(std::min(data.size(), kBech32MaxLength));
    for (char c : data) {
        const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        const auto at = kBech32Alphabet.find(folded);
        if (at == std::string_view::npos) return fail("invalid address: parsing failed");
        // The cap only bounds memory. A text long enough to reach it is refused by the length
        // check below, so the checksum never runs over a cut list.
        if (values.size() < kBech32MaxLength) values.push_back(static_cast<std::uint8_t>(at));
    }

    if (text.size() > kBech32MaxLength || data.size() < kBech32ChecksumChars)
        return fail("invalid address: no valid bech32 or bech32m checksum");
    // The prefix enters the checksum as its characters' high bits, then a zero, then their low
    // five bits; the data follows, checksum characters included. The result is then one of the two
    // constants, and either variant is accepted.
    std::uint32_t chk = 1;
    for (char c : hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(c >> 5));
    chk = polymod_step(chk, 0);
    for (char c : hrp) {
        const char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        chk = polymod_step(chk, static_cast<std::uint8_t>(folded & 31));
    }
    for (std::uint8_t v : values) chk = polymod_step(chk, v);
    if (chk != kBech32mConstant && chk != kBech32Constant)
        return fail("invalid address: no valid bech32 or bech32m checksum");

    Bytes bytes;
    std::uint32_t acc = 0;
    int bits = 0;
    // Regroups five-bit values into bytes, leaving out the six checksum characters. At most 7 bits
    // wait from earlier rounds, so 12 bits of `acc` suffice. The first two values give 10 bits:
    // one byte goes out and 2 bits stay.
    for (std::size_t i = 0; i + kBech32ChecksumChars < values.size(); ++i) {
        acc = (acc << 5 | values[i]) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    if (hrp != "vrl" || bytes.size() != kKeysEnd || bytes[0] != 0)
        return fail("unsupported address format");
    const ByteSpan all(bytes);
    return address_from_points(all.subspan(1, kPointBytes), all.subspan(1 + kPointBytes));
}

}  // namespace

// ---- public -----------------------------------------------------------------------------------

void WalletKeys::wipe() {
    // The bytes must be zeroed before the reset, because resetting an optional does not clear its
    // storage.
    if (seed) sodium_memzero(seed->data(), seed->size());
    seed.reset();
    spend = Scalar::zero();
    view = Scalar::zero();
}

// The seed counts too: keys restored from words differ from keys read from the same spend key in
// hex, which have no seed.
bool operator==(const WalletKeys& a, const WalletKeys& b) {
    return a.seed == b.seed && a.spend == b.spend && a.view == b.view;
}

// Hashes the 32 entropy bytes directly into the spend key and keeps them in `seed`.
WalletKeys keys_from_seed_entropy(std::span<const std::uint8_t, kSeedBytes> entropy) {
    WalletKeys keys;
    keys.spend = hash_to_scalar("vrl_seed_spend_key", {ByteSpan(entropy)});
    keys.view = view_from_spend(keys.spend);
    keys.seed.emplace();
    std::copy(entropy.begin(), entropy.end(), keys.seed->begin());
    return keys;
}

Result<WalletKeys> keys_from_spend_key_hex(std::string_view text) {
    // Positions and the digit count are in characters, as the user typed them. Every check runs
    // before decoding, so no digits of a refused key are left in a buffer that nobody wipes.
    std::size_t characters = 0;
    // Only remembered here, because an invalid byte further on and an odd digit count are both
    // reported in preference to it.
    std::optional<std::pair<std::size_t, std::string_view>> first_bad;  // character index, text
    for (std::size_t at = 0; at < text.size(); ++characters) {
        const CodePoint cp = code_point_at(text, at);
        const std::string_view character = text.substr(at, cp.length);
        // U+FFFD is also what decoding gives for a broken sequence. Comparing the actual bytes
        // tells that case from a U+FFFD the user really typed, which is reported as an ordinary
        // wrong character.
        if (cp.value == 0xFFFD && character != "\xEF\xBF\xBD") {
            // Not text at all: the byte is named, never copied into the message.
            return std::unexpected(Error::sensitive(
                fmt::format("Invalid byte 0x{:02x} at position {}",
                            static_cast<unsigned char>(text[at]), characters)));
        }
        if (!first_bad && (cp.length != 1 || !is_hex_digit(text[at])))
            first_bad.emplace(characters, character);
        at += cp.length;
    }
    // The count is tested before the characters: "12g" gives "Odd number of digits", while "12gg"
    // names 'g' at position 2, counted from 0.
    if (characters % 2 != 0) return fail("Odd number of digits");
    if (first_bad) {
        return std::unexpected(Error::sensitive(fmt::format(
            "Invalid character '{}' at position {}", first_bad->second, first_bad->first)));
    }
    auto decoded = hex_decode(text);
    if (!decoded) return std::unexpected(decoded.error());
    // The decoder returns a plain buffer, so the key moves to a wiping one and the plain copy is
    // zeroed before any check can return.
    SecretBytes bytes(decoded->size());
    std::copy(decoded->begin(), decoded->end(), bytes.data());
    sodium_memzero(decoded->data(), decoded->size());
    // The fixed length of 32 in the span below depends on this check.
    if (bytes.size() != kScalarBytes) return fail("spend key must be 32 bytes");
    auto spend =
        Scalar::from_canonical(std::span<const std::uint8_t, kScalarBytes>(bytes.data(), 32));
    // Only the reduced encoding of a scalar is accepted, so one spend key has one hex value. The
    // returned keys carry no seed.
    if (!spend) return fail("spend key is not a canonical scalar");
    WalletKeys keys;
    keys.spend = *spend;
    keys.view = view_from_spend(keys.spend);
    return keys;
}

WalletAddress public_keys_from_secrets(const WalletKeys& keys) {
    return {mul_base(keys.spend), mul_base(keys.view)};
}

// Splits at commas, semicolons and white space, then cleans each piece. Pieces without letters
// vanish, so a numbered list such as "1. abandon, 2. ability" gives just the two words.
std::vector<SecretText> split_phrase_words(std::string_view text) {
    std::vector<SecretText> words;
    const auto take = [&](std::string_view piece) {
        const std::string_view core = letters_core(piece);
        if (core.empty()) return;
        SecretText word = normalized_word(core);
        if (!word.empty()) words.push_back(std::move(word));
    };
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const CodePoint cp = code_point_at(text, at);
        if (cp.value == U',' || cp.value == U';' || is_white_space(cp.value)) {
            // Neighbouring separators produce empty pieces here, which `take` drops.
            take(text.substr(start, at - start));
            start = at + cp.length;
        }
        at += cp.length;
    }
    // The last word usually has no separator behind it and is taken here.
    if (start < text.size()) take(text.substr(start));
    return words;
}

// Returns true when the word is NOT in the list. The list is lower case, so the word must already
// be normalised.
bool find_recovery_word(std::string_view word) {
    const auto words = bip39_english_words();
    return !std::binary_search(words.begin(), words.end(), word);
}

Result<WalletKeys> restore_keys_from_words(std::string_view phrase) {
    const std::vector<SecretText> words = split_phrase_words(phrase);
    // The count is checked first, so a phrase of the wrong length is reported as such even when it
    // also contains unknown words.
    if (words.size() != kRecoveryWordCount)
        return fail("That is {} words, but the recovery phrase has 24.", words.size());
    for (std::size_t i = 0; i < words.size(); ++i)
        if (find_recovery_word(words[i].view())) return unknown_word(i + 1, words[i].view());

    // 24 × 11 bits: 256 bits of entropy, then 8 bits of checksum.
    SecretBytes bits(kMnemonicBytes);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::size_t index = word_index(words[i].view());
        // Writes the 11 bits of the index, highest first, behind those of the word before. The
        // second word starts at bit 11, which is byte 1 shifted left by 4. Bits are only ORed in,
        // so the buffer has to start zeroed.
        for (std::size_t b = 0; b < kBitsPerWord; ++b) {
            const std::size_t p = i * kBitsPerWord + b;
            const auto bit = static_cast<std::uint8_t>((index >> (kBitsPerWord - 1 - b)) & 1);
            bits[p / 8] = static_cast<std::uint8_t>(bits[p / 8] | bit << (7 - p % 8));
        }
    }
    if (!bip39_checksum_matches(std::span<const std::uint8_t, kBip39MnemonicBytes>(bits.data(),
                                                                                   kMnemonicBytes))) {
        // Tried only after the BIP 39 checksum has failed, and it changes nothing but the wording
        // of the error.
        const bool ton = is_ton_wallet_phrase(words);
        return fail("These are all recovery words, but not this set in this order. Check the "
                    "order, and whether a word was swapped.{}",
                    ton ? " If these are the TON wallet words the app showed you: they cannot "
                          "bring back the wallet, type its own recovery phrase."
                        : "");
    }
    // The first 32 bytes are the entropy; the 33rd holds the checksum and is left out.
    return keys_from_seed_entropy(std::span<const std::uint8_t, kSeedBytes>(bits.data(), 32));
}

// Lays out version, spend key, view key and checksum, the order parse_base58_address reads. The 69
// bytes make eight full blocks and one of 5 bytes, so the text has 8 × 11 + 7 = 95 characters.
std::string address_text(const WalletAddress& address) {
    std::array<std::uint8_t, kAddressBytes> bytes{};
    bytes[0] = kAddressVersion;
    const auto b = address.spend.encode();
    const auto a = address.view.encode();
    std::copy(b.begin(), b.end(), bytes.begin() + 1);
    std::copy(a.begin(), a.end(), bytes.begin() + 1 + kPointBytes);
    const ByteSpan all(bytes);
    const auto checksum = address_checksum(all.first(kKeysEnd));
    std::copy(checksum.begin(), checksum.end(), bytes.begin() + kKeysEnd);
    std::string text;
    text.reserve(kAddressTextLength);
    for (std::size_t start = 0; start < kAddressBytes; start += kFullBlockBytes)
        encode_block(all.subspan(start, std::min(kFullBlockBytes, kAddressBytes - start)), text);
    return text;
}

Result<WalletAddress> parse_address(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    // The prefix alone decides the format. No base58 address can begin with "vrl", because 'l' is
    // not in that alphabet.
    if (trimmed.starts_with("vrl")) return parse_bech32_address(trimmed);
    return parse_base58_address(trimmed);
}

}  // namespace vorlen
