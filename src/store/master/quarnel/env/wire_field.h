// Protobuf messages put together from already serialised parts: a message's
// bytes are its fields' bytes in field order, so a map of thousands of PGs
// is assembled from bytes kept per PG instead of being serialised whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dovex::orvo::store::qn {

// Appends field `field` (wire type length-delimited) holding `bytes`: its
// tag, the length as a varint, the bytes.
void AppendLengthDelimited(uint32_t field, std::string_view bytes, std::string* out);
// Only the tag and the length of such a field of `length` bytes, for bytes
// that follow from elsewhere.
void AppendLengthDelimitedHead(uint32_t field, size_t length, std::string* out);
// How many bytes AppendLengthDelimited puts before `length` bytes of `field`.
size_t LengthDelimitedPrefixSize(uint32_t field, size_t length);

}  // namespace dovex::orvo::store::qn
