/*
 * Checks the two CRC functions against fixed results for one nine-digit text and for empty input.
 */
#include "ton/crc.hpp"

#include <gtest/gtest.h>

namespace vorlen::ton {
namespace {

TEST(Crc, CatalogueCheckValues) {
    EXPECT_EQ(crc16_xmodem(as_bytes("123456789")), 0x31C3);
    EXPECT_EQ(crc32c(as_bytes("123456789")), 0xE3069283u);
    EXPECT_EQ(crc16_xmodem({}), 0x0000);
    EXPECT_EQ(crc32c({}), 0x00000000u);
}

}  // namespace
}  // namespace vorlen::ton
