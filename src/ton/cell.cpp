/*
 * Builds, hashes and reads cells, and lays out the StateInit and message cells on top of them.
 * Bits go through CellBuilder into a byte vector, `build` hands copies to `Cell::create`, and
 * there the shape is checked and the depth and hash are fixed for good. A cell's hash is made from
 * its children's stored hashes and depths, so a graph grows from the leaves up. CellSlice goes the
 * other way, with separate cursors for bits and references that only move forward. Broken limits
 * and short input come back as errors, while a null handle where a cell is required throws.
 */
#include "ton/cell.hpp"

#include <algorithm>
#include <stdexcept>

#include <sodium.h>

#include "util/hex.hpp"

namespace vorlen::ton {

namespace {

Error too_many_bits() { return Error(fmt::format("a cell holds at most {} bits", kCellMaxBits)); }
Error too_many_refs() {
    return Error(fmt::format("a cell holds at most {} references", kCellMaxRefs));
}
Error no_more_bits() { return Error("the cell has no more bits"); }

// The 4-bit byte count of a coin amount ends at 15, and 15 bytes hold 120 bits, so 2^120 is the
// first amount that cannot be written.
constexpr unsigned __int128 kCoinsLimit = static_cast<unsigned __int128>(1) << 120;

// The representation hash of an ordinary cell of level 0.
Hash32 representation_hash(const Bytes& data, std::size_t bit_length, std::span<const CellRef> refs) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    const std::uint8_t d1 = static_cast<std::uint8_t>(refs.size());
    // Whole bytes plus started bytes: 16 bits give 2 + 2 = 4, 12 bits give 1 + 2 = 3, so an odd
    // value marks a partial last byte. The largest, for 1023 bits, is 127 + 128 = 255 and still
    // fits.
    const std::uint8_t d2 = static_cast<std::uint8_t>(bit_length / 8 + (bit_length + 7) / 8);
    const std::uint8_t descriptors[2] = {d1, d2};
    crypto_hash_sha256_update(&state, descriptors, sizeof descriptors);
    if (bit_length % 8 == 0) {
        crypto_hash_sha256_update(&state, data.data(), data.size());
    } else {
        // The completion tag: a 1 bit right after the last data bit.
        crypto_hash_sha256_update(&state, data.data(), data.size() - 1);
        // With 12 bits the tag is 0x80 >> 4 = 0x08, so a last byte of 0xA0 is hashed as 0xA8. The
        // tag goes into a copy; the cell's own data keeps zero padding.
        const std::uint8_t last =
            static_cast<std::uint8_t>(data.back() | (0x80u >> (bit_length % 8)));
        crypto_hash_sha256_update(&state, &last, 1);
    }
    // The depths of all children go in before the first child hash. Merging the two loops would
    // change the hash of a cell with two or more children.
    for (const CellRef& child : refs) {
        const std::uint8_t depth[2] = {static_cast<std::uint8_t>(child->depth() >> 8),
                                       static_cast<std::uint8_t>(child->depth() & 0xFF)};
        crypto_hash_sha256_update(&state, depth, sizeof depth);
    }
    for (const CellRef& child : refs) {
        crypto_hash_sha256_update(&state, child->hash().data(), child->hash().size());
    }
    Hash32 hash{};
    crypto_hash_sha256_final(&state, hash.data());
    return hash;
}

}  // namespace

// Expects parts that `create` has already checked. The hash is computed from the members, because
// the parameters have been moved from by then.
Cell::Cell(Key, Bytes data, std::size_t bit_length, std::vector<CellRef> refs, std::uint16_t depth)
    : data_(std::move(data)), refs_(std::move(refs)), bit_length_(bit_length), depth_(depth) {
    hash_ = representation_hash(data_, bit_length_, refs_);
}

