/*
 * Exercises loading, saving and creating wallet files, mostly through tables that pair a file text
 * with the exact error text expected. Fixed key fills, salt and nonce make the fixtures
 * repeatable. Encrypted texts come from two builders: small_file goes through the real layout
 * writer, while file_around encrypts arbitrary plaintext by hand so that malformed secrets still
 * pass authentication. Both use cheap key derivation settings, as a load derives again from the
 * settings stated in the file. Results are reduced to one string by error_text, where "opens"
 * means success, and tests that touch the disk work inside their own TempFolder.
 */
#include "wallet/wallet_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "support/test_files.hpp"
#include "support/alloc_counter.hpp"
#include "util/atomic_file.hpp"
#include "util/hex.hpp"

namespace vorlen {
namespace {

namespace fs = std::filesystem;

using test_support::TempFolder;

using test_support::read_text;
using test_support::write_text;


// Replaces the first occurrence only. A missing fragment throws, because otherwise a case would go
// on testing the unchanged fixture after a layout change and appear to cover something it no
// longer does.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at == std::string::npos)
        throw std::logic_error("fixture text not found: " + std::string(from));
    return text.replace(at, from.size(), to);
}

ByteSpan password_bytes(std::string_view password) { return as_bytes(password); }

// The golden ciphertext further down was made with this password, so changing it means recomputing
// that constant.
constexpr std::string_view kPassword = "correct horse";

std::array<std::uint8_t, 32> filled(std::uint8_t value) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(value);
    return bytes;
}

// The same fill byte gives the same keys each time. The default 0x11 gives entropy whose hex form
// is 64 digits '1', which the exact layout test relies on.
WalletKeys seed_keys(std::uint8_t fill = 0x11) { return keys_from_seed_entropy(filled(fill)); }

// Dropping the seed leaves a spend key with the view key that can be derived from it, so the spend
// key alone is enough to restore both. The round trip test expects such keys to be stored as kind
// `spend_key`.
WalletKeys spend_only_keys() {
    WalletKeys keys = seed_keys(0x22);
    keys.seed.reset();
    return keys;
}

// The view key is taken from another seed, so it cannot be derived from the spend key. That forces
// the `keys` kind, which has to store both secrets.
WalletKeys unrelated_view_keys() {
    WalletKeys keys = spend_only_keys();
    keys.view = seed_keys(0x33).view;
    return keys;
}

// Fixed so that the encrypted texts repeat exactly, which the golden ciphertext needs. Bytes 10 to
// 15 encode with hex letters, so upper-casing the salt really changes the text.
const std::array<std::uint8_t, 16> kSalt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const std::array<std::uint8_t, 12> kNonce = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5,
                                             0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};

// The layout writer with small settings, so that each load derives cheaply.
std::string small_file(const WalletKeys& keys, std::uint32_t memory_kib = 64,
                       std::uint32_t passes = 1) {
    // The settings go into the text as well as into the derivation, so the loader repeats the same
    // cheap work: 64 KiB and one pass by default.
    auto text =
        encrypted_file_text(keys, password_bytes(kPassword), kSalt, kNonce, memory_kib, passes);
    // Throws instead of asserting, since gtest's ASSERT macros need a function that returns void.
    // gtest reports the exception as a failure of the running test.
    if (!text) throw std::logic_error(text.error().full_text());
    return *text;
}

