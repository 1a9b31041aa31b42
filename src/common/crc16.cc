/*
 * Computes a CRC one byte at a time from a table built at compile time.
 */
#include "common/crc16.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> MakeXmodemTable() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    // For i = 1 the loop ends at 0x11021, and the cast keeps 0x1021.
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint16_t, 256> kXmodemTable = MakeXmodemTable();

}  // namespace

extern "C" uint32_t hash_crc16(const void* data, size_t len) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint32_t crc = 0;
  for (size_t i = 0; i < len; ++i) {
    // The mask is needed because crc keeps bits above 15.
    crc = kXmodemTable[((crc >> 8) ^ bytes[i]) & 0xFF] ^ (crc << 8);
  }
  return crc;
}