Result<CellRef> Cell::create(Bytes data, std::size_t bit_length, std::vector<CellRef> refs) {
    if (bit_length > kCellMaxBits) return std::unexpected(too_many_bits());
    if (refs.size() > kCellMaxRefs) return std::unexpected(too_many_refs());
    // Rounds up: 9 bits need 2 bytes and 0 bits need an empty vector. It also guarantees that
    // `data.back()` below has a byte to read.
    if (data.size() != (bit_length + 7) / 8) return fail("the cell data does not match its length");
    if (bit_length % 8 != 0) {
        // For 12 bits the mask is 0xFF >> 4 = 0x0F, the four unused bits. They must be zero
        // because the hash puts its completion tag among them.
        const auto padding_mask = static_cast<std::uint8_t>(0xFFu >> (bit_length % 8));
        if ((data.back() & padding_mask) != 0) return fail("the cell data has stray bits");
    }
    std::size_t depth = 0;
    for (const CellRef& child : refs) {
        if (!child) throw std::invalid_argument("Cell::create: a null child");
        // A leaf has depth 0 and a parent is one deeper than its deepest child. The sum is kept in
        // a wide type until the limit check, after which narrowing it to 16 bits loses nothing.
        depth = std::max<std::size_t>(depth, std::size_t{child->depth()} + 1);
    }
    if (depth > kCellMaxDepth) return fail("the cells are nested too deeply");
    return std::make_shared<const Cell>(Key{}, std::move(data), bit_length, std::move(refs),
                                        static_cast<std::uint16_t>(depth));
}

// Later stores continue right after the cell's last bit, even in mid-byte, because its padding
// bits are zero and `put_bit` only has to set ones. The cell itself is not touched.
CellBuilder CellBuilder::from_cell(const Cell& cell) {
    CellBuilder builder;
    builder.data_ = cell.data();
    builder.bit_length_ = cell.bit_length();
    builder.refs_.assign(cell.refs().begin(), cell.refs().end());
    return builder;
}

Result<void> CellBuilder::room_for_bits(std::size_t count) const {
    // Subtracting keeps a huge `count` from wrapping around. The difference cannot go negative,
    // since the stores check the room before they write.
    if (count > kCellMaxBits - bit_length_) return std::unexpected(too_many_bits());
    return {};
}

// Checks no limit itself, so callers make sure of the room first. A zero byte is opened at every
// multiple of 8, which keeps `data_` at the exact length and with the zero padding that
// `Cell::create` demands. The bit at index 10 becomes 0x80 >> 2 = 0x20 in the second byte.
void CellBuilder::put_bit(bool bit) {
    if (bit_length_ % 8 == 0) data_.push_back(0);
    if (bit) data_.back() = static_cast<std::uint8_t>(data_.back() | (0x80u >> (bit_length_ % 8)));
    ++bit_length_;
}

Result<void> CellBuilder::store_bit(bool bit) {
    if (auto room = room_for_bits(1); !room) return room;
    put_bit(bit);
    return {};
}

Result<void> CellBuilder::store_uint(unsigned __int128 value, std::size_t width) {
    // Shifting a 128-bit value by 128 is undefined, so width 128 takes every value unshifted.
    if (width > 128 || (width < 128 && (value >> width) != 0)) {
        return fail("{} does not fit in {} bits", u128_to_string(value), width);
    }
    if (auto room = room_for_bits(width); !room) return room;
    // Both checks come before the first bit, so a refused value leaves the builder unchanged.
    // Width 0 accepts just the value 0 and writes nothing, which `store_coins` relies on for a
    // zero amount.
    for (std::size_t i = width; i-- > 0;) put_bit(((value >> i) & 1) != 0);
    return {};
}

Result<void> CellBuilder::store_bytes(ByteSpan bytes) {
    // Dividing the free bits avoids multiplying the size, which could overflow. An empty builder
    // takes 1023 / 8 = 127 bytes.
    if (bytes.size() > (kCellMaxBits - bit_length_) / 8) return std::unexpected(too_many_bits());
    for (std::uint8_t b : bytes) {
        for (int i = 7; i >= 0; --i) put_bit(((b >> i) & 1) != 0);
    }
    return {};
}

Result<void> CellBuilder::store_coins(unsigned __int128 amount) {
    if (amount >= kCoinsLimit) return fail("{} is too large an amount", u128_to_string(amount));
    // Room for the 4-bit count: it still fits after 1019 bits but not after 1020. Room for the
    // amount is checked later by `store_uint`, so a failure there leaves the count already
    // written.
    if (bit_length_ >= kCellMaxBits - 3) return std::unexpected(too_many_bits());
    // Finds the fewest bytes that hold the amount: 1000 >> 8 is 3 and 1000 >> 16 is 0, so the
    // length is 2. Zero gives length 0. The limit above keeps the length at 15 or less, so it fits
    // 4 bits and the shift stays below 128.
    std::size_t length = 0;
    while (length < 16 && (amount >> (8 * length)) != 0) ++length;
    if (auto stored = store_uint(length, 4); !stored) return stored;
    return store_uint(amount, 8 * length);
}