// A file around any plaintext, for the forms of the `Secret` the program never writes.
std::string file_around(std::string_view plaintext, const WalletKeys& address_keys) {
    // The 64 and 1 here must match the memory_kib and passes literals in the JSON below. If they
    // differed, the loader would derive another key and every case would end in the wrong password
    // error.
    auto key = derive_file_key(password_bytes(kPassword), kSalt, 64, 1);
    if (!key) throw std::logic_error(key.error().full_text());
    // The combined form appends the 16-byte tag, so the buffer is the plaintext plus that
    // overhead. A 92-byte seed secret becomes 108 bytes, or 216 hex digits.
    Bytes ciphertext(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
    // The associated data has to be the same bytes the loader authenticates, or the tag check
    // would fail before the secret is parsed. The two null arguments are the optional output
    // length and the unused secret nonce. The length comes from the view, so a plaintext with a
    // NUL inside is encrypted whole.
    crypto_aead_chacha20poly1305_ietf_encrypt(
        ciphertext.data(), nullptr, reinterpret_cast<const unsigned char*>(plaintext.data()),
        plaintext.size(), as_bytes(kWalletFileAd).data(), kWalletFileAd.size(), nullptr,
        kNonce.data(), key->data());
    // The stated address comes from address_keys and is independent of the plaintext, so a secret
    // that decodes to other keys would be refused for the mismatch. The doubled braces are fmt's
    // escape for literal ones.
    return fmt::format(
        "{{\"version\":2,\"address\":\"{}\",\"kdf\":\"argon2id\",\"memory_kib\":64,\"passes\":1,"
        "\"salt\":\"{}\",\"nonce\":\"{}\",\"ciphertext\":\"{}\"}}",
        address_text(public_keys_from_secrets(address_keys)), hex_encode(kSalt), hex_encode(kNonce),
        hex_encode(ciphertext));
}

std::string hex_of(const Scalar& s) { return hex_encode(s.encode()); }

// Touches only a to f, so digits and any other characters pass through unchanged.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Folds success and failure into one string so that a table needs a single expected column.
// "opens" is a marker of these tests and not a message of the program.
std::string error_text(const Result<WalletKeys>& r) { return r ? "opens" : r.error().full_text(); }

// A cheap stand-in for Argon2, for the bounds of the settings check.
Result<SecretBytes> cheap_derive(ByteSpan password, ByteSpan salt, std::uint32_t memory_kib,
                                 std::uint32_t passes) {
    // Both settings are hashed with the password and salt, so writer and loader reach the same key
    // only when they agree on all four. The integers are hashed in native byte order, which is
    // enough because both sides run in this process.
    const std::array<std::uint32_t, 2> settings = {memory_kib, passes};
    const Hash64 digest =
        sha512({password, salt,
                ByteSpan(reinterpret_cast<const std::uint8_t*>(settings.data()), sizeof settings)});
    // Keeps the first kFileKeyBytes of the 64-byte digest, so that constant may not exceed 64
    // here.
    SecretBytes key(kFileKeyBytes);
    std::copy_n(digest.begin(), kFileKeyBytes, key.data());
    return key;
}

// ---- load ----

TEST(WalletFileLoad, RefusalsAndAcceptedVariants) {
    const WalletKeys keys = seed_keys();
    const std::string good = small_file(keys);
    const std::string spend = hex_of(keys.spend);
    // The group order ℓ in little-endian hex. A canonical scalar is below ℓ, so this is the
    // smallest value that must be refused. Its first 62 and 63 digits also serve as the too short
    // and the odd-length view keys.
    const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
    const std::string view_field = ",\"view_secret\":\"";
    // Keeps the spend key valid while the view key varies, so the error can only come from the
    // view key.
    auto keys_secret = [&](std::string_view view) {
        return file_around(fmt::format("{{\"kind\":\"keys\",\"spend_secret\":\"{}\",\"view_secret\""
                                       ":\"{}\"}}",
                                       spend, view),
                           keys);
    };
    const std::string entropy = hex_encode(*keys.seed);
    const std::string salt_hex = hex_encode(kSalt);
    const std::string nonce_hex = hex_encode(kNonce);
    const std::string ciphertext_hex = [&] {
        // The 15 skips `"ciphertext": "`: twelve characters for the quoted name, then the colon,
        // the space and the opening quote. The value runs up to the next quote. A change of
        // spacing in the writer would break this offset.
        const auto at = good.find("\"ciphertext\": \"") + 15;
        return good.substr(at, good.find('"', at) - at);
    }();
    std::string one_digit_changed = ciphertext_hex;
    // The replacement is still a hex digit, so decoding succeeds and the change is caught by the
    // authentication tag.
    one_digit_changed[10] = one_digit_changed[10] == '0' ? '1' : '0';
    // Well formed but belonging to other keys, so it parses and fails only in the comparison with
    // the decrypted keys.
    const std::string other_address = address_text(public_keys_from_secrets(seed_keys(0x44)));

    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"as written", good, "opens"},
        {"kdf Argon2id", replaced(good, "\"argon2id\"", "\"Argon2id\""),
         "unsupported wallet file version"},
        {"version 3", replaced(good, "\"version\": 2", "\"version\": 3"),
         "unsupported wallet file version"},
        {"memory_kib 7", replaced(good, "\"memory_kib\": 64", "\"memory_kib\": 7"),
         "unsupported wallet file settings"},
        {"memory_kib 4194305", replaced(good, "\"memory_kib\": 64", "\"memory_kib\": 4194305"),
         "unsupported wallet file settings"},
        {"passes 0", replaced(good, "\"passes\": 1", "\"passes\": 0"),
         "unsupported wallet file settings"},
        {"passes 101", replaced(good, "\"passes\": 1", "\"passes\": 101"),
         "unsupported wallet file settings"},
        {"memory_kib 65536.0", replaced(good, "\"memory_kib\": 64", "\"memory_kib\": 65536.0"),
         "field `memory_kib`: invalid value: 65536.0, expected u32 at line 5 column 17"},
        {"memory_kib 1e3", replaced(good, "\"memory_kib\": 64", "\"memory_kib\": 1e3"),
         "field `memory_kib`: invalid value: 1e3, expected u32 at line 5 column 17"},
        {"memory_kib -1", replaced(good, "\"memory_kib\": 64", "\"memory_kib\": -1"),
         "field `memory_kib`: invalid value: -1, expected u32 at line 5 column 17"},
        {"memory_kib 4294967296",
         replaced(good, "\"memory_kib\": 64", "\"memory_kib\": 4294967296"),
         "field `memory_kib`: invalid value: 4294967296, expected u32 at line 5 column 17"},
        {"memory_kib as a string", replaced(good, "\"memory_kib\": 64", "\"memory_kib\": \"64\""),
         "field `memory_kib`: invalid type: string, expected u32 at line 5 column 17"},
        {"salt twice", replaced(good, "\"salt\"", "\"salt\": \"00\",\n  \"salt\""),
         "duplicate field `salt` at line 8 column 3"},
        {"address missing", replaced(good, "\"address\"", "\"addr\""),
         "missing field `address` at line 1 column 1"},
        {"nonce as a number", replaced(good, "\"" + nonce_hex + "\"", "12"),
         "field `nonce`: invalid type: integer, expected a string at line 8 column 12"},
        {"an unknown extra key",
         replaced(good, "\"version\": 2", "\"version\": 2, \"extra\": [{}]"), "opens"},
        {"upper-case salt, nonce and ciphertext",
         replaced(replaced(replaced(good, salt_hex, upper(salt_hex)), nonce_hex, upper(nonce_hex)),
                  ciphertext_hex, upper(ciphertext_hex)),
         "opens"},
        {"nonce of 22 digits", replaced(good, nonce_hex, nonce_hex.substr(0, 22)),
         "corrupt wallet file"},
        {"nonce of 26 digits", replaced(good, nonce_hex, nonce_hex + "00"), "corrupt wallet file"},
        {"nonce of 23 digits", replaced(good, nonce_hex, nonce_hex.substr(0, 23)),
         "Odd number of digits"},
        {"salt 00g0", replaced(good, salt_hex, "00g0" + salt_hex.substr(4)),
         "Invalid character 'g' at position 2"},
        {"ciphertext with one digit changed", replaced(good, ciphertext_hex, one_digit_changed),
         "wrong password (or the wallet file is damaged)"},
        {"ciphertext shorter than the tag", replaced(good, ciphertext_hex, std::string(30, '0')),
         "wrong password (or the wallet file is damaged)"},
        {"empty ciphertext", replaced(good, ciphertext_hex, ""),
         "wrong password (or the wallet file is damaged)"},
        {"ciphertext not hex", replaced(good, ciphertext_hex, "zz"),
         "Invalid character 'z' at position 0"},
        {"7-byte salt", replaced(good, salt_hex, salt_hex.substr(0, 14)),
         "key derivation failed: salt is too short"},
        {"keys secret, view key of 62 digits", keys_secret(order.substr(0, 62)),
         "corrupt wallet file: the view key must be 32 bytes"},
        {"keys secret, view key of odd length", keys_secret(order.substr(0, 63)),
         "corrupt wallet file: the view key is not hex"},
        {"keys secret, view key ℓ", keys_secret(order),
         "corrupt wallet file: the view key is not a canonical scalar"},
        {"keys secret, spend key not hex",
         file_around("{\"kind\":\"keys\",\"spend_secret\":\"x\","
                     "\"view_secret\":\"" +
                         order + "\"}",
                     keys),
         "corrupt wallet file: the spend key is not hex"},
        {"seed of 31 bytes",
         file_around("{\"kind\":\"seed\",\"entropy\":\"" + entropy.substr(0, 62) + "\"}", keys),
         "corrupt wallet file"},
        {"seed empty", file_around("{\"kind\":\"seed\",\"entropy\":\"\"}", keys),
         "corrupt wallet file"},
        {"seed not hex",
         file_around("{\"kind\":\"seed\",\"entropy\":\"" + entropy.substr(0, 60) + "q000\"}", keys),
         "Invalid character 'q' at position 60"},
        {"seed in upper case",
         file_around("{\"kind\":\"seed\",\"entropy\":\"" + upper(entropy) + "\"}", keys), "opens"},
        {"secret as an array", file_around("[\"seed\",\"" + entropy + "\"]", keys), "opens"},
        {"secret with kind last",
         file_around("{\"entropy\":\"" + entropy + "\",\"other\":{\"a\":[1]},\"kind\":\"seed\"} \n",
                     keys),
         "opens"},
        {"secret followed by x",
         file_around("{\"kind\":\"seed\",\"entropy\":\"" + entropy + "\"}x", keys),
         "trailing characters at line 1 column 93"},
        {"secret of an unknown kind", file_around("{\"kind\":\"words\"}", keys),
         "unknown variant `words`, expected one of `seed`, `spend_key`, `keys` at line 1 column 9"},
        {"secret without its field", file_around("{\"kind\":\"seed\"}", keys),
         "missing field `entropy` at line 1 column 1"},
        {"secret array too long", file_around("[\"seed\",\"" + entropy + "\",1]", keys),
         "invalid length 3, expected an array of 2 elements at line 1 column 1"},
        // Members the kind does not use are ignored, whatever they hold.
        {"seed secret with a number as spend_secret",
         file_around("{\"kind\":\"seed\",\"entropy\":\"" + entropy + "\",\"spend_secret\":5}", keys),
         "opens"},
        {"seed secret with unused members of every type before its kind",
         file_around("{\"spend_secret\":{\"a\":[1]},\"view_secret\":null,\"entropy\":\"" +
                         entropy + "\",\"kind\":\"seed\"}",
                     keys),
         "opens"},
        {"seed secret with a number as entropy", file_around("{\"kind\":\"seed\",\"entropy\":7}", keys),
         "field `entropy`: invalid type: integer, expected a string at line 1 column 26"},
        {"keys secret with both keys wrongly typed",
         file_around("{\"kind\":\"keys\",\"view_secret\":1,\"spend_secret\":true}", keys),
         "field `view_secret`: invalid type: integer, expected a string at line 1 column 30"},
        {"secret with a NUL tail",
         file_around("{\"kind\":\"seed\",\"entropy\":\"" + entropy + "\"}" + std::string("\0x", 2),
                     keys),
         "trailing characters at line 1 column 93"},
        {"secret with entropy twice",
         file_around("{\"entropy\":\"00\",\"entropy\":\"" + entropy + "\",\"kind\":\"seed\"}",
                     keys),
         "duplicate field `entropy` at line 1 column 17"},
        {"spend_key secret with a bad key",
         file_around("{\"kind\":\"spend_key\",\"spend_secret\":\"" + order + "\"}", keys),
         "spend key is not a canonical scalar"},
        {"another valid address",
         replaced(good, address_text(public_keys_from_secrets(keys)), other_address),
         "the wallet file's address does not match its key"},
        {"address not an address",
         replaced(good, address_text(public_keys_from_secrets(keys)), "Vxyz"),
         error_text(Result<WalletKeys>(std::unexpected(parse_address("Vxyz").error())))},
    };
    TempFolder folder;
    const fs::path path = folder.path() / "wallet.json";
    for (const auto& c : cases) {
        // Each case overwrites the same path, so no result depends on what an earlier case left
        // there.
        write_text(path, c.text);
        const auto loaded = load_wallet_file(path, password_bytes(kPassword));
        EXPECT_EQ(error_text(loaded), c.expected) << c.name;
        // Opening is not enough: an accepted variant must also yield the very keys the fixture was
        // built from.
        if (loaded) {
            EXPECT_TRUE(*loaded == keys) << c.name;
        }
    }
    write_text(path, good);
    // A wrong password and damaged ciphertext give the same message, because a failed tag cannot
    // tell them apart.
    EXPECT_EQ(error_text(load_wallet_file(path, password_bytes("wrong"))),
              "wrong password (or the wallet file is damaged)");
}

