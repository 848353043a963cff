/*
 * Stores the list of messages in flight as sealed JSON beside the wallet file. Loading reads,
 * opens and strictly parses the file; saving builds the whole body anew, seals it and replaces the
 * file in one step. Neither takes the lock, so a caller that changes the list must hold the handle
 * from lock_sent_messages from before the load until after the save. The key comes from the
 * wallet's keys, and both directions must use the same key and associated data.
 */
#include "ton/sent_messages_file.hpp"

#include <fmt/format.h>
#include <sys/file.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "ton/sent_messages.hpp"
#include "util/atomic_file.hpp"
#include "util/context.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "wallet/sealed_file.hpp"

namespace vorlen::ton {

namespace {

// Must stay in step with entry_of, which requires each of these members: a new one makes files
// saved without it unreadable unless the reader allows for that.
JsonValue entry_json(const SentMessage& entry) {
    JsonValue object = JsonValue::object();
    object.add_member("wallet", JsonValue::string(hex_encode(entry.wallet)));
    object.add_member("seqno", JsonValue::number(entry.seqno));
    object.add_member("valid_until", JsonValue::number(entry.valid_until));
    object.add_member("dest", JsonValue::string(entry.dest.to_raw()));
    // Amounts are decimal text because they may exceed 64 bits. A null stands for no fixed value,
    // which differs from an amount of "0".
    object.add_member("value",
                      entry.value ? JsonValue::string(u128_to_string(*entry.value)) : JsonValue());
    return object;
}

// Exactly one member named `key`.
Result<const JsonValue*> member(const JsonValue& object, std::string_view key) {
    // Refuses a repeated key as well as a missing one, so the result does not depend on which copy
    // find returns. The pointer leads into the object and is good only while that lives.
    if (object.count(key) != 1) return fail("the entry needs one \"{}\"", key);
    return object.find(key);
}

// The maximum is checked before the caller narrows the number: a seqno of 4294967296 is refused
// here, where a bare cast to 32 bits would make it 0.
Result<std::uint64_t> whole_number(const JsonValue& object, std::string_view key,
                                   std::uint64_t max) {
    auto value = member(object, key);
    if (!value) return std::unexpected(value.error());
    const JsonValue& number = **value;
    if (number.kind() != JsonValue::Kind::Number ||
        number.number_kind() != JsonValue::NumberKind::Unsigned || number.as_u64() > max)
        return fail("\"{}\" is not a whole number in range", key);
    return number.as_u64();
}

Result<std::string> text_of(const JsonValue& object, std::string_view key) {
    auto value = member(object, key);
    if (!value) return std::unexpected(value.error());
    if ((*value)->kind() != JsonValue::Kind::String) return fail("\"{}\" is not a text", key);
    return (*value)->as_string();
}

Result<SentMessage> entry_of(const JsonValue& object) {
    if (object.kind() != JsonValue::Kind::Object) return fail("an entry is not an object");
    SentMessage entry;
    auto wallet = text_of(object, "wallet");
    if (!wallet) return std::unexpected(wallet.error());
    auto wallet_bytes = hex_decode(*wallet);
    // The size must be checked before the copy, which writes into an array of fixed length.
    if (!wallet_bytes || wallet_bytes->size() != entry.wallet.size())
        return fail("\"wallet\" is not 32 bytes of hex");
    std::copy(wallet_bytes->begin(), wallet_bytes->end(), entry.wallet.begin());
    auto seqno = whole_number(object, "seqno", std::numeric_limits<std::uint32_t>::max());
    if (!seqno) return std::unexpected(seqno.error());
    entry.seqno = static_cast<std::uint32_t>(*seqno);
    auto valid_until =
        whole_number(object, "valid_until", std::numeric_limits<std::uint64_t>::max());
    if (!valid_until) return std::unexpected(valid_until.error());
    entry.valid_until = *valid_until;
    auto dest = text_of(object, "dest");
    if (!dest) return std::unexpected(dest.error());
    auto address = parse_raw_ton_address(*dest);
    if (!address) return std::unexpected(address.error());
    entry.dest = *address;
    // The member must be there even when it is null, so an entry that lost its value is not taken
    // for one that pays the whole balance.
    auto value = member(object, "value");
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_null()) {
        if ((*value)->kind() != JsonValue::Kind::String) return fail("\"value\" is not a text");
        auto coins = parse_u128_decimal((*value)->as_string());
        if (!coins) return fail("\"value\" is not an amount");
        entry.value = *coins;
    }
    return entry;
}

// One bad entry fails the whole list. Skipping it would make its wallet look free while its
// message may still be taken.
Result<std::vector<SentMessage>> parse_body(std::string_view text) {
    auto json = json_parse(text);
    if (!json) return std::unexpected(json.error());
    if (json->kind() != JsonValue::Kind::Object || json->count("messages") != 1)
        return fail("the body needs one \"messages\"");
    const JsonValue* messages = json->find("messages");
    if (messages->kind() != JsonValue::Kind::Array) return fail("\"messages\" is not a list");
    if (messages->items().size() > kMaxSentMessages) return fail("too many messages");
    std::vector<SentMessage> list;
    for (const JsonValue& item : messages->items()) {
        auto entry = entry_of(item);
        if (!entry) return std::unexpected(entry.error());
        list.push_back(*entry);
    }
    return list;
}

Error is_the_wallet_file(const std::filesystem::path& path) {
    return Error(fmt::format(
        "the file of TON messages in flight {} would be the wallet file itself; give the wallet "
        "file another name",
        path.string()));
}

}  // namespace

