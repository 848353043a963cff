/*
 * Stores wallet keys on disk and reads them back, in two JSON forms: a plain one with the spend
 * key as hex, and an encrypted one with key derivation settings, salt, nonce and ciphertext around
 * a small inner JSON secret. Loading reads the whole file, parses it, derives the file key,
 * decrypts, reads the inner secret with SecretReader and turns it into WalletKeys, which must then
 * give the address the file states. Saving goes the other way: the shortest secret that rebuilds
 * the keys is written as JSON, encrypted, wrapped in the outer members and put in place
 * atomically. The order matters in both directions, since settings and lengths are checked before
 * they reach argon2 and libsodium.
 */
#include "wallet/wallet_file.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include "crypto/hash.hpp"
#include "util/atomic_file.hpp"
#include "util/context.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"
#include "util/secret_json.hpp"

namespace vorlen {

namespace {

// A ciphertext is this much longer than its plaintext: with the 16-byte tag, a secret of 100 bytes
// gives 116.
constexpr std::size_t kTagBytes = crypto_aead_chacha20poly1305_ietf_ABYTES;
constexpr std::size_t kSecretHexDigits = 64;
// Limits for the settings a file states, checked before any key is derived. 8 KiB is the least
// argon2 takes for one lane; 4194304 KiB is 4 GiB.
constexpr std::uint32_t kMinMemoryKib = 8;
constexpr std::uint32_t kMaxMemoryKib = 4194304;
constexpr std::uint32_t kMinPasses = 1;
constexpr std::uint32_t kMaxPasses = 100;

// The associated data enters the authentication tag, so changing it makes every file written
// before undecryptable.
static_assert(kWalletFileAd.size() == 16);
// libsodium takes the nonce and key as bare pointers and reads its own fixed lengths, so these
// sizes have to agree with ours.
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kWalletFileNonceBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kFileKeyBytes);

// Wipes a string's whole allocation, not only its used length, and empties it.
void wipe_string(std::string& text) {
    // Growing to the present capacity does not reallocate, so the wipe reaches the same storage,
    // including bytes left past the end by a longer earlier text.
    text.resize(text.capacity());
    sodium_memzero(text.data(), text.size());
    text.clear();
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An empty text passes, so a caller that needs a certain length checks it separately, as
// read_secret_field does.
bool is_hex_text(std::string_view text) {
    return text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

// Lower-case hex of secret bytes, in a buffer that wipes itself.
SecretText secret_hex(ByteSpan bytes) {
    // The extra character is for the terminating zero sodium_bin2hex writes, cut off again below:
    // 32 bytes need room for 65 characters and leave 64.
    SecretText text(bytes.size() * 2 + 1);
    sodium_bin2hex(text.data(), bytes.size() * 2 + 1, bytes.data(), bytes.size());
    text.truncate(bytes.size() * 2);
    return text;
}

// Decodes hex of secret material with the foundation decoder's texts, without leaving decoded
// bytes in a buffer that nobody wipes. The texts quote a character of the secret, so they are
// marked sensitive.
Result<SecretBytes> decode_secret_hex(std::string_view text) {
    if (text.size() % 2 != 0) return fail("Odd number of digits");
    const auto bad = std::find_if_not(text.begin(), text.end(), is_hex_digit);
    if (bad != text.end()) {
        // The digits before the bad one are replaced by zeros; the message stays the same.
        const auto at = static_cast<std::size_t>(bad - text.begin());
        // For "abx4" the decoder is given "00x4": the bad character keeps its index and the length
        // stays even, so the message is about the same character.
        SecretText masked(text.size());
        std::fill(masked.data(), masked.data() + at, '0');
        std::copy(bad, text.end(), masked.data() + at);
        auto refused = hex_decode(masked.view());
        if (refused) return fail("Odd number of digits");  // cannot happen: a digit is bad
        return std::unexpected(Error::sensitive(refused.error().message()));
    }
    SecretBytes bytes(text.size() / 2);
    // An empty buffer has no storage to hand to the decoder.
    if (bytes.size() == 0) return bytes;
    // Digits and length have been checked and the buffer has the exact size, so the return value
    // has nothing left to tell.
    sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, nullptr, nullptr);
    return bytes;
}

// ---- Reading the file ----

Error errno_text(int value) { return Error::os(value, std::generic_category().message(value)); }

bool is_utf8(ByteSpan bytes) {
    // ICU counts in 32-bit offsets; a window of 4 bytes decodes as the whole text would.
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Four bytes is the longest UTF-8 sequence. Near the end the window shrinks to what is
        // left, so a sequence cut off by the end of the file is refused.
        const auto length = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size() - at, 4));
        std::int32_t i = 0;
        UChar32 c = 0;
        // Moves `i` past one code point and makes `c` negative when the bytes are ill-formed. At
        // least one byte is consumed each time, so the loop ends; an empty file counts as valid.
        U8_NEXT(bytes.data() + at, i, length, c);
        if (c < 0) return false;
        at += static_cast<std::size_t>(i);
    }
    return true;
}