// The secret is decoded once into a string reserved at its size and copied once into a wiped
// buffer: no reader buffer that grows (and leaves copies behind in what it frees) ever holds it.
TEST(WalletFileSecret, ReadingTheSecretMakesNoStrayCopy) {
    const std::string hex64(64, 'a');
    struct Case {
        std::string name;
        std::string text;
        // Hex digits of secret material in the text, 64 for each key or entropy field. The
        // allocation limit is computed from this and not from the text's length.
        std::size_t secret_digits;
    };
    for (const auto& c : std::vector<Case>{
             {"seed", "{\"kind\":\"seed\",\"entropy\":\"" + hex64 + "\"}", 64},
             {"spend key", "{\"kind\":\"spend_key\",\"spend_secret\":\"" + hex64 + "\"}", 64},
             {"keys",
              "{\"kind\":\"keys\",\"spend_secret\":\"" + hex64 + "\",\"view_secret\":\"" +
                  hex64 + "\",\"other\":\"" + std::string(500, 'x') + "\"}",
              128},
             {"keys as an array", "[\"keys\",\"" + hex64 + "\",\"" + hex64 + "\"]", 128},
         }) {
        // Declared outside the inner block so the count outlives the scope. It is read before the
        // assertion, which keeps gtest's own allocations out of it.
        std::size_t allocated = 0;
        {
            test_support::AllocationScope scope;
            auto secret = read_secret(as_bytes(c.text));
            allocated = scope.bytes();
            ASSERT_TRUE(secret) << c.name << ": " << secret.error().full_text();
        }
        // Each secret field: its decoded string (with room for a terminator) and its wiped copy.
        EXPECT_LE(allocated, 2 * c.secret_digits + 8) << c.name;
    }
}

