// TON cells: immutable ordinary cells of level 0 with their representation hash, a builder that
// writes bits and references into a new cell, a slice that reads a cell's bits from the front, and
// the message cells (StateInit, internal and external messages) that everything sent is made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/hash.hpp"
#include "ton/address.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen::ton {

inline constexpr std::size_t kCellMaxBits = 1023;
inline constexpr std::size_t kCellMaxRefs = 4;
inline constexpr std::size_t kCellMaxDepth = 1024;

class Cell;
// Cells are shared, never copied: a parent holds its children through these handles.
using CellRef = std::shared_ptr<const Cell>;

class Cell {
    struct Key {};

public:
    // The only way to make a cell. Checks the bit count, the reference count, the data length,
    // the padding bits and the depth, in that order; every child must be non-null.
    static Result<CellRef> create(Bytes data, std::size_t bit_length, std::vector<CellRef> refs);

    // ceil(bit_length / 8) bytes, first bit in the top bit of the first byte, padding bits zero.
    const Bytes& data() const { return data_; }
    std::size_t bit_length() const { return bit_length_; }
    std::span<const CellRef> refs() const { return refs_; }
    const Hash32& hash() const { return hash_; }
    std::uint16_t depth() const { return depth_; }

    Cell(Key, Bytes data, std::size_t bit_length, std::vector<CellRef> refs, std::uint16_t depth);

private:
    Bytes data_;
    std::vector<CellRef> refs_;
    std::size_t bit_length_;
    std::uint16_t depth_;
    Hash32 hash_{};
};

// Writes one cell. A store that fails leaves the builder in an unspecified (but valid) state: the
// caller gives up the whole build.
class CellBuilder {
public:
    CellBuilder() = default;
    static CellBuilder from_cell(const Cell& cell);

    Result<void> store_bit(bool bit);
    // The low `width` bits of `value`, most significant first; `value` must be below 2^width.
    Result<void> store_uint(unsigned __int128 value, std::size_t width);
    Result<void> store_bytes(ByteSpan bytes);
    // VarUInteger 16: a 4-bit byte count, then the amount big-endian in that many bytes.
    Result<void> store_coins(unsigned __int128 amount);
    // MsgAddress: addr_none (00) without an address, else addr_std without anycast (267 bits).
    Result<void> store_address(const std::optional<TonAddress>& address);
    Result<void> store_ref(CellRef cell);
    // Maybe ^Cell; a null cell is "nothing".
    Result<void> store_maybe_ref(CellRef cell);
    // Either Cell ^Cell; a null cell counts as the empty cell. Inline when it fits, else by reference.
    Result<void> store_either_cell(CellRef cell);
    Result<void> append(const CellBuilder& other);
    Result<void> append(const Cell& other);

    // A new cell from copies of what is written so far; the builder stays usable.
    Result<CellRef> build() const;

    std::size_t bit_length() const { return bit_length_; }
    std::size_t ref_count() const { return refs_.size(); }

private:
    Result<void> room_for_bits(std::size_t count) const;
    void put_bit(bool bit);
    Result<void> append_parts(ByteSpan data, std::size_t bit_length, std::span<const CellRef> refs);

    Bytes data_;
    std::vector<CellRef> refs_;
    std::size_t bit_length_ = 0;
};

// Reads a cell's bits from the front.
class CellSlice {
public:
    explicit CellSlice(CellRef cell);

    // At most 128 bits, most significant first.
    Result<unsigned __int128> load_uint(std::size_t width);
    Result<Bytes32> load_bytes32();
    // A MsgAddress as store_address writes it; nothing for addr_none.
    Result<std::optional<TonAddress>> load_address();
    // VarUInteger 16, as store_coins writes it.
    Result<unsigned __int128> load_coins();
    Result<void> skip_bits(std::size_t count);
    // The next reference; "the cell has no more references" past the last one.
    Result<CellRef> load_ref();

    const CellRef& cell() const { return cell_; }
    std::size_t bit_position() const { return bit_position_; }
    std::size_t remaining_bits() const { return cell_->bit_length() - bit_position_; }
    // The next child for callers that walk the children themselves.
    std::size_t ref_position() const { return ref_position_; }

private:
    bool bit_at(std::size_t index) const;

    CellRef cell_;
    std::size_t bit_position_ = 0;
    std::size_t ref_position_ = 0;
};

// The code and the data that deploy a contract.
struct CodeAndData {
    CellRef code;
    CellRef data;
};

// One outgoing internal message, from a wallet or a contract.
struct InternalMessage {
    // Nanotons; below 2^120, as every coin amount of a cell.
    unsigned __int128 value = 0;
    std::optional<CodeAndData> state_init;
    // Null: no body (written as the empty cell).
    CellRef body;
    TonAddress dest;
    bool bounce = false;
};

// StateInit without split depth, special flags or libraries: code and data as the two references.
// Null cells are a programming error (std::invalid_argument).
CellBuilder state_init_builder(const CellRef& code, const CellRef& data);
CellRef state_init_cell(const CellRef& code, const CellRef& data);

// A message from this program as the network expects it: no source address, no fees or times of
// its own (the network fills them in), the StateInit inline when it fits, else by reference.
Result<CellRef> internal_message_cell(const InternalMessage& message);
// An inbound external message to `dest`. A null body is the empty cell.
Result<CellRef> external_message_cell(const TonAddress& dest,
                                      const std::optional<CodeAndData>& state_init,
                                      const CellRef& body);

}  // namespace vorlen::ton
