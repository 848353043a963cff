/*
 * Keeps a wallet's sent payments and notes in an encrypted JSON file that several stores may
 * change in turn. A change runs through change_records: lock, read and decrypt the file, replay
 * the store's unsaved changes, apply the new one, then encode, seal and write the whole body. The
 * store takes over the merged data and a stamp of the file, and records_reload compares that stamp
 * to tell whether another store has written since. When the lock, the read or the write fails, the
 * change lives on in memory and in the unsaved list, which the next change replays.
 */
#include "wallet/records.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <thread>

#include "util/atomic_file.hpp"
#include "util/context.hpp"
#include "util/file_io.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"
#include "wallet/sealed_file.hpp"

namespace vorlen {

namespace {

// The associated data is authenticated with the body, so changing its text makes existing files
// fail to open. The two sizes below tie this header's constants, from which the file size limit is
// computed, to what the sealing code uses.
static_assert(kRecordsAd.size() == 24);
static_assert(kSealedNonceBytes == kRecordsNonceBytes);
static_assert(kSealedKeyBytes == kRecordsKeyBytes);

// Wipes a string's whole allocation, not only its used length, and empties it.
void wipe_string(std::string& text) {
    // Growing to the present capacity does not reallocate, so the zeroing reaches the bytes past
    // the old length as well, where longer earlier contents may remain.
    text.resize(text.capacity());
    sodium_memzero(text.data(), text.size());
    text.clear();
}

// Given even when the change was applied in memory: the caller learns that it will not outlive the
// store.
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

// Points at the second occurrence, the member that is one too many.
Error duplicate_field(const JsonMember& member) {
    return json_error_at(JsonPosition{member.line, member.column},
                         fmt::format("duplicate field `{}`", member.key));
}

// An absent member has no position, so the error points at the object that lacks it.
Error missing_field(const JsonValue& object, std::string_view key) {
    return json_error_at(object, fmt::format("missing field `{}`", key));
}

Error wrong_type(const JsonValue& value, std::string_view expected) {
    return json_error_at(
        value, fmt::format("invalid type: {}, expected {}", json_type_name(value), expected));
}

// Tells two failures apart: a value that is no number is named by its type, a number of another
// kind is quoted by its text. Once this gives nothing, as_u64 may be called on the value.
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

// The order carries meaning: it must match kPaymentKeys, whose positions are cast to these values,
// and the text fields must stay before kAmount, because read_payment picks the check by that
// border.
enum PaymentField : std::size_t { kTxid, kId, kTo, kAmount, kFee, kTime, kPaymentFieldCount };
constexpr std::array<std::string_view, kPaymentFieldCount> kPaymentKeys = {"txid",   "id",  "to",
                                                                           "amount", "fee", "time"};

Result<Payment> read_payment(const JsonValue& object) {
    if (object.kind() != JsonValue::Kind::Object)
        return std::unexpected(wrong_type(object, "a payment"));
    // Pointers into the parsed document, null until the field is seen. They serve both the
    // duplicate and the missing check, and no Payment is built until all the fields are there.
    std::array<const JsonValue*, kPaymentFieldCount> found{};
    for (const JsonMember& member : object.members()) {
        const auto known = std::find(kPaymentKeys.begin(), kPaymentKeys.end(), member.key);
        // Unknown fields are skipped without an error, and a later write does not bring them back,
        // as only the known fields are kept.
        if (known == kPaymentKeys.end()) continue;
        const auto index = static_cast<std::size_t>(known - kPaymentKeys.begin());
        if (found[index]) return std::unexpected(duplicate_field(member));
        // "to" has index 2 and is checked as a string; "amount" has index 3, equal to kAmount, and
        // is checked as a number.
        const auto wrong = index < kAmount ? check_string(member.value, member.key)
                                           : check_u64(member.value, member.key);
        if (wrong) return std::unexpected(*wrong);
        found[index] = &member.value;
    }
    // Goes in the order of kPaymentKeys, so with several fields absent the error names the first
    // by that order: an empty object reports `txid`.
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

// Keeps the order of the file, which is what makes the front of the list the oldest payment. The
// first bad item ends the reading; items before it are already in `out`, and read_records_body
// drops them with its local data.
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
        // emplace leaves an existing entry alone and says so, which makes the repeated id an error
        // instead of letting one text silently win.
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
    // The largest value, 18446744073709551615, has exactly 20 digits, and to_chars writes no
    // terminating NUL, so it cannot run out of room.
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
    // Counts scalar values while `end` moves by bytes, so the cut never falls inside a character:
    // 250 two-byte letters are cut at byte 400. A text of white space alone gives an empty note,
    // which apply_change takes as a removal.
    for (std::size_t count = 0; end < trimmed.size() && count < kMaxNoteLength; ++count)
        end += code_point_at(trimmed, end).length;
    return std::string(trimmed.substr(0, end));
}

// Derives the key but looks at no file, so the stamp stays unset and differs from whatever stamp
// is compared with it later.
RecordsStore empty_store(const std::filesystem::path& path, const WalletKeys& keys) {
    RecordsStore store;
    store.path = path;
    store.key = records_key(keys);
    return store;
}

// ---- The file as several windows share it ----

constexpr std::chrono::milliseconds kLockRetry{2};

// Only a missing file has no stamp of its own; any other failure is an error.
Result<RecordsFileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Copied at once, because building the error's text may make calls that overwrite errno.
        const int code = errno;
        // The default stamp has `exists` false, so two looks at a missing file compare equal and
        // cause no reload, while its creation gives a different stamp.
        if (code == ENOENT) return RecordsFileStamp{};
        return std::unexpected(context_reading(path).wrap(os_error(code)));
    }
    const auto nanoseconds = [](const timespec& at) {
        return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
    };
    // One field alone can repeat: a write may leave size and modification time as they were, but
    // the system still moves the change time, and a replacement file normally has another inode.
    return RecordsFileStamp{.exists = true,
                            .device = static_cast<std::uint64_t>(info.st_dev),
                            .inode = static_cast<std::uint64_t>(info.st_ino),
                            .size = static_cast<std::uint64_t>(info.st_size),
                            .modified_ns = nanoseconds(info.st_mtim),
                            .changed_ns = nanoseconds(info.st_ctim)};
}