// The whole file, in a buffer that is wiped: a `PlainFile` holds a secret in clear. Every error
// names the path.
Result<SecretText> read_whole_file(const std::filesystem::path& path) {
    // An error from opening is passed on as it is, while the read and UTF-8 errors below get the
    // path added here.
    auto opened = open_whole_file(path, kMaxWalletFileBytes);
    if (!opened) return std::unexpected(std::move(opened.error().error));
    SecretText text(static_cast<std::size_t>(opened->length));
    const std::span<std::uint8_t> room(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    if (auto read = opened->file.read_exact_at(0, room); !read)
        return std::unexpected(context_reading(path).wrap(std::move(read.error())));
    if (!is_utf8(as_bytes(text.view())))
        return std::unexpected(context_reading(path).wrap(Error("not valid UTF-8")));
    return text;
}

// ---- Fields of the parsed file ----

Error field_error(JsonPosition at, std::string_view key, std::string_view message) {
    return json_error_at(at, fmt::format("field `{}`: {}", key, message));
}

Error duplicate_field(JsonPosition at, std::string_view key) {
    return json_error_at(at, fmt::format("duplicate field `{}`", key));
}

Error missing_field(JsonPosition at, std::string_view key) {
    return json_error_at(at, fmt::format("missing field `{}`", key));
}

JsonPosition position_of(const JsonValue& value) { return {value.line(), value.column()}; }

// An empty result means the type is right. An error names the field and points at the value, not
// at its key.
std::optional<Error> check_string(const JsonValue& value, std::string_view key) {
    if (value.kind() == JsonValue::Kind::String) return std::nullopt;
    return field_error(position_of(value), key,
                       fmt::format("invalid type: {}, expected a string", json_type_name(value)));
}

// A value that is no number is an "invalid type"; a number of another kind or out of range is an
// "invalid value" quoted as written. 4294967295 passes, 4294967296 does not. The number kind is
// tested before as_u64 is called.
std::optional<Error> check_u32(const JsonValue& value, std::string_view key) {
    if (value.kind() != JsonValue::Kind::Number) {
        return field_error(position_of(value), key,
                           fmt::format("invalid type: {}, expected u32", json_type_name(value)));
    }
    if (value.number_kind() != JsonValue::NumberKind::Unsigned ||
        value.as_u64() > std::numeric_limits<std::uint32_t>::max()) {
        return field_error(position_of(value), key,
                           fmt::format("invalid value: {}, expected u32", value.number_text()));
    }
    return std::nullopt;
}

enum class FieldType { String, U32 };

// The position of a form in its array is also the position of the value in the result of
// read_fields. wallet_keys_from_file_json unpacks by position, so reordering kEncryptedFields
// means reordering its names too.
struct FieldForm {
    std::string_view key;
    FieldType type;
};

// The members of an `EncryptedFile`, in written order.
constexpr std::array<FieldForm, 8> kEncryptedFields = {{
    {"version", FieldType::U32},
    {"address", FieldType::String},
    {"kdf", FieldType::String},
    {"memory_kib", FieldType::U32},
    {"passes", FieldType::U32},
    {"salt", FieldType::String},
    {"nonce", FieldType::String},
    {"ciphertext", FieldType::String},
}};

// The named members of an object, each once and of its type, checked in document order before
// the missing ones are named.
template <std::size_t N>
Result<std::array<const JsonValue*, N>> read_fields(const JsonValue& object,
                                                    const std::array<FieldForm, N>& forms) {
    // A null entry is a member not met yet. The pointers lead into `object`, which has to outlive
    // the result.
    std::array<const JsonValue*, N> found{};
    for (const JsonMember& member : object.members()) {
        const auto form = std::find_if(forms.begin(), forms.end(),
                                       [&](const FieldForm& f) { return f.key == member.key; });
        // Members without a form are skipped, so extra ones do not make a file unreadable.
        if (form == forms.end()) continue;
        const auto index = static_cast<std::size_t>(form - forms.begin());
        // Comes before the type check: a second "version" is called a duplicate even when its
        // value has the wrong type.
        if (found[index])
            return std::unexpected(duplicate_field({member.line, member.column}, form->key));
        const auto wrong = form->type == FieldType::String ? check_string(member.value, form->key)
                                                           : check_u32(member.value, form->key);
        if (wrong) return std::unexpected(*wrong);
        found[index] = &member.value;
    }
    // Missing members are named in the order of `forms`, at the position of the object, since they
    // have none of their own.
    for (std::size_t i = 0; i < N; ++i) {
        if (!found[i]) return std::unexpected(missing_field(position_of(object), forms[i].key));
    }
    return found;
}

// A `PlainFile`: {"spend_secret": hex} or ["hex"].
Result<WalletKeys> keys_from_plain_file(const JsonValue& file) {
    constexpr std::string_view kKey = "spend_secret";
    const JsonValue* spend = nullptr;
    // The object form tolerates extra members, the array form must have exactly one element. An
    // object without "version" also arrives here, so an encrypted file that lost that member is
    // reported as missing `spend_secret`.
    if (file.kind() == JsonValue::Kind::Object) {
        constexpr std::array<FieldForm, 1> kPlainFields = {{{kKey, FieldType::String}}};
        auto fields = read_fields(file, kPlainFields);
        if (!fields) return std::unexpected(fields.error());
        spend = (*fields)[0];
    } else if (file.kind() == JsonValue::Kind::Array) {
        const auto items = file.items();
        if (items.size() != 1) {
            return std::unexpected(json_error_at(
                file,
                fmt::format("invalid length {}, expected an array of 1 element", items.size())));
        }
        if (auto wrong = check_string(items[0], kKey)) return std::unexpected(*wrong);
        spend = &items[0];
    } else {
        return std::unexpected(json_error_at(
            file, fmt::format("invalid type: {}, expected a wallet file", json_type_name(file))));
    }
    return keys_from_spend_key_hex(spend->as_string());
}

// ---- The Secret ----

enum SecretField : std::size_t {
    // These values index kSecretKeys as well as seen_, values_ and mistyped_ in SecretReader, so
    // their order has to match the names in kSecretKeys.
    kFieldKind,
    kFieldEntropy,
    kFieldSpend,
    kFieldView,
    kSecretFieldCount
};
constexpr std::array<std::string_view, kSecretFieldCount> kSecretKeys = {
    "kind", "entropy", "spend_secret", "view_secret"};

// The fields each kind carries, in written order.
struct KindForm {
    std::string_view kind;
    std::array<SecretField, 2> fields;
    // How many entries of `fields` count. For the one-field kinds the second entry only fills the
    // array and is not read.
    std::size_t field_count;
};
constexpr std::array<KindForm, 3> kKinds = {{
    {Secret::Seed::kKind, {kFieldEntropy, kFieldEntropy}, 1},
    {Secret::SpendKey::kKind, {kFieldSpend, kFieldSpend}, 1},
    {Secret::Keys::kKind, {kFieldSpend, kFieldView}, 2},
}};

// Null for an unknown kind; otherwise a pointer into the constant table, valid for the whole run.
const KindForm* kind_form(std::string_view kind) {
    for (const KindForm& form : kKinds)
        if (form.kind == kind) return &form;
    return nullptr;
}

// The kinds are spelled out in the text, so an addition to kKinds needs one here too.
Error unknown_kind(JsonPosition at, std::string_view kind) {
    return json_error_at(at, fmt::format("unknown variant `{}`, expected one of `seed`, "
                                         "`spend_key`, `keys`",
                                         kind));
}

// Reads the `Secret` with the secret-safe reader: its hex texts are decoded only into strings
// reserved once and wiped after they are copied into wiped buffers, and values it does not use
// are skipped without being decoded.
class SecretReader {
  public:
    explicit SecretReader(std::string_view text) : json_(text) {}

    Result<Secret> read() {
        char c = 0;
        if (!json_.peek(c)) return std::unexpected(json_.error());
        // Kept for the errors about the secret as a whole, such as a missing field or a wrong
        // array length.
        top_ = here();
        bool read = false;
        if (c == '{') {
            top_is_object_ = true;
            read = read_object();
        } else if (c == '[') {
            read = read_array();
        } else {
            // A well-formed value of another type is skipped first so that it can be named; if it
            // is malformed, the syntax error is reported instead.
            std::string_view type;
            if (!skip_typed(type)) return std::unexpected(json_.error());
            return std::unexpected(wrong_type(type, top_, "a wallet secret"));
        }
        // The structure has to be complete and the text at its end before finish() looks at
        // meaning, so a syntax error near the end wins over a missing or mistyped field near the
        // start.
        if (!read || !json_.finish()) return std::unexpected(json_.error());
        return finish();
    }

  private:
    // A type error set aside while the kind is still unknown; finish() either returns it or drops
    // it.
    struct Mistyped {
        std::size_t order;  // among the wrongly typed fields, in text order
        Error error;
    };

    // The position of the reader as it stands now, so it has to be taken before a value is
    // consumed for an error to point at the value's start.
    JsonPosition here() {
        const auto [line, column] = json_.line_column(json_.offset());
        return {static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column)};
    }

    // Puts the error into the JSON reader, so that read() finds refusals and syntax errors alike
    // in json_.error().
    bool refuse(Error error) { return json_.fail_with(std::move(error)); }

    // What the value at the reader is, as the errors name it, and the value skipped.
    bool skip_typed(std::string_view& type) {
        // One character is enough to tell the type. `type` has a meaning only when the function
        // returns true.
        char c = 0;
        if (!json_.peek(c)) return false;
        switch (c) {
            case '"': type = "string"; break;
            case '{': type = "object"; break;
            case '[': type = "array"; break;
            case 'n': type = "null"; break;
            case 't':
            case 'f': type = "boolean"; break;
            default: {
                // A character that starts no number and none of the types above is left to
                // skip_value, which has no name to give it.
                if (c != '-' && !secret_json::is_digit(c)) return json_.skip_value();
                SecretJsonReader::Number number;
                if (!json_.read_number(number)) return false;
                // A whole number is an "integer" when it is negative or fits in 64 bits.
                // 18446744073709551615 fits; one more is out of range for from_chars and is called
                // a "number", as is a value that is not whole.
                std::uint64_t ignored = 0;
                const auto [end, ec] = std::from_chars(
                    number.text.data(), number.text.data() + number.text.size(), ignored);
                const bool fits = ec == std::errc{} && end == number.text.data() + number.text.size();
                type = number.whole && (number.negative || fits) ? "integer" : "number";
                return true;
            }
        }
        return json_.skip_value();
    }

    Error wrong_type(std::string_view found, JsonPosition at, std::string_view expected,
                     std::optional<SecretField> field = std::nullopt) {
        const std::string message = fmt::format("invalid type: {}, expected {}", found, expected);
        // Array elements have no names in the text, so only the object form mentions the field.
        if (field && top_is_object_) return field_error(at, kSecretKeys[*field], message);
        return json_error_at(at, message);
    }

    // In the object form the kind may come last, so a wrongly typed field is held until the
    // kind tells whether it is used at all.
    bool mistyped(SecretField field, Error error) {
        // In the array form the kind comes first, so the field is already known to be used and the
        // error is final. A mistyped kind cannot wait either, as nothing could be decided without
        // it.
        if (!top_is_object_ || field == kFieldKind) return refuse(std::move(error));
        // Marking the field as seen keeps a second occurrence a duplicate. Returning true lets the
        // rest of the text be parsed.
        seen_[field] = true;
        mistyped_[field] = Mistyped{mistyped_count_++, std::move(error)};
        return true;
    }

    // One value at the top level, for `field` or for nothing.
    bool member_value(std::optional<SecretField> field) {
        char c = 0;
        if (!json_.peek(c)) return false;
        const JsonPosition at = here();
        // Unknown keys and surplus array elements end here: their syntax is checked, their content
        // is not decoded.
        if (!field) return json_.skip_value();
        if (c != '"') {
            std::string_view type;
            if (!skip_typed(type)) return false;
            return mistyped(*field, wrong_type(type, at, "a string", field));
        }
        std::string text;
        // The outcome is held in `ok` so that the decoded text is wiped on failure as well as on
        // success.
        const bool ok = json_.read_string(&text) && take_string(*field, text, at);
        wipe_string(text);
        return ok;
    }

    bool take_string(SecretField field, std::string_view text, JsonPosition at) {
        seen_[field] = true;
        if (field == kFieldKind) {
            kind_.assign(text);
            kind_at_ = at;
            // Later array elements get their meaning from the kind, so an unknown one is refused
            // at once. In the object form finish() does it, after the whole text has been parsed.
            if (!top_is_object_ && !kind_form(kind_)) return refuse(unknown_kind(at, kind_));
            return true;
        }
        // The value moves into a buffer of its exact size that wipes itself; the caller wipes the
        // string it came from.
        SecretText value(text.size());
        std::copy(text.begin(), text.end(), value.data());
        values_[field] = std::move(value);
        return true;
    }

    bool read_object() {
        if (!json_.expect('{', "expected `{`")) return false;
        char c = 0;
        if (!json_.peek(c)) return false;
        // An empty object is well-formed here; finish() then reports the missing kind.
        if (c == '}') return json_.expect('}', "expected `}`");
        for (;;) {
            if (!json_.peek(c)) return false;
            // Also catches a trailing comma: in `{"kind":"seed",}` the brace after the comma is
            // not a string.
            if (c != '"') return json_.fail("key must be a string");
            const JsonPosition at = here();
            std::string key;
            if (!json_.read_string(&key)) return false;
            const auto known = std::find(kSecretKeys.begin(), kSecretKeys.end(), key);
            std::optional<SecretField> field;
            if (known != kSecretKeys.end()) {
                field = static_cast<SecretField>(known - kSecretKeys.begin());
                // Holds for the four known keys, even one the kind turns out not to use. Unknown
                // keys may repeat, since nothing is kept of them.
                if (seen_[*field]) return refuse(duplicate_field(at, key));
            }
            if (!json_.expect(':', "expected `:`") || !member_value(field)) return false;
            if (!json_.peek(c)) return false;
            if (c == '}') return json_.expect('}', "expected `}`");
            if (!json_.expect(',', "expected `,` or `}`")) return false;
        }
    }

    bool read_array() {
        if (!json_.expect('[', "expected `[`")) return false;
        std::size_t element = 0;
        char c = 0;
        if (!json_.peek(c)) return false;
        if (c != ']') {
            for (;;) {
                std::optional<SecretField> field;
                if (element == 0) {
                    field = kFieldKind;
                } else {
                    // Not null here: element 0 has been read, and member_value fails in the array
                    // form when the kind is unknown or not a string.
                    const KindForm* form = kind_form(kind_);
                    // Elements beyond the kind's fields get no field and are skipped, not refused,
                    // so that the length error below can state the true count.
                    if (element <= form->field_count) field = form->fields[element - 1];
                }
                ++element;
                if (!member_value(field)) return false;
                if (!json_.peek(c)) return false;
                if (c == ']') break;
                if (!json_.expect(',', "expected `,` or `]`")) return false;
            }
        }
        if (!json_.expect(']', "expected `]`")) return false;
        const KindForm* form = element == 0 ? nullptr : kind_form(kind_);
        // The kind itself counts as an element. A kind with two fields expects 3, so
        // `["keys","00"]` gives "invalid length 2, expected an array of 3 elements". An empty
        // array has no kind, hence the general wording.
        const std::size_t expected = form ? form->field_count + 1 : 0;
        if (element == 0 || element != expected) {
            const std::string wanted = form ? fmt::format("an array of {} elements", expected)
                                            : std::string("an array of the kind and its fields");
            return refuse(json_error_at(
                top_, fmt::format("invalid length {}, expected {}", element, wanted)));
        }
        return true;
    }

    // The secret once the whole text has been read.
    Result<Secret> finish() {
        const KindForm* form = nullptr;
        if (top_is_object_) {
            // The order of the answers is fixed: missing kind, unknown kind, first mistyped field,
            // first missing field.
            if (!seen_[kFieldKind]) return std::unexpected(missing_field(top_, "kind"));
            form = kind_form(kind_);
            if (!form) return std::unexpected(unknown_kind(kind_at_, kind_));
            // Fields the kind does not use are ignored, whatever their type; of those it uses,
            // the first wrongly typed one in the text is the answer.
            const Mistyped* first = nullptr;
            // The loop runs in the kind's order, so `order` is compared to find the first in the
            // text. In `{"view_secret":1,"spend_secret":2,"kind":"keys"}` the spend key is looked
            // at first with order 1, then replaced by the view key with order 0.
            for (std::size_t i = 0; i < form->field_count; ++i) {
                const auto& mistyped = mistyped_[form->fields[i]];
                if (mistyped && (!first || mistyped->order < first->order)) first = &*mistyped;
            }
            if (first) return std::unexpected(first->error);
            // Mistyped fields have been answered above, so a field seen at this point has its text
            // in values_.
            for (std::size_t i = 0; i < form->field_count; ++i) {
                if (!seen_[form->fields[i]])
                    return std::unexpected(missing_field(top_, kSecretKeys[form->fields[i]]));
            }
        } else {
            // read_array has already checked the kind and the element count, so the form exists
            // and its fields are filled.
            form = kind_form(kind_);
        }
        // The values are moved out of the reader, so one reader gives its secret once.
        Secret secret;
        if (form->kind == Secret::Seed::kKind) {
            secret.value = Secret::Seed{std::move(values_[kFieldEntropy])};
        } else if (form->kind == Secret::SpendKey::kKind) {
            secret.value = Secret::SpendKey{std::move(values_[kFieldSpend])};
        } else {
            secret.value =
                Secret::Keys{std::move(values_[kFieldSpend]), std::move(values_[kFieldView])};
        }
        return secret;
    }

    SecretJsonReader json_;
    bool top_is_object_ = false;
    JsonPosition top_{1, 1};
    // Tells that a field appeared, not that values_ holds it: a mistyped field is marked too.
    std::array<bool, kSecretFieldCount> seen_{};
    std::string kind_;
    // Where the kind stood, for the unknown-kind error that the object form raises only in
    // finish().
    JsonPosition kind_at_{};
    std::array<SecretText, kSecretFieldCount> values_;
    std::array<std::optional<Mistyped>, kSecretFieldCount> mistyped_;
    std::size_t mistyped_count_ = 0;
};

