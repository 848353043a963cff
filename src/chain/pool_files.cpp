/*
 * Writes the pending pool to disk as two files and parses the times file back. The transactions go
 * to mempool.json as one array, and mempool-times.txt holds a line with id and time for each entry
 * of pool_times. Parsing is lenient: a malformed line is skipped without affecting the others,
 * while text that is not valid UTF-8 yields no times at all.
 */
#include "chain/pool_files.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "chain/chain.hpp"
#include "ledger/tx_json.hpp"
#include "util/atomic_file.hpp"
#include "util/hex.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace vorlen {
namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<Hash32> parse_id(std::string_view text) {
    // Two digits per byte, so the decoded bytes fill the id exactly and the copy below cannot
    // overrun it.
    if (text.size() != 2 * Hash32{}.size() || !std::ranges::all_of(text, is_hex_digit)) {
        return std::nullopt;
    }
    auto bytes = hex_decode(text);
    if (!bytes) return std::nullopt;
    Hash32 id{};
    std::ranges::copy(*bytes, id.begin());
    return id;
}

// An unsigned decimal with at most one leading "+".
std::optional<std::uint64_t> parse_time(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Tested after the sign is removed, so a lone "+" is refused too.
    if (text.empty()) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so nothing wraps. With value at 1844674407370955161, a digit
        // of 5 gives the largest 64-bit number and passes; a digit of 6 is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Splits at the first space only, so a second space ends up in the time and the line is dropped.
// For a repeated id the last valid line wins.
void read_times_line(std::string_view line, PoolTimes& times) {
    line = trim_white_space(line);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    const auto id = parse_id(line.substr(0, space));
    if (!id) return;
    const auto time = parse_time(line.substr(space + 1));
    if (!time) return;
    times.insert_or_assign(*id, *time);
}

}  // namespace

std::string mempool_json_text(std::span<const Transaction> pool) {
    std::string text = "[";
    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (i != 0) text += ',';
        json_write_transaction(pool[i], text);
    }
    text += ']';
    return text;
}

std::vector<std::string> hex_txid_lines(const PoolTimes& times) {
    std::vector<std::string> lines;
    lines.reserve(times.size());
    for (const auto& [id, time] : times) lines.push_back(fmt::format("{} {}\n", hex_encode(id), time));
    return lines;
}

PoolTimes parse_pool_times(std::string_view text) {
    PoolTimes times;
    if (!is_valid_utf8(text)) return times;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Without a newline, end is npos and substr takes the whole rest, so an unterminated last
        // line is read too.
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        read_times_line(line, times);
    }
    return times;
}

Result<void> Chain::save_mempool() {
    const std::string json = mempool_json_text(pool);
    // A power cut leaves the old or the new content and never an empty file.
    if (auto saved = replace_file_durably(folder / "mempool.json", as_bytes(json)); !saved) {
        return std::unexpected(saved.error().as_error());
    }
    // Reached only once the transactions are on disk; after a failure the flag stays set and the
    // pool still counts as unsaved.
    pool_dirty = false;

    // pool_times holds exactly the pool's ids.
    std::vector<std::string> lines = hex_txid_lines(pool_times);
    // The map has no fixed order; sorting makes equal times give identical files.
    std::ranges::sort(lines);
    std::string text;
    for (const auto& line : lines) text += line;
    // The reader gives a transaction without a time the current time and ignores times without
    // a transaction, so an old times file costs nothing worse than fresh times.
    (void)replace_file_durably(folder / "mempool-times.txt", as_bytes(text));
    return {};
}

}  // namespace vorlen