// For callers that can go on without a stamp. None differs from every real stamp, so a failed look
// costs one more read at the next reload and hides no change.
std::optional<RecordsFileStamp> stamp_or_none(const std::filesystem::path& path) {
    auto stamp = file_stamp(path);
    if (!stamp) return std::nullopt;
    return *stamp;
}

// The body of the file, or none when there is no file.
Result<std::optional<RecordsData>> read_records_file(const std::filesystem::path& path,
                                                     const WipedBytes& key) {
    auto file = read_sealed_file(path, kMaxRecordsFileBytes);
    if (!file) return std::unexpected(file.error());
    // No file is a result of its own, kept apart from the errors. Callers start from empty records
    // on it; doing the same on an error would write over contents that could not be read.
    if (!*file) return std::optional<RecordsData>{};
    auto plaintext = open_sealed_bytes(path, **file, key.span(), kRecordsAd);
    if (!plaintext) return std::unexpected(plaintext.error());
    auto data = read_records_body(as_string(plaintext->span()));
    // Wiped before the result is checked, so a damaged body does not leave its decrypted text
    // behind.
    plaintext->wipe();
    if (!data) return std::unexpected(context_records_damaged(path).wrap(std::move(data.error())));
    return std::optional<RecordsData>(std::move(*data));
}

Result<void> write_records_file(const std::filesystem::path& path, const WipedBytes& key,
                                const RecordsData& data) {
    SecretText body = write_records_body(data);
    auto file = seal_bytes(as_bytes(body.view()), key.span(), kRecordsAd);
    // The plain body is no longer needed once sealed, and wiping it ahead of the check covers a
    // failed seal too.
    body.wipe();
    if (!file) return std::unexpected(file.error());
    return write_file_atomically(path, *file);
}