TEST(WalletFileLoad, SettingsBoundsAreCheckedBeforeDerivation) {
    const WalletKeys keys = seed_keys();
    struct Case {
        std::uint32_t memory_kib, passes;
        bool accepted;
    };
    // Accepted ranges are 8 to 4194304 KiB and 1 to 100 passes, and each limit is tried together
    // with its nearest refused neighbour. With real Argon2 the second case would take 4 GiB and
    // 100 passes, hence the injected derivation.
    for (const auto& c : std::initializer_list<Case>{{8, 1, true},
                                                     {4194304, 100, true},
                                                     {7, 1, false},
                                                     {4194305, 1, false},
                                                     {8, 0, false},
                                                     {8, 101, false}}) {
        const std::string name = fmt::format("memory {} passes {}", c.memory_kib, c.passes);
        // The writer accepts settings that the loader refuses, which is what lets this test build
        // the refused files at all.
        auto text = encrypted_file_text(keys, password_bytes(kPassword), kSalt, kNonce,
                                        c.memory_kib, c.passes, cheap_derive);
        ASSERT_TRUE(text) << name;
        auto file = json_parse(*text);
        ASSERT_TRUE(file) << name;
        // cheap_derive takes any settings, so a refusal here must come from the loader's own check
        // and not from the key derivation.
        const auto loaded =
            wallet_keys_from_file_json(*file, password_bytes(kPassword), cheap_derive);
        EXPECT_EQ(error_text(loaded), c.accepted ? "opens" : "unsupported wallet file settings")
            << name;
    }
}