Result<WalletKeys> keys_from_seed_hex(std::string_view hex) {
    auto entropy = decode_secret_hex(hex);
    if (!entropy) return std::unexpected(entropy.error());
    // The fixed-size span below has no check of its own; a length other than kSeedBytes would make
    // it cover the wrong bytes.
    if (entropy->size() != kSeedBytes) return fail("corrupt wallet file");
    return keys_from_seed_entropy(
        std::span<const std::uint8_t, kSeedBytes>(entropy->data(), kSeedBytes));
}

// ---- Encryption ----

Result<SecretBytes> decrypt(ByteSpan ciphertext, ByteSpan nonce, const SecretBytes& key) {
    // Without this the subtraction below would wrap around for a ciphertext shorter than its tag.
    if (ciphertext.size() < kTagBytes)
        return fail("wrong password (or the wallet file is damaged)");
    SecretBytes plaintext(ciphertext.size() - kTagBytes);
    unsigned long long length = 0;
    // The tag covers the ciphertext and the associated data. A wrong key and a changed byte fail
    // in the same way, so the message names both causes. Nonce and key go in without lengths,
    // which the caller must have checked.
    if (crypto_aead_chacha20poly1305_ietf_decrypt(
            plaintext.data(), &length, nullptr, ciphertext.data(), ciphertext.size(),
            as_bytes(kWalletFileAd).data(), kWalletFileAd.size(), nonce.data(), key.data()) != 0) {
        return fail("wrong password (or the wallet file is damaged)");
    }
    return plaintext;
}

