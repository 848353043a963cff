#include "chain/chain_open.hpp"

#include <fmt/core.h>
#include <sys/file.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "chain/chain_files.hpp"
#include "chain/consensus.hpp"
#include "chain/pool.hpp"
#include "chain/pool_files.hpp"
#include "chain/switch_journal.hpp"
#include "ledger/ids.hpp"
#include "ledger/tx_json.hpp"
#include "util/atomic_file.hpp"
#include "util/context.hpp"
#include "util/hex.hpp"

namespace vorlen {

namespace {

constexpr std::uint64_t kPowWindow = 60;
constexpr std::size_t kReadBuffer = 8192;
constexpr std::string_view kMagic = "vorlen chain v2\n";
constexpr std::string_view kMagicPrefix = "vorlen chain v";
constexpr std::uint64_t kMagicRecordSize = 20;
// A record holds one block of at most the largest allowed size and three fields after it; a
// longer length field is damage, found without reading or allocating what it claims.
constexpr std::uint64_t kMaxRecordBody = kMaxBlockSize + 20;
constexpr int kRenameAttempts = 10;
constexpr std::chrono::milliseconds kRenamePause{200};
constexpr std::string_view kCutPrefix = "chain.bin.cut-";
constexpr std::size_t kCutCopiesKept = 3;

// Failures that another program holding the file (a backup tool, a virus scanner) causes, and
// that go away once it lets go.
bool busy_failure(int code) { return code == EACCES || code == EPERM || code == EBUSY; }

Bytes magic_record_bytes() {
    Bytes record;
    append_u32(record, static_cast<std::uint32_t>(kMagic.size()));
    append_bytes(record, as_bytes(kMagic));
    return record;
}

// Reads a file front to back through a small buffer, so that a chain file of any length costs
// one buffer plus the record being read.
class SequentialReader {
  public:
    SequentialReader(const FileHandle& file, std::uint64_t length) : file_(file), length_(length) {}

    // Fills `out` from the current position; the caller has checked that the file holds it.
    Result<void> read(std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            if (start_ == filled_) {
                if (auto refilled = refill(); !refilled) return refilled;
            }
            const std::size_t take = std::min(out.size() - done, filled_ - start_);
            std::memcpy(out.data() + done, buffer_.data() + start_, take);
            start_ += take;
            done += take;
        }
        return {};
    }

  private:
    Result<void> refill() {
        const std::uint64_t left = length_ > position_ ? length_ - position_ : 0;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadBuffer));
        if (want == 0) return std::unexpected(unexpected_end_error());
        auto read = file_.read_exact_at(position_, std::span(buffer_.data(), want));
        if (!read) return read;
        position_ += want;
        start_ = 0;
        filled_ = want;
        return {};
    }

    const FileHandle& file_;
    std::uint64_t length_;
    std::uint64_t position_ = 0;
    std::array<std::uint8_t, kReadBuffer> buffer_{};
    std::size_t start_ = 0;
    std::size_t filled_ = 0;
};

std::string in_folder(std::string_view text, const std::filesystem::path& folder) {
    return fmt::format(fmt::runtime(text), folder.string());
}

std::unexpected<Error> newer_version(const std::filesystem::path& folder) {
    return fail(in_folder("{} holds a chain of a newer Vorlen version; use that version, or move "
                          "the folder away to start fresh",
                          folder));
}

std::string corrupt_chain_text(const std::filesystem::path& folder) {
    return in_folder("corrupt chain.bin in {}; move the folder away to start fresh", folder);
}

