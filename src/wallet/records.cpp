#include "wallet/records.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "util/atomic_file.hpp"
#include "util/context.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"
#include "wallet/sealed_file.hpp"

namespace vorlen {

namespace {

static_assert(kRecordsAd.size() == 24);
static_assert(kSealedNonceBytes == kRecordsNonceBytes);
static_assert(kSealedKeyBytes == kRecordsKeyBytes);

// Wipes a string's whole allocation, not only its used length, and empties it.
void wipe_string(std::string& text) {
    text.resize(text.capacity());
    sodium_memzero(text.data(), text.size());
    text.clear();
}

Error not_written_error(const std::filesystem::path& path) {
    return Error(
        fmt::format("{} was not changed, because it could not be read when the wallet "
                    "was opened; this change is kept until the wallet is closed",
                    path.string()));
}

// ---- Reading the body ----

Error field_error(const JsonValue& value, std::string_view key, std::string_view message) {
    return json_error_at(value, fmt::format("field `{}`: {}", key, message));
}

Error duplicate_field(const JsonMember& member) {
    return json_error_at(JsonPosition{member.line, member.column},
                         fmt::format("duplicate field `{}`", member.key));
}

Error missing_field(const JsonValue& object, std::string_view key) {
    return json_error_at(object, fmt::format("missing field `{}`", key));
}

Error wrong_type(const JsonValue& value, std::string_view expected) {
    return json_error_at(
        value, fmt::format("invalid type: {}, expected {}", json_type_name(value), expected));
}

std::optional<Error> check_u64(const JsonValue& value, std::string_view key) {
    if (value.kind() != JsonValue::Kind::Number) {
        return field_error(value, key,
                           fmt::format("invalid type: {}, expected u64", json_type_name(value)));
    }
    if (value.number_kind() != JsonValue::NumberKind::Unsigned) {
        return field_error(value, key,
                           fmt::format("invalid value: {}, expected u64", value.number_text()));
    }
    return std::nullopt;
}

std::optional<Error> check_string(const JsonValue& value, std::string_view key) {
    if (value.kind() == JsonValue::Kind::String) return std::nullopt;
    return field_error(value, key,
                       fmt::format("invalid type: {}, expected a string", json_type_name(value)));
}

enum PaymentField : std::size_t { kTxid, kId, kTo, kAmount, kFee, kTime, kPaymentFieldCount };
constexpr std::array<std::string_view, kPaymentFieldCount> kPaymentKeys = {"txid",   "id",  "to",
                                                                           "amount", "fee", "time"};

Result<Payment> read_payment(const JsonValue& object) {
    if (object.kind() != JsonValue::Kind::Object)
        return std::unexpected(wrong_type(object, "a payment"));
    std::array<const JsonValue*, kPaymentFieldCount> found{};
    for (const JsonMember& member : object.members()) {
        const auto known = std::find(kPaymentKeys.begin(), kPaymentKeys.end(), member.key);
        if (known == kPaymentKeys.end()) continue;
        const auto index = static_cast<std::size_t>(known - kPaymentKeys.begin());
        if (found[index]) return std::unexpected(duplicate_field(member));
        const auto wrong = index < kAmount ? check_string(member.value, member.key)
                                           : check_u64(member.value, member.key);
        if (wrong) return std::unexpected(*wrong);
        found[index] = &member.value;
    }
    for (std::size_t i = 0; i < kPaymentFieldCount; ++i) {
        if (!found[i]) return std::unexpected(missing_field(object, kPaymentKeys[i]));
    }
    return Payment{
        .txid = found[kTxid]->as_string(),
        .id = found[kId]->as_string(),
        .to = found[kTo]->as_string(),
        .amount = found[kAmount]->as_u64(),
        .fee = found[kFee]->as_u64(),
        .time = found[kTime]->as_u64(),
    };
}

Result<void> read_payments(const JsonValue& list, std::vector<Payment>& out) {
    if (list.kind() != JsonValue::Kind::Array)
        return std::unexpected(wrong_type(list, "a list of payments"));
    out.reserve(list.items().size());
    for (const JsonValue& item : list.items()) {
        auto payment = read_payment(item);
        if (!payment) return std::unexpected(payment.error());
        out.push_back(std::move(*payment));
    }
    return {};
}

// The note ids and texts are not quoted back: they are the user's own words.
Result<void> read_notes(const JsonValue& object, std::map<std::string, std::string>& out) {
    if (object.kind() != JsonValue::Kind::Object)
        return std::unexpected(wrong_type(object, "a map of notes"));
    for (const JsonMember& member : object.members()) {
        if (member.value.kind() != JsonValue::Kind::String)
            return std::unexpected(wrong_type(member.value, "a note text"));
        if (!out.emplace(member.key, member.value.as_string()).second) {
            return std::unexpected(
                json_error_at(JsonPosition{member.line, member.column}, "duplicate note id"));
        }
    }
    return {};
}

// ---- Writing the body ----

// The most bytes json_write_string can give for `text`, so that the body is written into one
// allocation that is wiped afterwards, with no copies left behind by growing.
std::size_t escaped_bound(std::string_view text) {
    std::size_t n = 2;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        n += byte < 0x20 ? 6 : (byte == '"' || byte == '\\') ? 2 : 1;
    }
    return n;
}

void write_u64(std::uint64_t value, std::string& out) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void write_key(std::string_view key, std::string& out) {
    json_write_string(key, out);
    out.push_back(':');
}

// ---- The file ----

// A note as stored: trimmed of Unicode white space and cut to its first 200 scalar values.
Result<std::string> clean_note(std::string_view text) {
    // Bytes that are not UTF-8 would make the whole body unreadable as JSON on the next load.
    if (!is_valid_utf8(text)) return fail("a note must be text");
    const std::string_view trimmed = trim_white_space(text);
    std::size_t end = 0;
    for (std::size_t count = 0; end < trimmed.size() && count < kMaxNoteLength; ++count)
        end += code_point_at(trimmed, end).length;
    return std::string(trimmed.substr(0, end));
}

RecordsStore empty_store(const std::filesystem::path& path, const WalletKeys& keys) {
    RecordsStore store;
    store.path = path;
    store.key = records_key(keys);
    return store;
}

}  // namespace

