#include "common/utf8_prefix.h"

namespace dovex::orvo::common {
namespace {

// 10xxxxxx: the second, third or fourth byte of a character.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view Utf8Prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The first byte left out starts the next character unless it continues
  // the one before: then that character goes whole.
  std::size_t end = max_bytes;
  while (end > 0 && IsContinuationByte(text[end])) --end;
  return text.substr(0, end);
}

}  // namespace dovex::orvo::common