// Step of the read: the records of "chain.bin" up to the first one that is torn or does not
// decode. Only damage at the very start of the file is fatal. Gives the file's length.
Result<std::uint64_t> read_records(const std::filesystem::path& folder, OpenWork& work) {
    auto opened = open_whole_file(folder / "chain.bin");
    if (!opened) return std::unexpected(std::move(opened.error().error));
    const FileHandle& file = opened->file;
    const std::uint64_t total = opened->length;

    SequentialReader reader(file, total);
    std::uint64_t p = 0;
    Bytes body;
    for (;;) {
        if (total - p < 4) break;
        std::array<std::uint8_t, 4> field{};
        if (auto read = reader.read(field); !read) return std::unexpected(read.error());
        const std::uint64_t m = std::uint64_t{field[0]} | std::uint64_t{field[1]} << 8 |
                                std::uint64_t{field[2]} << 16 | std::uint64_t{field[3]} << 24;
        if (total - p - 4 < m) break;
        if (m > kMaxRecordBody) {
            if (p == 0) {
                std::array<std::uint8_t, kMagicPrefix.size()> prefix{};
                if (auto read = reader.read(prefix); !read) return std::unexpected(read.error());
                if (as_string(prefix) == kMagicPrefix) return newer_version(folder);
            }
            if (work.records.empty()) {
                return std::unexpected(
                    Error(fmt::format("a record of {} bytes, longer than any block", m))
                        .wrap(corrupt_chain_text(folder)));
            }
            break;
        }
        body.resize(static_cast<std::size_t>(m));
        if (auto read = reader.read(body); !read) {
            // The file shrank under us: what is left is a torn tail like any other.
            if (read.error().os_code() == 0) break;
            return std::unexpected(read.error());
        }
        if (p == 0 && m >= kMagicPrefix.size() &&
            as_string(ByteSpan(body).first(kMagicPrefix.size())) == kMagicPrefix) {
            if (as_string(body) != kMagic) return newer_version(folder);
            work.has_magic = true;
            p = 4 + m;
            continue;
        }
        ByteCursor cursor(body);
        auto stored = decode_stored_block(cursor);
        if (!stored) {
            if (work.records.empty()) {
                return std::unexpected(std::move(stored.error()).wrap(corrupt_chain_text(folder)));
            }
            break;
        }
        OpenRecord record;
        record.offset = p;
        record.stored = std::move(*stored);
        work.records.push_back(std::move(record));
        p += 4 + m;
    }
    work.valid_end = p;
    return total;
}

// Link, checkpoint and point checks of every record, and the difficulty each height had to meet.
void first_checks(const Chain& chain, OpenWork& work) {
    std::vector<std::uint64_t> timestamps;
    std::vector<Work> difficulties;
    work.kept = 0;
    for (std::uint64_t k = 0; k < work.records.size(); ++k) {
        OpenRecord& record = work.records[k];
        const BlockHeader& header = record.stored.block.header;
        record.id = block_id(header);
        if (k >= 1 && (header.height != k || header.prev != work.records[k - 1].id)) {
            work.drop_from(k, fmt::format("does not follow block {}", k - 1));
            return;
        }
        const auto checkpoint = std::find_if(chain.checkpoints.begin(), chain.checkpoints.end(),
                                             [k](const Checkpoint& c) { return c.height == k; });
        if (checkpoint != chain.checkpoints.end() && checkpoint->id != record.id) {
            work.drop_from(k, "is not the block the network has at that height");
            return;
        }
        auto members = block_ring_members(record.stored.block);
        if (!members || record.stored.block.txs.empty()) {
            work.drop_from(k, "is damaged on the disk",
                           "no transactions, or an output that is not a valid point");
            return;
        }
        record.members = std::move(*members);
        record.difficulty = Chain::required_difficulty(chain.network, timestamps, difficulties);
        timestamps.push_back(header.timestamp);
        difficulties.push_back(record.difficulty);
        work.kept = k + 1;
    }
}

