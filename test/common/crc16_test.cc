/*
 * Checks hash_crc16 against fixed 32-bit results, and that a null buffer of length zero gives 0.
 */
#include "common/crc16.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(HashCrc16Test, KnownVectors) {
  const struct {
    const char* input;
    uint32_t expected;
  } cases[] = {
      {"", 0},
      {"a", 0x7C87},
      {"abc", 0x7C749DD6},
      {"123456789", 0x869031C3},  // low 16 bits: the CRC-16/XMODEM check value
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_crc16(c.input, std::strlen(c.input)), c.expected) << c.input;
  }
}

TEST(HashCrc16Test, ReadsBytesAsUnsignedAndSkipsAnEmptyBuffer) {
  EXPECT_EQ(hash_crc16(nullptr, 0), 0u);
  const unsigned char high[] = {0xFF};
  // Where char is signed this byte is -1, so widening it without going through unsigned char would
  // change the result.
  const char high_signed[] = {static_cast<char>(0xFF)};
  EXPECT_EQ(hash_crc16(high, 1), hash_crc16(high_signed, 1));
  EXPECT_EQ(hash_crc16(high, 1), 0x1EF0u);  // CRC-16/XMODEM of 0xFF
}

}  // namespace
