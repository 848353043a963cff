#include "swap/swap_store.hpp"

#include <fmt/format.h>

#include <mutex>

#include "util/atomic_file.hpp"
#include "util/context.hpp"
#include "wallet/sealed_file.hpp"

namespace vorlen::swap {

namespace {

// Every save of the program runs under it. A save that throws releases it on the way out, so it
// never blocks the saves after it.
std::mutex& save_lock() {
    static std::mutex lock;
    return lock;
}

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

std::filesystem::path swap_store_temporary_path(const std::filesystem::path& swaps_file) {
    std::filesystem::path path = swaps_file;
    path.replace_extension("swaps-tmp");
    return path;
}

WipedBytes swap_store_key(const WalletKeys& keys) { return sealed_file_key(kSwapsKeyTag, keys); }

Result<std::vector<Swap>> swap_store_load(const std::filesystem::path& path, ByteSpan key) {
    auto file = read_sealed_file(path, kMaxSwapsFileBytes);
    if (!file) return std::unexpected(file.error());
    if (!*file) return std::vector<Swap>();
    auto plaintext = open_sealed_bytes(path, **file, key, kSwapsAd);
    if (!plaintext) return std::unexpected(plaintext.error());
    auto swaps = parse_swaps_json(as_string(plaintext->span()));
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
        if (found) return std::unexpected(ambiguous_swap_id_error(id));
        found = &swap;
    }
    if (!found) return fail("no swap {}", id);
    return found;
}

Result<void> swap_store_save(SwapStore& store, const Swap& swap) {
    std::lock_guard guard(save_lock());
    auto loaded = swap_store_load(store.path, store.key.span());
    if (!loaded) return std::unexpected(loaded.error());
    store.swaps = std::move(*loaded);

    bool replaced = false;
    for (Swap& kept : store.swaps) {
        if (kept.id != swap.id) continue;
        if (kept.spend.view() != swap.spend.view() || kept.view.view() != swap.view.view())
            return std::unexpected(same_id_error(swap.id));
        kept = swap;
        replaced = true;
        break;
    }
    if (!replaced) store.swaps.push_back(swap);

    SecretText json = swaps_to_json(store.swaps);
    auto file = seal_bytes(as_bytes(json.view()), store.key.span(), kSwapsAd);
    json.wipe();
    if (!file) return std::unexpected(file.error());
    return write_file_atomically(store.path, *file, swap_store_temporary_path(store.path));
}

}  // namespace vorlen::swap