// The proof of work of the most recent kept blocks above the last checkpoint, one at a time.
Result<void> check_recent_pow(Chain& chain, OpenWork& work, std::uint64_t window) {
    const std::uint64_t n = work.kept;
    const std::uint64_t c = last_checkpoint_below(chain.checkpoints, n);
    const std::uint64_t first = std::max(n > window ? n - window : 0, c + 1);
    for (std::uint64_t h = first; h < n; ++h) {
        const OpenRecord& record = work.records[h];
        if (record.difficulty < 2) continue;
        const BlockHeader& header = record.stored.block.header;
        auto hash = randomx_hash(chain.pow_hasher, work.records[pow_seed_height(h)].id,
                                 block_header_bytes(header));
        if (!hash) return std::unexpected(std::move(hash.error()));
        if (!pow_meets_difficulty(*hash, record.difficulty)) {
            work.drop_from(h, "was mined with less work than the chain asks for",
                           fmt::format("its hash does not meet difficulty {}",
                                       u128_to_string(record.difficulty)));
            return {};
        }
    }
    return {};
}

// The first height whose segment file a pruned folder still holds.
std::uint64_t first_kept_segment_height(const Chain& chain, std::uint64_t n) {
    const std::uint64_t last = (n - 1) / Chain::segment_blocks;
    for (std::uint64_t s = 0; s + 1 <= last; ++s) {
        std::error_code error;
        if (std::filesystem::exists(prunable_segment_path(chain.folder, s), error)) {
            return s * Chain::segment_blocks;
        }
    }
    return last * Chain::segment_blocks;
}

// Range proofs and signatures of one kept record, checked against its transaction root.
Result<void> load_prunable(const Chain& chain, OpenRecord& record, std::uint64_t height) {
    auto parts = read_prunable_parts(chain, height, record.stored.prunable_offset,
                                     record.stored.prunable_len);
    if (!parts) return std::unexpected(std::move(parts.error()));
    Block block = record.stored.block;
    if (auto attached = attach_prunable_parts(block, std::move(*parts)); !attached) {
        return attached;
    }
    if (transaction_root(block.txs) != block.header.tx_root) {
        return fail("block {} does not match its transaction root", height);
    }
    record.stored.block = std::move(block);
    record.loaded = true;
    return {};
}

// The lowest height whose prunable parts must be in memory for `n` kept blocks.
std::uint64_t read_back_start(const Chain& chain, std::uint64_t n, bool converting) {
    std::uint64_t w = n;
    if (converting) w = std::min(n, last_checkpoint_below(chain.checkpoints, n) + 1);
    w = w > Chain::keep_prunable ? w - Chain::keep_prunable : 0;
    return std::max(w, chain.pruned_below);
}

Result<void> read_back_prunable(const Chain& chain, OpenWork& work, bool converting) {
    std::uint64_t start = read_back_start(chain, work.kept, converting);
    if (start >= work.kept) return {};
    std::error_code error;
    if (!std::filesystem::is_directory(chain.folder / "prunable", error)) {
        return fail(fmt::format(
            "The folder {0} has lost its \"prunable\" folder, which holds the signatures of its "
            "blocks. Put it back, or move {0} away to start fresh",
            chain.folder.string()));
    }
    // A fault lowers the kept length and with it the window, which may then reach heights below
    // the ones read so far; those are read in turn, until a pass finds no new fault.
    std::uint64_t end = work.kept;
    for (;;) {
        for (std::uint64_t h = start; h < end && h < work.kept; ++h) {
            auto loaded = load_prunable(chain, work.records[h], h);
            if (loaded) continue;
            const Error& failure = loaded.error();
            if (const int code = failure.os_code(); code != 0) {
                return std::unexpected(failure.wrap(
                    fmt::format("Could not read the chain files in {}. {}. Nothing was changed",
                                chain.folder.string(), chain_read_advice(code))));
            }
            work.drop_from(h, "is damaged on the disk", failure.full_text());
            break;
        }
        const std::uint64_t lower = read_back_start(chain, work.kept, converting);
        if (lower >= start) return {};
        end = start;
        start = lower;
    }
}

// The transactions of the dropped blocks, coinbases left out, in height order. A block whose
// parts cannot be read contributes nothing.
std::vector<Transaction> dropped_transactions(const Chain& chain, OpenWork& work) {
    std::vector<Transaction> collected;
    for (std::uint64_t h = work.kept; h < work.records.size(); ++h) {
        OpenRecord& record = work.records[h];
        if (!record.loaded && !load_prunable(chain, record, h)) continue;
        for (const Transaction& tx : record.stored.block.txs) {
            if (!tx.coinbase) collected.push_back(clone_transaction(tx));
        }
    }
    return collected;
}

