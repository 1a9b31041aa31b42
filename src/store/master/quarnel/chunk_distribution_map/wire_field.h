// Protobuf messages put together from already serialised parts: a message's
// bytes are its fields' bytes in field order, so a map of thousands of PGs
// is assembled from bytes kept per PG instead of being serialised whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dovex::orvo::store::qn {

// Appends field `field` (wire type length-delimited) holding `bytes`: its
// tag, the length as a varint, the bytes.
void AppendLengthDelimited(uint32_t field, std::string_view bytes, std::string* out);

}  // namespace dovex::orvo::store::qn