// The exclusive flock of the lock file, held while the handle lives. flock belongs to the open
// file description, so two stores of one process exclude each other as two windows do.
Result<FileHandle> lock_records_file(const RecordsStore& store) {
    const std::filesystem::path lock_path = records_lock_path(store.path);
    auto opened = open_file(lock_path, FileAccess::WritePrivate);
    if (!opened) return std::unexpected(context_writing_file(lock_path).wrap(opened.error().as_error()));
    FileHandle lock = std::move(opened->file);
    // Taken from the steady clock, so setting the system time neither shortens nor stretches the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + store.lock_wait;
    for (;;) {
        // Non-blocking, since a blocking flock could not keep to the deadline. The first try comes
        // before the deadline is looked at, so a `lock_wait` of zero still takes a free lock.
        if (::flock(lock.fd(), LOCK_EX | LOCK_NB) == 0) return lock;
        const int code = errno;
        // A signal interrupted the call, which says nothing about the lock, so it is tried again
        // without a pause.
        if (code == EINTR) continue;
        if (code != EWOULDBLOCK)
            return std::unexpected(context_writing_file(lock_path).wrap(os_error(code)));
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("{} is held by another program", lock_path.string());
        std::this_thread::sleep_for(kLockRetry);
    }
}

// Applies one change to `data`: whether it changed anything, or why it cannot be made.
Result<bool> apply_change(RecordsData& data, const RecordsChange& change) {
    if (const auto* add = std::get_if<records_change::AddPayment>(&change)) {
        auto& payments = data.payments;
        // Drops one payment per append: a list of 10000 goes to 9999 and back to 10000, and a
        // longer one read from a file keeps its length.
        if (payments.size() >= kMaxPayments) payments.erase(payments.begin());
        payments.push_back(add->payment);
        return true;
    }
    if (const auto* remove = std::get_if<records_change::RemovePayment>(&change)) {
        auto& payments = data.payments;
        // Searches from the back, because new payments are appended there and the same id may
        // occur more than once.
        const auto newest =
            std::find_if(payments.rbegin(), payments.rend(),
                         [&](const Payment& payment) { return payment.txid == remove->txid; });
        if (newest == payments.rend()) return false;
        // A reverse iterator's base lies one past its element, hence the step. For a match at
        // index 2 of 5, newest.base() is index 3 and std::next(newest).base() is index 2, the one
        // to erase.
        payments.erase(std::next(newest).base());
        return true;
    }
    const auto& note = std::get<records_change::SetNote>(change);
    auto& notes = data.notes;
    // Removing a note that is not there counts as no change, so it causes no write by itself.
    if (note.text.empty()) return notes.erase(note.id) != 0;
    const auto existing = notes.find(note.id);
    if (existing != notes.end()) {
        // Setting the same text again reports no change, which lets change_records leave the file
        // alone when nothing else is pending.
        if (existing->second == note.text) return false;
        existing->second = note.text;
        return true;
    }
    // Comes after the search for an existing note, so with 10000 notes held an old one can still
    // be edited or removed; only a new id is refused.
    if (notes.size() >= kMaxNotes) return fail("too many notes");
    notes.emplace(note.id, note.text);
    return true;
}

void apply_unsaved(const RecordsStore& store, RecordsData& data) {
    // One that no longer fits the file as it is now (a note past the limit) stays out of it.
    for (const RecordsChange& earlier : store.unsaved) (void)apply_change(data, earlier);
}

void adopt(RecordsStore& store, RecordsData data) {
    // Equal data leaves `generation` as it is, so whatever is derived from the records is not
    // rebuilt for nothing.
    if (data == store.data) return;
    store.data = std::move(data);
    ++store.generation;
}

// The change goes into memory only, to be written with the next save that succeeds.
Result<void> keep_unsaved(RecordsStore& store, RecordsChange change, Error why) {
    // `store.data` already contains the earlier unsaved changes, so just the new one is applied.
    // If it cannot be made, its own error takes the place of `why` and nothing is queued.
    auto applied = apply_change(store.data, change);
    if (!applied) return std::unexpected(applied.error());
    // A change without effect is not queued, but the caller still gets `why`, since the file could
    // not be consulted.
    if (*applied) {
        store.unsaved.push_back(std::move(change));
        ++store.generation;
    }
    return std::unexpected(std::move(why));
}