// The whole file, or nothing when it is missing, cannot be read, is not a regular file or is
// longer than `max_length`.
std::optional<Bytes> read_small_file(const std::filesystem::path& path, std::uint64_t max_length) {
    auto opened = open_whole_file(path, max_length);
    if (!opened) return std::nullopt;
    Bytes bytes(static_cast<std::size_t>(opened->length));
    if (!opened->file.read_exact_at(0, bytes)) return std::nullopt;
    return bytes;
}

Result<void> restore_pool(Chain& chain, OpenWork& work) {
    std::vector<Transaction> listed;
    if (auto file = read_small_file(chain.folder / "mempool.json", kMaxPoolJsonBytes)) {
        if (auto parsed = json_read_transaction_list(*file)) listed = std::move(*parsed);
    }
    if (chain.blocks.empty()) return {};

    std::vector<Transaction> collected = dropped_transactions(chain, work);
    if (auto times = read_small_file(chain.folder / "mempool-times.txt", kMaxPoolTimesBytes)) {
        for (const auto& [id, time] : parse_pool_times(as_string(*times))) {
            chain.pool_times[id] = time;
        }
    }
    IdSet collected_ids;
    txid_set_extend(collected, collected_ids);
    std::erase_if(chain.pool_times,
                  [&](const auto& entry) { return collected_ids.contains(entry.first); });
    const bool any_collected = !collected.empty();
    // The collected transactions, then the listed ones, checked as one batch as a block's are
    // and admitted in that order. Refusals are dropped without a word: the node fetches what is
    // still wanted.
    std::vector<Transaction> offered = std::move(collected);
    offered.insert(offered.end(), std::make_move_iterator(listed.begin()),
                   std::make_move_iterator(listed.end()));
    (void)chain.accept_pool_txs(std::move(offered));
    IdSet pooled;
    pooled.reserve(chain.pool.size());
    for (const Transaction& tx : chain.pool) {
        const Hash32 id = transaction_id(tx);
        pooled.insert(id);
        if (collected_ids.contains(id)) chain.returned_txs.push_back(clone_transaction(tx));
    }
    // The times file may name transactions that are no longer pending.
    std::erase_if(chain.pool_times,
                  [&](const auto& entry) { return !pooled.contains(entry.first); });
    if (!any_collected) return {};
    return chain.save_mempool();
}

Error update_failed(const std::filesystem::path& file, Error error) {
    const int code = error.os_code();
    return std::move(error).wrap(
        fmt::format("Could not update the chain file {}. {}. The file is unchanged", file.string(),
                    chain_update_advice(code)));
}

// The copies named "chain.bin.cut-<seconds>" or "chain.bin.cut-<seconds>-<n>": their time and
// number, for the order from oldest to newest.
std::optional<std::pair<std::uint64_t, std::uint64_t>> cut_copy_order(std::string_view name) {
    if (!name.starts_with(kCutPrefix)) return std::nullopt;
    name.remove_prefix(kCutPrefix.size());
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size())
            return std::nullopt;
        return value;
    };
    const std::size_t dash = name.find('-');
    const auto seconds = number(name.substr(0, dash));
    if (!seconds) return std::nullopt;
    if (dash == std::string_view::npos) return std::pair{*seconds, std::uint64_t{1}};
    const auto n = number(name.substr(dash + 1));
    if (!n) return std::nullopt;
    return std::pair{*seconds, *n};
}

// Only the newest few copies stay; whatever else lies in the folder is left alone.
void drop_old_cut_copies(const std::filesystem::path& folder) {
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::filesystem::path>> copies;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (auto order = cut_copy_order(it->path().filename().string())) {
            copies.emplace_back(*order, it->path());
        }
    }
    if (copies.size() <= kCutCopiesKept) return;
    std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a > b; });
    for (std::size_t i = kCutCopiesKept; i < copies.size(); ++i) (void)remove_file(copies[i].second);
}

