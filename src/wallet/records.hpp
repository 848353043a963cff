// The records file beside the wallet file: what only the sender of a payment knows (recipient,
// amount, fee, time, transaction id) and the user's notes on history rows, encrypted under a key
// derived from the spend secret.
//
// Layout: a 12-byte nonce, then the ChaCha20-Poly1305 (IETF) encryption of the compact JSON body
// {"payments":[{"txid":…,"id":…,"to":…,"amount":…,"fee":…,"time":…},…],"notes":{id:text,…}}
// with its 16-byte tag, associated data "vorlen wallet records v1".
//
// A store is a plain value with no lock of its own: its owner keeps it behind one mutex and calls
// every operation, the file write included, with that mutex held.
//
// Several windows may open one wallet, each with a store of its own, so no store writes what it
// holds in memory: each change reads the file afresh under an exclusive flock of the lock file
// beside it ("wallet.records.lock"), applies itself (and any change of this store that no save has
// written yet), writes the whole file and lets the lock go. records_reload brings a store up to
// date with what the others wrote.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledger/keys.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret_buffer.hpp"

namespace vorlen {

inline constexpr std::string_view kRecordsKeyTag = "vrl_wallet_records";
inline constexpr std::string_view kRecordsAd = "vorlen wallet records v1";
inline constexpr std::size_t kRecordsNonceBytes = 12;
inline constexpr std::size_t kRecordsKeyBytes = 32;
inline constexpr std::size_t kMaxPayments = 10000;
inline constexpr std::size_t kMaxNotes = 10000;
// Unicode scalar values, not bytes.
inline constexpr std::size_t kMaxNoteLength = 200;

// The largest records file worth reading: twice what the limits above let the program write.
// A payment takes under 1 KiB (two ids, an address, three numbers); a note at most 1270 bytes
// (its id and 200 characters escaped as \u00XX each). Larger files are refused unread.
inline constexpr std::uint64_t kMaxRecordsFileBytes =
    kRecordsNonceBytes + 16 + 2 * (64 + kMaxPayments * 1024 + kMaxNotes * 1270);

// One payment sent from this program.
struct Payment {
    std::string txid;  // transaction id, 64 lower-case hex digits
    std::string id;    // key image of the first input: the `id` of the payment's history row
    std::string to;    // the recipient's address text
    std::uint64_t amount = 0;
    std::uint64_t fee = 0;
    std::uint64_t time = 0;  // when the user confirmed it, Unix seconds

    friend bool operator==(const Payment&, const Payment&) = default;
};

struct RecordsData {
    std::vector<Payment> payments;             // oldest first
    std::map<std::string, std::string> notes;  // history row id (hex) -> note

    friend bool operator==(const RecordsData&, const RecordsData&) = default;
};

// One change a store makes to the records; a save applies it to the file as it is then.
namespace records_change {
struct AddPayment {
    Payment payment;
};
// The newest payment with this transaction id goes.
struct RemovePayment {
    std::string txid;
};
// A note as stored (cleaned); empty removes it.
struct SetNote {
    std::string id;
    std::string text;
};
}  // namespace records_change
using RecordsChange =
    std::variant<records_change::AddPayment, records_change::RemovePayment, records_change::SetNote>;

// What a store last saw of the file: another window's write gives another stamp.
struct RecordsFileStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const RecordsFileStamp&, const RecordsFileStamp&) = default;
};

// How long a save waits for another window's save to let the lock go.
inline constexpr std::chrono::milliseconds kRecordsLockWait{20000};

struct RecordsStore {
    std::filesystem::path path;
    WipedBytes key;
    RecordsData data;
    // False for a file that could not be read when the wallet was opened: whatever it holds is
    // kept as it is, and changes stay in memory.
    bool writable = true;
    // This store's changes that no save has written yet, oldest first. They are part of `data`;
    // every later save writes them again on top of the file as it is then, and a reload keeps them.
    std::vector<RecordsChange> unsaved{};
    // The file as this store last read or wrote it; none before the first look.
    std::optional<RecordsFileStamp> stamp{};
    // Raised whenever `data` changes, so that what is derived from it can be made again.
    std::uint64_t generation = 0;
    std::chrono::milliseconds lock_wait = kRecordsLockWait;
};

// The wallet file's path with its extension replaced by "records" ("wallet.json" ->
// "wallet.records", "wallet" -> "wallet.records").
std::filesystem::path records_path(const std::filesystem::path& wallet_file);

// Only a missing file means "no records yet" (an empty store; nothing is created). Errors:
// "reading {path}" around the system's error, "{path} is not a file" (a folder, a FIFO, a device),
// "{path} is larger than N bytes", "{path} is damaged" (with the reader's message when
// the body is at fault), "{path} belongs to another wallet or is damaged".
Result<RecordsStore> records_load(const std::filesystem::path& path, const WalletKeys& keys);

// An empty store for a file that failed to load. It never writes: its changes are kept in memory
// and each one returns the error that says so.
RecordsStore records_store_after_failed_load(const std::filesystem::path& path,
                                             const WalletKeys& keys);

// The lock file beside the records file: its path with ".lock" appended.
std::filesystem::path records_lock_path(const std::filesystem::path& records);

// Writes the store's `data` as the whole file afresh with a new nonce, without reading what is
// there (the changes below read it first).
Result<void> records_save(const RecordsStore& store);

// Each change below takes the lock, reads the file afresh, applies the store's unsaved changes and
// then its own, writes the whole file only when that changed something, and lets the lock go; the
// store then holds what it wrote. A lock held by another program past `lock_wait` ("{lock} is
// held by another program"), a file that cannot be read (it is never written over then) and a
// failed write keep the change in memory, as unsaved, and give the error.

// Appends (dropping the oldest when 10000 or more are held).
Result<void> records_add_payment(RecordsStore& store, Payment payment);

// Removes the newest payment with the transaction id (64 hex digits); none is no error.
Result<void> records_remove_payment(RecordsStore& store, std::string_view txid);

// Sets, changes or removes (empty after trimming) the note of a row. Errors: "a note must be
// text" (not UTF-8; nothing changes), "too many notes" (nothing changes).
Result<void> records_set_note(RecordsStore& store, std::span<const std::uint8_t, 32> row_id,
                              std::string_view text);

// Reads the file again when it is not the one this store last read or wrote, and keeps the
// store's unsaved changes on top; true when `data` changed. A file that cannot be read leaves the
// store as it was and gives the error. A store after a failed load never reloads.
Result<bool> records_reload(RecordsStore& store);
// Whether the file is not the one this store last read or wrote (one stat); false for a store
// after a failed load and when the file cannot be looked at.
bool records_file_changed(const RecordsStore& store);

std::optional<std::string> records_note(const RecordsStore& store,
                                        std::span<const std::uint8_t, 32> row_id);

// The oldest payment whose "id" is the row id's hex text.
std::optional<Payment> records_find_payment(const RecordsStore& store,
                                            std::span<const std::uint8_t, 32> row_id);

// ---- The pieces of load and save, for tests and fuzzing ----

// The decrypted body. Errors are the JSON reader's messages, with where they occur.
Result<RecordsData> read_records_body(std::string_view text);
// The compact body: members in written order, notes in ascending key order.
SecretText write_records_body(const RecordsData& data);
// tagged_hash("vrl_wallet_records", spend secret).
WipedBytes records_key(const WalletKeys& keys);

}  // namespace vorlen