Result<void> change_records(RecordsStore& store, RecordsChange change) {
    if (!store.writable) {
        // The change is not added to `unsaved`: this store never writes, so nothing would ever
        // replay the list. The error comes back on success as well.
        auto applied = apply_change(store.data, change);
        if (!applied) return std::unexpected(applied.error());
        if (*applied) ++store.generation;
        return std::unexpected(not_written_error(store.path));
    }
    // The handle holds the lock until this function returns, so reading, writing and taking the
    // last stamp form one step for stores that use the lock.
    auto lock = lock_records_file(store);
    if (!lock) return keep_unsaved(store, std::move(change), std::move(lock.error()));
    // Taken before the read: a write between the two makes the next reload read again.
    const std::optional<RecordsFileStamp> read_stamp = stamp_or_none(store.path);
    auto fresh = read_records_file(store.path, store.key);
    if (!fresh) return keep_unsaved(store, std::move(change), std::move(fresh.error()));
    // Starts from the file and not from `store.data`, so what other stores added or removed since
    // the last look is kept. A missing file counts as empty records.
    RecordsData data = fresh->value_or(RecordsData{});
    apply_unsaved(store, data);
    auto applied = apply_change(data, change);
    // With unsaved changes waiting, a change without effect must still reach the write. Say a note
    // failed to save and is set again with the same text: the replay has put it into `data`, so
    // the change reports nothing new, yet the file still lacks it.
    if (!applied || (!*applied && store.unsaved.empty())) {
        adopt(store, std::move(data));
        // Nothing was written, so the stamp from before the read describes what the store now
        // holds.
        store.stamp = read_stamp;
        if (!applied) return std::unexpected(applied.error());
        return {};
    }
    if (auto written = write_records_file(store.path, store.key, data); !written) {
        // Appended last, which keeps the replay in the order the user made the changes. One
        // without effect needs no replay.
        if (*applied) store.unsaved.push_back(std::move(change));
        adopt(store, std::move(data));
        // The stamp from before the failed write, not a fresh one: should the file differ from
        // what was read, the next reload notices and reads it.
        store.stamp = read_stamp;
        return written;
    }
    // The written body holds the replayed changes, so replaying them again would add a payment
    // twice. One that no longer fitted is dropped here as well.
    store.unsaved.clear();
    adopt(store, std::move(data));
    // Taken while the lock is still held, and needed so that the next reload does not mistake this
    // store's own write for another's.
    store.stamp = stamp_or_none(store.path);
    return {};
}

}  // namespace

std::filesystem::path records_path(const std::filesystem::path& wallet_file) {
    std::filesystem::path path = wallet_file;
    // Replaces just the last extension: "wallet.old.json" gives "wallet.old.records".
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
    // Only notes where the two members are. They are read after the loop, payments first, so which
    // error is reported does not depend on their order in the text.
    for (const JsonMember& member : body.members()) {
        const JsonMember** slot = member.key == "payments" ? &payments
                                  : member.key == "notes"  ? &notes
                                                           : nullptr;
        if (!slot) continue;
        if (*slot) return std::unexpected(duplicate_field(member));
        *slot = &member;
    }
    // Both members are required, even when empty: the smallest body accepted is
    // {"payments":[],"notes":{}}.
    if (!payments) return std::unexpected(missing_field(body, "payments"));
    if (!notes) return std::unexpected(missing_field(body, "notes"));
    if (auto read = read_payments(payments->value, data.payments); !read)
        return std::unexpected(read.error());
    if (auto read = read_notes(notes->value, data.notes); !read)
        return std::unexpected(read.error());
    return data;
}

SecretText write_records_body(const RecordsData& data) {
    // Needs at most 107: 41 for braces and keys with colons, 5 inner commas, 1 comma between
    // payments and three numbers of up to 20 digits. A new field must raise this.
    constexpr std::size_t kPaymentFrame = 128;  // keys, punctuation and three numbers
    // Covers the 26 characters around the two lists.
    std::size_t bound = 64;
    for (const Payment& p : data.payments)
        bound += kPaymentFrame + escaped_bound(p.txid) + escaped_bound(p.id) + escaped_bound(p.to);
    // The 2 stands for the colon and the comma of each note.
    for (const auto& [id, text] : data.notes) bound += 2 + escaped_bound(id) + escaped_bound(text);

    std::string out;
    // Reserved once for the bound: were `out` to grow past it, the freed smaller allocation would
    // keep readable text that wipe_string cannot reach.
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
    // Sized to the text written, not to the bound, so the sealed body carries no padding.
    SecretText body(out.size());
    std::copy(out.begin(), out.end(), body.data());
    wipe_string(out);
    return body;
}