// Bytes [from, to) of "chain.bin" copied into a new "chain.bin.cut-<unix seconds>" beside it and
// flushed with the folder's entry, before any cut: one damaged length field would otherwise take
// every later block with it for good. The copy's path, or an error with the copy removed.
Result<std::filesystem::path> keep_cut_bytes(const Chain& chain, const FileHandle& source,
                                             std::uint64_t from, std::uint64_t to) {
    const std::uint64_t now = chain.clock();
    for (std::uint64_t n = 1;; ++n) {
        const std::filesystem::path copy =
            chain.folder / (n == 1 ? fmt::format("{}{}", kCutPrefix, now)
                                   : fmt::format("{}{}-{}", kCutPrefix, now, n));
        auto opened = open_file(copy, FileAccess::WriteOrCreate);
        if (!opened) return std::unexpected(opened.error().as_error());
        if (!opened->created) continue;  // a copy of this second exists already
        Result<void> written = copy_file_bytes(source, from, to, opened->file);
        if (written) {
            if (auto synced = opened->file.sync(); !synced)
                written = std::unexpected(synced.error().as_error());
        }
        if (written) {
            if (auto synced = sync_folder(chain.folder); !synced)
                written = std::unexpected(synced.error().as_error());
        }
        if (!written) {
            opened->file = FileHandle();
            (void)remove_file(copy);
            return std::unexpected(std::move(written.error()));
        }
        return copy;
    }
}

void report_kept_bytes(Chain& chain, std::uint64_t count, const std::filesystem::path& copy) {
    chain.open_report.push_back(
        fmt::format("The {} bytes cut off the chain file are kept in {}", count, copy.string()));
    drop_old_cut_copies(chain.folder);
}

// Cuts the torn tail and the records of dropped blocks off a file in this version's format, of
// `length` bytes when it was read. Only a file that needs the cut is opened for writing, so a
// read-only "chain.bin" with nothing to repair opens.
Result<void> cut_chain_file(Chain& chain, std::uint64_t length) {
    if (length == chain.chain_file_end) return {};
    const std::filesystem::path path = chain.folder / "chain.bin";
    auto opened = open_file(path, FileAccess::Write);
    if (!opened) return std::unexpected(update_failed(path, opened.error().as_error()));
    FileHandle& file = opened->file;
    auto kept = keep_cut_bytes(chain, file, chain.chain_file_end, length);
    if (!kept) return std::unexpected(update_failed(path, std::move(kept.error())));
    if (auto cut = file.set_length(chain.chain_file_end); !cut) {
        return std::unexpected(update_failed(path, cut.error().as_error()));
    }
    if (auto synced = file.sync(); !synced) {
        return std::unexpected(context_flushing(path).wrap(synced.error().as_error()));
    }
    report_kept_bytes(chain, length - chain.chain_file_end, *kept);
    return {};
}

// The bytes that writing the file anew leaves out, kept the same way.
Result<void> keep_bytes_left_out(Chain& chain, std::uint64_t length) {
    if (length <= chain.chain_file_end) return {};
    const std::filesystem::path path = chain.folder / "chain.bin";
    auto opened = open_whole_file(path);
    if (!opened) return std::unexpected(update_failed(path, std::move(opened.error().error)));
    auto kept = keep_cut_bytes(chain, opened->file, chain.chain_file_end, length);
    if (!kept) return std::unexpected(update_failed(path, std::move(kept.error())));
    report_kept_bytes(chain, length - chain.chain_file_end, *kept);
    return {};
}

