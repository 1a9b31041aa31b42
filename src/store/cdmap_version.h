// Versions of a pool's chunk distribution map: 64-bit, per pool; a pool's
// first map has version 1 and each new map the next.
#pragma once

#include <cstdint>

namespace dovex::orvo::store::qn {

// The version of no map: the pool has none.
inline constexpr uint64_t QN_INVALID_CDMAP_VERSION = 0;

}  // namespace dovex::orvo::store::qn
