// TEMP-OPEN: stand-ins until the real ones land; removed on merge.
#include <fstream>

#include "chain.hpp"
#include "consensus.hpp"
#include "hex.hpp"
#include "tx_json.hpp"

namespace vorlen {

PoolTimes parse_pool_times(std::string_view text) {
    PoolTimes times;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.size() < 66 || line[64] != ' ') continue;
        auto id = hex_decode(line.substr(0, 64));
        if (!id || id->size() != 32) continue;
        Hash32 h{};
        std::copy(id->begin(), id->end(), h.begin());
        times[h] = std::stoull(std::string(line.substr(65)));
    }
    return times;
}

void txid_set_extend(std::span<const Transaction> txs, IdSet& ids) {
    for (const auto& tx : txs) ids.insert(transaction_id(tx));
}

Result<void> Chain::accept_pool_tx(Transaction tx) {
    const Hash32 id = transaction_id(tx);
    if (!pool_times.contains(id)) pool_times[id] = clock();
    pool.push_back(std::move(tx));
    pool_dirty = true;
    return {};
}

Result<void> Chain::save_mempool() {
    std::string text = "[";
    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (i) text += ",";
        json_write_transaction(pool[i], text);
    }
    text += "]";
    { std::ofstream(folder / "mempool.json") << text; }
    { std::ofstream(folder / "mempool-times.txt"); }
    pool_dirty = false;
    return {};
}

Result<int> Chain::add_block(Block block) {
    auto members = block_ring_members(block);
    const std::uint64_t size = block_size(block);
    if (auto w = append_record(block, size); !w) return std::unexpected(w.error());
    apply_block(std::move(block), std::move(*members), 0, size);
    (void)save_mempool();
    return 0;
}

}  // namespace vorlen
