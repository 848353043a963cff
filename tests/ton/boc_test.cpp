/*
 * Checks that cells turn into bag-of-cells bytes and back without changing the root hash, and that
 * malformed input is refused with a fixed text. Bag writes bags by hand, including ones whose
 * fields contradict each other, and parse_text reduces the reader's outcome to one string, so good
 * and bad input go through the same comparison. Writer tests compare exact bytes first and then
 * feed them to the reader. The last test does the same with random graphs, taking the reference
 * bytes from an external oracle.
 */
#include "ton/boc.hpp"

#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/alloc_counter.hpp"
#include "support/random_cells.hpp"
#include "support/ton_oracle.hpp"
#include "ton/crc.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"

namespace vorlen::ton {
namespace {

CellRef leaf(std::uint8_t byte) { return *Cell::create({byte}, 8, {}); }
CellRef empty_cell() { return *Cell::create({}, 0, {}); }

std::string parse_text(ByteSpan bytes) {
    // Success becomes "ok " plus the root hash in hex and failure becomes the error text, so a
    // test that expects an error also fails clearly when the bag is accepted. The hash covers the
    // whole tree, so comparing it compares all cells below the root too.
    auto root = boc_parse(bytes);
    return root ? "ok " + hex_encode((*root)->hash()) : root.error().full_text();
}

// A bag as a reader meets it; every field is given as it is to be written.
struct Bag {
    // The low three bits give the width of the counts and references, 0x40 asks for a CRC and 0x80
    // announces an index. The flag alone adds no index: a test that sets 0x80 has to fill the
    // index field itself.
    std::uint8_t flags = 0x01;  // size 1, no index, no CRC
    std::uint8_t off_bytes = 1;
    std::uint64_t cells = 1, roots = 1, absent = 0, root = 0;
    // Setting this makes the header disagree with the area, for example total 3 over a two-byte
    // area. Left empty, it follows any change a test makes to the area.
    std::optional<std::uint64_t> total;  // the area's real length when absent
    Bytes index;
    Bytes area = {0x00, 0x00};  // one empty cell