// Leaves `out` right before the value, which the caller appends. Only the first member goes
// without a leading comma.
void put_member(std::string_view key, bool first, std::string& out) {
    out.append(first ? "\n  " : ",\n  ");
    json_write_string(key, out);
    out.append(": ");
}

Result<void> write_encrypted_file(const WalletKeys& keys, const std::filesystem::path& path,
                                  ByteSpan password, bool replace) {
    std::array<std::uint8_t, kWalletFileSaltBytes> salt;
    std::array<std::uint8_t, kWalletFileNonceBytes> nonce;
    // Both are drawn anew for every write, so saving again under the same password gives another
    // key, and no nonce is used twice with one key by design.
    randombytes_buf(salt.data(), salt.size());
    randombytes_buf(nonce.data(), nonce.size());
    auto text =
        encrypted_file_text(keys, password, salt, nonce, kWalletFileMemoryKib, kWalletFilePasses);
    if (!text) return std::unexpected(text.error());
    // Saving may replace an existing wallet; creating one takes the write meant for new files.
    return replace ? write_file_atomically(path, as_bytes(*text))
                   : write_new_file_atomically(path, as_bytes(*text));
}

}  // namespace

// ---- Public ----

Result<SecretBytes> derive_file_key(ByteSpan password, ByteSpan salt, std::uint32_t memory_kib,
                                    std::uint32_t passes) {
    SecretBytes key(kFileKeyBytes);
    // The 1 is the number of lanes. It affects the derived key but is not stored in the file, so
    // with another value existing files would no longer decrypt.
    const int rc = argon2id_hash_raw(passes, memory_kib, 1, password.data(), password.size(),
                                     salt.data(), salt.size(), key.data(), key.size());
    if (rc == ARGON2_OK) return key;
    key.wipe();
    std::string text = argon2_error_message(rc);
    // The text follows a colon in our messages, so only its first letter is lowered: "Memory
    // allocation error" becomes "memory allocation error".
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    // Values too small for argon2 are put down to the settings; every other code is a failure of
    // the derivation itself.
    if (rc == ARGON2_MEMORY_TOO_LITTLE || rc == ARGON2_TIME_TOO_SMALL)
        return fail("bad key derivation settings: {}", text);
    return fail("key derivation failed: {}", text);
}

