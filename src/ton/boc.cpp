/*
 * Turns a tree of cells into the bag-of-cells byte format and back, with base64 text wrappers
 * around both directions. Writing first orders the distinct cells so that each reference points to
 * a later one, then emits a header, the cell records and a CRC-32C. Reading checks the header and
 * the sizes it declares before it touches the cell area, collects the records as plain data, and
 * builds real cells from the last record to the first. Both directions depend on that forward-only
 * order: it lets the reader find every child already made and rules out cycles.
 */
#include "ton/boc.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <vector>

#include "ton/crc.hpp"
#include "util/base64.hpp"
#include "util/unicode.hpp"

namespace vorlen::ton {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {0xb5, 0xee, 0x9c, 0x72};
// The two flags share the header's first byte after the magic with the width of a cell index,
// which sits in the low three bits.
constexpr std::uint8_t kFlagIndex = 0x80;
constexpr std::uint8_t kFlagCrc32c = 0x40;
// Flags of a cell's first descriptor byte, whose low three bits hold the reference count.
constexpr std::uint8_t kCellExotic = 0x08;
constexpr std::uint8_t kCellWithHashes = 0x10;
// A stored hash and depth for the one level of an ordinary cell.
constexpr std::size_t kStoredHashBytes = 32 + 2;

// Gives at least 1, even for zero: 255 needs one byte, 256 needs two. The limit of 8 also keeps
// the shift below 64, where it would be undefined.
std::size_t bytes_needed(std::uint64_t value) {
    std::size_t count = 1;
    while (count < 8 && (value >> (8 * count)) != 0) ++count;
    return count;
}

// Writes the low `width` bytes of the value, most significant first; anything higher is dropped,
// so callers size the width with bytes_needed.
void put_be(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Places every distinct cell after all cells that refer to it, the root first. The walk recurses
// once per level, and cells are at most 1024 levels deep.
struct CellOrder {
    // Borrowed pointers into the tree, valid only while the root is held.
    std::vector<const Cell*> cells;
    // Index in `cells` by cell hash, so equal cells share one record.
    std::map<Hash32, std::uint32_t> position;
};

// Appends a cell after everything it refers to, which boc_order_cells then reverses. References
// are walked last to first so that the reversal restores their order: for a root with children A
// and B that both refer to C, the list is C, B, A, root and the result root, A, B, C. The check on
// entry keeps a shared subtree from being walked again.
void visit(const Cell& cell, std::map<Hash32, std::uint32_t>& placed, std::vector<const Cell*>& list) {
    if (placed.contains(cell.hash())) return;
    for (std::size_t i = cell.refs().size(); i-- > 0;) visit(*cell.refs()[i], placed, list);
    placed.emplace(cell.hash(), static_cast<std::uint32_t>(list.size()));
    list.push_back(&cell);
}

CellOrder boc_order_cells(const Cell& root) {
    CellOrder order;
    visit(root, order.position, order.cells);
    std::reverse(order.cells.begin(), order.cells.end());
    const auto last = static_cast<std::uint32_t>(order.cells.size() - 1);
    // The list was reversed, so each recorded position has to be mirrored as well: with four
    // cells, 0 becomes 3 and 3 becomes 0.
    for (auto& [hash, index] : order.position) index = last - index;
    return order;
}

// One cell of the cell area as read, before it becomes a `Cell`.
struct RawCell {
    Bytes data;
    std::size_t bit_length = 0;
    // Indexes into the bag's cell list; only the first `ref_count` entries mean anything.
    std::array<std::uint32_t, kCellMaxRefs> refs{};
    std::size_t ref_count = 0;
};

// References point only to later cells, which are made first.
std::vector<CellRef> boc_collect_children(const RawCell& raw, const std::vector<CellRef>& made) {
    std::vector<CellRef> children;
    children.reserve(raw.ref_count);
    for (std::size_t r = 0; r < raw.ref_count; ++r) children.push_back(made[raw.refs[r]]);
    return children;
}

Error cut_short() { return Error("the bag of cells is cut short"); }

// A cursor over the part of `bytes` from `begin` to `end`; it does not own the bytes. A read or
// skip that does not fit returns false and leaves the position where it was.
class Reader {
public:
    Reader(ByteSpan bytes, std::size_t begin, std::size_t end) : bytes_(bytes), pos_(begin), end_(end) {}
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return end_ - pos_; }
    bool read_be(std::size_t width, std::uint64_t& value) {
        if (left() < width) return false;
        value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes_[pos_++];
        return true;
    }
    // The count stays 64 bits wide until it is known to fit, so a huge value cannot be narrowed
    // into a small one.
    bool skip(std::uint64_t count) {
        if (left() < count) return false;
        pos_ += static_cast<std::size_t>(count);
        return true;
    }
    // Does no bounds check: the caller must compare `left()` with the count first.
    ByteSpan take(std::size_t count) {
        ByteSpan part = bytes_.subspan(pos_, count);
        pos_ += count;
        return part;
    }

private:
    ByteSpan bytes_;
    std::size_t pos_;
    std::size_t end_;
};

}  // namespace

