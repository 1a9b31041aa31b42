/*
 * Picks the largest binary unit that fits a byte count and prints the count exactly, or rounded
 * with as many decimals as fit in 10 characters.
 */
#include "common/byte_size_text.h"

#include <cstdio>

namespace dovex::orvo::common {

std::string FormatByteSize(uint64_t bytes) {
  static const char* const kUnits[] = {" B", " KiB", " MiB", " GiB", " TiB", " PiB", " EiB"};
  if (bytes < 1024) return std::to_string(bytes) + kUnits[0];
  int shifts = 0;
  for (uint64_t quotient = bytes; quotient > 1023; quotient >>= 10) ++shifts;
  const uint64_t unit = uint64_t{1} << (10 * shifts);
  if (bytes % unit == 0) return std::to_string(bytes / unit) + kUnits[shifts];

  const double value = static_cast<double>(bytes) / static_cast<double>(unit);
  char text[32];
  // 1048575 gives 1023.999 KiB: "1024.00 KiB" has 11 characters, so one decimal is tried, and
  // "1024.0 KiB" has 10.
  for (int decimals = 2; decimals >= 0; --decimals) {
    const int length = std::snprintf(text, sizeof(text), "%.*f%s", decimals, value, kUnits[shifts]);
    if (length <= 10) break;
  }
  return text;
}

}  // namespace dovex::orvo::common