std::filesystem::path records_path(const std::filesystem::path& wallet_file) {
    std::filesystem::path path = wallet_file;
    path.replace_extension("records");
    return path;
}

WipedBytes records_key(const WalletKeys& keys) { return sealed_file_key(kRecordsKeyTag, keys); }

Result<RecordsData> read_records_body(std::string_view text) {
    auto document = json_parse(text);
    if (!document) return std::unexpected(document.error());
    const JsonValue& body = *document;
    if (body.kind() != JsonValue::Kind::Object)
        return std::unexpected(wrong_type(body, "a records body"));
    RecordsData data;
    const JsonMember* payments = nullptr;
    const JsonMember* notes = nullptr;
    for (const JsonMember& member : body.members()) {
        const JsonMember** slot = member.key == "payments" ? &payments
                                  : member.key == "notes"  ? &notes
                                                           : nullptr;
        if (!slot) continue;
        if (*slot) return std::unexpected(duplicate_field(member));
        *slot = &member;
    }
    if (!payments) return std::unexpected(missing_field(body, "payments"));
    if (!notes) return std::unexpected(missing_field(body, "notes"));
    if (auto read = read_payments(payments->value, data.payments); !read)
        return std::unexpected(read.error());
    if (auto read = read_notes(notes->value, data.notes); !read)
        return std::unexpected(read.error());
    return data;
}

