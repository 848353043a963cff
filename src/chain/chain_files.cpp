/*
 * Splits a block into a record for "chain.bin" and a prunable list for a segment file, writes
 * both, and reads the lists back. Bytes are planned in memory before a file is touched. An append
 * then writes them straight away and extends prunable_locations, record_offsets and chain_file_end
 * afterwards; a branch switch puts its whole plan in a journal first, moves the same fields to the
 * new branch and then carries the journal out. Both begin by finishing a switch that is still
 * pending, because their offsets assume that its writes are in the files. Reads go from height to
 * segment file and refuse heights below pruned_below.
 */
#include "chain/chain_files.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "chain/chain.hpp"
#include "chain/switch_journal.hpp"
#include "util/context.hpp"
#include "util/file_io.hpp"

namespace vorlen {

namespace {

// The first open counts too, so ten attempts have nine pauses between them: a file held throughout
// blocks the calling thread for about 1.8 seconds before the error is returned.
constexpr int kOpenAttempts = 10;
constexpr std::chrono::milliseconds kOpenPause{200};

// Failures that another program (a backup tool, a virus scanner) holding the file can cause and
// that go away once it lets go.
bool transient_open_failure(int code) { return code == EACCES || code == EPERM || code == EBUSY; }

// Passes on the error of a failed call whatever its value type is. Call it only after testing that
// the result failed.
template <class T>
std::unexpected<Error> bare(const OsResult<T>& result) {
    return std::unexpected(result.error().as_error());
}

// The block as the record holds it, and its range proofs and signatures in block order.
struct SplitBlock {
    // parts[i] belongs to stripped.txs[i]; attach_prunable_parts puts them together again by that
    // index alone.
    Block stripped;
    std::vector<Prunable> parts;
};

SplitBlock split_block(const Block& block) {
    SplitBlock split{{block.header, {}}, {}};
    split.stripped.txs.reserve(block.txs.size());
    split.parts.reserve(block.txs.size());
    for (const auto& tx : block.txs) {
        // Copied field by field so that the range proof and signatures stay out of the record. A
        // field added to Transaction has to be copied here or carried in Prunable, or it is lost
        // when the block is stored.
        Transaction copy;
        copy.version = tx.version;
        copy.coinbase = tx.coinbase;
        copy.inputs = tx.inputs;
        copy.outputs = tx.outputs;
        copy.tx_public = tx.tx_public;
        copy.fee = tx.fee;
        split.stripped.txs.push_back(std::move(copy));
        split.parts.push_back({tx.range_proof, tx.signatures});
    }
    return split;
}

}  // namespace

// The fields are read in the order in which they follow the block: 8 bytes of size, 8 of offset, 4
// of length. Any failed read returns its error and no partly filled record. The cursor is left
// just after the length, so bytes that follow are for the caller to judge.
Result<StoredBlock> decode_stored_block(ByteCursor& cursor) {
    StoredBlock stored;
    auto block = decode_block(cursor);
    if (!block) return std::unexpected(std::move(block.error()));
    stored.block = std::move(*block);
    auto size = cursor.read_u64();
    if (!size) return std::unexpected(std::move(size.error()));
    auto offset = cursor.read_u64();
    if (!offset) return std::unexpected(std::move(offset.error()));
    auto length = cursor.read_u32();
    if (!length) return std::unexpected(std::move(length.error()));
    stored.size = *size;
    stored.prunable_offset = *offset;
    stored.prunable_len = *length;
    return stored;
}

std::filesystem::path prunable_segment_path(const std::filesystem::path& folder,
                                            std::uint64_t segment) {
    return folder / "prunable" / fmt::format("{:06}.bin", segment);
}

Result<RecordWrite> plan_record_write(const Block& block, std::uint64_t size,
                                      std::uint64_t parts_offset, std::uint64_t record_offset) {
    SplitBlock split = split_block(block);
    RecordWrite write;
    // With 10,000 heights to a segment, height 25,000 belongs to segment 2.
    write.segment = block.header.height / Chain::segment_blocks;
    write.parts_offset = parts_offset;
    write.parts = prunable_list_to_bytes(split.parts);
    constexpr std::uint64_t kMaxRecord = std::numeric_limits<std::uint32_t>::max();
    // Both lengths are stored in 32 bits, so they are tested before the casts below, which would
    // otherwise cut them short silently.
    if (write.parts.size() > kMaxRecord) return fail("prunable parts too long for a segment file");
    // The 20 bytes are the size, offset and length stored behind the block (8 + 8 + 4).
    if (block_size(split.stripped) + 20 > kMaxRecord) return fail("block too long for a record");

    StoredBlock stored{std::move(split.stripped), size, parts_offset,
                       static_cast<std::uint32_t>(write.parts.size())};
    const Bytes body = stored_block_to_bytes(stored);
    write.record_offset = record_offset;
    write.record.reserve(4 + body.size());
    // The length field counts the body without its own 4 bytes: a body of 100 bytes makes a record
    // of 104, and the next record starts 104 bytes further on.
    append_u32(write.record, static_cast<std::uint32_t>(body.size()));
    append_bytes(write.record, body);
    return write;
}

Result<void> write_record_files(const std::filesystem::path& folder, FileHandle& chain_file,
                                const RecordWrite& write) {
    const auto segment_path = prunable_segment_path(folder, write.segment);
    const auto segment_folder = segment_path.parent_path();
    auto made_folder = create_folders(segment_folder);
    if (!made_folder) return bare(made_folder);
    auto segment_opened = open_file(segment_path, FileAccess::WriteOrCreate);
    if (!segment_opened) return bare(segment_opened);
    FileHandle& segment_file = segment_opened->file;
    // Everything from parts_offset on goes, including lists left by an undone branch or a write
    // that stopped halfway. Blocks of one segment must therefore be written in height order:
    // writing an earlier one again removes the lists behind it.
    if (auto cut = segment_file.set_length(write.parts_offset); !cut) return bare(cut);
    if (auto written = segment_file.write_all_at(write.parts_offset, write.parts); !written) {
        return bare(written);
    }
    // The list is flushed before the record is written, so a crash in between leaves at worst
    // unused bytes in the segment file, not a record whose parts are missing.
    if (auto synced = segment_file.sync(); !synced) return bare(synced);
    // A new directory entry must be durable before a record points into the file it names.
    if (*made_folder || segment_opened->created) {
        if (auto synced = sync_folder(segment_folder); !synced) return bare(synced);
    }
    if (auto written = chain_file.write_all_at(write.record_offset, write.record); !written) {
        return bare(written);
    }
    if (auto synced = chain_file.sync(); !synced) return bare(synced);
    return {};
}

namespace {

// Where the prunable list of `height` starts, after the heights in `locations`.
std::uint64_t parts_offset_at(std::span<const PrunableLocation> locations, std::uint64_t height) {
    // Each segment file starts again at offset 0. Height 0 ends here too, so height - 1 below
    // cannot wrap.
    if (height % Chain::segment_blocks == 0) return 0;
    if (height > locations.size()) {
        throw std::logic_error("appended block follows the recorded heights");
    }
    // Lists lie back to back: if the previous one is at 500 and 120 bytes long, this one starts at
    // 620.
    const PrunableLocation& previous = locations[height - 1];
    return previous.offset + previous.length;
}

}  // namespace

// Updates memory only, once the files or the journal hold the write. Entries are found by height,
// so calls have to come in height order without gaps.
void Chain::record_written(const RecordWrite& write) {
    prunable_locations.push_back(
        {write.parts_offset, static_cast<std::uint32_t>(write.parts.size())});
    record_offsets.push_back(write.record_offset);
    chain_file_end = write.record_offset + write.record.size();
}

Result<void> Chain::finish_pending_switch() {
    if (!switch_pending) return {};
    // Raised before the attempt, so an attempt that fails counts as well.
    ++file_rewrites;
    auto finished = finish_switch_journal(folder);
    if (!finished) return std::unexpected(std::move(finished.error()));
    // A journal removed earlier may not have had its removal flushed yet.
    if (*finished == JournalFound::None) {
        if (auto synced = sync_folder(folder); !synced) return bare(synced);
    }
    // The flag stays set on this and the earlier failures, so the next append or switch tries
    // again first and goes no further while that fails.
    if (*finished == JournalFound::Damaged) return fail("the switch journal was damaged");
    switch_pending = false;
    return {};
}

Result<void> Chain::append_record(const Block& block, std::uint64_t size) {
    if (auto finished = finish_pending_switch(); !finished) return finished;
    // Taken after the pending switch is finished; planning comes before the open, so a block that
    // cannot be encoded leaves "chain.bin" as it was.
    const std::uint64_t end = chain_file_end;
    auto write = plan_record_write(block, size,
                                   parts_offset_at(prunable_locations, block.header.height), end);
    if (!write) return std::unexpected(std::move(write.error()));

    auto opened = open_file(folder / "chain.bin", FileAccess::Write);
    if (!opened) return bare(opened);
    FileHandle& chain_file = opened->file;
    auto length = chain_file.length();
    if (!length) return bare(length);
    // The bytes after the end belong to no block: a torn record, or blocks of an undone branch.
    if (auto cut = chain_file.set_length(end); !cut) return bare(cut);
    // Only a real cut needs a flush of its own: with end at 5,000 and a file of 5,300 bytes, the
    // 300 stale bytes are gone on disk before the new record goes in their place.
    if (*length > end) {
        if (auto synced = chain_file.sync(); !synced) return bare(synced);
    }
    if (auto written = write_record_files(folder, chain_file, *write); !written) {
        (void)chain_file.set_length(end);
        // The fields in memory have not moved, so a later append plans for the same offsets and
        // overwrites what this one left.
        return written;
    }
    record_written(*write);
    return {};
}

// fork_height is the last height both branches share, and cut_offset is where the record after it
// starts. blocks and sizes must already hold the new branch, since the records are made from them.
Result<void> Chain::rewrite_records_from(std::uint64_t fork_height, std::uint64_t cut_offset) {
    if (auto finished = finish_pending_switch(); !finished) return finished;
    ++file_rewrites;
    // A count of heights: a fork at 99 keeps the 100 heights 0 to 99, and the first one written
    // anew is 100.
    const std::uint64_t keep = fork_height + 1;
    SwitchWrites writes{cut_offset, {}};
    // The offsets follow the kept heights, then each planned block in turn.
    std::vector<PrunableLocation> locations(
        prunable_locations.begin(),
        prunable_locations.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                         keep, prunable_locations.size())));
    std::uint64_t end = cut_offset;
    for (std::uint64_t height = keep; height < blocks.size(); ++height) {
        const std::uint64_t parts_offset = parts_offset_at(locations, height);
        auto write = plan_record_write(blocks[height], sizes[height], parts_offset, end);
        // Planning works on the copy in locations, so a failure here leaves the files and the
        // recorded offsets on the old branch.
        if (!write) return std::unexpected(std::move(write.error()));
        locations.push_back({parts_offset, static_cast<std::uint32_t>(write->parts.size())});
        end += write->record.size();
        writes.records.push_back(std::move(*write));
    }
    // Until the journal stands the files are untouched; from then on the new branch is what the
    // folder holds, whether its writes below finish now, at the next write or at the next open.
    if (auto journal = write_switch_journal(folder, writes); !journal) return journal;
    // The old branch's entries must go before the new ones are appended, or the new ones would
    // land at the wrong heights.
    if (record_offsets.size() > keep) record_offsets.resize(keep);
    if (prunable_locations.size() > keep) prunable_locations.resize(keep);
    chain_file_end = cut_offset;
    for (const RecordWrite& write : writes.records) record_written(write);
    // Set before the attempt, whose result is dropped: the journal already holds the new branch,
    // so a failure only leaves the flag up for the next write and the switch still counts as done.
    switch_pending = true;
    (void)finish_pending_switch();
    return {};
}