Result<void> CellBuilder::store_address(const std::optional<TonAddress>& address) {
    if (!address) {
        if (auto room = room_for_bits(2); !room) return room;
        put_bit(false);
        put_bit(false);
        return {};
    }
    // The room for tag, anycast flag, workchain and account is checked at once, so a failure
    // cannot leave half an address behind.
    if (auto room = room_for_bits(2 + 1 + 8 + 256); !room) return room;
    put_bit(true);
    put_bit(false);
    put_bit(false);
    // Negative workchains go out in two's complement: -1 is written as 0xFF, and `load_address`
    // turns it back.
    const auto workchain = static_cast<std::uint8_t>(address->workchain);
    for (int i = 7; i >= 0; --i) put_bit(((workchain >> i) & 1) != 0);
    for (std::uint8_t b : address->account_id) {
        for (int i = 7; i >= 0; --i) put_bit(((b >> i) & 1) != 0);
    }
    return {};
}

Result<void> CellBuilder::store_ref(CellRef cell) {
    if (!cell) throw std::invalid_argument("CellBuilder::store_ref: a null cell");
    if (refs_.size() >= kCellMaxRefs) return std::unexpected(too_many_refs());
    refs_.push_back(std::move(cell));
    return {};
}

Result<void> CellBuilder::store_maybe_ref(CellRef cell) {
    if (!cell) return store_bit(false);
    // Both limits are checked before the presence bit, so the bit and its reference go in together
    // or not at all.
    if (refs_.size() >= kCellMaxRefs) return std::unexpected(too_many_refs());
    if (auto room = room_for_bits(1); !room) return room;
    put_bit(true);
    refs_.push_back(std::move(cell));
    return {};
}

Result<void> CellBuilder::store_either_cell(CellRef cell) {
    const std::size_t bits = cell ? cell->bit_length() : 0;
    const std::size_t children = cell ? cell->refs().size() : 0;
    // The strict comparison leaves one bit for the inline flag: with 1000 bits written, a cell of
    // 22 bits goes inline and one of 23 goes by reference. The cell's children must fit beside the
    // references already held, too.
    if (bits < kCellMaxBits - bit_length_ && refs_.size() + children <= kCellMaxRefs) {
        if (auto room = room_for_bits(1); !room) return room;
        put_bit(false);
        if (!cell) return {};
        return append(*cell);
    }
    if (auto room = room_for_bits(1); !room) return room;
    if (refs_.size() >= kCellMaxRefs) return std::unexpected(too_many_refs());
    if (!cell) {
        auto empty = Cell::create({}, 0, {});
        if (!empty) return std::unexpected(std::move(empty.error()));
        cell = std::move(*empty);
    }
    put_bit(true);
    refs_.push_back(std::move(cell));
    return {};
}

Result<void> CellBuilder::append_parts(ByteSpan data, std::size_t bit_length,
                                       std::span<const CellRef> refs) {
    if (auto room = room_for_bits(bit_length); !room) return room;
    if (refs.size() > kCellMaxRefs - refs_.size()) return std::unexpected(too_many_refs());
    // Goes bit by bit because the destination may start in mid-byte. The first source bit is the
    // top bit of `data[0]`, the same order `put_bit` writes.
    for (std::size_t i = 0; i < bit_length; ++i) put_bit(((data[i / 8] >> (7 - i % 8)) & 1) != 0);
    refs_.insert(refs_.end(), refs.begin(), refs.end());
    return {};
}

Result<void> CellBuilder::append(const CellBuilder& other) {
    // Copied first: appending a builder to itself must read what it held before.
    const Bytes data = other.data_;
    const std::vector<CellRef> refs = other.refs_;
    return append_parts(data, other.bit_length_, refs);
}

Result<void> CellBuilder::append(const Cell& other) {
    return append_parts(other.data(), other.bit_length(), other.refs());
}

Result<CellRef> CellBuilder::build() const { return Cell::create(data_, bit_length_, refs_); }

CellSlice::CellSlice(CellRef cell) : cell_(std::move(cell)) {
    // Refusing null here lets the reading methods use `cell_` without a check.
    if (!cell_) throw std::invalid_argument("CellSlice: a null cell");
}