SecretText write_records_body(const RecordsData& data) {
    constexpr std::size_t kPaymentFrame = 128;  // keys, punctuation and three numbers
    std::size_t bound = 64;
    for (const Payment& p : data.payments)
        bound += kPaymentFrame + escaped_bound(p.txid) + escaped_bound(p.id) + escaped_bound(p.to);
    for (const auto& [id, text] : data.notes) bound += 2 + escaped_bound(id) + escaped_bound(text);

    std::string out;
    out.reserve(bound);
    out.append("{\"payments\":[");
    for (std::size_t i = 0; i < data.payments.size(); ++i) {
        const Payment& p = data.payments[i];
        if (i > 0) out.push_back(',');
        out.push_back('{');
        using TextField = std::pair<const char*, const std::string*>;
        for (const auto& [name, text] :
             {TextField{"txid", &p.txid}, {"id", &p.id}, {"to", &p.to}}) {
            write_key(name, out);
            json_write_string(*text, out);
            out.push_back(',');
        }
        const char* separator = "";
        using NumberField = std::pair<const char*, std::uint64_t>;
        for (const auto& [name, number] :
             {NumberField{"amount", p.amount}, {"fee", p.fee}, {"time", p.time}}) {
            out.append(separator);
            write_key(name, out);
            write_u64(number, out);
            separator = ",";
        }
        out.push_back('}');
    }
    out.append("],\"notes\":{");
    bool first = true;
    for (const auto& [id, text] : data.notes) {
        if (!first) out.push_back(',');
        first = false;
        write_key(id, out);
        json_write_string(text, out);
    }
    out.append("}}");
    SecretText body(out.size());
    std::copy(out.begin(), out.end(), body.data());
    wipe_string(out);
    return body;
}

Result<RecordsStore> records_load(const std::filesystem::path& path, const WalletKeys& keys) {
    RecordsStore store = empty_store(path, keys);
    auto file = read_sealed_file(path, kMaxRecordsFileBytes);
    if (!file) return std::unexpected(file.error());
    if (!*file) return store;
    auto plaintext = open_sealed_bytes(path, **file, store.key.span(), kRecordsAd);
    if (!plaintext) return std::unexpected(plaintext.error());
    auto data = read_records_body(as_string(plaintext->span()));
    plaintext->wipe();
    if (!data) return std::unexpected(context_records_damaged(path).wrap(std::move(data.error())));
    store.data = std::move(*data);
    return store;
}

RecordsStore records_store_after_failed_load(const std::filesystem::path& path,
                                             const WalletKeys& keys) {
    RecordsStore store = empty_store(path, keys);
    store.writable = false;
    return store;
}

Result<void> records_save(const RecordsStore& store) {
    if (!store.writable) return std::unexpected(not_written_error(store.path));
    SecretText body = write_records_body(store.data);
    auto file = seal_bytes(as_bytes(body.view()), store.key.span(), kRecordsAd);
    body.wipe();
    if (!file) return std::unexpected(file.error());
    return write_file_atomically(store.path, *file);
}

Result<void> records_add_payment(RecordsStore& store, Payment payment) {
    auto& payments = store.data.payments;
    if (payments.size() >= kMaxPayments) payments.erase(payments.begin());
    payments.push_back(std::move(payment));
    return records_save(store);
}

Result<void> records_set_note(RecordsStore& store, std::span<const std::uint8_t, 32> row_id,
                              std::string_view text) {
    auto note = clean_note(text);
    if (!note) return std::unexpected(note.error());
    std::string key = hex_encode(row_id);
    auto& notes = store.data.notes;
    if (note->empty()) {
        if (notes.erase(key) == 0) return {};
        return records_save(store);
    }
    const auto existing = notes.find(key);
    if (existing != notes.end()) {
        if (existing->second == *note) return {};
        existing->second = std::move(*note);
        return records_save(store);
    }
    if (notes.size() >= kMaxNotes) return fail("too many notes");
    notes.emplace(std::move(key), std::move(*note));
    return records_save(store);
}

std::optional<std::string> records_note(const RecordsStore& store,
                                        std::span<const std::uint8_t, 32> row_id) {
    const auto found = store.data.notes.find(hex_encode(row_id));
    if (found == store.data.notes.end()) return std::nullopt;
    return found->second;
}

std::optional<Payment> records_find_payment(const RecordsStore& store,
                                            std::span<const std::uint8_t, 32> row_id) {
    const std::string key = hex_encode(row_id);
    for (const Payment& payment : store.data.payments)
        if (payment.id == key) return payment;
    return std::nullopt;
}

}  // namespace vorlen
