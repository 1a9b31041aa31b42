#include "rpc/detail/parsed_size.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <unordered_map>

namespace dovex::orvo::rpc::detail {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

constexpr int64_t kSlotBytes = 8;     // a repeated field's slot for one element
constexpr int64_t kStringBytes = 32;  // a string object beside its bytes
constexpr int64_t kUnknownObjectBytes = 64;  // and a map's node
// A field the type does not know is kept by the parser, each on the wire as
// one entry of the message's unknown fields (a string besides, when it has a
// length); a group's, nested, at most this much for each of its bytes (an
// empty string in two bytes).
constexpr int64_t kUnknownFieldBytes = 16;
constexpr int64_t kGroupBytesPerByte = (kUnknownFieldBytes + kStringBytes) / 2;
constexpr int kMaxDepth = 100;  // as the parser's own recursion limit

// What an object of `type` takes by itself, as its default instance does; a
// map's entry, its node in the map (its value's object is counted as the
// entry's field).
int64_t LookUpObjectBytes(const Descriptor* type) {
  thread_local std::unordered_map<const Descriptor*, int64_t> known;
  auto [it, added] = known.try_emplace(type, kUnknownObjectBytes);
  if (added && !type->options().map_entry()) {
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    if (prototype != nullptr) it->second = int64_t(prototype->SpaceUsedLong());
  }
  return it->second;
}

// LookUpObjectBytes, with the type asked last (every call asks for its
// request's type) answered without the map.
inline int64_t ObjectBytes(const Descriptor* type) {
  thread_local const Descriptor* last_type = nullptr;
  thread_local int64_t last_bytes = 0;
  if (type != last_type) {
    last_bytes = LookUpObjectBytes(type);
    last_type = type;
  }
  return last_bytes;
}

// The field of `type` numbered `number`, or null: fields numbered 1, 2, 3...
// in order are found by their place, without the pool's search.
const FieldDescriptor* FieldOf(const Descriptor* type, uint64_t number) {
  if (number >= 1 && number <= uint64_t(type->field_count())) {
    const FieldDescriptor* field = type->field(int(number) - 1);
    if (field->number() == int(number)) return field;
  }
  return number <= uint64_t(FieldDescriptor::kMaxNumber) ? type->FindFieldByNumber(int(number))
                                                          : nullptr;
}

// Reads the varint at `*at` (before `end`) into *value; false when it runs
// past `end` or past ten bytes.
inline bool ReadVarint(const uint8_t** at, const uint8_t* end, uint64_t* value) {
  const uint8_t* p = *at;
  if (p != end && *p < 0x80) {  // most tags and lengths
    *value = *p;
    *at = p + 1;
    return true;
  }
  uint64_t result = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (p == end) return false;
    const uint8_t byte = *p++;
    result |= uint64_t(byte & 0x7f) << shift;
    if (byte < 0x80) {
      *at = p;
      *value = result;
      return true;
    }
  }
  return false;
}

// Skips a group whose start `tag` was just read, counting what it may take
// at most; the parser's own skipping, as groups are rare and nest.
bool SkipGroup(const uint8_t** at, const uint8_t* end, uint32_t tag, int64_t* total) {
  CodedInputStream in(*at, static_cast<int>(end - *at));
  if (!WireFormatLite::SkipField(&in, tag)) return false;
  *at += in.CurrentPosition();
  *total += kUnknownFieldBytes + kGroupBytesPerByte * in.CurrentPosition();
  return true;
}

// Adds what the fields of a `type` message in [at, end) take to *total;
// false when the walk must stop (past `limit`, or bytes that are not the
// wire format). The bytes are read as they are, without a stream: every
// request is walked.
bool Walk(const Descriptor* type, const uint8_t* at, const uint8_t* end, int depth, int64_t limit,
          int64_t* total) {
  while (at != end) {
    if (*total > limit) return false;
    uint64_t tag = 0;
    if (!ReadVarint(&at, end, &tag) || tag > UINT32_MAX) return false;
    const uint64_t number = tag >> 3;
    if (number == 0) return true;  // the parser stops there
    const FieldDescriptor* field = FieldOf(type, number);
    uint64_t skipped = 0;
    switch (WireFormatLite::WireType(tag & 7)) {
      case WireFormatLite::WIRETYPE_VARINT:
        if (!ReadVarint(&at, end, &skipped)) return false;
        break;
      case WireFormatLite::WIRETYPE_FIXED64:
        if (end - at < 8) return false;
        at += 8;
        break;
      case WireFormatLite::WIRETYPE_FIXED32:
        if (end - at < 4) return false;
        at += 4;
        break;
      case WireFormatLite::WIRETYPE_START_GROUP:
        if (!SkipGroup(&at, end, uint32_t(tag), total)) return false;
        break;
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        uint64_t length = 0;
        if (!ReadVarint(&at, end, &length) || length > uint64_t(end - at)) return false;
        const uint8_t* const next = at + length;
        if (field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE) {
          if (depth >= kMaxDepth) return false;
          *total += ObjectBytes(field->message_type()) + kSlotBytes;
          if (!Walk(field->message_type(), at, next, depth + 1, limit, total)) return false;
        } else if (field != nullptr && field->is_repeated() && field->is_packed()) {
          *total += int64_t(length) * kSlotBytes;  // one byte may be one element
        } else {
          *total += kStringBytes + int64_t(length);  // strings, bytes, unknown fields
          if (field == nullptr) *total += kUnknownFieldBytes;
        }
        at = next;
        continue;
      }
      default:  // an end of group without its start, or no wire type
        return false;
    }
    if (field == nullptr) {
      *total += kUnknownFieldBytes;
    } else if (field->is_repeated()) {
      *total += kSlotBytes;
    }
  }
  return true;
}

}  // namespace

int64_t ParsedBytes(const Descriptor* type, const char* data, size_t size, int64_t limit) {
  int64_t total = ObjectBytes(type);
  const auto* at = reinterpret_cast<const uint8_t*>(data);
  Walk(type, at, at + size, 0, limit, &total);
  return total;
}

}  // namespace dovex::orvo::rpc::detail
