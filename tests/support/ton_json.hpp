// Cells and addresses written into the JSON cases of the TON oracle (tools/ton-oracle/oracle.js),
// and cells with a known shape to put into messages.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ton/boc.hpp"
#include "ton/cell.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace vorlen::test_support {

// A JSON string literal.
inline std::string json_text(std::string_view text) {
    std::string out;
    json_write_string(text, out);
    return out;
}

// A cell as the oracle takes it: its bag of cells in hex, or null.
inline std::string cell_json(const ton::CellRef& cell) {
    return cell ? json_text(hex_encode(ton::boc_serialize(cell))) : std::string("null");
}

inline std::string init_json(const std::optional<ton::CodeAndData>& init) {
    if (!init) return "null";
    return fmt::format(R"({{"code":{},"data":{}}})", cell_json(init->code), cell_json(init->data));
}

// `bits` bits of a pattern that depends on `salt`, and `refs` small distinct children.
inline ton::CellRef pattern_cell(std::size_t bits, std::size_t refs = 0, std::uint8_t salt = 0) {
    ton::CellBuilder builder;
    for (std::size_t i = 0; i < bits; ++i) {
        EXPECT_TRUE(builder.store_bit(((i * 7 + salt) % 5) < 2));
    }
    for (std::size_t r = 0; r < refs; ++r) {
        ton::CellBuilder child;
        EXPECT_TRUE(child.store_uint(salt * 16u + r, 16));
        EXPECT_TRUE(builder.store_ref(*child.build()));
    }
    return *builder.build();
}

}  // namespace vorlen::test_support
