// Cutting a text to a byte count without splitting a character: a reader of
// UTF-8 (a protobuf string field, a JSON parser) refuses a text whose last
// character lost its tail.
#pragma once

#include <cstddef>
#include <string_view>

namespace dovex::orvo::common {

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a
// whole UTF-8 character: `text` itself when it fits. `text` is taken to be
// UTF-8; a cut never keeps a lead byte without its continuation bytes.
std::string_view Utf8Prefix(std::string_view text, std::size_t max_bytes);

}  // namespace dovex::orvo::common
