// Bags of cells: the standard serialization of a cell graph. The writer always makes one form (one
// root, CRC-32C, no index); the reader takes untrusted bytes in the standard form, within limits.
#pragma once

#include <string>
#include <string_view>

#include "ton/cell.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vorlen::ton {

// The most cells a bag may hold for the reader.
inline constexpr std::size_t kBocMaxCells = 65536;

Bytes boc_serialize(const CellRef& root);
// boc_serialize in standard base64 with padding.
std::string boc_to_text(const CellRef& root);

Result<CellRef> boc_parse(ByteSpan bytes);
// Trims Unicode white space, then reads either base64 alphabet.
Result<CellRef> boc_from_text(std::string_view text);

}  // namespace vorlen::ton