bool CellSlice::bit_at(std::size_t index) const {
    return ((cell_->data()[index / 8] >> (7 - index % 8)) & 1) != 0;
}

Result<unsigned __int128> CellSlice::load_uint(std::size_t width) {
    if (width > 128) return fail("at most 128 bits at once");
    // The checks precede the loop, so a failed load does not move the position, and `bit_at`,
    // which has no range check, stays within the data.
    if (width > remaining_bits()) return std::unexpected(no_more_bits());
    unsigned __int128 value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 1) | (bit_at(bit_position_++) ? 1u : 0u);
    }
    return value;
}

Result<Bytes32> CellSlice::load_bytes32() {
    if (remaining_bits() < 256) return std::unexpected(no_more_bits());
    Bytes32 bytes{};
    // The check above covers all 32 loads, so dereferencing each result is valid.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(*load_uint(8));
    return bytes;
}

// Reads the fields in the order `store_address` writes them. An error after the tag leaves the
// position behind the bits already read, so the same slice cannot simply try again.
Result<std::optional<TonAddress>> CellSlice::load_address() {
    if (remaining_bits() < 2) return std::unexpected(no_more_bits());
    const auto kind = static_cast<unsigned>(*load_uint(2));
    if (kind == 0b00) return std::optional<TonAddress>{};
    if (kind != 0b10) return fail("unsupported address kind 0b{:02b}", kind);
    if (remaining_bits() < 1) return std::unexpected(no_more_bits());
    if (*load_uint(1) != 0) return fail("anycast addresses are not supported");
    if (remaining_bits() < 8) return std::unexpected(no_more_bits());
    TonAddress address;
    address.workchain = static_cast<std::int8_t>(static_cast<std::uint8_t>(*load_uint(8)));
    auto account = load_bytes32();
    if (!account) return std::unexpected(std::move(account.error()));
    address.account_id = *account;
    return std::optional<TonAddress>(address);
}

Result<unsigned __int128> CellSlice::load_coins() {
    auto length = load_uint(4);
    if (!length) return std::unexpected(std::move(length.error()));
    // The count is at most 15, so at most 120 bits are asked for, within the limit of `load_uint`.
    // If the amount is cut short, the four count bits stay consumed.
    return load_uint(static_cast<std::size_t>(*length) * 8);
}

Result<void> CellSlice::skip_bits(std::size_t count) {
    // Keeps the position at or below the cell's length; otherwise the subtraction in
    // `remaining_bits` would wrap.
    if (count > remaining_bits()) return std::unexpected(no_more_bits());
    bit_position_ += count;
    return {};
}

Result<CellRef> CellSlice::load_ref() {
    if (ref_position_ >= cell_->refs().size()) return fail("the cell has no more references");
    return cell_->refs()[ref_position_++];
}

namespace {

// A failed store ends the message with that error; with these layouts only what the caller puts
// in (a body, a StateInit) can make one fail.
#define VORLEN_TRY_STORE(expression)                                  \
    do {                                                              \
        if (auto vorlen_stored = (expression); !vorlen_stored) {      \
            return std::unexpected(std::move(vorlen_stored.error())); \
        }                                                             \
    } while (0)

// Unwraps a result for functions that return a bare handle, turning an error into an exception.
// For `state_init_cell` this means that code and data must each be shallower than `kCellMaxDepth`.
CellRef checked(Result<CellRef> cell, const char* what) {
    if (!cell) throw std::logic_error(fmt::format("{}: {}", what, cell.error().full_text()));
    return std::move(*cell);
}

}  // namespace

CellBuilder state_init_builder(const CellRef& code, const CellRef& data) {
    if (!code || !data) throw std::invalid_argument("state_init_builder: a null cell");
    CellBuilder builder;
    // split_depth absent, special absent, code present, data present, empty library dictionary.
    for (bool bit : {false, false, true, true, false}) {
        if (!builder.store_bit(bit)) throw std::logic_error("state_init_builder: five bits fit");
    }
    // The order matters: both presence bits look alike, so only the position tells code from data.
    if (!builder.store_ref(code) || !builder.store_ref(data)) {
        throw std::logic_error("state_init_builder: two references fit");
    }
    return builder;
}

CellRef state_init_cell(const CellRef& code, const CellRef& data) {
    return checked(state_init_builder(code, data).build(), "state_init_cell");
}