TEST(WalletFileLoad, NotAWalletFile) {
    TempFolder folder;
    const fs::path path = folder.path() / "wallet.json";
    const std::string spend = hex_of(spend_only_keys().spend);
    // The explicit length 8 keeps the NUL and the seven letters after it; without it the literal
    // would end at the NUL and add nothing. The string is named because the loop below holds only
    // a view of it.
    const std::string nul_tail = "{\"spend_secret\": \"" + spend + "\"}" + std::string("\0garbage", 8);
    for (std::string_view text : {std::string_view(""), std::string_view("[1,"),
                                  std::string_view(nul_tail)}) {
        write_text(path, text);
        const auto loaded = load_wallet_file(path, password_bytes(kPassword));
        ASSERT_FALSE(loaded) << text;
        // message() is the outermost text alone. The parser's complaint sits in the cause, which
        // the next assertion requires to be present.
        EXPECT_EQ(loaded.error().message(), path.string() + " is not a wallet file") << text;
        ASSERT_NE(loaded.error().cause(), nullptr) << text;
        // Tests the Result itself, so it means that the question could not be answered, not that
        // the file is unencrypted.
        EXPECT_FALSE(wallet_file_is_encrypted(path)) << text;
    }
    // The byte 0xff never occurs in UTF-8. This is reported as a failure to read the file, and not
    // as a file that is no wallet file.
    write_text(path, "{\"spend_secret\": \"\xff\"}");
    const auto not_utf8 = load_wallet_file(path, password_bytes(kPassword));
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().full_text(), "reading " + path.string() + ": not valid UTF-8");
    const auto missing = load_wallet_file(folder.path() / "none.json", password_bytes(kPassword));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full_text(),
              "reading " + (folder.path() / "none.json").string() + ": No such file or directory");
}

// A wallet path may name anything: nothing is read from what is not a small regular file.
TEST(WalletFileLoad, RefusesWhatIsNotASmallRegularFileBeforeReadingIt) {
    TempFolder folder;
    const fs::path fifo = folder.path() / "fifo.json";
    // No process opens the writing end, so an ordinary blocking open for reading would hang the
    // test here instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path large = folder.path() / "large.json";
    write_text(large, "");
    // 2 << 20 is 2097152 bytes, twice the limit. Growing the file by resizing avoids writing that
    // content.
    fs::resize_file(large, 2 << 20);
    const fs::path limit = folder.path() / "limit.json";
    // Exactly the limit, so it must still be read. It holds only spaces, so the parser runs to the
    // end and reports column 1048577, one past the last of the 1048576 bytes.
    write_text(limit, std::string(kMaxWalletFileBytes, ' '));
    struct Case {
        const char* name;
        fs::path path;
        std::string error;
        std::size_t allocated_at_most;
    };
    // The 4096-byte allowance leaves room for paths and error texts but not for file content, so
    // buffering a refused file would show. /dev/zero has no end, so reading it until end of file
    // would never finish.
    for (const auto& c : std::initializer_list<Case>{
             {"/dev/zero", "/dev/zero", "/dev/zero is not a file", 4096},
             {"a FIFO", fifo, fifo.string() + " is not a file", 4096},
             {"a folder", folder.path(), folder.path().string() + " is not a file", 4096},
             {"2 MiB", large, large.string() + " is larger than 1048576 bytes", 4096},
             {"1 MiB is still read", limit,
              limit.string() +
                  " is not a wallet file: syntax error: unexpected end of input at line 1 "
                  "column 1048577",
              16 * kMaxWalletFileBytes},
         }) {
        test_support::AllocationScope scope;
        const auto loaded = load_wallet_file(c.path, password_bytes(kPassword));
        // Taken before error_text runs, because the strings it builds would otherwise be counted
        // too.
        const std::size_t allocated = scope.bytes();
        EXPECT_EQ(error_text(loaded), c.error) << c.name;
        EXPECT_LE(allocated, c.allocated_at_most) << c.name;
    }
}