Result<Scalar> read_secret_field(std::string_view hex, std::string_view name) {
    // An odd number of digits also counts as not hex: "abc" fails here, while 62 good digits get
    // the length message below.
    if (!is_hex_text(hex)) return fail("corrupt wallet file: {} is not hex", name);
    if (hex.size() != kSecretHexDigits)
        return fail("corrupt wallet file: {} must be 32 bytes", name);
    std::array<std::uint8_t, kScalarBytes> bytes;
    sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, nullptr, nullptr);
    // Only the canonical encoding is taken, so a scalar has one accepted text. The bytes are wiped
    // before the result is looked at, which covers both outcomes.
    auto scalar = Scalar::from_canonical(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    if (!scalar) return fail("corrupt wallet file: {} is not a canonical scalar", name);
    return std::move(*scalar);
}

bool addresses_equal(const WalletAddress& a, const WalletAddress& b) {
    return a.spend == b.spend && a.view == b.view;
}

// The secret returned holds its own copies of the texts, so the caller may wipe `plaintext` as
// soon as this returns.
Result<Secret> read_secret(ByteSpan plaintext) {
    SecretReader reader(as_string(plaintext));
    return reader.read();
}

Result<WalletKeys> keys_from_secret(const Secret& secret) {
    if (const auto* seed = std::get_if<Secret::Seed>(&secret.value))
        return keys_from_seed_hex(seed->entropy.view());
    if (const auto* spend = std::get_if<Secret::SpendKey>(&secret.value))
        return keys_from_spend_key_hex(spend->spend_secret.view());
    // The other two alternatives returned above, so this one must be present. It alone takes the
    // view key as stored; the others derive it.
    const auto& both = std::get<Secret::Keys>(secret.value);
    auto spend = read_secret_field(both.spend_secret.view(), "the spend key");
    if (!spend) return std::unexpected(spend.error());
    auto view = read_secret_field(both.view_secret.view(), "the view key");
    if (!view) return std::unexpected(view.error());
    WalletKeys keys;
    keys.spend = *spend;
    keys.view = *view;
    return keys;
}