// The root must not be null. Equal trees give equal bytes, since the order follows from the tree
// alone.
Bytes boc_serialize(const CellRef& root) {
    const CellOrder order = boc_order_cells(*root);
    const std::size_t count = order.cells.size();
    // Sized for the count itself, which is written in the same width as the indexes.
    const std::size_t size = bytes_needed(count);
    std::uint64_t total = 0;
    for (const Cell* cell : order.cells) {
        // Two descriptor bytes, the data and the references. This must match what the loop below
        // writes, because a reader takes `total` as the exact length of the cell area.
        total += 2 + cell->data().size() + size * cell->refs().size();
    }
    const std::size_t off_bytes = bytes_needed(total);

    // Made from the magic rather than inserted into an empty vector, which g++ 12 misjudges as a
    // write past the end.
    Bytes out(kMagic.begin(), kMagic.end());
    out.reserve(4 + 2 + 4 * size + off_bytes + total + 4);
    out.push_back(static_cast<std::uint8_t>(kFlagCrc32c | size));
    out.push_back(static_cast<std::uint8_t>(off_bytes));
    put_be(out, count, size);
    // One root, no absent cells, then the total, and the root's index, which is 0 because the
    // order puts it first.
    put_be(out, 1, size);
    put_be(out, 0, size);
    put_be(out, total, off_bytes);
    put_be(out, 0, size);
    for (const Cell* cell : order.cells) {
        const std::size_t bits = cell->bit_length();
        out.push_back(static_cast<std::uint8_t>(cell->refs().size()));
        // The sum is odd exactly when the last byte is partly filled: 12 bits give 1 + 2 = 3, 16
        // bits give 2 + 2 = 4.
        out.push_back(static_cast<std::uint8_t>(bits / 8 + (bits + 7) / 8));
        out.insert(out.end(), cell->data().begin(), cell->data().end());
        // Marks the end of the data with a single set bit right after it: for 12 bits, 0x08 goes
        // into the second byte. The reader looks for the lowest set bit, so the unused bits below
        // must be zero.
        if (bits % 8 != 0) out.back() = static_cast<std::uint8_t>(out.back() | (0x80u >> (bits % 8)));
        for (const CellRef& child : cell->refs()) put_be(out, order.position.at(child->hash()), size);
    }
    // Covers everything from the magic on, and is stored least significant byte first, unlike the
    // other numbers.
    const std::uint32_t crc = crc32c(out);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return out;
}

std::string boc_to_text(const CellRef& root) { return base64_encode(boc_serialize(root), false); }

