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
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

struct RecordsStore {
    std::filesystem::path path;
    WipedBytes key;
    RecordsData data;
    // False for a file that could not be read when the wallet was opened: whatever it holds is
    // kept as it is, and changes stay in memory.
    bool writable = true;
};

// The wallet file's path with its extension replaced by "records" ("wallet.json" ->
// "wallet.records", "wallet" -> "wallet.records").
std::filesystem::path records_path(const std::filesystem::path& wallet_file);

// Only a missing file means "no records yet" (an empty store; nothing is created). Errors:
// "reading {path}" around the system's error, "{path} is damaged" (with the reader's message when
// the body is at fault), "{path} belongs to another wallet or is damaged".
Result<RecordsStore> records_load(const std::filesystem::path& path, const WalletKeys& keys);

// An empty store for a file that failed to load. It never writes: its changes are kept in memory
// and each one returns the error that says so.
RecordsStore records_store_after_failed_load(const std::filesystem::path& path,
                                             const WalletKeys& keys);

// Writes the whole file afresh with a new nonce.
Result<void> records_save(const RecordsStore& store);

// Appends (dropping the oldest when 10000 or more are held) and saves. A failed save keeps the
// change in memory.
Result<void> records_add_payment(RecordsStore& store, Payment payment);

// Sets, changes or removes (empty after trimming) the note of a row, and saves only when something
// changed. Errors: "a note must be text" (not UTF-8; nothing changes), "too many notes".
Result<void> records_set_note(RecordsStore& store, std::span<const std::uint8_t, 32> row_id,
                              std::string_view text);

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