TEST(WalletFileLoad, PlainFormOpensWithAnyPassword) {
    const WalletKeys keys = spend_only_keys();
    const std::string spend = hex_of(keys.spend);
    TempFolder folder;
    const fs::path path = folder.path() / "wallet.json";
    struct Case {
        std::string name, text, expected;
        bool encrypted;
    };
    // A `version` member at the top level is what marks a file as encrypted here: `{"version": 2}`
    // counts as encrypted although it cannot be loaded, while the same object inside an array does
    // not. The column in the duplicate case is 18 characters up to the first value, 64 digits, a
    // closing quote, a comma and a space, so the second name starts at 86.
    const std::vector<Case> cases = {
        {"object", "{\"spend_secret\": \"" + spend + "\", \"note\": 1}", "opens", false},
        {"upper-case object", "{\"spend_secret\": \"" + upper(spend) + "\"}", "opens", false},
        {"array", "[\"" + spend + "\"]", "opens", false},
        {"array of two", "[\"" + spend + "\", 1]",
         "invalid length 2, expected an array of 1 element at line 1 column 1", false},
        {"empty array", "[]", "invalid length 0, expected an array of 1 element at line 1 column 1",
         false},
        {"array with version", "[{\"version\": 2}]",
         "field `spend_secret`: invalid type: object, expected a string at line 1 column 2", false},
        {"missing", "{}", "missing field `spend_secret` at line 1 column 1", false},
        {"twice", "{\"spend_secret\": \"" + spend + "\", \"spend_secret\": \"" + spend + "\"}",
         "duplicate field `spend_secret` at line 1 column 86", false},
        {"a string", "\"" + spend + "\"",
         "invalid type: string, expected a wallet file at line 1 column 1", false},
        {"bad spend key", "{\"spend_secret\": \"12\"}", "spend key must be 32 bytes", false},
        {"encrypted without address", "{\"version\": 2}",
         "missing field `address` at line 1 column 1", true},
    };
    for (const auto& c : cases) {
        write_text(path, c.text);
        // The plain form has nothing to decrypt, so the empty password and an arbitrary one must
        // give the same result, for errors as well.
        for (std::string_view password : {"", "anything"}) {
            const auto loaded = load_wallet_file(path, password_bytes(password));
            EXPECT_EQ(error_text(loaded), c.expected) << c.name;
            if (loaded) {
                EXPECT_TRUE(*loaded == keys) << c.name;
                // The plain form holds just the spend key. The view key can be derived from it,
                // but a seed cannot be recovered.
                EXPECT_FALSE(loaded->seed) << c.name;
            }
        }
        // Two separate checks: the Result must hold an answer even for texts that do not load, and
        // then the answer itself is compared.
        const auto encrypted = wallet_file_is_encrypted(path);
        ASSERT_TRUE(encrypted) << c.name;
        EXPECT_EQ(*encrypted, c.encrypted) << c.name;
        if (c.expected == "opens") {
            // These files state no address, so it has to be computed from the spend key.
            const auto address = wallet_file_address(path);
            ASSERT_TRUE(address) << c.name;
            EXPECT_TRUE(addresses_equal(*address, public_keys_from_secrets(keys))) << c.name;
        }
    }
}

TEST(WalletFileAddress, TakesTheStatedAddressWithoutDecrypting) {
    const WalletKeys keys = seed_keys();
    const WalletAddress other = public_keys_from_secrets(seed_keys(0x44));
    TempFolder folder;
    const fs::path path = folder.path() / "wallet.json";
    // Only the stated address changes; the ciphertext still holds the original keys. Asking for
    // the address therefore returns a value that has not been compared with the keys, and it is
    // the load with the password that finds the mismatch.
    write_text(path, replaced(small_file(keys), address_text(public_keys_from_secrets(keys)),
                              address_text(other)));
    const auto address = wallet_file_address(path);
    ASSERT_TRUE(address);
    EXPECT_TRUE(addresses_equal(*address, other));
    EXPECT_FALSE(addresses_equal(*address, public_keys_from_secrets(keys)));
    EXPECT_EQ(error_text(load_wallet_file(path, password_bytes(kPassword))),
              "the wallet file's address does not match its key");
    // The dereference matters: without it this would pass for any answer, including false.
    EXPECT_TRUE(*wallet_file_is_encrypted(path));
}