// Accepts one bag with a single root and ordinary cells of level zero, filling the input exactly;
// anything else is an error.
Result<CellRef> boc_parse(ByteSpan bytes) {
    if (bytes.size() < kMagic.size()) return std::unexpected(cut_short());
    if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return fail("not a bag of cells");
    Reader header(bytes, kMagic.size(), bytes.size());
    std::uint64_t flags = 0;
    if (!header.read_be(1, flags)) return std::unexpected(cut_short());
    const std::size_t size = flags & 7;
    if (size < 1 || size > 4) return fail("bad bag of cells header");
    std::uint64_t off_bytes = 0;
    if (!header.read_be(1, off_bytes)) return std::unexpected(cut_short());
    if (off_bytes < 1 || off_bytes > 8) return fail("bad bag of cells header");

    std::uint64_t cells = 0, roots = 0, absent = 0, total = 0, root = 0;
    if (!header.read_be(size, cells) || !header.read_be(size, roots) ||
        !header.read_be(size, absent) || !header.read_be(off_bytes, total)) {
        return std::unexpected(cut_short());
    }
    if (cells == 0 || cells > kBocMaxCells) return fail("a bag of {} cells is not supported", cells);
    if (roots != 1) return fail("a bag with {} roots is not supported", roots);
    if (absent != 0) return fail("a bag with absent cells is not supported");
    if (!header.read_be(size, root)) return std::unexpected(cut_short());
    if (root >= cells) return fail("bad root index");
    // Both factors passed their limits above, so the product is at most 8 x 65536.
    if ((flags & kFlagIndex) != 0 && !header.skip(off_bytes * cells)) {
        return std::unexpected(cut_short());
    }
    // `total` may be any 64-bit value: it is compared with what is left, never added to.
    if (total > header.left()) return std::unexpected(cut_short());
    const std::size_t area_begin = header.pos();
    const std::size_t area_end = area_begin + static_cast<std::size_t>(total);
    std::size_t end = area_end;
    if ((flags & kFlagCrc32c) != 0) {
        // The area was found to fit, so this subtraction cannot wrap.
        if (bytes.size() - area_end < 4) return std::unexpected(cut_short());
        const std::uint32_t stored = static_cast<std::uint32_t>(bytes[area_end]) |
                                     static_cast<std::uint32_t>(bytes[area_end + 1]) << 8 |
                                     static_cast<std::uint32_t>(bytes[area_end + 2]) << 16 |
                                     static_cast<std::uint32_t>(bytes[area_end + 3]) << 24;
        if (crc32c(bytes.first(area_end)) != stored) {
            return fail("the bag of cells is damaged (wrong CRC-32C)");
        }
        end += 4;
    }
    if (end != bytes.size()) return fail("unexpected bytes after the bag of cells");

    // Every cell takes at least two bytes of the area, which bounds what is reserved.
    std::vector<RawCell> raw_cells;
    raw_cells.reserve(std::min<std::size_t>(cells, total / 2 + 1));
    Reader area(bytes, area_begin, area_end);
    for (std::uint64_t i = 0; i < cells; ++i) {
        std::uint64_t d1 = 0, d2 = 0;
        if (!area.read_be(1, d1) || !area.read_be(1, d2)) return std::unexpected(cut_short());
        const std::size_t ref_count = d1 & 7;
        if (ref_count > kCellMaxRefs) return fail("a cell with {} references", ref_count);
        if ((d1 & kCellExotic) != 0) return fail("exotic cells are not supported");
        if (d1 > 31) return fail("cells with a level are not supported");
        // Stored hashes are not trusted: every hash is computed again from the content.
        if ((d1 & kCellWithHashes) != 0 && !area.skip(kStoredHashBytes)) {
            return std::unexpected(cut_short());
        }
        RawCell raw;
        // Undoes the writer's sum: 3 and 4 both mean two data bytes, and an odd value means the
        // last one ends in a marker bit.
        const std::size_t data_bytes = static_cast<std::size_t>((d2 + 1) / 2);
        if (area.left() < data_bytes) return std::unexpected(cut_short());
        const ByteSpan data = area.take(data_bytes);
        raw.data.assign(data.begin(), data.end());
        raw.bit_length = 8 * data_bytes;
        if (d2 % 2 == 1) {
            std::uint8_t& last = raw.data.back();
            if (last == 0) return fail("bad cell padding");
            // The marker is the lowest set bit. For the bytes 0xAB 0xC8 the tag is 3, the last
            // byte becomes 0xC0 and the length 16 - 4 = 12 bits. An odd descriptor implies at
            // least one byte, so `back()` is valid.
            const int tag = std::countr_zero(last);
            last = static_cast<std::uint8_t>(last & ~(1u << tag));
            raw.bit_length -= static_cast<std::size_t>(tag) + 1;
            // A last byte of 0x80 holds the marker and no data, so it is dropped to match the
            // shortened length.
            if (tag == 7) raw.data.pop_back();
        }
        for (std::size_t r = 0; r < ref_count; ++r) {
            std::uint64_t index = 0;
            if (!area.read_be(size, index)) return std::unexpected(cut_short());
            // Insisting on a later index excludes self-references and cycles, and guarantees the
            // child exists when its parent is built.
            if (index <= i || index >= cells) return fail("bad reference in the bag of cells");
            raw.refs[r] = static_cast<std::uint32_t>(index);
        }
        raw.ref_count = ref_count;
        raw_cells.push_back(std::move(raw));
    }
    if (area.left() != 0) return fail("unexpected bytes in the bag of cells");

    std::vector<CellRef> made(raw_cells.size());
    // Backwards, so that children come before parents. Cells the root does not reach are built and
    // checked too.
    for (std::size_t i = raw_cells.size(); i-- > 0;) {
        RawCell& raw = raw_cells[i];
        // Moving the data out is harmless to the other arguments in whatever order they are
        // evaluated, as they use only the length and the references.
        auto cell = Cell::create(std::move(raw.data), raw.bit_length, boc_collect_children(raw, made));
        if (!cell) return std::unexpected(std::move(cell.error()));
        made[i] = std::move(*cell);
    }
    // The header may name any cell as root, not just the first.
    return made[static_cast<std::size_t>(root)];
}

// White space around the text is tolerated, as pasted text often has it; a base64 failure is
// reported as not being a bag of cells.
Result<CellRef> boc_from_text(std::string_view text) {
    auto bytes = base64_decode(trim_white_space(text));
    if (!bytes) return std::unexpected(std::move(bytes.error()).wrap("not a bag of cells"));
    return boc_parse(*bytes);
}

}  // namespace vorlen::ton