// A switch to another branch that a crash interrupted after its journal stood is finished
// before the records are read, so that the folder holds the new branch whole.
Result<void> finish_interrupted_switch(Chain& chain, bool has_chain_file) {
    const std::filesystem::path journal = switch_journal_path(chain.folder);
    // A journal that never stood is only a temporary file.
    remove_leftover_temporaries(journal);
    if (!has_chain_file) {
        // A journal without its chain file belongs to no chain this folder will hold.
        (void)remove_file(journal);
        return {};
    }
    auto finished = finish_switch_journal(chain.folder);
    if (!finished) {
        const int code = finished.error().os_code();
        return std::unexpected(std::move(finished.error())
                                   .wrap(fmt::format("Could not finish a switch to a branch with "
                                                     "more work in {}. {}",
                                                     chain.folder.string(),
                                                     chain_update_advice(code))));
    }
    if (*finished == JournalFound::Damaged) {
        chain.open_report.push_back(fmt::format(
            "Removed {}, the unfinished switch to another branch, because it was damaged. Other "
            "nodes send its blocks again",
            journal.string()));
    }
    return {};
}

void add_drop_report(Chain& chain, const OpenWork& work) {
    if (!work.fault || work.kept >= work.records.size()) return;
    const OpenFault& fault = *work.fault;
    const std::uint64_t d = work.kept;
    const std::uint64_t e = work.records.size() - 1;
    const bool one = d == e;
    const std::string what = one ? fmt::format("block {}", d) : fmt::format("blocks {} to {}", d, e);
    const std::string subject = one ? std::string("it") : fmt::format("block {}", d);
    chain.open_report.push_back(
        fmt::format("Dropped {} from the chain on this computer, because {} {}. Other nodes send "
                    "the right {}",
                    what, subject, fault.reason, one ? "one" : "ones"));
    if (fault.detail) chain.open_details.push_back(fmt::format("Block {}: {}", d, *fault.detail));
}

Result<void> check_pruned_signatures(const Chain& chain, const OpenWork& work) {
    const std::uint64_t n = work.kept;
    if (!chain.pruned || n == 0) return {};
    const std::uint64_t needed = n > Chain::keep_prunable ? n - Chain::keep_prunable : 0;
    if (needed >= chain.pruned_below) return {};
    const std::string advice = fmt::format(
        "Move the folder {} away and start again: the node then gets the chain from other nodes",
        chain.folder.string());
    if (!work.fault) {
        return fail(fmt::format(
            "This pruned node has deleted the signatures of blocks it still needs, from block {} "
            "on. {}",
            needed, advice));
    }
    return fail(fmt::format(
        "Block {} of the chain on this computer {}. This pruned node has deleted the signatures "
        "of the blocks before it, which it needs to go on from there. {}",
        work.kept, work.fault->reason, advice));
}

}  // namespace

void OpenWork::drop_from(std::uint64_t height, std::string reason,
                         std::optional<std::string> detail) {
    kept = std::min(kept, height);
    fault = OpenFault{height, std::move(reason), std::move(detail)};
}

std::uint64_t last_checkpoint_below(const std::vector<Checkpoint>& checkpoints,
                                    std::uint64_t length) {
    std::uint64_t highest = 0;
    for (const Checkpoint& checkpoint : checkpoints) {
        if (checkpoint.height < length) highest = std::max(highest, checkpoint.height);
    }
    return highest;
}

void apply_open_record(Chain& chain, OpenRecord& record) {
    chain.record_offsets.push_back(record.offset);
    chain.prunable_locations.push_back(
        {record.stored.prunable_offset, record.stored.prunable_len});
    chain.apply_block(std::move(record.stored.block), std::move(record.members),
                      record.difficulty, record.stored.size);
}

std::string chain_read_advice(int os_code) {
    if (busy_failure(os_code)) {
        return "Another program may have one of them open, such as a backup tool or a virus "
               "scanner: close that program, then start Vorlen again. If that does not help, "
               "check that Vorlen may read the files in that folder";
    }
    return "Check that Vorlen may read the files in that folder and that the disk works, then "
           "start Vorlen again";
}

std::string chain_update_advice(int os_code) {
    if (busy_failure(os_code)) {
        return "Another program may have it open, such as a backup tool or a virus scanner: "
               "close that program, then start Vorlen again. If that does not help, check that "
               "Vorlen may change files in that folder";
    }
    return "Check that the disk has free space and that Vorlen may change files in that folder, "
           "then start Vorlen again";
}