void Chain::prune_files() {
    if (!pruned) return;
    const std::uint64_t length = blocks.size();
    // Rounded down to whole segments, so a file with even one height to keep stays. With 25,500
    // blocks, 5,000 to keep and 10,000 to a segment, 20,500 / 10,000 gives 2: segments 0 and 1 go
    // and pruned_below becomes 20,000.
    const std::uint64_t limit =
        (length > keep_prunable ? length - keep_prunable : 0) / segment_blocks;
    for (std::uint64_t segment = pruned_below / segment_blocks; segment < limit; ++segment) {
        (void)remove_file(prunable_segment_path(folder, segment));
        // Moves on whether or not the file could be removed; reads below the mark are refused
        // without looking for the file.
        pruned_below = (segment + 1) * segment_blocks;
    }
}

Result<std::vector<Prunable>> read_prunable_parts(const Chain& chain, std::uint64_t height,
                                                  std::uint64_t offset, std::uint32_t length) {
    return read_prunable_parts(chain.folder, chain.pruned_below, height, offset, length);
}

namespace {

// The segment file, opened again after a short pause while something else holds it.
std::expected<WholeFile, WholeFileError> open_segment(const std::filesystem::path& path) {
    auto opened = open_whole_file(path);
    for (int attempt = 1; !opened; ++attempt) {
        // Other failures, such as a missing file, are returned at once, as waiting would not help.
        if (attempt == kOpenAttempts || !transient_open_failure(opened.error().code)) break;
        std::this_thread::sleep_for(kOpenPause);
        opened = open_whole_file(path);
    }
    return opened;
}

// The end of a list at `offset` of `length` bytes, or the largest offset when it would wrap.
std::uint64_t end_of(std::uint64_t offset, std::uint32_t length) {
    // Offsets come from stored records and may be damaged. A wrapped sum would look like a small
    // end and pass the length tests of the callers; the largest value fails them for any real
    // file.
    return offset > std::numeric_limits<std::uint64_t>::max() - length
               ? std::numeric_limits<std::uint64_t>::max()
               : offset + length;
}

// One list as the segment file at `path` holds it, from its first byte.
Result<std::vector<Prunable>> decode_parts(ByteSpan bytes, const std::filesystem::path& path) {
    ByteCursor cursor(bytes);
    // Wrapped in a lambda so that a failed count and a failed list get the same context naming the
    // file.
    auto parts = [&]() -> Result<std::vector<Prunable>> {
        auto count = cursor.read_u64();
        if (!count) return std::unexpected(std::move(count.error()));
        return decode_prunable_list(cursor, *count);
    }();
    return add_context(std::move(parts), context_corrupt(path));
}

// Lists of one segment read in one go at most this long; longer runs are read list by list.
constexpr std::uint64_t kMaxPartsRun = 64ull << 20;

}  // namespace

