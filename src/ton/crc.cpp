/*
 * Computes both checksums a byte at a time from 256-entry tables that are built at compile time,
 * so no initialisation order matters at run time.
 */
#include "ton/crc.hpp"

#include <array>

namespace vorlen::ton {

namespace {

// The register is shifted left, so the byte enters at the top. For byte 1, seven shifts turn
// 0x0100 into 0x8000 and the eighth yields 0x1021, which is entry 1.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        auto crc = static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
        table[byte] = crc;
    }
    return table;
}

// The reflected form shifts right: byte 0x80 reaches 1 after seven shifts, and the eighth makes
// entry 0x80 equal 0x82F63B78.
constexpr std::array<std::uint32_t, 256> make_crc32c_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        table[byte] = crc;
    }
    return table;
}

constexpr auto kCrc16Table = make_crc16_table();
constexpr auto kCrc32cTable = make_crc32c_table();

}  // namespace

std::uint16_t crc16_xmodem(ByteSpan bytes) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ b) & 0xFF]);
    }
    return crc;
}

// Empty input gives 0, as the two inversions cancel.
std::uint32_t crc32c(ByteSpan bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) crc = (crc >> 8) ^ kCrc32cTable[(crc ^ b) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace vorlen::ton