namespace {

// Steps of the rewrite that fill the new file; the caller removes it when one fails.
Result<void> write_new_chain_file(const Chain& chain, const std::filesystem::path& target,
                                  FileHandle& out) {
    const Bytes magic = magic_record_bytes();
    if (auto put = out.write_all_at(0, magic); !put) return std::unexpected(put.error().as_error());
    if (chain.chain_file_end > 0) {
        auto opened = open_whole_file(target);
        if (!opened) return std::unexpected(std::move(opened.error().error));
        Bytes buffer(1 << 20);
        for (std::uint64_t done = 0; done < chain.chain_file_end;) {
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer.size(), chain.chain_file_end - done));
            const std::span<std::uint8_t> part(buffer.data(), take);
            if (auto read = opened->file.read_exact_at(done, part); !read) return read;
            if (auto put = out.write_all_at(magic.size() + done, part); !put) {
                return std::unexpected(put.error().as_error());
            }
            done += take;
        }
    }
    if (auto synced = out.sync(); !synced) return std::unexpected(synced.error().as_error());
    return {};
}

OsResult<void> rename_with_retry(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
    for (int attempt = 1;; ++attempt) {
        auto renamed = rename_file(from, to);
        if (renamed || attempt == kRenameAttempts || !busy_failure(renamed.error().code)) {
            return renamed;
        }
        std::this_thread::sleep_for(kRenamePause);
    }
}

}  // namespace

Result<void> rewrite_chain_file(Chain& chain) {
    const std::filesystem::path link = chain.folder / "chain.bin";
    std::filesystem::path target = link;
    std::error_code error;
    if (std::filesystem::is_symlink(link, error)) {
        target = std::filesystem::canonical(link, error);
        if (error) {
            return std::unexpected(context_following_link(link).wrap(
                Error::os(error.value(), error.message())));
        }
    }
    // A copy left by a crash in an earlier rewrite may be as large as the chain.
    remove_leftover_temporaries(target);
    auto made = create_temporary_beside(target);
    Result<void> written = made ? Result<void>() : std::unexpected(made.error().as_error());
    if (written) written = write_new_chain_file(chain, target, made->file);
    if (written) {
        if (auto renamed = rename_with_retry(made->path, target); !renamed) {
            written = std::unexpected(renamed.error().as_error());
        }
    }
    if (!written) {
        if (made) discard_temporary(*made);
        const int code = written.error().os_code();
        return std::unexpected(written.error().wrap(
            fmt::format("Could not update the chain file {}. {}. The file is unchanged",
                        target.string(), chain_update_advice(code))));
    }
    made->file = FileHandle();
    // The rename is durable only once the folder's entries are.
    (void)sync_folder(target.parent_path());
    for (std::uint64_t& offset : chain.record_offsets) offset += kMagicRecordSize;
    chain.chain_file_end += kMagicRecordSize;
    return {};
}

Result<Chain> open_chain_folder(const std::filesystem::path& folder, Network network,
                                OpenProgress progress) {
    return lock_chain_folder(folder, network, checkpoint_table(network), PowHasher(),
                             std::move(progress));
}

bool is_folder_in_use(const Error& error) { return error.os_code() == EWOULDBLOCK; }

