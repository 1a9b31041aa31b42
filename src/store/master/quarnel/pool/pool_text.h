// Numbers as operators type them into the pool commands. Every parser takes
// the whole text or nothing: no blanks, no trailing characters, no value cut
// down to fit, so that "7abc" or 4294967297 never names another pool or root.
#pragma once

#include <cstdint>
#include <string>

namespace dovex::orvo::store::qn {

// Decimal digits only (leading zeros allowed), at most `max`.
bool ParseUnsignedText(const std::string& text, uint64_t max, uint64_t* value);
// A pool id: decimal digits naming 1 to 255.
bool ParsePoolIdText(const std::string& text, uint8_t* pool_id);
// An optional '-' and decimal digits within the 32-bit signed range.
bool ParseInt32Text(const std::string& text, int32_t* value);

// A compression setting given by the operator (the algorithm or the unit
// size): decimal digits naming 0 to kMaxCompSetting (pool_context.h).
bool ParseCompSettingText(const std::string& text, uint32_t* setting);

// A chunk size: decimal digits, optionally ending in K/k (KiB) or M/m (MiB);
// false for anything else and for a value beyond 64 bits.
bool ParseChunkSizeText(const std::string& text, uint64_t* bytes);
// The only chunk size pools take: 128 MiB, written as 128M, 128m, 131072K or
// 134217728.
bool IsSupportedChunkSizeText(const std::string& text);

}  // namespace dovex::orvo::store::qn