// Swaps the extension, or adds one: "main.dat" and "main" both give "main.ton-messages". A wallet
// file that already has this extension maps to itself, which sent_messages_file_for_wallet checks
// for.
std::filesystem::path sent_messages_path(const std::filesystem::path& wallet_file) {
    std::filesystem::path path = wallet_file;
    path.replace_extension("ton-messages");
    return path;
}

Result<SentMessagesFile> sent_messages_file_for_wallet(const std::filesystem::path& wallet_file,
                                                       const WalletKeys& keys) {
    SentMessagesFile file;
    file.path = sent_messages_path(wallet_file);
    file.lock_path = file.path;
    // Appends to the name itself, giving "main.ton-messages-lock" in the same directory.
    file.lock_path += "-lock";
    // Without these two checks a save would replace the wallet file with the list, or the lock
    // would open the wallet file for writing.
    if (same_file(file.path, wallet_file)) return std::unexpected(is_the_wallet_file(file.path));
    if (same_file(file.lock_path, wallet_file))
        return std::unexpected(is_the_wallet_file(file.lock_path));
    file.key = sealed_file_key(kSentMessagesKeyTag, keys);
    return file;
}

Result<std::vector<SentMessage>> load_sent_messages(const SentMessagesFile& file) {
    auto bytes = read_sealed_file(file.path, kMaxSentMessagesFileBytes);
    if (!bytes) return std::unexpected(bytes.error());
    // No file yet means that nothing was sent: an empty list, not an error. A file that is there
    // but does not open or parse is an error, so damage is not mistaken for an empty list.
    if (!*bytes) return std::vector<SentMessage>();
    auto plaintext = open_sealed_bytes(file.path, **bytes, file.key.span(), kSentMessagesAd);
    if (!plaintext) return std::unexpected(plaintext.error());
    auto list = parse_body(as_string(plaintext->span()));
    // Wiped before the result is checked, so the plain text goes on failure too. The entries hold
    // their own copies and do not point into it.
    plaintext->wipe();
    if (!list) return std::unexpected(context_records_damaged(file.path).wrap(list.error()));
    return list;
}

// Writes the full list each time; an empty list becomes a file with no messages in it, and the
// file is not deleted.
Result<void> save_sent_messages(const SentMessagesFile& file, std::span<const SentMessage> list) {
    JsonValue body = JsonValue::object();
    JsonValue messages = JsonValue::array();
    for (const SentMessage& entry : list) messages.push_back(entry_json(entry));
    body.add_member("messages", std::move(messages));
    std::string text;
    json_write(body, text);
    auto sealed = seal_bytes(as_bytes(text), file.key.span(), kSentMessagesAd);
    if (!sealed) return std::unexpected(sealed.error());
    return write_file_atomically(file.path, *sealed);
}

// Waits without a time limit until the lock is free. It uses a file of its own because saving
// replaces the list's file, and a lock taken on a replaced file would stay with the old one.
Result<FileHandle> lock_sent_messages(const SentMessagesFile& file) {
    auto opened = open_file(file.lock_path, FileAccess::WritePrivate);
    if (!opened) {
        return std::unexpected(
            Error(fmt::format("locking {}", file.lock_path.string()), opened.error().as_error()));
    }
    // flock belongs to the open file description: two threads of one process exclude each other
    // as two programs do.
    while (::flock(opened->file.fd(), LOCK_EX) != 0) {
        // A signal can break off the wait before the lock is held, so the call is made again.
        if (errno == EINTR) continue;
        return std::unexpected(
            Error(fmt::format("locking {}", file.lock_path.string()), os_error(errno)));
    }
    // The lock lasts as long as this descriptor is open, so the caller must keep the handle until
    // its work on the list is done.
    return std::move(opened->file);
}

}  // namespace vorlen::ton
