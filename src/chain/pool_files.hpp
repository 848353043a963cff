// The two pool files of the chain folder, written by Chain::save_mempool: "mempool.json" holds
// the pending transactions, "mempool-times.txt" the time each one entered the pool. Both are
// rewritten whole through a temporary sibling and a rename.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/pool.hpp"
#include "ledger/tx.hpp"

namespace vorlen {

// The largest pool files worth reading; a larger one counts as bad and is not read. A
// transaction's JSON takes under five characters per byte of its encoding (a byte as "255,", the
// member names), so a full pool needs under five times the weight cap; each line of the times
// file, at most 86 bytes, stands for a transaction of at least 74 bytes. Both with a margin.
inline constexpr std::uint64_t kMaxPoolJsonBytes = 6 * kPoolMaxWeight;
inline constexpr std::uint64_t kMaxPoolTimesBytes = 2 * (kPoolMaxWeight / 74 + 1) * 86;

// "mempool.json": one JSON array of the transactions in order, without any white space.
std::string mempool_json_text(std::span<const Transaction> pool);

// "<64 lower-case hex digits> <decimal time>\n" per entry, in the map's own order.
std::vector<std::string> hex_txid_lines(const PoolTimes& times);

// The content of "mempool-times.txt" as found on disk. Text that is not valid UTF-8 gives no
// times; a line that does not read as "<id> <time>" is skipped, and a later line for an id
// replaces an earlier one.
PoolTimes parse_pool_times(std::string_view text);

}  // namespace vorlen