TEST(DeriveFileKey, ArgonTextsAndVector) {
    struct Case {
        std::string name;
        std::size_t salt_bytes;
        std::uint32_t memory_kib, passes;
        std::string expected;
    };
    // One array serves all the salt lengths, each case taking its first salt_bytes bytes.
    const std::array<std::uint8_t, 20> salt{};
    // A short salt and bad settings are reported with different prefixes. 8 bytes of salt and 8
    // KiB with one pass are the smallest values accepted here. A 20-byte salt also works, so
    // derivation is not tied to the 16 bytes that the writer uses.
    for (const auto& c : std::initializer_list<Case>{
             {"7-byte salt", 7, 64, 1, "key derivation failed: salt is too short"},
             {"memory 7", 16, 7, 1, "bad key derivation settings: memory cost is too small"},
             {"passes 0", 16, 64, 0, "bad key derivation settings: time cost is too small"},
             {"8-byte salt", 8, 8, 1, "ok"},
             {"20-byte salt", 20, 8, 1, "ok"}}) {
        const auto key = derive_file_key(
            password_bytes(kPassword), ByteSpan(salt).first(c.salt_bytes), c.memory_kib, c.passes);
        EXPECT_EQ(key ? std::string("ok") : key.error().full_text(), c.expected) << c.name;
        if (key) {
            EXPECT_EQ(key->size(), 32u) << c.name;
        }
    }
    // RFC 9106's Argon2id vector needs a secret and associated data, which the file format never
    // uses. This one comes from an independent implementation (Python cryptography's Argon2id).
    const auto key = derive_file_key(as_bytes("password"), as_bytes("somesalt"), 1024, 2);
    ASSERT_TRUE(key);
    EXPECT_EQ(hex_encode(key->span()),
              "ec57ec9c0eaf51eeea2e92ffdcaa9cdee478f1927215b515b7b8d66657f41ed9");
}

// ---- save and create ----

// A save and a load at the full settings take a second or more, so only the seed kind goes through
// save_wallet_file; the other kinds go through the layout writer with small settings.
void expect_save_round_trip(const WalletKeys& keys, std::string_view kind,
                            std::size_t ciphertext_digits, bool full_settings) {
    // An ASSERT that fails in this helper returns from the helper only, which is enough because
    // each calling test does nothing after it.
    TempFolder folder;
    const fs::path path = folder.path() / "wallet.json";
    if (full_settings) {
        ASSERT_TRUE(save_wallet_file(keys, path, password_bytes(kPassword)));
    } else {
        ASSERT_TRUE(write_file_atomically(path, as_bytes(small_file(keys))));
    }
    const auto loaded = load_wallet_file(path, password_bytes(kPassword));
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_TRUE(*loaded == keys);
    const std::string text = read_text(path);
    const auto file = json_parse(text);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->find("ciphertext")->as_string().size(), ciphertext_digits);
    // The full settings are 65536 KiB and 3 passes. Pinning them here makes a change of the
    // defaults a deliberate one.
    EXPECT_EQ(file->find("memory_kib")->as_u64(), full_settings ? 65536u : 64u);
    EXPECT_EQ(file->find("passes")->as_u64(), full_settings ? 3u : 1u);
    // 16 salt bytes and 12 nonce bytes, at two hex digits each.
    EXPECT_EQ(file->find("salt")->as_string().size(), 32u);
    EXPECT_EQ(file->find("nonce")->as_string().size(), 24u);
    // The secret is rebuilt from the keys to check its kind and length without decrypting the
    // file.
    const SecretText secret = write_secret(secret_for_keys(keys));
    EXPECT_TRUE(secret.view().starts_with(fmt::format("{{\"kind\":\"{}\",", kind)));
    // Two digits for each plaintext byte plus 32 for the 16-byte tag. The secrets are 92, 102 and
    // 178 bytes long, which gives the 216, 236 and 388 digits passed by the tests below.
    EXPECT_EQ(secret.size() * 2 + 32, ciphertext_digits);
    // The text ends at the closing brace, with no newline after it.
    EXPECT_TRUE(text.ends_with("\"\n}"));
    EXPECT_TRUE(test_support::temporaries_found(path).empty());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits. The file holds key material, so only its owner may read
    // or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(WalletFileSave, RoundTripOfSeedKeys) {
    expect_save_round_trip(seed_keys(), "seed", 216, true);
}

TEST(WalletFileSave, RoundTripOfSpendKeyWithDerivedView) {
    expect_save_round_trip(spend_only_keys(), "spend_key", 236, false);
}

TEST(WalletFileSave, RoundTripOfUnrelatedView) {
    expect_save_round_trip(unrelated_view_keys(), "keys", 388, false);
}

TEST(WalletFileSave, TwoSavesDiffer) {
    TempFolder folder;
    const WalletKeys keys = seed_keys();
    ASSERT_TRUE(save_wallet_file(keys, folder.path() / "a.json", password_bytes(kPassword)));
    ASSERT_TRUE(save_wallet_file(keys, folder.path() / "b.json", password_bytes(kPassword)));
    const auto a = json_parse(read_text(folder.path() / "a.json"));
    const auto b = json_parse(read_text(folder.path() / "b.json"));
    ASSERT_TRUE(a && b);
    // Each save must draw a fresh salt and nonce. Repeating a nonce under the same key would
    // expose relations between plaintexts in ChaCha20-Poly1305. The address depends on the keys
    // alone, so it stays equal.
    for (std::string_view key : {"salt", "nonce", "ciphertext"})
        EXPECT_NE(a->find(key)->as_string(), b->find(key)->as_string()) << key;
    EXPECT_EQ(a->find("address")->as_string(), b->find("address")->as_string());
}