Secret secret_for_keys(const WalletKeys& keys) {
    Secret secret;
    // The seed comes first because it cannot be recovered from the spend and view keys: writing
    // those instead would lose it.
    if (keys.seed) {
        secret.value = Secret::Seed{secret_hex(*keys.seed)};
        return secret;
    }
    auto spend = keys.spend.encode();
    // The spend key alone suffices only if reading derives this same view key from it. If the two
    // derivations differed, the wallet would come back with another view key and no longer match
    // its stated address.
    const Scalar derived = hash_to_scalar("vrl_view_key", {ByteSpan(spend)});
    auto derived_bytes = derived.encode();
    auto view = keys.view.encode();
    // Compares in constant time, as both sides are secret.
    const bool same = sodium_memcmp(derived_bytes.data(), view.data(), view.size()) == 0;
    if (same) {
        secret.value = Secret::SpendKey{secret_hex(spend)};
    } else {
        secret.value = Secret::Keys{secret_hex(spend), secret_hex(view)};
    }
    // The hex copies are in self-wiping buffers by now; these plain arrays would otherwise stay on
    // the stack.
    sodium_memzero(spend.data(), spend.size());
    sodium_memzero(derived_bytes.data(), derived_bytes.size());
    sodium_memzero(view.data(), view.size());
    return secret;
}

