/*
 * Keeps the wallet's swaps in step between a sealed file and the list in SwapStore. Loading reads
 * the sealed bytes, opens them with the store's key and parses the JSON inside; open and reload
 * put the result in the store only once all of that has worked. Saving does not trust the list in
 * memory: under the lock it loads the file again, puts the one swap in, then serialises, seals and
 * writes the whole list.
 */
#include "swap/swap_store.hpp"

#include <fmt/format.h>

#include <system_error>
#include <variant>

#include "util/atomic_file.hpp"
#include "util/context.hpp"
#include "util/guarded.hpp"
#include "wallet/sealed_file.hpp"

namespace vorlen::swap {

namespace {

// Every save of the program runs under it. It ranks as the node's own saved-file lock does: inside
// the engine's lock building (rank `outside`), outside the chain and every later node lock, and
// nothing of the node is taken while it is held. It guards nothing in memory, so a save that
// throws leaves nothing half-changed and never blocks the saves after it.
Guarded<std::monostate>& save_lock() {
    static Guarded<std::monostate> lock("swap_save", LockRank::saved_unsent);
    return lock;
}

Error swaps_file_is_wallet_error(const std::filesystem::path& path) {
    return Error(fmt::format(
        "the swaps file {} would be the wallet file itself; give the wallet file another name",
        path.string()));
}

// Shows only the first 8 characters of the id; substr also copes with a shorter one.
Error same_id_error(std::string_view id) {
    return Error(fmt::format(
        "a swap with the same id ({}) is already kept in this wallet, so this one is not taken: "
        "an offer can never replace a swap you have. Ask for a new offer.",
        id.substr(0, 8)));
}

}  // namespace

std::filesystem::path swap_store_path(const std::filesystem::path& wallet_file) {
    std::filesystem::path path = wallet_file;
    path.replace_extension("swaps");
    return path;
}

WipedBytes swap_store_key(const WalletKeys& keys) { return sealed_file_key(kSwapsKeyTag, keys); }

Result<std::vector<Swap>> swap_store_load(const std::filesystem::path& path, ByteSpan key) {
    auto file = read_sealed_file(path, kMaxSwapsFileBytes);
    if (!file) return std::unexpected(file.error());
    // Two levels of absence: an error was returned above, while an empty optional means there is
    // no file yet and so no swaps.
    if (!*file) return std::vector<Swap>();
    auto plaintext = open_sealed_bytes(path, **file, key, kSwapsAd);
    if (!plaintext) return std::unexpected(plaintext.error());
    auto swaps = parse_swaps_json(as_string(plaintext->span()));
    // The plaintext holds key halves in hex. It is wiped before the parse result is looked at, so
    // a damaged file leaves no more behind than a good one.
    plaintext->wipe();
    if (!swaps) return std::unexpected(context_swaps_damaged(path).wrap(std::move(swaps.error())));
    return swaps;
}

Result<SwapStore> swap_store_open(const std::filesystem::path& path, const WalletKeys& keys) {
    SwapStore store;
    store.key = swap_store_key(keys);
    auto swaps = swap_store_load(path, store.key.span());
    if (!swaps) return std::unexpected(swaps.error());
    store.path = path;
    store.swaps = std::move(*swaps);
    return store;
}

Result<SwapStore> swap_store_open_for_wallet(const std::filesystem::path& wallet_file,
                                            const WalletKeys& keys) {
    const std::filesystem::path path = swap_store_path(wallet_file);
    // Checked before the open, so the wallet file is never read as if it held swaps.
    if (same_file(path, wallet_file)) return std::unexpected(swaps_file_is_wallet_error(path));
    auto store = swap_store_open(path, keys);
    if (!store) return std::unexpected(store.error());
    store->wallet_file = wallet_file;
    return store;
}

Result<void> swap_store_reload(SwapStore& store) {
    auto swaps = swap_store_load(store.path, store.key.span());
    if (!swaps) return std::unexpected(swaps.error());
    store.swaps = std::move(*swaps);
    return {};
}

Result<const Swap*> swap_store_find(const SwapStore& store, std::string_view id) {
    if (id.size() < 4) return fail("give at least the first 4 characters of the swap's id");
    const Swap* found = nullptr;
    for (const Swap& swap : store.swaps) {
        if (!swap.id.starts_with(id)) continue;
        // The loop runs on after a hit to notice a second one. With ids beginning "ab12c" and
        // "ab12d", "ab12" is ambiguous while "ab12c" finds the first.
        if (found) return std::unexpected(ambiguous_swap_id_error(id));
        found = &swap;
    }
    if (!found) return fail("no swap {}", id);
    return found;
}

Result<void> swap_store_save(SwapStore& store, const Swap& swap) {
    if (same_file(store.path, store.wallet_file))
        return std::unexpected(swaps_file_is_wallet_error(store.path));
    auto held = save_lock().lock_even_if_poisoned();
    auto loaded = swap_store_load(store.path, store.key.span());
    if (!loaded) return std::unexpected(loaded.error());
    // Drops changes made only in memory. It also destroys the old list, so `swap` must be the
    // caller's own copy and not an element of store.swaps, such as swap_store_find points to.
    store.swaps = std::move(*loaded);

    bool replaced = false;
    for (Swap& kept : store.swaps) {
        if (kept.id != swap.id) continue;
        // An equal id is an update only if both own key halves are equal too. Otherwise it is
        // another swap, and overwriting the record would lose the halves kept there, so nothing is
        // written.
        if (kept.spend.view() != swap.spend.view() || kept.view.view() != swap.view.view())
            return std::unexpected(same_id_error(swap.id));
        kept = swap;
        replaced = true;
        break;
    }
    if (!replaced) store.swaps.push_back(swap);

    SecretText json = swaps_to_json(store.swaps);
    auto file = seal_bytes(as_bytes(json.view()), store.key.span(), kSwapsAd);
    // Wiped before the sealing result is checked, so the key halves in the JSON go on the failure
    // path as well.
    json.wipe();
    if (!file) return std::unexpected(file.error());
    return write_file_atomically(store.path, *file);
}

}  // namespace vorlen::swap
