// The two checksums of the TON formats: CRC-16/XMODEM guards the friendly address text and
// CRC-32C (Castagnoli) guards a bag of cells.
#pragma once

#include <cstdint>

#include "util/bytes.hpp"

namespace vorlen::ton {

// Polynomial 0x1021, initial value 0, not reflected, no final XOR.
std::uint16_t crc16_xmodem(ByteSpan bytes);

// Reflected polynomial 0x82F63B78, initial value and final XOR all ones.
std::uint32_t crc32c(ByteSpan bytes);

}  // namespace vorlen::ton
