/*
 * Computes the end of a prefix range by searching backwards for a byte that can be raised without
 * overflow.
 */
#include "common/coordinator/slice.h"

namespace dovex::orvo::common::coordinator::op_util {

Slice<unsigned char> GetPrefix(const Slice<unsigned char>& s) {
  const unsigned char* bytes = s.data();
  for (int32_t i = s.size() - 1; i >= 0; --i) {
    if (bytes[i] == 0xFF) continue;
    auto buffer = std::make_shared<Slice<unsigned char>::Buffer>(bytes, bytes + s.size());
    ++(*buffer)[static_cast<size_t>(i)];
    // For 61 FF the loop stops at i = 0 and returns the single byte 62.
    return Slice<unsigned char>(std::move(buffer), 0, i + 1);
  }
  static const Slice<unsigned char> kKeySpaceEnd(
      std::make_shared<Slice<unsigned char>::Buffer>(1, 0), 0, 1);
  return kKeySpaceEnd;
}

}  // namespace dovex::orvo::common::coordinator::op_util
