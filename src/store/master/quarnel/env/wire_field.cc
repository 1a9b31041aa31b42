/*
 * Encodes the head of a length-delimited protobuf field, tag then length, with the protobuf
 * library's own varint writers, so the bytes match what it would serialise itself. The size
 * function repeats the same tag and length arithmetic without writing, so the two must change
 * together.
 */
#include "store/master/quarnel/env/wire_field.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace dovex::orvo::store::qn {

void AppendLengthDelimitedHead(uint32_t field, size_t length, std::string* out) {
  namespace pb = google::protobuf;
  // A tag and a 32-bit varint take at most 5 bytes each, so 10 of the 16 are ever used.
  uint8_t prefix[16];
  uint8_t* end = pb::io::CodedOutputStream::WriteTagToArray(
      pb::internal::WireFormatLite::MakeTag(
          static_cast<int>(field), pb::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED),
      prefix);
  end = pb::io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(length), end);
  out->append(reinterpret_cast<const char*>(prefix), static_cast<size_t>(end - prefix));
}

void AppendLengthDelimited(uint32_t field, std::string_view bytes, std::string* out) {
  AppendLengthDelimitedHead(field, bytes.size(), out);
  out->append(bytes.data(), bytes.size());
}

size_t LengthDelimitedPrefixSize(uint32_t field, size_t length) {
  namespace pb = google::protobuf;
  const uint32_t tag = pb::internal::WireFormatLite::MakeTag(
      static_cast<int>(field), pb::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  // Field 1 with 300 bytes gives 3: one for the tag (1 << 3 | 2 = 10), two for the length.
  return pb::io::CodedOutputStream::VarintSize32(tag) +
         pb::io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(length));
}

}  // namespace dovex::orvo::store::qn
