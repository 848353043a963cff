/*
 * Checks the building, hashing and reading of cells, and the message cells assembled from them.
 * Most tests sit right on a limit (1023 bits, 4 references, depth 1024) and compare the outcome on
 * both sides of it, with error_text turning results into comparable strings. Builders are filled
 * by small helpers, built into cells and then read as a text of bits or through a CellSlice, whose
 * loads consume the cell in order. The oracle tests compare hashes and depths with an external
 * implementation.
 */
#include "ton/cell.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <random>
#include <string>

#include "support/random_cells.hpp"
#include "support/ton_json.hpp"
#include "support/ton_oracle.hpp"
#include "util/hex.hpp"

namespace vorlen::ton {
namespace {

Hash32 sha256(ByteSpan bytes) {
    Hash32 out{};
    crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
    return out;
}

// The bits of a cell as a text of '0' and '1'.
std::string bits_of(const Cell& cell) {
    // Bit 0 is the highest bit of the first byte: for i = 0 the shift is 7, for i = 7 it is 0, and
    // i = 8 starts the next byte. The loop stops at the bit length, so unused low bits of the last
    // byte are not shown.
    std::string out;
    for (std::size_t i = 0; i < cell.bit_length(); ++i) {
        out += ((cell.data()[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
    }
    return out;
}

// Any character other than '1' is stored as a 0 bit. EXPECT is used because the fatal ASSERT
// macros cannot appear in a function that returns a value.
CellRef cell_of(std::string_view bits, std::vector<CellRef> refs = {}) {
    CellBuilder builder;
    for (char c : bits) EXPECT_TRUE(builder.store_bit(c == '1'));
    for (auto& r : refs) EXPECT_TRUE(builder.store_ref(r));
    return *builder.build();
}

CellRef empty_cell() { return *Cell::create({}, 0, {}); }

// The bits repeat 1, 0, 0, so they are not uniform, and the children are all empty cells. Tests
// use it to bring a builder to an exact fill level before the call they examine.
CellBuilder builder_with_bits(std::size_t bits, std::size_t refs = 0) {
    CellBuilder builder;
    for (std::size_t i = 0; i < bits; ++i) EXPECT_TRUE(builder.store_bit(i % 3 == 0));
    for (std::size_t i = 0; i < refs; ++i) EXPECT_TRUE(builder.store_ref(empty_cell()));
    return builder;
}

// For a Result<void> both overloads match, and the compiler prefers this one because it is not a
// template.
std::string error_text(const Result<void>& result) {
    return result ? std::string("ok") : result.error().full_text();
}
template <class T>
std::string error_text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().full_text();
}

TEST(Cell, EmptyCellHashesTheTwoDescriptorBytes) {
    const CellRef cell = empty_cell();
    EXPECT_EQ(cell->depth(), 0);
    EXPECT_EQ(cell->bit_length(), 0u);
    // With no data and no children, the hashed input is just the descriptor bytes: 0 for the
    // references and 0 for the data length.
    const std::uint8_t descriptors[2] = {0, 0};
    EXPECT_EQ(cell->hash(), sha256(descriptors));
}

TEST(Cell, CreateChecksInOrder) {
    // One child too many. Paired with 1024 bits it shows that the bit count is checked before the
    // references; with 1023 bits the reference error comes through.
    const std::vector<CellRef> five(5, empty_cell());
    struct Case {
        std::string_view name;
        Bytes data;
        std::size_t bits;
        std::vector<CellRef> refs;
        std::string_view expected;
    };
    // 1023 bits need 128 bytes with the lowest bit unused. The 7-bit cases show the rule for that
    // unused part: 0xFE leaves it zero and passes, 0xFF sets it and is refused. The byte count
    // must also be exact, so a spare zero byte is an error just like a missing one.
    for (const auto& c : std::vector<Case>{
             {"1024 bits, 5 children", Bytes(128), 1024, five, "a cell holds at most 1023 bits"},
             {"1023 bits, 5 children", Bytes(128), 1023, five, "a cell holds at most 4 references"},
             {"7 bits in 0xFE", {0xFE}, 7, {}, "ok"},
             {"7 bits in 0xFF", {0xFF}, 7, {}, "the cell data has stray bits"},
             {"7 bits in 2 bytes", {0xFE, 0x00}, 7, {}, "the cell data does not match its length"},
             {"8 bits in no byte", {}, 8, {}, "the cell data does not match its length"},
             {"1023 bits, 4 children", Bytes(128), 1023, {five.begin(), five.begin() + 4}, "ok"},
         }) {
        EXPECT_EQ(error_text(Cell::create(c.data, c.bits, c.refs)), c.expected) << c.name;
    }
}

TEST(Cell, SevenBitsHashTheCompletionTagInTheLowestBit) {
    const CellRef cell = *Cell::create({0xFE}, 7, {});
    // The second descriptor is 7/8 rounded down plus 7/8 rounded up, 0 + 1 = 1; being odd, it
    // marks an incomplete last byte. The data 0xFE gets a 1 right after its seven bits, which
    // makes 0xFF.
    const std::uint8_t hashed[3] = {0, 1, 0xFF};
    EXPECT_EQ(cell->hash(), sha256(hashed));
}

TEST(Cell, DepthIsLimitedTo1024) {
    CellRef chain = empty_cell();
    // The empty cell has depth 0 and each wrapping adds one, so 1023 rounds stop one below the
    // limit and leave room for the single step tested next.
    for (int i = 0; i < 1023; ++i) chain = *Cell::create({}, 0, {chain});
    ASSERT_EQ(chain->depth(), 1023);
    auto deepest = Cell::create({}, 0, {chain});
    ASSERT_TRUE(deepest) << deepest.error().full_text();
    EXPECT_EQ((*deepest)->depth(), 1024);
    EXPECT_EQ(error_text(Cell::create({}, 0, {*deepest})), "the cells are nested too deeply");
    // Two children: the depth is one more than the deeper one's.
    auto pair = Cell::create({}, 0, {empty_cell(), chain});
    EXPECT_EQ((*pair)->depth(), 1024);
}

TEST(CellBuilder, StoreUintChecksTheValueFirst) {
    // All 128 bits set, the largest value the type holds: it fits in 128 bits and fails in 127.
    const unsigned __int128 all_ones = ~static_cast<unsigned __int128>(0);
    struct Case {
        unsigned __int128 value;
        std::size_t width;
        std::string_view expected;
    };
    // A width of 0 accepts just the value 0. Width 129 is refused even for 5, since it is wider
    // than the value type.
    for (const auto& c : std::initializer_list<Case>{
             {256, 8, "256 does not fit in 8 bits"},
             {255, 8, "ok"},
             {1, 0, "1 does not fit in 0 bits"},
             {0, 0, "ok"},
             {all_ones, 128, "ok"},
             {5, 129, "5 does not fit in 129 bits"},
             {all_ones, 127, "340282366920938463463374607431768211455 does not fit in 127 bits"},
         }) {
        CellBuilder builder;
        EXPECT_EQ(error_text(builder.store_uint(c.value, c.width)), c.expected)
            << u128_to_string(c.value) << " in " << c.width;
    }
    // The value check comes before the room check, even on a full builder.
    CellBuilder full = builder_with_bits(1023);
    // The builder has no room at all, so the text tells which check ran first. Storing 0 in 0 bits
    // still succeeds because it needs no room.
    EXPECT_EQ(error_text(full.store_uint(5, 129)), "5 does not fit in 129 bits");
    EXPECT_EQ(error_text(full.store_uint(1, 1)), "a cell holds at most 1023 bits");
    EXPECT_EQ(error_text(full.store_uint(0, 0)), "ok");
}

TEST(CellBuilder, StoreUintWritesMostSignificantFirst) {
    CellBuilder builder;
    ASSERT_TRUE(builder.store_uint(0b1011, 4));
    // Only the first and last of the 128 bits are set, so a reversed or shifted write would show.
    // The write starts at bit 4 and therefore crosses byte boundaries unaligned.
    ASSERT_TRUE(builder.store_uint((static_cast<unsigned __int128>(1) << 127) | 1, 128));
    EXPECT_EQ(bits_of(**builder.build()), "1011" "1" + std::string(126, '0') + "1");
}

TEST(CellBuilder, StoreCoinsWritesVarUInteger16) {
    // The length prefix has four bits and counts bytes, so at most 15 bytes or 120 bits follow;
    // 2^120 is the first amount that does not fit.
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 120;
    struct Case {
        unsigned __int128 amount;
        std::string expected;
    };
    // The amount takes the fewest whole bytes: 0 takes none and is just 0000, 1 takes one, and 256
    // takes two after the prefix 0010.
    for (const auto& c : std::vector<Case>{
             {0, "0000"},
             {1, "0001" "00000001"},
             {256, "0010" "00000001" "00000000"},
             {limit - 1, "1111" + std::string(120, '1')},
             {limit, "1329227995784915872903807060280344576 is too large an amount"},
         }) {
        CellBuilder builder;
        auto stored = builder.store_coins(c.amount);
        EXPECT_EQ(stored ? bits_of(**builder.build()) : stored.error().full_text(), c.expected)
            << u128_to_string(c.amount);
    }
}

TEST(CellBuilder, StoreCoinsNearTheEnd) {
    // At 1019 bits the length fits and the byte does not.
    CellBuilder at_1019 = builder_with_bits(1019);
    EXPECT_EQ(error_text(at_1019.store_coins(1)), "a cell holds at most 1023 bits");
    // The failed call has already stored its four length bits: 1019 + 4 = 1023. After this error
    // the builder is not in the state it had before, unlike in the 1020-bit case below.
    EXPECT_EQ(at_1019.bit_length(), 1023u);
    CellBuilder zero_at_1019 = builder_with_bits(1019);
    EXPECT_EQ(error_text(zero_at_1019.store_coins(0)), "ok");
    // At 1020 bits nothing is written, not even the zero amount's four bits.
    for (unsigned __int128 amount : {0, 1}) {
        CellBuilder at_1020 = builder_with_bits(1020);
        EXPECT_EQ(error_text(at_1020.store_coins(amount)), "a cell holds at most 1023 bits");
        EXPECT_EQ(at_1020.bit_length(), 1020u);
    }
}

// Pairs of builders, one with exactly enough room and one a bit short, for each kind of store.
// Where the length is checked after a failure it is unchanged, so those calls test the room before
// writing.
TEST(CellBuilder, CapacityOfBitsAddressesAndBytes) {
    TonAddress address;
    address.workchain = -1;
    address.account_id.fill(0xA5);
    // A standard address takes 2 kind bits, 1 anycast bit, 8 workchain bits and 256 account bits,
    // 267 in all, and 756 + 267 = 1023.
    CellBuilder at_756 = builder_with_bits(756);
    EXPECT_EQ(error_text(at_756.store_address(address)), "ok");
    EXPECT_EQ(at_756.bit_length(), 1023u);
    CellBuilder at_757 = builder_with_bits(757);
    EXPECT_EQ(error_text(at_757.store_address(address)), "a cell holds at most 1023 bits");
    EXPECT_EQ(at_757.bit_length(), 757u);
    // An absent address is just the two kind bits, so 1021 is the last fill level that takes it.
    CellBuilder none_at_1021 = builder_with_bits(1021);
    EXPECT_EQ(error_text(none_at_1021.store_address(std::nullopt)), "ok");
    CellBuilder none_at_1022 = builder_with_bits(1022);
    EXPECT_EQ(error_text(none_at_1022.store_address(std::nullopt)), "a cell holds at most 1023 bits");

    CellBuilder full = builder_with_bits(1023);
    EXPECT_EQ(error_text(full.store_bit(false)), "a cell holds at most 1023 bits");

    // 1015 + 8 = 1023, so one byte fits exactly.
    CellBuilder bytes_at_1015 = builder_with_bits(1015);
    EXPECT_EQ(error_text(bytes_at_1015.store_bytes(Bytes{0xAB})), "ok");
    CellBuilder bytes_at_1016 = builder_with_bits(1016);
    EXPECT_EQ(error_text(bytes_at_1016.store_bytes(Bytes{0xAB})), "a cell holds at most 1023 bits");
    EXPECT_EQ(bytes_at_1016.bit_length(), 1016u);
}

TEST(CellBuilder, StoreBytesAtAnyAlignment) {
    CellBuilder builder;
    ASSERT_TRUE(builder.store_bit(true));
    // The leading bit puts both bytes across byte boundaries. The set bits at their outer ends
    // would reveal a loss at either edge.
    ASSERT_TRUE(builder.store_bytes(Bytes{0x80, 0x01}));
    EXPECT_EQ(bits_of(**builder.build()), "1" "10000000" "00000001");
}

TEST(CellBuilder, StoreEitherCellInlinesOnlyWhatFits) {
    struct Case {
        std::string_view name;
        std::size_t builder_bits, builder_refs, cell_bits, cell_refs;
        bool inline_form;
    };
    // The inline form needs one flag bit and the cell's own bits: 400 + 1 + 622 = 1023 fits and
    // 623 does not. Children count too: 2 + 2 = 4 fits, while 2 + 3 = 5 forces the reference form,
    // which adds just one child.
    for (const auto& c : std::initializer_list<Case>{
             {"400 bits, cell of 622", 400, 0, 622, 0, true},
             {"400 bits, cell of 623", 400, 0, 623, 0, false},
             {"100 bits and 2 children, cell with 2", 100, 2, 8, 2, true},
             {"100 bits and 2 children, cell with 3", 100, 2, 8, 3, false},
         }) {
        CellBuilder builder = builder_with_bits(c.builder_bits, c.builder_refs);
        CellRef cell = *builder_with_bits(c.cell_bits, c.cell_refs).build();
        ASSERT_TRUE(builder.store_either_cell(cell)) << c.name;
        if (c.inline_form) {
            EXPECT_EQ(builder.bit_length(), c.builder_bits + 1 + c.cell_bits) << c.name;
            EXPECT_EQ(builder.ref_count(), c.builder_refs + c.cell_refs) << c.name;
        } else {
            EXPECT_EQ(builder.bit_length(), c.builder_bits + 1) << c.name;
            ASSERT_EQ(builder.ref_count(), c.builder_refs + 1) << c.name;
            EXPECT_EQ((*builder.build())->refs().back(), cell) << c.name;
        }
        const CellRef built = *builder.build();
        // The flag is the first bit after the builder's earlier content: 0 for inline, 1 for a
        // reference. The builder is built a second time here, which works because build leaves its
        // content in place.
        EXPECT_EQ(bits_of(*built)[c.builder_bits], c.inline_form ? '0' : '1') << c.name;
    }
    // No cell is the empty cell, inline: just the 0 bit.
    CellBuilder builder;
    ASSERT_TRUE(builder.store_either_cell(nullptr));
    EXPECT_EQ(bits_of(**builder.build()), "0");
    // The reference form needs its bit and a free reference.
    CellBuilder full = builder_with_bits(1023);
    EXPECT_EQ(error_text(full.store_either_cell(nullptr)), "a cell holds at most 1023 bits");
    // Neither form is possible: inline would add the cell's one child and the reference form adds
    // the cell itself, and either makes five.
    CellBuilder four = builder_with_bits(10, 4);
    EXPECT_EQ(error_text(four.store_either_cell(*builder_with_bits(8, 1).build())),
              "a cell holds at most 4 references");
}

TEST(CellBuilder, AppendRefAndMaybeRefCapacity) {
    CellBuilder at_1000 = builder_with_bits(1000);
    // 1000 + 24 = 1024, one bit too many.
    EXPECT_EQ(error_text(at_1000.append(builder_with_bits(24))), "a cell holds at most 1023 bits");
    CellBuilder two = builder_with_bits(0, 2);
    EXPECT_EQ(error_text(two.append(builder_with_bits(0, 3))), "a cell holds at most 4 references");
    // The same builder again, now with a finished cell instead of a builder, so both overloads of
    // append are held to the same limit.
    EXPECT_EQ(error_text(two.append(**builder_with_bits(0, 3).build())),
              "a cell holds at most 4 references");
    CellBuilder four = builder_with_bits(0, 4);
    EXPECT_EQ(error_text(four.store_ref(empty_cell())), "a cell holds at most 4 references");
    // With a cell the children are counted before the bits.
    CellBuilder four_full = builder_with_bits(1023, 4);
    EXPECT_EQ(error_text(four_full.store_maybe_ref(empty_cell())), "a cell holds at most 4 references");
    CellBuilder full = builder_with_bits(1023);
    EXPECT_EQ(error_text(full.store_maybe_ref(nullptr)), "a cell holds at most 1023 bits");
    EXPECT_EQ(error_text(full.store_maybe_ref(empty_cell())), "a cell holds at most 1023 bits");
}

TEST(CellBuilder, AppendCopiesBitsThenChildrenInOrder) {
    // Two different cells, so that the order of the children can be checked below.
    const CellRef a = cell_of("1"), b = cell_of("0");
    CellBuilder left;
    ASSERT_TRUE(left.store_bit(true));
    ASSERT_TRUE(left.store_ref(a));
    CellBuilder right;
    ASSERT_TRUE(right.store_uint(0b010, 3));
    ASSERT_TRUE(right.store_ref(b));
    ASSERT_TRUE(left.append(right));
    // Appending a builder to itself must copy just what it held at the start of the call: bits
    // 1010 become 1010 1010 and children a, b become a, b, a, b. A loop that ran to the growing
    // end would not stop there.
    ASSERT_TRUE(left.append(left));
    const CellRef cell = *left.build();
    EXPECT_EQ(bits_of(*cell), "1010" "1010");
    ASSERT_EQ(cell->refs().size(), 4u);
    EXPECT_EQ(cell->refs()[0], a);
    EXPECT_EQ(cell->refs()[1], b);
    EXPECT_EQ(cell->refs()[2], a);
    EXPECT_EQ(cell->refs()[3], b);
    // A builder started from a finished cell has to give back an equal cell, bits and children
    // included.
    EXPECT_EQ(CellBuilder::from_cell(*cell).build().value()->hash(), cell->hash());
}

TEST(CellBuilder, StoreAddressAndLoadItBack) {
    TonAddress address;
    // The lowest value of a signed byte; its eight bits are 10000000, as checked below after the
    // kind and anycast bits 100.
    address.workchain = -128;
    for (std::size_t i = 0; i < 32; ++i) address.account_id[i] = static_cast<std::uint8_t>(i * 7);
    CellBuilder builder;
    ASSERT_TRUE(builder.store_address(address));
    ASSERT_TRUE(builder.store_address(std::nullopt));
    const CellRef cell = *builder.build();
    EXPECT_EQ(cell->bit_length(), 267u + 2);
    EXPECT_EQ(bits_of(*cell).substr(0, 11), "100" "10000000");
    CellSlice slice(cell);
    // Loads move the slice forward, so the addresses come back in the order in which they were
    // stored, and the absent one is a success with an empty value, not an error.
    EXPECT_EQ(slice.load_address().value(), std::optional<TonAddress>(address));
    EXPECT_EQ(slice.load_address().value(), std::nullopt);
    EXPECT_EQ(slice.remaining_bits(), 0u);
}

TEST(CellSlice, LoadAddressKinds) {
    const std::string account(256, '1');
    struct Case {
        std::string name;
        std::string bits;
        std::string expected;
    };
    // The anycast case is followed by plenty of bits, so its refusal comes from the flag and not
    // from running out. The truncated cases end within the kind, after it, within the workchain
    // and one bit before the end of the account.
    for (const auto& c : std::vector<Case>{
             {"00", "00", "none"},
             {"01", "01", "unsupported address kind 0b01"},
             {"11", "11", "unsupported address kind 0b11"},
             {"anycast", "101" + std::string(8, '0') + account, "anycast addresses are not supported"},
             {"standard", "100" "11111111" + account, "-1:" + std::string(64, 'f')},
             {"10 then nothing", "10", "the cell has no more bits"},
             {"1", "1", "the cell has no more bits"},
             {"7 workchain bits", "100" "1111111", "the cell has no more bits"},
             {"255 account bits", "100" "00000000" + account.substr(1), "the cell has no more bits"},
         }) {
        CellSlice slice(cell_of(c.bits));
        auto loaded = slice.load_address();
        // Three outcomes share one string: an error, a successfully loaded absent address, and a
        // real address in raw form.
        const std::string got = !loaded    ? loaded.error().full_text()
                                : !*loaded ? std::string("none")
                                           : (*loaded)->to_raw();
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(CellSlice, LoadLimits) {
    CellSlice full(builder_with_bits(1023).build().value());
    EXPECT_EQ(error_text(full.load_uint(129)), "at most 128 bits at once");
    // A refused width must not move the position, or the next load would start at the wrong bit.
    EXPECT_EQ(full.bit_position(), 0u);
    EXPECT_EQ(error_text(full.load_uint(128)), "ok");
    EXPECT_EQ(full.bit_position(), 128u);

    CellSlice short_one(builder_with_bits(256).build().value());
    ASSERT_TRUE(short_one.load_uint(1));
    // After one bit 255 remain, one short of 32 bytes. The next two loads take 127 + 128 = 255
    // bits, which succeeds only if the failed load consumed nothing.
    EXPECT_EQ(error_text(short_one.load_bytes32()), "the cell has no more bits");
    EXPECT_EQ(error_text(short_one.load_uint(127)), "ok");
    EXPECT_EQ(error_text(short_one.load_uint(128)), "ok");
    EXPECT_EQ(error_text(short_one.load_uint(1)), "the cell has no more bits");

    CellSlice exact(cell_of("1" + std::string(127, '0')));
    EXPECT_EQ(exact.load_uint(128).value(), static_cast<unsigned __int128>(1) << 127);
    // The slice is at its end here, and loading zero bits still succeeds with the value 0.
    EXPECT_EQ(exact.load_uint(0).value(), 0u);
}

TEST(CellSlice, LoadBytes32ReadsAtAnyAlignment) {
    CellBuilder builder;
    ASSERT_TRUE(builder.store_bit(false));
    Bytes32 bytes{};
    // All 32 bytes differ, so a swapped or repeated byte would be noticed. The single bit stored
    // before them makes the read unaligned.
    for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 ^ i);
    ASSERT_TRUE(builder.store_bytes(bytes));
    CellSlice slice(*builder.build());
    ASSERT_TRUE(slice.load_uint(1));
    EXPECT_EQ(slice.load_bytes32().value(), bytes);
}

TEST(CellOracle, HashAndDepthAgreeWithTonCore) {
    VORLEN_REQUIRE_NODE_TOOLS();
    const std::uint64_t seed = std::random_device{}();
    // Names the random seed in any failure message, since the graphs change from run to run.
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 rng(seed);
    const std::vector<test_support::CellGraph> graphs = test_support::oracle_cell_graphs(rng);
    auto answer = test_support::run_ton_oracle("cells", test_support::cell_graphs_json(graphs));
    ASSERT_TRUE(answer) << answer.error().full_text();
    ASSERT_EQ(answer->items().size(), graphs.size());
    for (std::size_t g = 0; g < graphs.size(); ++g) {
        const auto made = test_support::make_cells(graphs[g]);
        const JsonValue& result = answer->items()[g];
        const auto hashes = result.find("hashes")->items();
        const auto depths = result.find("depths")->items();
        // Sizes are asserted before indexing, because the loop reads hashes and depths at the
        // positions of the cells made here.
        ASSERT_EQ(hashes.size(), made.size()) << "graph " << g;
        for (std::size_t c = 0; c < made.size(); ++c) {
            EXPECT_EQ(hex_encode(made[c]->hash()), hashes[c].as_string()) << "graph " << g << " cell " << c;
            EXPECT_EQ(made[c]->depth(), depths[c].as_u64()) << "graph " << g << " cell " << c;
        }
    }
    // Confirms that the last graph in the list reaches the depth limit, so the comparison above
    // has covered the deepest cell allowed.
    EXPECT_EQ(test_support::make_cells(graphs.back()).back()->depth(), 1024);
}

TEST(MessageCells, StateInitHoldsFiveBitsAndCodeThenData) {
    const CellRef code = test_support::pattern_cell(40, 1, 1);
    const CellRef data = test_support::pattern_cell(321, 0, 2);
    const CellRef init = state_init_cell(code, data);
    // The flags stand for split depth, special, code, data and library: just code and data are
    // present, each as a reference in that order.
    EXPECT_EQ(bits_of(*init), "00110");
    ASSERT_EQ(init->refs().size(), 2u);
    EXPECT_EQ(init->refs()[0], code);
    EXPECT_EQ(init->refs()[1], data);
    EXPECT_EQ(state_init_builder(code, data).build().value()->hash(), init->hash());
    // A missing code cell raises an exception, whereas the builder errors elsewhere in these tests
    // come back as results.
    EXPECT_THROW(state_init_cell(nullptr, data), std::invalid_argument);
}

TEST(MessageCells, InternalMessageHeaderAndInlineBody) {
    TonAddress dest;
    dest.account_id.fill(0xAB);
    const InternalMessage message{
        .value = 5, .state_init = {}, .body = nullptr, .dest = dest, .bounce = true};
    const CellRef cell = internal_message_cell(message).value();
    // The loads below follow the layout of the message field by field. Each one moves the slice,
    // so leaving one out or changing a width shifts everything after it.
    CellSlice slice(cell);
    EXPECT_EQ(slice.load_uint(4).value(), 0b0110u);  // int_msg_info, ihr_disabled, bounce, bounced
    EXPECT_FALSE(slice.load_address().value().has_value());
    EXPECT_EQ(slice.load_address().value(), dest);
    // The value 5 as coins: a length of 1 in four bits, then one byte holding 5.
    EXPECT_EQ(slice.load_uint(4).value(), 1u);
    EXPECT_EQ(slice.load_uint(8).value(), 5u);
    // Extra currencies, two zero coins, created_lt and created_at, no init, the empty body inline.
    EXPECT_EQ(slice.load_uint(1 + 4 + 4).value(), 0u);
    EXPECT_EQ(slice.load_uint(64).value(), 0u);
    EXPECT_EQ(slice.load_uint(32).value(), 0u);
    EXPECT_EQ(slice.load_uint(2).value(), 0u);
    // Nothing may follow the flag of the empty body, which proves that the widths read above add
    // up to the whole cell.
    EXPECT_EQ(slice.remaining_bits(), 0u);
    EXPECT_TRUE(cell->refs().empty());
}

TEST(MessageCells, ExternalStateInitRoomCountsTheBody) {
    // ext_in_msg_info, addr_none, the destination and import_fee take 275 bits; with the init bit,
    // its inline flag and the StateInit's 5 bits, a body of 740 bits still fits, 741 does not.
    const CodeAndData init{test_support::pattern_cell(8, 0, 3),
                           test_support::pattern_cell(9, 0, 4)};
    const TonAddress dest{};
    const CellRef fits = external_message_cell(dest, init, test_support::pattern_cell(740)).value();
    // 275 + 2 + 5 + 1 + 740 = 1023, a completely full cell. The extra 1 is the body's own inline
    // flag, and the two references are the code and data of the inlined StateInit.
    EXPECT_EQ(fits->bit_length(), 275u + 2 + 5 + 1 + 740);
    EXPECT_EQ(fits->refs().size(), 2u);
    const CellRef split =
        external_message_cell(dest, init, test_support::pattern_cell(741)).value();
    // The StateInit goes by reference and the body stays inline.
    EXPECT_EQ(split->bit_length(), 275u + 2 + 1 + 741);
    ASSERT_EQ(split->refs().size(), 1u);
    EXPECT_EQ(split->refs()[0]->hash(), state_init_cell(init.code, init.data)->hash());
    // A body with four children cannot sit beside the StateInit's two: it goes by reference.
    const CellRef crowded =
        external_message_cell(dest, init, test_support::pattern_cell(10, 4)).value();
    // Four children beside an inlined StateInit would make 2 + 4 = 6 and beside a referenced one 1
    // + 4 = 5, both over the limit. Code, data and the body's reference make three.
    EXPECT_EQ(crowded->refs().size(), 3u);
}

TEST(MessageCellsOracle, HashesAgreeWithTonCore) {
    VORLEN_REQUIRE_NODE_TOOLS();
    // Pairs the description sent to the oracle with the cell built here from the same inputs, so
    // both sides must be changed together.
    struct Case {
        std::string json;
        CellRef cell;
    };
    std::vector<Case> cases;
    const CodeAndData init{test_support::pattern_cell(300, 2, 5),
                           test_support::pattern_cell(321, 0, 6)};
    cases.push_back(
        {fmt::format(R"({{"kind":"state_init","code":{},"data":{}}})",
                     test_support::cell_json(init.code), test_support::cell_json(init.data)),
         state_init_cell(init.code, init.data)});

    TonAddress dest;
    dest.workchain = -1;
    for (std::size_t i = 0; i < dest.account_id.size(); ++i)
        dest.account_id[i] = static_cast<std::uint8_t>(i * 9);
    // The largest amount that store_coins accepts, with a length prefix of 15 and 15 bytes.
    const unsigned __int128 max_value = (static_cast<unsigned __int128>(1) << 120) - 1;
    // The bodies force different placements. The 600-bit one fits inline with value 0 and no
    // StateInit, 382 + 2 + 600 = 984 bits, but not with the largest value, whose 120 extra bits
    // make 1104. The one with four children has no room for its children beside a StateInit.
    const CellRef bodies[] = {nullptr, test_support::pattern_cell(32, 0, 7),
                              test_support::pattern_cell(600, 1, 8),
                              test_support::pattern_cell(5, 4, 9)};
    for (unsigned __int128 value :
         {static_cast<unsigned __int128>(0), static_cast<unsigned __int128>(1), max_value}) {
        for (const CellRef& body : bodies) {
            for (bool with_init : {false, true}) {
                for (bool bounce : {false, true}) {
                    const InternalMessage message{
                        .value = value,
                        .state_init = with_init ? std::optional(init) : std::nullopt,
                        .body = body,
                        .dest = dest,
                        .bounce = bounce};
                    auto cell = internal_message_cell(message);
                    ASSERT_TRUE(cell) << cell.error().full_text();
                    cases.push_back(
                        {fmt::format(
                             R"({{"kind":"internal","value":"{}","bounce":{},"dest":{},"init":{},"body":{}}})",
                             u128_to_string(value), bounce, test_support::json_text(dest.to_raw()),
                             test_support::init_json(message.state_init),
                             test_support::cell_json(body)),
                         *cell});
                }
            }
        }
    }
    // With a StateInit, 740 and 741 bits lie on either side of the inline limit, and 900 bits are
    // too many even without one: 275 + 2 + 900 = 1177. Three children fit beside a referenced
    // StateInit, 1 + 3 = 4, but not beside an inlined one, 2 + 3 = 5; four fit beside neither.
    const CellRef external_bodies[] = {nullptr,
                                       test_support::pattern_cell(740, 1, 10),
                                       test_support::pattern_cell(741, 1, 11),
                                       test_support::pattern_cell(900, 0, 12),
                                       test_support::pattern_cell(64, 3, 13),
                                       test_support::pattern_cell(64, 4, 14)};
    for (const CellRef& body : external_bodies) {
        for (bool with_init : {false, true}) {
            const auto state_init = with_init ? std::optional(init) : std::nullopt;
            auto cell = external_message_cell(dest, state_init, body);
            ASSERT_TRUE(cell) << cell.error().full_text();
            cases.push_back(
                {fmt::format(R"({{"kind":"external","dest":{},"init":{},"body":{}}})",
                             test_support::json_text(dest.to_raw()),
                             test_support::init_json(state_init), test_support::cell_json(body)),
                 *cell});
        }
    }

    std::string json = "[";
    // The text starts as a lone bracket of length 1, so the first case gets no comma before it.
    for (const Case& c : cases) json += (json.size() > 1 ? "," : "") + c.json;
    json += "]";
    auto answer = test_support::run_ton_oracle("messages", json);
    ASSERT_TRUE(answer) << answer.error().full_text();
    // All cases go to the oracle in one call and the answers are matched by position, so the
    // counts must agree before the loop. A mismatch prints the JSON of its case, which is enough
    // to rebuild it.
    ASSERT_EQ(answer->items().size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(hex_encode(cases[i].cell->hash()), answer->items()[i].find("hash")->as_string())
            << cases[i].json;
    }
}

}  // namespace
}  // namespace vorlen::ton