Result<std::vector<Prunable>> read_prunable_parts(const std::filesystem::path& folder,
                                                  std::uint64_t pruned_below,
                                                  std::uint64_t height, std::uint64_t offset,
                                                  std::uint32_t length) {
    if (height < pruned_below) return fail("block {} was pruned", height);
    const auto path = prunable_segment_path(folder, height / Chain::segment_blocks);

    auto opened = open_segment(path);
    if (!opened) return std::unexpected(std::move(opened.error().error));
    const FileHandle& file = opened->file;
    // Tested before the buffer is made, so a damaged length does not lead to an allocation of up
    // to 4 GiB.
    if (opened->length < end_of(offset, length)) {
        return fail("{} ends before the parts of block {}", path.string(), height);
    }

    Bytes bytes(length);
    auto read = add_context(file.read_exact_at(offset, bytes), context_reading(path));
    if (!read) return std::unexpected(std::move(read.error()));
    return decode_parts(bytes, path);
}

// lists[i] belongs to places[i], and the result is shorter than places when a read failed; the
// caller learns of a failure from the size alone.
std::vector<std::vector<Prunable>> read_prunable_parts_in_turn(
    const std::filesystem::path& folder, std::uint64_t pruned_below,
    std::span<const PartsPlace> places) {
    std::vector<std::vector<Prunable>> lists;
    lists.reserve(places.size());
    std::size_t first = 0;
    while (first < places.size()) {
        const std::uint64_t segment = places[first].height / Chain::segment_blocks;
        std::size_t end = first;
        std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t high = 0;
        bool whole = true;
        // Takes in the neighbouring places of the same segment and finds the range that spans
        // them. Places need not be sorted by offset, but a segment that comes up again later is
        // opened again.
        for (; end < places.size() && places[end].height / Chain::segment_blocks == segment; ++end) {
            low = std::min(low, places[end].offset);
            high = std::max(high, end_of(places[end].offset, places[end].length));
            // One pruned height sends the whole group to the slower path, which still returns the
            // lists in front of it.
            whole = whole && places[end].height >= pruned_below;
        }
        // The lists of one segment lie one after the other: one open and one read for all of
        // them, when the file holds them all.
        if (whole && high - low <= kMaxPartsRun) {
            const auto path = prunable_segment_path(folder, segment);
            auto opened = open_segment(path);
            Bytes bytes;
            if (opened && opened->length >= high) {
                bytes.resize(high - low);
                // Emptying the buffer makes the size test below fail, so a failed read is tried
                // again list by list.
                if (!opened->file.read_exact_at(low, bytes)) bytes.clear();
            }
            if (bytes.size() == high - low) {
                for (std::size_t i = first; i < end; ++i) {
                    // Offsets are counted from low: lists at 100 (50 bytes) and 150 (30 bytes)
                    // give one read of 80 bytes, cut at 0 and 50.
                    auto parts = decode_parts(
                        ByteSpan(bytes).subspan(places[i].offset - low, places[i].length), path);
                    // The bytes were read but do not decode, so there is no second try through the
                    // slower path.
                    if (!parts) return lists;
                    lists.push_back(std::move(*parts));
                }
                first = end;
                continue;
            }
        }
        // Otherwise list by list, as far as the first that cannot be read.
        for (std::size_t i = first; i < end; ++i) {
            auto parts = read_prunable_parts(folder, pruned_below, places[i].height,
                                             places[i].offset, places[i].length);
            if (!parts) return lists;
            lists.push_back(std::move(*parts));
        }
        first = end;
    }
    return lists;
}

Result<void> attach_prunable_parts(Block& block, std::vector<Prunable> parts) {
    // Compared before anything is moved, so a mismatch leaves the block untouched.
    if (parts.size() != block.txs.size()) {
        return fail("prunable parts do not match block {}", block.header.height);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        block.txs[i].range_proof = std::move(parts[i].range_proof);
        block.txs[i].signatures = std::move(parts[i].signatures);
    }
    return {};
}

}  // namespace vorlen
