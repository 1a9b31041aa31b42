/*
 * Turns raw bytes into short text for a log line, escaping what is not plain printable ASCII;
 * max_bytes counts input bytes, so the text can be up to four times as long, plus the dots.
 */
#include "common/coordinator/orvo_client/value_text.h"

namespace dovex::orvo::common::coordinator::orvoclient {

std::string EscapedPrefix(const std::string& bytes, size_t max_bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  const size_t n = bytes.size() < max_bytes ? bytes.size() : max_bytes;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The backslash is escaped too, so a literal \x in the input cannot pass for an escape: the
    // bytes a, backslash, newline become a\x5c\x0a.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text.push_back(static_cast<char>(c));
    } else {
      text += "\\x";
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 0xf]);
    }
  }
  if (bytes.size() > n) text += "...";
  return text;
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
