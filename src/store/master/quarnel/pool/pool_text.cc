/*
 * Turns operators' text into numbers for the pool commands. ParseUnsignedText does all digit and
 * range checks; the other parsers strip a sign or unit, pass it the largest magnitude they can
 * hold, then narrow or scale the result. Outputs are written only on success, so a refused text
 * leaves the caller's value as it was.
 */
#include "store/master/quarnel/pool/pool_text.h"

#include <limits>

#include "store/master/quarnel/pool/pool_context.h"

namespace dovex::orvo::store::qn {

bool ParseUnsignedText(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests result * 10 + digit > max without computing it, so nothing wraps; digit > max comes
    // first to keep max - digit from underflowing. With max 255, "256" stops at 25 > (255 - 6) /
    // 10 = 24.
    if (digit > max || result > (max - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

bool ParsePoolIdText(const std::string& text, uint8_t* pool_id) {
  uint64_t value = 0;
  if (!ParseUnsignedText(text, QN_MAX_POOL_CNT - 1, &value) || value == QN_INVALID_POOL_ID) {
    return false;
  }
  *pool_id = static_cast<uint8_t>(value);
  return true;
}

bool ParseInt32Text(const std::string& text, int32_t* value) {
  const bool negative = !text.empty() && text[0] == '-';
  // The negative side reaches one further, to 2147483648, which is why the negation below runs in
  // 64 bits.
  const uint64_t limit = negative ? uint64_t{1} << 31 : std::numeric_limits<int32_t>::max();
  uint64_t magnitude = 0;
  if (!ParseUnsignedText(negative ? text.substr(1) : text, limit, &magnitude)) return false;
  *value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                    : static_cast<int32_t>(magnitude);
  return true;
}

bool ParseCompSettingText(const std::string& text, uint32_t* setting) {
  uint64_t number = 0;
  if (!ParseUnsignedText(text, kMaxCompSetting, &number)) return false;
  *setting = static_cast<uint32_t>(number);
  return true;
}

bool ParseChunkSizeText(const std::string& text, uint64_t* bytes) {
  if (text.empty()) return false;
  uint64_t unit = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'K':
    case 'k':
      unit = uint64_t{1} << 10;
      digits.pop_back();
      break;
    case 'M':
    case 'm':
      unit = uint64_t{1} << 20;
      digits.pop_back();
      break;
    default:
      break;
  }
  uint64_t number = 0;
  // Dividing the bound by the unit keeps number * unit within 64 bits. A lone "K" leaves no digits
  // and is refused.
  if (!ParseUnsignedText(digits, std::numeric_limits<uint64_t>::max() / unit, &number)) {
    return false;
  }
  *bytes = number * unit;
  return true;
}

bool IsSupportedChunkSizeText(const std::string& text) {
  uint64_t bytes = 0;
  return ParseChunkSizeText(text, &bytes) && bytes == kPoolChunkSize;
}

}  // namespace dovex::orvo::store::qn
