// The swaps file beside the wallet file: every swap this wallet takes part in, with its own key
// halves, sealed under a key made from the spend secret. The file is read and rewritten whole.
//
// Saves of the whole program are serialised by one lock and read the file afresh inside it, so
// two threads saving different swaps keep each other's changes. Loads, reloads and finds take no
// lock: the file is replaced by a rename, so a reader sees the old or the new file whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ledger/keys.hpp"
#include "swap/swap_records.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen::swap {

inline constexpr std::string_view kSwapsKeyTag = "vrl_wallet_swaps";
inline constexpr std::string_view kSwapsAd = "vorlen wallet swaps v1";
// A file this large is refused unread (and never replaced): thousands of swaps with long logs
// stay far below it.
inline constexpr std::uint64_t kMaxSwapsFileBytes = 64ull << 20;

struct SwapStore {
    std::filesystem::path path;
    std::vector<Swap> swaps;  // file order, as last read or saved
    WipedBytes key;
    // The wallet file the swaps belong to, when known: a save never writes to it as the swaps
    // file. (A temporary file is always new, so it is never the wallet file either.)
    std::filesystem::path wallet_file{};
};

// The wallet file's path with its extension replaced by "swaps" ("wallet.json" -> "wallet.swaps",
// "wallet" and ".wallet" get ".swaps" appended).
std::filesystem::path swap_store_path(const std::filesystem::path& wallet_file);

// tagged_hash("vrl_wallet_swaps", spend secret).
WipedBytes swap_store_key(const WalletKeys& keys);

// A missing file (ENOENT, nothing else) is an empty list. Errors: "reading {path}" around the
// system's error, "{path} is not a file", "{path} is larger than N bytes", "{path} is damaged"
// (with the JSON reader's text when the plaintext is at
// fault), "{path} belongs to another wallet or is damaged".
Result<std::vector<Swap>> swap_store_load(const std::filesystem::path& path, ByteSpan key);
Result<SwapStore> swap_store_open(const std::filesystem::path& path, const WalletKeys& keys);
// The store at swap_store_path(wallet_file), which remembers the wallet file. Refused with "the
// swaps file {path} would be the wallet file itself; give the wallet file another name" when the
// two are one file (a wallet called "w.swaps").
Result<SwapStore> swap_store_open_for_wallet(const std::filesystem::path& wallet_file,
                                            const WalletKeys& keys);
// On an error the store's list stays as it was.
Result<void> swap_store_reload(SwapStore& store);
// By the whole id or its beginning (at least 4 characters, byte for byte). The pointer is into
// the store's list: copy the swap before the list changes.
Result<const Swap*> swap_store_find(const SwapStore& store, std::string_view id);
// Refused, before anything is read or written, when the swaps file is the wallet file. Reads the
// file afresh, replaces the record of the swap's id (or appends it) and writes the file
// whole. Nothing is written unless that read gave the whole file or found none: a file that
// cannot be read or opened holds key halves that exist nowhere else. After the fresh read the
// store's list is the file's, with the swap in it even when the write then fails.
Result<void> swap_store_save(SwapStore& store, const Swap& swap);

}  // namespace vorlen::swap