Result<Chain> lock_chain_folder(const std::filesystem::path& folder, Network network,
                                std::vector<Checkpoint> checkpoints, PowHasher pow_hasher,
                                OpenProgress progress) {
    if (auto made = create_folders(folder); !made) {
        return std::unexpected(context_creating(folder).wrap(made.error().as_error()));
    }
    auto opened = open_file(folder / "lock", FileAccess::WriteOrCreate);
    if (!opened) return std::unexpected(opened.error().as_error());
    FileHandle lock = std::move(opened->file);
    // flock belongs to the open file description, so a second open inside this process is
    // refused as well; a record lock (fcntl) would let two Chains of one process share the files.
    if (::flock(lock.fd(), LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        return std::unexpected(Error::os(
            why, in_folder("{} is in use by another Vorlen program (is a node running?)", folder)));
    }
    return open_chain(folder, network, std::move(lock), std::move(checkpoints),
                      std::move(pow_hasher), kPowWindow, std::move(progress));
}

Result<Chain> open_chain(const std::filesystem::path& folder, Network network, FileHandle lock_file,
                         std::vector<Checkpoint> checkpoints, PowHasher pow_hasher,
                         std::uint64_t window, OpenProgress progress) {
    Chain chain(folder, network, std::move(lock_file), std::move(checkpoints));
    chain.pow_hasher = std::move(pow_hasher);

    OpenWork work;
    // A rewrite that a crash cut short leaves its copy, perhaps as large as the chain itself.
    remove_leftover_temporaries(folder / "chain.bin");
    std::error_code error;
    const bool has_file = std::filesystem::exists(folder / "chain.bin", error);
    if (!has_file && std::filesystem::exists(folder / "blocks.bin", error)) {
        return fail(in_folder("{} holds a chain of an older Vorlen version with other rules; "
                              "move or delete that folder to start fresh",
                              folder));
    }
    if (auto finished = finish_interrupted_switch(chain, has_file); !finished) {
        return std::unexpected(finished.error());
    }
    std::uint64_t file_length = 0;
    if (has_file) {
        auto read = read_records(folder, work);
        if (!read) return std::unexpected(read.error());
        file_length = *read;
        if (!work.records.empty() && block_id(work.records.front().stored.block.header) !=
                                         block_id(genesis_block(network).header)) {
            return fail(in_folder("{} holds a chain of a different network or of an older Vorlen "
                                  "version with other rules; move or delete that folder to start "
                                  "fresh",
                                  folder));
        }
        if (file_length > work.valid_end) {
            chain.open_report.push_back(fmt::format(
                "Removed the last {} bytes of the chain file, which held no whole block (a crash "
                "while writing, or a damaged disk, leaves such bytes)",
                file_length - work.valid_end));
        }
    }
    const bool converting = !work.has_magic && !work.records.empty();

    work.kept = work.records.size();
    first_checks(chain, work);
    if (auto checked = check_recent_pow(chain, work, converting ? 0 : window); !checked) {
        return std::unexpected(checked.error());
    }
    if (chain.pruned && work.kept > 0) chain.pruned_below = first_kept_segment_height(chain, work.kept);
    if (auto read = read_back_prunable(chain, work, converting); !read) {
        return std::unexpected(read.error());
    }

    if (converting) {
        if (auto applied = apply_older_records(chain, work, progress); !applied) {
            return std::unexpected(applied.error());
        }
    } else {
        for (std::uint64_t h = 0; h < work.kept; ++h) apply_open_record(chain, work.records[h]);
    }
    chain.chain_file_end =
        work.kept < work.records.size() ? work.records[work.kept].offset : work.valid_end;

    if (auto needed = check_pruned_signatures(chain, work); !needed) {
        return std::unexpected(needed.error());
    }
    add_drop_report(chain, work);
    if (auto restored = restore_pool(chain, work); !restored) {
        return std::unexpected(restored.error());
    }

    if (work.has_magic) {
        if (auto cut = cut_chain_file(chain, file_length); !cut) return std::unexpected(cut.error());
    } else {
        if (auto kept = keep_bytes_left_out(chain, file_length); !kept) {
            return std::unexpected(kept.error());
        }
        if (auto rewritten = rewrite_chain_file(chain); !rewritten) {
            return std::unexpected(rewritten.error());
        }
        if (converting) report_converted_file(chain);
    }

    for (const std::string& line : chain.open_report) std::fprintf(stderr, "%s\n", line.c_str());
    for (const std::string& line : chain.open_details) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);

    if (chain.blocks.empty()) {
        auto added = chain.add_block(genesis_block(network));
        if (!added) return std::unexpected(added.error());
    }
    chain.prune_files();
    return chain;
}

}  // namespace vorlen