    Bytes bytes() const {
        // A width of 0 is still written as one byte per field, so the test for "size 0" gets a
        // full-length header and the reader has nothing but the width to object to.
        const std::size_t size = std::max(1, flags & 7);
        Bytes out = {0xb5, 0xee, 0x9c, 0x72, flags, off_bytes};
        auto put = [&](std::uint64_t value, std::size_t width) {
            for (std::size_t i = width; i-- > 0;) {
                // Big-endian, highest byte first. Widths above 8 are padded with zero bytes,
                // because shifting a 64-bit value by 64 or more is undefined; the case with
                // off_bytes 9 relies on this.
                out.push_back(i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : 0);
            }
        };
        put(cells, size);
        put(roots, size);
        put(absent, size);
        put(total.value_or(area.size()), off_bytes);
        put(root, size);
        out.insert(out.end(), index.begin(), index.end());
        out.insert(out.end(), area.begin(), area.end());
        if (flags & 0x40) {
            // The checksum covers everything before it, magic and index included, so it has to be
            // computed last. Unlike the header fields it is stored lowest byte first.
            const std::uint32_t crc = crc32c(out);
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
        }
        return out;
    }
};

Bytes prefix(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

TEST(Boc, OneEmptyCell) {
    const Bytes bag = boc_serialize(empty_cell());
    // 4 magic bytes, flags, off_bytes, five one-byte fields, 2 descriptor bytes for the cell and 4
    // CRC bytes: 4 + 2 + 5 + 2 + 4 = 17.
    ASSERT_EQ(bag.size(), 17u);
    EXPECT_EQ(hex_encode(prefix(bag, 13)), "b5ee9c72410101010002000000");
    const std::uint32_t crc = crc32c(prefix(bag, 13));
    EXPECT_EQ(bag[13] | bag[14] << 8 | bag[15] << 16 | static_cast<std::uint32_t>(bag[16]) << 24, crc);
    // @ton/core's bytes for the same cell.
    EXPECT_EQ(hex_encode(bag), "b5ee9c724101010100020000004cacb9cd");
    EXPECT_EQ(boc_to_text(empty_cell()), base64_encode(bag, false));
}

TEST(Boc, EqualCellsAreWrittenOnce) {
    // Two children of equal content, made apart.
    const CellRef root = *Cell::create({}, 0, {leaf(7), leaf(7)});
    const Bytes bag = boc_serialize(root);
    // The first 11 bytes are the whole header: 2 cells, 1 root, 0 absent, 7 bytes of cells (4 for
    // the root, 3 for the shared leaf) and root index 0.
    EXPECT_EQ(hex_encode(bag).substr(0, 22), "b5ee9c7241010201000700");
    // Root: d1 2, d2 0, refs 1 and 1; then the leaf once: d1 0, d2 2, 07.
    EXPECT_EQ(hex_encode(Bytes(bag.begin() + 11, bag.end() - 4)), "02000101" "000207");
    EXPECT_EQ(parse_text(bag), "ok " + hex_encode(root->hash()));
}

TEST(Boc, SizeCountsTheCellsThemselves) {
    CellRef chain = leaf(0);
    // Each link holds a different byte from 1 to 255, so with the first leaf there are 256
    // distinct cells and none is merged with another.
    for (int i = 1; i < 256; ++i) chain = *Cell::create({static_cast<std::uint8_t>(i)}, 8, {chain});
    const Bytes bag = boc_serialize(chain);
    // 0x42 is the CRC flag with two-byte fields. The highest index, 255, would fit in one byte,
    // but the count 256 does not, and the count decides. Bytes 6 and 7 then hold that count as
    // 0100.
    EXPECT_EQ(bag[4], 0x42);
    EXPECT_EQ(hex_encode(Bytes(bag.begin() + 6, bag.begin() + 8)), "0100");
    EXPECT_EQ(parse_text(bag), "ok " + hex_encode(chain->hash()));
}

TEST(Boc, ForeignBagWithEqualCellsIsReadAndWrittenOnce) {
    Bag bag;
    bag.cells = 3;
    // The root refers to cells 1 and 2, which are the same leaf stored twice: 4 + 3 + 3 = 10
    // bytes. Reading accepts the repetition, and writing the result gives the same bytes as a tree
    // built here, with the leaf stored once.
    bag.area = {0x02, 0x00, 0x01, 0x02, 0x00, 0x02, 0x07, 0x00, 0x02, 0x07};
    auto root = boc_parse(bag.bytes());
    ASSERT_TRUE(root) << root.error().full_text();
    const CellRef expected = *Cell::create({}, 0, {leaf(7), leaf(7)});
    EXPECT_EQ((*root)->hash(), expected->hash());
    EXPECT_EQ(boc_serialize(*root), boc_serialize(expected));
}

TEST(Boc, ReaderTexts) {
    const Bytes magic = {0xb5, 0xee, 0x9c, 0x72};
    const std::string cut = "the bag of cells is cut short";
    const std::string header = "bad bag of cells header";
    // Starts from a valid bag with one empty cell and applies one small change, so the expected
    // text can be traced to that change.
    auto with = [](auto change) {
        Bag bag;
        change(bag);
        return bag.bytes();
    };
    Bytes good_with_crc = with([](Bag& b) { b.flags = 0x41; });
    Bytes crc_flipped = good_with_crc;
    crc_flipped.back() ^= 0x01;
    Bytes byte_after_crc = good_with_crc;
    byte_after_crc.push_back(0);
    // 65537 is 0x10001 and needs three bytes; with a narrower width the count would be truncated
    // before the reader saw it.
    Bytes many_cells = with([](Bag& b) { b.flags = 0x03; b.cells = 65537; });
    struct Case {
        std::string name;
        Bytes bytes;
        std::string expected;
    };
    // The prefix lengths cut inside a chosen field. With two-byte counts the cell count occupies
    // bytes 6 and 7, so 7 bytes leave half of it; with one-byte fields the root index is byte 10,
    // so 10 bytes end just before it. The reference cases show that a cell may refer only to a
    // higher index: itself, an earlier cell and an index past the end are all refused, which rules
    // out cycles.
    for (const auto& c : std::vector<Case>{
             {"empty", {}, cut},
             {"3 bytes", {0xb5, 0xee, 0x9c}, cut},
             {"4 zero bytes", {0, 0, 0, 0}, "not a bag of cells"},
             {"magic alone", magic, cut},
             {"no off_bytes", {0xb5, 0xee, 0x9c, 0x72, 0x01}, cut},
             {"size 0", with([](Bag& b) { b.flags = 0x00; }), header},
             {"size 5", with([](Bag& b) { b.flags = 0x05; }), header},
             {"off_bytes 0", with([](Bag& b) { b.off_bytes = 0; }), header},
             {"off_bytes 9", with([](Bag& b) { b.off_bytes = 9; }), header},
             {"header cut in the cell count", prefix(with([](Bag& b) { b.flags = 0x02; }), 7), cut},
             {"header cut in tot_cells_size", prefix(with([](Bag& b) { b.off_bytes = 2; }), 10), cut},
             {"no root index", prefix(with([](Bag&) {}), 10), cut},
             {"0 cells", with([](Bag& b) { b.cells = 0; }), "a bag of 0 cells is not supported"},
             {"65537 cells", many_cells, "a bag of 65537 cells is not supported"},
             {"2 roots", with([](Bag& b) { b.roots = 2; }), "a bag with 2 roots is not supported"},
             {"absent 1", with([](Bag& b) { b.absent = 1; }), "a bag with absent cells is not supported"},
             {"root index = cells", with([](Bag& b) { b.root = 1; }), "bad root index"},
             {"area beyond the input", with([](Bag& b) { b.total = 3; }), cut},
             {"CRC missing", prefix(good_with_crc, good_with_crc.size() - 1), cut},
             {"CRC flipped", crc_flipped, "the bag of cells is damaged (wrong CRC-32C)"},
             {"one byte after the CRC", byte_after_crc, "unexpected bytes after the bag of cells"},
             {"one byte after the cells", with([](Bag& b) { b.area.push_back(0); b.total = 2; }),
              "unexpected bytes after the bag of cells"},
             {"tot_cells_size one too large", with([](Bag& b) { b.area.push_back(0); }),
              "unexpected bytes in the bag of cells"},
             {"cell cut short", with([](Bag& b) { b.area = {0x00, 0x02}; }), cut},
             {"cell descriptor cut short", with([](Bag& b) { b.area = {0x00}; }), cut},
             {"5 refs", with([](Bag& b) { b.area = {0x05, 0x00}; }), "a cell with 5 references"},
             {"7 refs", with([](Bag& b) { b.area = {0x07, 0x00}; }), "a cell with 7 references"},
             {"exotic", with([](Bag& b) { b.area = {0x08, 0x00}; }), "exotic cells are not supported"},
             {"level 1", with([](Bag& b) { b.area = {0x20, 0x00}; }), "cells with a level are not supported"},
             {"hashes cut short", with([](Bag& b) { b.area = {0x10, 0x00, 0x01}; }), cut},
             {"padding byte 0", with([](Bag& b) { b.area = {0x00, 0x01, 0x00}; }), "bad cell padding"},
             {"reference to itself", with([](Bag& b) { b.area = {0x01, 0x00, 0x00}; }),
              "bad reference in the bag of cells"},
             {"reference cut short", with([](Bag& b) { b.cells = 2; b.area = {0x01, 0x00}; }), cut},
             {"reference beyond the cells", with([](Bag& b) { b.area = {0x01, 0x00, 0x01}; }),
              "bad reference in the bag of cells"},
             {"reference to an earlier cell",
              with([](Bag& b) { b.cells = 2; b.area = {0x01, 0x00, 0x01, 0x01, 0x00, 0x00}; }),
              "bad reference in the bag of cells"},
             {"index beyond the input", with([](Bag& b) { b.flags = 0x81; b.index = {}; }), cut},
         }) {
        EXPECT_EQ(parse_text(c.bytes), c.expected) << c.name;
    }
}

TEST(Boc, HugeLengthFieldsAllocateNothingLarge) {
    Bag huge_total;
    huge_total.off_bytes = 8;
    // The largest 64-bit value: adding any offset to it would wrap around, so the reader has to
    // compare it with the bytes that remain.
    huge_total.total = ~std::uint64_t{0};
    Bag huge_index;
    huge_index.flags = 0x83;
    huge_index.off_bytes = 8;
    // 65536 is the largest count that passes the cell limit, so the reader gets as far as the
    // index, which would need 65536 * 8 = 524288 bytes that are not there.
    huge_index.cells = 65536;
    for (const Bytes& bytes : {huge_total.bytes(), huge_index.bytes()}) {
        // Opened after the input has been built, so the limit of 4096 bytes applies to the parse
        // and the error text, not to the bag itself.
        test_support::AllocationScope scope;
        EXPECT_EQ(parse_text(bytes), "the bag of cells is cut short");
        EXPECT_LT(scope.bytes(), 4096u);
    }
}

TEST(Boc, ReaderAcceptsWhatTheWriterNeverWrites) {
    const std::string empty = "ok " + hex_encode(empty_cell()->hash());
    Bag with_index;
    with_index.flags = 0x81;
    // The index holds the offset at which each cell ends; the single cell takes two bytes, hence
    // 2.
    with_index.index = {0x02};
    Bag with_cache_bits;
    with_cache_bits.flags = 0x01 | 0x20 | 0x10 | 0x08;
    Bag with_hashes;
    with_hashes.area = Bytes{0x10, 0x00};
    // Bit 0x10 in the first descriptor announces a stored hash of 32 bytes and a depth of 2 bytes.
    // They are filled with 0xEE, yet the expected hash is that of the empty cell, so the reader
    // must step over them and compute its own.
    with_hashes.area.resize(2 + 34, 0xEE);
    Bag with_index_and_crc;
    with_index_and_crc.flags = 0xC1;
    with_index_and_crc.index = {0x02};
    for (const Bag& bag : {with_index, with_cache_bits, with_hashes, with_index_and_crc}) {
        EXPECT_EQ(parse_text(bag.bytes()), empty) << hex_encode(bag.bytes());
    }
}

TEST(Boc, CompletionTagAndRootChoice) {
    Bag tag_in_top_bit;
    // The second descriptor is odd, so the last byte carries a completion tag. In 0x80 the tag is
    // the top bit with no data before it, which leaves exactly the 8 bits of 0xAB.
    tag_in_top_bit.area = {0x00, 0x03, 0xAB, 0x80};
    EXPECT_EQ(parse_text(tag_in_top_bit.bytes()), "ok " + hex_encode(leaf(0xAB)->hash()));
    Bag tag_lower;
    tag_lower.area = {0x00, 0x01, 0xA8};  // 1010 1 000: four bits 1010
    EXPECT_EQ(parse_text(tag_lower.bytes()), "ok " + hex_encode((*Cell::create({0xA0}, 4, {}))->hash()));
    // Root 1 of 2: cell 0 refers to nothing of the root's and is dropped.
    Bag second_root;
    second_root.cells = 2;
    second_root.root = 1;
    second_root.area = {0x00, 0x02, 0x01, 0x00, 0x02, 0x07};
    EXPECT_EQ(parse_text(second_root.bytes()), "ok " + hex_encode(leaf(7)->hash()));
}

TEST(Boc, DepthLimitInOneBag) {
    // A chain of n cells has depth n - 1, so 1025 cells reach the limit of 1024 and 1026 exceed it
    // by one.
    for (std::size_t count : {std::size_t{1025}, std::size_t{1026}}) {
        Bag chain;
        chain.flags = 0x02;
        // 1024 linked cells of 4 bytes and a last one of 2 make 4098 bytes, which needs two bytes
        // in the size field.
        chain.off_bytes = 2;
        chain.cells = count;
        chain.area.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const bool last = i + 1 == count;
            chain.area.push_back(last ? 0 : 1);
            chain.area.push_back(0);
            if (!last) {
                // Each cell refers to the next one, as a two-byte index with the high byte first.
                chain.area.push_back(static_cast<std::uint8_t>((i + 1) >> 8));
                chain.area.push_back(static_cast<std::uint8_t>(i + 1));
            }
        }
        auto root = boc_parse(chain.bytes());
        if (count == 1025) {
            ASSERT_TRUE(root) << root.error().full_text();
            EXPECT_EQ((*root)->depth(), 1024);
            const Bytes again = boc_serialize(*root);
            EXPECT_EQ(parse_text(again), "ok " + hex_encode((*root)->hash()));
        } else {
            ASSERT_FALSE(root);
            EXPECT_EQ(root.error().full_text(), "the cells are nested too deeply");
        }
    }
}

TEST(Boc, FromText) {
    // The header and root take 15 bytes, so both three-byte leaves fill whole base64 groups. The
    // low six bits of 0xFF are 63, which is '/' in plain base64 and '_' in the URL-safe form.
    const CellRef root = *Cell::create({}, 0, {leaf(0xFB), leaf(0xFF)});
    const std::string text = boc_to_text(root);
    std::string url_safe = base64_encode(boc_serialize(root), true);
    // Without a difference the URL-safe variant would test nothing new.
    ASSERT_NE(url_safe, text);
    while (url_safe.back() == '=') url_safe.pop_back();
    for (const std::string& variant :
         {text, " \t" + text + "\r\n", "\n" + text + "  ", "\u00a0" + text + "\u00a0", url_safe}) {
        auto got = boc_from_text(variant);
        ASSERT_TRUE(got) << variant << ": " << got.error().full_text();
        EXPECT_EQ((*got)->hash(), root->hash()) << variant;
    }
    std::string broken = text;
    // '@' belongs to neither base64 alphabet.
    broken[5] = '@';
    EXPECT_EQ(boc_from_text(broken).error().full_text(), "not a bag of cells: not base64");
}

TEST(BocOracle, SerialisationIsByteEqualToTonCore) {
    VORLEN_REQUIRE_NODE_TOOLS();
    const std::uint64_t seed = std::random_device{}();
    // The graphs differ on each run; the seed is printed with a failure so that the run can be
    // repeated.
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 rng(seed);
    const std::vector<test_support::CellGraph> graphs = test_support::oracle_cell_graphs(rng);
    auto answer = test_support::run_ton_oracle("cells", test_support::cell_graphs_json(graphs));
    ASSERT_TRUE(answer) << answer.error().full_text();
    ASSERT_EQ(answer->items().size(), graphs.size());
    for (std::size_t g = 0; g < graphs.size(); ++g) {
        // The last cell made is taken as the root of the graph.
        const CellRef root = test_support::make_cells(graphs[g]).back();
        const JsonValue& result = answer->items()[g];
        const Bytes ours = boc_serialize(root);
        EXPECT_EQ(hex_encode(ours), result.find("boc")->as_string()) << "graph " << g;
        const std::string expected = "ok " + hex_encode(root->hash());
        EXPECT_EQ(parse_text(ours), expected) << "graph " << g;
        // These forms are only read, not compared byte for byte, because the writer tested above
        // emits a CRC and no index.
        for (const char* form : {"boc_idx", "boc_no_crc"}) {
            const Bytes theirs = *hex_decode(result.find(form)->as_string());
            EXPECT_EQ(parse_text(theirs), expected) << "graph " << g << " " << form;
        }
    }
}

}  // namespace
}  // namespace vorlen::ton