Result<CellRef> internal_message_cell(const InternalMessage& message) {
    CellBuilder builder;
    // int_msg_info$0, ihr_disabled, bounce, bounced.
    VORLEN_TRY_STORE(builder.store_bit(false));
    VORLEN_TRY_STORE(builder.store_bit(true));
    VORLEN_TRY_STORE(builder.store_bit(message.bounce));
    VORLEN_TRY_STORE(builder.store_bit(false));
    VORLEN_TRY_STORE(builder.store_address(std::nullopt));
    VORLEN_TRY_STORE(builder.store_address(message.dest));
    VORLEN_TRY_STORE(builder.store_coins(message.value));
    // No extra currencies, ihr_fee 0, fwd_fee 0, created_lt 0, created_at 0.
    VORLEN_TRY_STORE(builder.store_bit(false));
    VORLEN_TRY_STORE(builder.store_coins(0));
    VORLEN_TRY_STORE(builder.store_coins(0));
    VORLEN_TRY_STORE(builder.store_uint(0, 64));
    VORLEN_TRY_STORE(builder.store_uint(0, 32));
    if (!message.state_init) {
        VORLEN_TRY_STORE(builder.store_bit(false));
    } else {
        VORLEN_TRY_STORE(builder.store_bit(true));
        const CellBuilder init =
            state_init_builder(message.state_init->code, message.state_init->data);
        // The two extra bits are the inline flag of the StateInit and the flag that
        // `store_either_cell` writes for the body. With the 5-bit StateInit, 7 bits must be free.
        if (init.bit_length() + 2 <= kCellMaxBits - builder.bit_length()) {
            VORLEN_TRY_STORE(builder.store_bit(false));
            VORLEN_TRY_STORE(builder.append(init));
        } else {
            auto cell = init.build();
            if (!cell) return std::unexpected(std::move(cell.error()));
            VORLEN_TRY_STORE(builder.store_bit(true));
            VORLEN_TRY_STORE(builder.store_ref(std::move(*cell)));
        }
    }
    // For a value of 1000000000, which takes four bytes, and no StateInit, 415 bits are written by
    // now, so a body of up to 607 bits can go inline. An inline StateInit has used two references,
    // so a body with three or more children then goes by reference.
    VORLEN_TRY_STORE(builder.store_either_cell(message.body));
    return builder.build();
}

Result<CellRef> external_message_cell(const TonAddress& dest,
                                      const std::optional<CodeAndData>& state_init,
                                      const CellRef& body) {
    CellBuilder builder;
    // ext_in_msg_info$10, src addr_none, dest, import_fee 0.
    VORLEN_TRY_STORE(builder.store_bit(true));
    VORLEN_TRY_STORE(builder.store_bit(false));
    VORLEN_TRY_STORE(builder.store_address(std::nullopt));
    VORLEN_TRY_STORE(builder.store_address(dest));
    VORLEN_TRY_STORE(builder.store_coins(0));
    if (!state_init) {
        VORLEN_TRY_STORE(builder.store_bit(false));
    } else {
        // Unlike the internal message, the room is counted before the presence bit and must also
        // hold the body, so that the body can stay inline beside the StateInit.
        const std::size_t before = builder.bit_length();
        VORLEN_TRY_STORE(builder.store_bit(true));
        const CellBuilder init = state_init_builder(state_init->code, state_init->data);
        const std::size_t body_bits = body ? body->bit_length() : 0;
        // `before` is 2 + 2 + 267 + 4 = 275, which leaves 747 bits for the StateInit, the body and
        // two flags. Beside the 5-bit StateInit a body of 740 bits still fits; at 741 the
        // StateInit moves to a reference. Only bits are counted here, so a body with many children
        // may still end up in a reference.
        if (init.bit_length() + body_bits + 2 <= kCellMaxBits - 1 - before) {
            VORLEN_TRY_STORE(builder.store_bit(false));
            VORLEN_TRY_STORE(builder.append(init));
        } else {
            auto cell = init.build();
            if (!cell) return std::unexpected(std::move(cell.error()));
            VORLEN_TRY_STORE(builder.store_bit(true));
            VORLEN_TRY_STORE(builder.store_ref(std::move(*cell)));
        }
    }
    VORLEN_TRY_STORE(builder.store_either_cell(body));
    return builder.build();
}

#undef VORLEN_TRY_STORE

}  // namespace vorlen::ton
