// Cutting a text to a byte count without splitting a character: a reader of
// UTF-8 (a protobuf string field, a JSON parser) refuses a text whose last
// character lost its tail. It sits below the RPC layer and the common
// library, so that both cut their texts the same way.
#pragma once

#include <cstddef>
#include <string_view>

namespace dovex::orvo::text {

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// whole UTF-8 character: `text` itself when it fits. `text` is taken to be
// UTF-8; a cut never keeps a lead byte without its continuation bytes.
inline std::string_view Utf8Prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The first byte left out starts the next character unless it continues
  // the one before (10xxxxxx): then that character goes whole.
  const auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::size_t end = max_bytes;
  while (end > 0 && continues(text[end])) --end;
  return text.substr(0, end);
}

}  // namespace dovex::orvo::text
