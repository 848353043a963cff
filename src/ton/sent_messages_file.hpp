// The file beside the wallet file that holds the wallet's TON messages in flight, so that a
// restart, every swap worker and a second copy of the program know of a message that may still
// be taken before they sign another. It shares the container of the records and swaps files: a
// 12-byte nonce, then the ChaCha20-Poly1305 encryption of a compact JSON body under a key made
// from the spend secret. Read-change-write happens under an flock of a lock file beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "ledger/keys.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/file_io.hpp"

namespace vorlen::ton {

struct SentMessage;

inline constexpr std::string_view kSentMessagesKeyTag = "vrl_wallet_ton_messages";
inline constexpr std::string_view kSentMessagesAd = "vorlen wallet ton messages v1";
// The file holds a handful of entries; anything near this is not one of ours.
inline constexpr std::uint64_t kMaxSentMessagesFileBytes = 1u << 20;
inline constexpr std::size_t kMaxSentMessages = 256;

struct SentMessagesFile {
    std::filesystem::path path;
    std::filesystem::path lock_path;
    WipedBytes key;
};

// The wallet file's path with its extension replaced by "ton-messages" ("wallet.json" ->
// "wallet.ton-messages"); the lock file is that path with "-lock" appended.
std::filesystem::path sent_messages_path(const std::filesystem::path& wallet_file);

// The file of `wallet_file`, refused with "the file of TON messages in flight {} would be the
// wallet file itself; give the wallet file another name" when it or its lock file is the wallet
// file.
Result<SentMessagesFile> sent_messages_file_for_wallet(const std::filesystem::path& wallet_file,
                                                       const WalletKeys& keys);

// A missing file is an empty list. Errors: "reading {path}", "{path} is damaged" (with the
// reader's text when the plaintext is at fault), "{path} belongs to another wallet or is damaged".
// A file that cannot be read is never written over: it may name a message still on its way.
Result<std::vector<SentMessage>> load_sent_messages(const SentMessagesFile& file);
Result<void> save_sent_messages(const SentMessagesFile& file, std::span<const SentMessage> list);

// Holds the lock file's flock while it lives; waits for another holder, of this process or not.
// Errors: "locking {lock path}" around the system's error.
Result<FileHandle> lock_sent_messages(const SentMessagesFile& file);

}  // namespace vorlen::ton