// Checked by decrypting with an independent Argon2id and ChaCha20-Poly1305 (Python cryptography).
constexpr std::string_view kGoldenAddress =
    "VBYjWykmqRGG15gxc4KMKf4Kd2hxctFWQNCGPCJPRHfBHqDn1Hy5gfxGG4s1bWqu5o6ZsbqGYVLmn1TnjwiRKpYK6x3gAK"
    "A";
// Valid only for the default seed_keys, kPassword, kSalt, kNonce, 1024 KiB and 2 passes, together
// with the exact secret text and associated data. Changing any of them requires a new value, and
// changing the format means that existing files are affected too.
constexpr std::string_view kGoldenCiphertext =
    "ccab9042efad836a62cff3423e3df1ce07a64ca368db8f5fa26b166401a898c786b63405d105eada00d486ec"
    "82b85561f472218c3abfa47e86075a60fa4ed9bfb1eba6dfb3a889f37e84e46d4c01dd0575526129955d187d"
    "c337db6a873f03dd6cd1375498f5f67d76e05cbd";

TEST(WalletFileSave, LayoutIsExact) {
    const WalletKeys keys = seed_keys();
    const std::string text = small_file(keys, 1024, 2);
    const std::string expected =
        "{\n"
        "  \"version\": 2,\n"
        "  \"address\": \"" +
        address_text(public_keys_from_secrets(keys)) +
        "\",\n"
        "  \"kdf\": \"argon2id\",\n"
        "  \"memory_kib\": 1024,\n"
        "  \"passes\": 2,\n"
        "  \"salt\": \"000102030405060708090a0b0c0d0e0f\",\n"
        "  \"nonce\": \"a0a1a2a3a4a5a6a7a8a9aaab\",\n"
        "  \"ciphertext\": \"" +
        std::string(kGoldenCiphertext) +
        "\"\n"
        "}";
    // Compares byte for byte, so member order, indentation and the missing final newline are all
    // fixed.
    EXPECT_EQ(text, expected);
    EXPECT_EQ(address_text(public_keys_from_secrets(keys)), kGoldenAddress);
    // Pins the plaintext separately. If the ciphertext comparison fails, this shows whether the
    // secret's text changed or the encryption around it did.
    EXPECT_EQ(write_secret(secret_for_keys(keys)).view(),
              "{\"kind\":\"seed\",\"entropy\":\"" + std::string(64, '1') + "\"}");
}

TEST(WalletFileCreate, NewWalletAndRefusals) {
    TempFolder folder;
    const fs::path path = folder.path() / "wallet.json";
    const auto created = create_wallet_file(path, password_bytes(kPassword));
    ASSERT_TRUE(created) << created.error().full_text();
    ASSERT_TRUE(created->seed);
    // The returned seed must reproduce all the keys, since a wallet restored from it would
    // otherwise differ from the one created.
    EXPECT_TRUE(*created == keys_from_seed_entropy(*created->seed));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(test_support::temporaries_found(path).empty());
    const auto loaded = load_wallet_file(path, password_bytes(kPassword));
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded == *created);

    // Kept to show that the refused attempts below leave the existing wallet byte for byte as it
    // was.
    const std::string before = read_text(path);
    const fs::path folder_path = folder.path() / "a-folder";
    fs::create_directory(folder_path);
    const fs::path link_path = folder.path() / "dangling";
    // The target does not exist, so a check that follows links, as fs::exists does, would call
    // this path free. The link itself must count as taken.
    fs::create_symlink(folder.path() / "nowhere", link_path);
    for (const fs::path& taken : {path, folder_path, link_path}) {
        const auto again = create_wallet_file(taken, password_bytes(kPassword));
        ASSERT_FALSE(again) << taken;
        EXPECT_EQ(again.error().full_text(), taken.string() + " already exists");
    }
    EXPECT_EQ(read_text(path), before);
    EXPECT_TRUE(fs::is_directory(folder_path));
    EXPECT_TRUE(fs::is_empty(folder_path));
    // Checks that nothing was created through the link at the place it points to.
    EXPECT_FALSE(fs::exists(folder.path() / "nowhere"));

    // A regular file used as a parent folder makes the system refuse the path. That must surface
    // as a creation error with the system's reason, and not as "already exists".
    write_text(folder.path() / "file", "x");
    const auto under_file =
        create_wallet_file(folder.path() / "file" / "w.json", password_bytes(kPassword));
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().full_text(),
              "creating " + (folder.path() / "file" / "w.json").string() + ": Not a directory");
}

}  // namespace
}  // namespace vorlen
