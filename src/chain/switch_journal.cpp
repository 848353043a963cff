/*
 * Builds the journal of a branch switch, puts it on disk and later carries out the writes it
 * holds. The writer and read_journal must agree on field order and on what goes into each chained
 * hash. Finishing reads the journal twice, first only to check it and then to apply it, and
 * removes it as the last step. A failure while the chain files are being written therefore leaves
 * the journal in place for another attempt.
 */
#include "chain/switch_journal.hpp"

#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>

#include "crypto/hash.hpp"
#include "ledger/tx.hpp"
#include "util/atomic_file.hpp"
#include "util/file_io.hpp"

namespace vorlen {

namespace {

constexpr std::string_view kMagic = "vorlen switch v1\n";
constexpr std::string_view kHashTag = "vrl_switch_journal";
// 17 bytes of magic and two 8-byte numbers, 33 in all.
constexpr std::uint64_t kHeaderSize = kMagic.size() + 8 + 8;
// Before a record's list: segment, list offset and list length; before its record: the record's
// offset and length.
constexpr std::uint64_t kHeadSize = 8 + 8 + 4;
constexpr std::uint64_t kTailSize = 8 + 4;

template <class T>
std::unexpected<Error> bare(const OsResult<T>& result) {
    return std::unexpected(result.error().as_error());
}

// Little-endian, for fields of up to 8 bytes: the bytes 01 02 give 2 first, then 2 · 256 + 1 =
// 513.
std::uint64_t read_le(ByteSpan bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

// Positioned reads that stay inside the journal's length; what would reach past it is damage.
class JournalReader {
  public:
    JournalReader(const FileHandle& file, std::uint64_t length) : file_(file), length_(length) {}

    // The next `count` bytes; none when the journal ends first.
    Result<std::optional<Bytes>> take(std::uint64_t count) {
        // position_ never passes length_, so the subtraction cannot wrap, whereas position_ +
        // count could for a damaged length. Testing before the allocation also keeps such a length
        // from asking for more memory than the journal has bytes left.
        if (count > length_ - position_) return std::optional<Bytes>();
        Bytes bytes(static_cast<std::size_t>(count));
        if (auto read = file_.read_exact_at(position_, bytes); !read) {
            return std::unexpected(std::move(read.error()));
        }
        position_ += count;
        return std::optional<Bytes>(std::move(bytes));
    }
    bool at_end() const { return position_ == length_; }

  private:
    const FileHandle& file_;
    std::uint64_t length_;
    std::uint64_t position_ = 0;
};

// Reads the journal front to back and hands each record to `each` once its hash checked out. False
// when the journal does not check out; `each` has then seen the records before the fault.
Result<bool> read_journal(const FileHandle& file, std::uint64_t length, std::uint64_t& cut,
                          const std::function<Result<void>(const RecordWrite&)>& each) {
    JournalReader reader(file, length);
    auto header = reader.take(kHeaderSize);
    if (!header) return std::unexpected(std::move(header.error()));
    if (!*header || as_string(ByteSpan(**header).first(kMagic.size())) != kMagic) return false;
    const ByteSpan fields(**header);
    // Handed out before any record's hash has covered it, so a caller may act on it only after a
    // result of true.
    cut = read_le(fields.subspan(kMagic.size(), 8));
    const std::uint64_t count = read_le(fields.subspan(kMagic.size() + 8, 8));
    Hash32 chained = tagged_hash(kHashTag, {fields});
    // A count that is too high runs out of bytes and ends as false, since each record takes at
    // least 20 + 12 + 32 = 64 bytes; one that is too low leaves bytes over for at_end to notice.
    for (std::uint64_t i = 0; i < count; ++i) {
        auto head = reader.take(kHeadSize);
        if (!head) return std::unexpected(std::move(head.error()));
        if (!*head) return false;
        const ByteSpan h(**head);
        RecordWrite write;
        write.segment = read_le(h.subspan(0, 8));
        write.parts_offset = read_le(h.subspan(8, 8));
        auto parts = reader.take(read_le(h.subspan(16, 4)));
        if (!parts) return std::unexpected(std::move(parts.error()));
        if (!*parts) return false;
        write.parts = std::move(**parts);
        auto tail = reader.take(kTailSize);
        if (!tail) return std::unexpected(std::move(tail.error()));
        if (!*tail) return false;
        write.record_offset = read_le(ByteSpan(**tail).subspan(0, 8));
        auto record = reader.take(read_le(ByteSpan(**tail).subspan(8, 4)));
        if (!record) return std::unexpected(std::move(record.error()));
        if (!*record) return false;
        write.record = std::move(**record);
        auto stored = reader.take(chained.size());
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!*stored) return false;
        // The previous hash goes in as well, so a record that is intact in itself still fails when
        // it is out of order or follows a different header.
        chained = tagged_hash(kHashTag, {chained, h, write.parts, **tail, write.record});
        if (!std::equal(chained.begin(), chained.end(), (*stored)->begin())) return false;
        // A failure of the callback is returned as an error, kept apart from false, which speaks
        // only of the journal's content.
        if (auto done = each(write); !done) return std::unexpected(std::move(done.error()));
    }
    return reader.at_end();
}

}  // namespace

std::filesystem::path switch_journal_path(const std::filesystem::path& folder) {
    return folder / "chain.bin.switch";
}

// The lengths are stored in four bytes, so a list or record must stay below 2^32 bytes. One record
// with a 40-byte list and 100 bytes of data gives 33 + 20 + 40 + 12 + 100 + 32 = 237 bytes.
Bytes switch_journal_bytes(const SwitchWrites& writes) {
    Bytes out;
    append_bytes(out, as_bytes(kMagic));
    append_u64(out, writes.cut);
    append_u64(out, writes.records.size());
    // `out` holds just the header at this point, which is what read_journal hashes to start its
    // chain.
    Hash32 chained = tagged_hash(kHashTag, {out});
    for (const RecordWrite& write : writes.records) {
        Bytes head;
        append_u64(head, write.segment);
        append_u64(head, write.parts_offset);
        append_u32(head, static_cast<std::uint32_t>(write.parts.size()));
        Bytes tail;
        append_u64(tail, write.record_offset);
        append_u32(tail, static_cast<std::uint32_t>(write.record.size()));
        chained = tagged_hash(kHashTag, {chained, head, write.parts, tail, write.record});
        append_bytes(out, head);
        append_bytes(out, write.parts);
        append_bytes(out, tail);
        append_bytes(out, write.record);
        append_bytes(out, chained);
    }
    return out;
}

Result<void> write_switch_journal(const std::filesystem::path& folder, const SwitchWrites& writes) {
    return write_file_atomically(switch_journal_path(folder), switch_journal_bytes(writes));
}

Result<JournalFound> finish_switch_journal(const std::filesystem::path& folder) {
    const std::filesystem::path path = switch_journal_path(folder);
    auto opened = open_whole_file(path);
    if (!opened) {
        // Only a missing file means there is no journal. Any other failure is reported, because a
        // journal that merely could not be opened may still have to be finished.
        if (opened.error().code == ENOENT) return JournalFound::None;
        return std::unexpected(std::move(opened.error().error));
    }
    const std::uint64_t length = opened->length;

    // First the whole journal is checked, so that a damaged one changes no chain file.
    std::uint64_t cut = 0;
    auto checked = read_journal(opened->file, length, cut,
                                [](const RecordWrite&) -> Result<void> { return {}; });
    if (!checked) return std::unexpected(std::move(checked.error()));
    JournalFound found = JournalFound::Damaged;
    if (*checked) {
        auto chain_opened = open_file(folder / "chain.bin", FileAccess::Write);
        if (!chain_opened) return bare(chain_opened);
        FileHandle& chain_file = chain_opened->file;
        if (auto cut_off = chain_file.set_length(cut); !cut_off) return bare(cut_off);
        // Puts the cut on disk before the first record is written after it.
        if (auto synced = chain_file.sync(); !synced) return bare(synced);
        auto applied = read_journal(opened->file, length, cut, [&](const RecordWrite& write) {
            return write_record_files(folder, chain_file, write);
        });
        if (!applied) return std::unexpected(std::move(applied.error()));
        found = JournalFound::Finished;
    }
    // Lets go of the journal before removing it, since some systems refuse to delete a file that
    // is open.
    opened->file = FileHandle();
    if (auto removed = remove_file(path); !removed) return bare(removed);
    // Without this flush a power loss could bring the removed journal back, and the next call
    // would cut "chain.bin" again and lose what was added since.
    if (auto synced = sync_folder(folder); !synced) return bare(synced);
    return found;
}

}  // namespace vorlen