SecretText write_secret(const Secret& secret) {
    std::string_view kind;
    // Views into `secret`, so no further copy of the key texts is made here.
    std::array<std::pair<std::string_view, std::string_view>, 2> fields{};
    std::size_t count = 1;
    if (const auto* seed = std::get_if<Secret::Seed>(&secret.value)) {
        kind = Secret::Seed::kKind;
        fields[0] = {"entropy", seed->entropy.view()};
    } else if (const auto* spend = std::get_if<Secret::SpendKey>(&secret.value)) {
        kind = Secret::SpendKey::kKind;
        fields[0] = {"spend_secret", spend->spend_secret.view()};
    } else {
        const auto& both = std::get<Secret::Keys>(secret.value);
        kind = Secret::Keys::kKind;
        fields[0] = {"spend_secret", both.spend_secret.view()};
        fields[1] = {"view_secret", both.view_secret.view()};
        count = 2;
    }
    // {"kind":"…"} plus ,"key":"value" per field; the values need no escaping, so the buffer is
    // reserved at its final size and never moves.
    std::size_t size = 2 + 7 + kind.size() + 2;
    // A comma, the quoted key, a colon and the quoted value. With a four-letter kind the base is
    // 15, and "entropy" with 64 digits adds 1 + 7 + 3 + 64 + 2 = 77, so 92 in all. Too small a sum
    // would let the string move and leave an unwiped copy of the secret in freed memory.
    for (std::size_t i = 0; i < count; ++i)
        size += 1 + fields[i].first.size() + 3 + fields[i].second.size() + 2;
    std::string out;
    out.reserve(size);
    out.push_back('{');
    json_write_string("kind", out);
    out.push_back(':');
    json_write_string(kind, out);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(',');
        json_write_string(fields[i].first, out);
        out.push_back(':');
        json_write_string(fields[i].second, out);
    }
    out.push_back('}');
    SecretText text(out.size());
    std::copy(out.begin(), out.end(), text.data());
    // `out` is an ordinary string that would be freed with the secret still in it.
    wipe_string(out);
    return text;
}

Result<std::string> encrypted_file_text(const WalletKeys& keys, ByteSpan password, ByteSpan salt,
                                        ByteSpan nonce, std::uint32_t memory_kib,
                                        std::uint32_t passes, FileKeyDerivation derive) {
    // Salt and nonce come from the caller, so with a deterministic `derive` the same arguments
    // give the same text.
    const SecretText plaintext = write_secret(secret_for_keys(keys));
    auto key = derive(password, salt, memory_kib, passes);
    if (!key) return std::unexpected(key.error());
    // libsodium would read past the end of a shorter nonce or key. The key is checked too because
    // `derive` can be any function the caller passes.
    if (nonce.size() != kWalletFileNonceBytes || key->size() != kFileKeyBytes)
        return fail("encryption failed");
    // This cipher adds exactly the tag, so the size is known beforehand and `length` is not needed
    // afterwards.
    Bytes ciphertext(plaintext.size() + kTagBytes);
    unsigned long long length = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(
            ciphertext.data(), &length, reinterpret_cast<const unsigned char*>(plaintext.data()),
            plaintext.size(), as_bytes(kWalletFileAd).data(), kWalletFileAd.size(), nullptr,
            nonce.data(), key->data()) != 0) {
        return fail("encryption failed");
    }
    // Written in clear, which is how wallet_file_address can show it without a password. It is not
    // part of the associated data; loading compares it with the keys instead.
    const std::string address = address_text(public_keys_from_secrets(keys));

    std::string out = "{";
    put_member("version", true, out);
    out.append(fmt::format("{}", kWalletFileVersion));
    put_member("address", false, out);
    json_write_string(address, out);
    put_member("kdf", false, out);
    json_write_string("argon2id", out);
    put_member("memory_kib", false, out);
    // The settings just used for the key go into the file, because a reader has to repeat the
    // derivation with the same ones.
    out.append(fmt::format("{}", memory_kib));
    put_member("passes", false, out);
    out.append(fmt::format("{}", passes));
    put_member("salt", false, out);
    json_write_string(hex_encode(salt), out);
    put_member("nonce", false, out);
    json_write_string(hex_encode(nonce), out);
    put_member("ciphertext", false, out);
    json_write_string(hex_encode(ciphertext), out);
    out.append("\n}");
    return out;
}

