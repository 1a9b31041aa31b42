// The stored records keep the master's 8-bit quantities (levels, shard counts,
// shard positions, folding sizes, state numbers...) in uint32 fields: widened
// on writing, cut to their low 8 bits on reading. Signed values are widened
// with their sign, so -1 is stored as 4294967295 and loads back as -1.
#pragma once

#include <cstdint>

namespace dovex::orvo::store::qn {

constexpr uint32_t WidenU8(uint8_t value) { return value; }

constexpr uint32_t WidenS8(int8_t value) {
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

constexpr uint8_t NarrowU8(uint32_t stored) { return static_cast<uint8_t>(stored & 0xFFu); }

constexpr int8_t NarrowS8(uint32_t stored) {
  return static_cast<int8_t>(static_cast<uint8_t>(stored & 0xFFu));
}

}  // namespace dovex::orvo::store::qn
