#include "chain/chain_files.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "chain/chain.hpp"
#include "util/context.hpp"
#include "util/file_io.hpp"

namespace vorlen {

namespace {

constexpr int kOpenAttempts = 10;
constexpr std::chrono::milliseconds kOpenPause{200};

// Failures that another program (a backup tool, a virus scanner) holding the file can cause and
// that go away once it lets go.
bool transient_open_failure(int code) { return code == EACCES || code == EPERM || code == EBUSY; }

template <class T>
std::unexpected<Error> bare(const OsResult<T>& result) {
    return std::unexpected(result.error().as_error());
}

// The block as the record holds it, and its range proofs and signatures in block order.
struct SplitBlock {
    Block stripped;
    std::vector<Prunable> parts;
};

SplitBlock split_block(const Block& block) {
    SplitBlock split{{block.header, {}}, {}};
    split.stripped.txs.reserve(block.txs.size());
    split.parts.reserve(block.txs.size());
    for (const auto& tx : block.txs) {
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

Result<void> Chain::append_record(const Block& block, std::uint64_t size) {
    const std::uint64_t height = block.header.height;
    SplitBlock split = split_block(block);
    const Bytes parts = prunable_list_to_bytes(split.parts);
    constexpr std::uint64_t kMaxRecord = std::numeric_limits<std::uint32_t>::max();
    if (parts.size() > kMaxRecord) return fail("prunable parts too long for a segment file");
    if (block_size(split.stripped) + 20 > kMaxRecord) return fail("block too long for a record");

    const std::uint64_t segment = height / segment_blocks;
    std::uint64_t offset = 0;
    if (height % segment_blocks != 0) {
        if (height > prunable_locations.size()) {
            throw std::logic_error("appended block follows the recorded heights");
        }
        const PrunableLocation& previous = prunable_locations[height - 1];
        offset = previous.offset + previous.length;
    }

    const std::uint64_t end = chain_file_end;
    auto opened = open_file(folder / "chain.bin", FileAccess::Write);
    if (!opened) return bare(opened);
    FileHandle& chain_file = opened->file;
    auto length = chain_file.length();
    if (!length) return bare(length);
    // The bytes after the end belong to no block: a torn record, or blocks of an undone branch.
    if (auto cut = chain_file.set_length(end); !cut) return bare(cut);
    if (*length > end) {
        if (auto synced = chain_file.sync(); !synced) return bare(synced);
    }

    const auto segment_path = prunable_segment_path(folder, segment);
    const auto segment_folder = segment_path.parent_path();
    auto made_folder = create_folders(segment_folder);
    if (!made_folder) return bare(made_folder);
    auto segment_opened = open_file(segment_path, FileAccess::WriteOrCreate);
    if (!segment_opened) return bare(segment_opened);
    FileHandle& segment_file = segment_opened->file;
    if (auto cut = segment_file.set_length(offset); !cut) return bare(cut);
    if (auto written = segment_file.write_all_at(offset, parts); !written) return bare(written);
    if (auto synced = segment_file.sync(); !synced) return bare(synced);
    // A new directory entry must be durable before a record points into the file it names.
    if (*made_folder) {
        if (auto synced = sync_folder(folder); !synced) return bare(synced);
    }
    if (*made_folder || segment_opened->created) {
        if (auto synced = sync_folder(segment_folder); !synced) return bare(synced);
    }

    StoredBlock stored{std::move(split.stripped), size, offset,
                       static_cast<std::uint32_t>(parts.size())};
    const Bytes body = stored_block_to_bytes(stored);
    Bytes record;
    record.reserve(4 + body.size());
    append_u32(record, static_cast<std::uint32_t>(body.size()));
    append_bytes(record, body);
    auto written = chain_file.write_all_at(end, record);
    if (written) written = chain_file.sync();
    if (!written) {
        (void)chain_file.set_length(end);
        return bare(written);
    }

    prunable_locations.push_back({offset, static_cast<std::uint32_t>(parts.size())});
    record_offsets.push_back(end);
    chain_file_end = end + record.size();
    return {};
}

Result<void> Chain::rewrite_records_from(std::uint64_t fork_height, std::uint64_t cut_offset) {
    const std::uint64_t keep = fork_height + 1;
    if (record_offsets.size() > keep) record_offsets.resize(keep);
    if (prunable_locations.size() > keep) prunable_locations.resize(keep);
    chain_file_end = cut_offset;
    for (std::uint64_t height = keep; height < blocks.size(); ++height) {
        auto appended = append_record(blocks[height], sizes[height]);
        if (!appended) return appended;
    }
    return {};
}

void Chain::prune_files() {
    if (!pruned) return;
    const std::uint64_t length = blocks.size();
    const std::uint64_t limit =
        (length > keep_prunable ? length - keep_prunable : 0) / segment_blocks;
    for (std::uint64_t segment = pruned_below / segment_blocks; segment < limit; ++segment) {
        (void)remove_file(prunable_segment_path(folder, segment));
        pruned_below = (segment + 1) * segment_blocks;
    }
}

Result<std::vector<Prunable>> read_prunable_parts(const Chain& chain, std::uint64_t height,
                                                  std::uint64_t offset, std::uint32_t length) {
    if (height < chain.pruned_below) return fail("block {} was pruned", height);
    const auto path = prunable_segment_path(chain.folder, height / Chain::segment_blocks);

    OsResult<OpenedFile> opened = std::unexpected(OsError{});
    for (int attempt = 1;; ++attempt) {
        opened = open_file(path, FileAccess::Read);
        if (opened || attempt == kOpenAttempts || !transient_open_failure(opened.error().code)) {
            break;
        }
        std::this_thread::sleep_for(kOpenPause);
    }
    if (!opened) {
        return std::unexpected(
            opened.error().as_error().wrap(fmt::format("opening {}", path.string())));
    }
    const FileHandle& file = opened->file;

    auto file_length = file.length();
    if (!file_length) return bare(file_length);
    const std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - length
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : offset + length;
    if (*file_length < end) {
        return fail("{} ends before the parts of block {}", path.string(), height);
    }

    Bytes bytes(length);
    auto read = add_context(file.read_exact_at(offset, bytes), context_reading(path));
    if (!read) return std::unexpected(std::move(read.error()));

    ByteCursor cursor(bytes);
    auto parts = [&]() -> Result<std::vector<Prunable>> {
        auto count = cursor.read_u64();
        if (!count) return std::unexpected(std::move(count.error()));
        return decode_prunable_list(cursor, *count);
    }();
    return add_context(std::move(parts), context_corrupt(path));
}

Result<void> attach_prunable_parts(Block& block, std::vector<Prunable> parts) {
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