Result<WalletKeys> wallet_keys_from_file_json(const JsonValue& file, ByteSpan password,
                                              FileKeyDerivation derive) {
    // The presence of "version" alone decides the form. Once it is there, a wrong or repeated
    // member is an error of the encrypted form and there is no falling back to the plain one.
    if (file.kind() != JsonValue::Kind::Object || file.count("version") == 0)
        return keys_from_plain_file(file);

    auto fields = read_fields(file, kEncryptedFields);
    if (!fields) return std::unexpected(fields.error());
    const auto& [version, address, kdf, memory_kib, passes, salt_hex, nonce_hex, ciphertext_hex] =
        *fields;
    if (version->as_u64() != kWalletFileVersion || kdf->as_string() != "argon2id")
        return fail("unsupported wallet file version");
    // Loses nothing: check_u32 has limited both numbers to 32 bits.
    const auto memory = static_cast<std::uint32_t>(memory_kib->as_u64());
    const auto pass_count = static_cast<std::uint32_t>(passes->as_u64());
    // Has to stay ahead of `derive`, so that the numbers in a file cannot ask for more than 4 GiB
    // or 100 passes.
    if (memory < kMinMemoryKib || memory > kMaxMemoryKib || pass_count < kMinPasses ||
        pass_count > kMaxPasses) {
        return fail("unsupported wallet file settings");
    }
    auto salt = hex_decode(salt_hex->as_string());
    if (!salt) return std::unexpected(salt.error());
    auto nonce = hex_decode(nonce_hex->as_string());
    if (!nonce) return std::unexpected(nonce.error());
    // decrypt hands the nonce on without its length, so this is where a short one is stopped.
    if (nonce->size() != kWalletFileNonceBytes) return fail("corrupt wallet file");
    auto key = derive(password, *salt, memory, pass_count);
    if (!key) return std::unexpected(key.error());
    if (key->size() != kFileKeyBytes) return fail("key derivation failed: wrong key length");
    auto ciphertext = hex_decode(ciphertext_hex->as_string());
    if (!ciphertext) return std::unexpected(ciphertext.error());
    auto plaintext = decrypt(*ciphertext, *nonce, *key);
    // The key has done its work whether or not decryption succeeded, so it is wiped before the
    // result is tested.
    key->wipe();
    if (!plaintext) return std::unexpected(plaintext.error());
    auto secret = read_secret(plaintext->span());
    // `secret` has its own copies, so the decrypted text can go before the outcome of the parse is
    // known.
    plaintext->wipe();
    if (!secret) return std::unexpected(secret.error());
    auto keys = keys_from_secret(*secret);
    if (!keys) return keys;

    // Ties the address shown without a password to the keys inside: a file whose address was
    // changed or taken from another wallet fails here. Plain files returned earlier and have no
    // such comparison.
    auto stated = parse_address(address->as_string());
    if (!stated) return std::unexpected(stated.error());
    if (!addresses_equal(*stated, public_keys_from_secrets(*keys)))
        return fail("the wallet file's address does not match its key");
    return keys;
}

Result<JsonValue> read_wallet_file_json(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (!text) return std::unexpected(text.error());
    // Only parse errors get the "not a wallet file" context; a read error returned above already
    // names the path.
    return add_context(json_parse(text->view()), context_not_a_wallet_file(path));
}

Result<WalletKeys> load_wallet_file(const std::filesystem::path& path, ByteSpan password) {
    auto file = read_wallet_file_json(path);
    if (!file) return std::unexpected(file.error());
    // A plain file is loaded without looking at the password.
    return wallet_keys_from_file_json(*file, password);
}

Result<void> save_wallet_file(const WalletKeys& keys, const std::filesystem::path& path,
                              ByteSpan password) {
    // Always writes the encrypted form, so saving over a plain file turns it into an encrypted
    // one.
    return write_encrypted_file(keys, path, password, true);
}

Result<WalletKeys> create_wallet_file(const std::filesystem::path& path, ByteSpan password) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone. Of the failures only ENOENT means the name is free; others, such as a directory
    // without access, are reported.
    if (::lstat(path.c_str(), &info) == 0) return fail("{} already exists", path.string());
    if (errno != ENOENT) return std::unexpected(context_creating(path).wrap(errno_text(errno)));
    SecretBytes entropy(kSeedBytes);
    randombytes_buf(entropy.data(), entropy.size());
    WalletKeys keys = keys_from_seed_entropy(
        std::span<const std::uint8_t, kSeedBytes>(entropy.data(), kSeedBytes));
    entropy.wipe();
    // The keys are handed out only after the file has been written, so a caller never receives a
    // new wallet that exists in memory alone.
    if (auto saved = write_encrypted_file(keys, path, password, false); !saved)
        return std::unexpected(saved.error());
    return keys;
}

Result<bool> wallet_file_is_encrypted(const std::filesystem::path& path) {
    auto file = read_wallet_file_json(path);
    if (!file) return std::unexpected(file.error());
    // The same test wallet_keys_from_file_json uses to choose the form. The other members are not
    // checked, so true does not mean the file will open.
    return file->kind() == JsonValue::Kind::Object && file->count("version") > 0;
}

Result<WalletAddress> wallet_file_address(const std::filesystem::path& path) {
    auto file = read_wallet_file_json(path);
    if (!file) return std::unexpected(file.error());
    if (file->kind() == JsonValue::Kind::Object) {
        // A stated address is returned as it stands, without comparing it with the keys, since
        // that would need the password.
        const JsonValue* address = file->find("address");
        if (address && address->kind() == JsonValue::Kind::String)
            return parse_address(address->as_string());
    }
    // Reached by plain files, whose keys give the address. An encrypted file gets here only when
    // its address is missing or no string, and read_fields then fails before the empty password
    // would be used.
    auto keys = wallet_keys_from_file_json(*file, {});
    if (!keys) return std::unexpected(keys.error());
    return public_keys_from_secrets(*keys);
}

}  // namespace vorlen