Result<RecordsStore> records_load(const std::filesystem::path& path, const WalletKeys& keys) {
    RecordsStore store = empty_store(path, keys);
    // Looked at before the read: if another store writes in between, the stamp is older than the
    // data and the next look reports a change. The other order could miss that write.
    store.stamp = stamp_or_none(path);
    auto data = read_records_file(path, store.key);
    // No store comes back on an error. The caller can then use records_store_after_failed_load,
    // which leaves the unreadable file untouched.
    if (!data) return std::unexpected(data.error());
    if (*data) store.data = std::move(**data);
    return store;
}

RecordsStore records_store_after_failed_load(const std::filesystem::path& path,
                                             const WalletKeys& keys) {
    RecordsStore store = empty_store(path, keys);
    store.writable = false;
    return store;
}

std::filesystem::path records_lock_path(const std::filesystem::path& records) {
    std::filesystem::path path = records;
    path += ".lock";
    return path;
}

Result<void> records_save(const RecordsStore& store) {
    // Refused before anything is sealed, since this store's data is not what the file holds. The
    // store is const here, so its stamp and unsaved list stay as they were.
    if (!store.writable) return std::unexpected(not_written_error(store.path));
    return write_records_file(store.path, store.key, store.data);
}

Result<void> records_add_payment(RecordsStore& store, Payment payment) {
    return change_records(store, records_change::AddPayment{std::move(payment)});
}

Result<void> records_remove_payment(RecordsStore& store, std::string_view txid) {
    return change_records(store, records_change::RemovePayment{std::string(txid)});
}

Result<void> records_set_note(RecordsStore& store, std::span<const std::uint8_t, 32> row_id,
                              std::string_view text) {
    // Cleaned before the lock is sought, so a text that is not UTF-8 fails without waiting or
    // reading the file.
    auto note = clean_note(text);
    if (!note) return std::unexpected(note.error());
    return change_records(store, records_change::SetNote{hex_encode(row_id), std::move(*note)});
}

bool records_file_changed(const RecordsStore& store) {
    if (!store.writable) return false;
    auto stamp = file_stamp(store.path);
    // An unset stamp counts as changed, as an empty optional differs from any value.
    return stamp && store.stamp != *stamp;
}

Result<bool> records_reload(RecordsStore& store) {
    if (!store.writable) return false;
    auto stamp = file_stamp(store.path);
    if (!stamp) return std::unexpected(stamp.error());
    if (store.stamp == *stamp) return false;
    // Reads without taking the lock, so a reload does not wait for a store that is saving.
    auto fresh = read_records_file(store.path, store.key);
    if (!fresh) return std::unexpected(fresh.error());
    RecordsData data = fresh->value_or(RecordsData{});
    apply_unsaved(store, data);
    // Set only after the read succeeded; a failed read leaves the old stamp, so the next call
    // tries again. It is the stamp from before the read, so a write in between shows up next time.
    store.stamp = *stamp;
    const std::uint64_t before = store.generation;
    adopt(store, std::move(data));
    // Another stamp need not mean other data: a file rewritten with the same records gives false
    // here.
    return store.generation != before;
}

std::optional<std::string> records_note(const RecordsStore& store,
                                        std::span<const std::uint8_t, 32> row_id) {
    // The same hex form that records_set_note stores, so both must keep using one encoding for the
    // key.
    const auto found = store.data.notes.find(hex_encode(row_id));
    if (found == store.data.notes.end()) return std::nullopt;
    return found->second;
}

std::optional<Payment> records_find_payment(const RecordsStore& store,
                                            std::span<const std::uint8_t, 32> row_id) {
    const std::string key = hex_encode(row_id);
    // Goes from the front, so among payments with the same id the earliest added is returned, as a
    // copy that later changes to the store do not touch.
    for (const Payment& payment : store.data.payments)
        if (payment.id == key) return payment;
    return std::nullopt;
}

}  // namespace vorlen
