#include "rpc/detail/parsed_size.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dovex::orvo::rpc::detail {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

constexpr int64_t kSlotBytes = 8;     // a repeated field's slot for one element
constexpr int64_t kStringBytes = 32;  // a string object beside its bytes
constexpr int64_t kUnknownObjectBytes = 64;  // and a map's node
// A value the type does not take is kept by the parser, each on the wire as
// one entry of the message's unknown fields (a string besides, when it has a
// length); a group's, nested, at most this much for each of its bytes (an
// empty string in two bytes). Not taken: a number the type does not have, a
// wire type other than its field's, a value its (closed) enum does not name.
constexpr int64_t kUnknownFieldBytes = 16;
constexpr int64_t kGroupBytesPerByte = (kUnknownFieldBytes + kStringBytes) / 2;
constexpr int kMaxDepth = 100;  // as the parser's own recursion limit
constexpr uint32_t kNoWireType = 8;  // no wire type is taken: a number the type does not have
constexpr int kMostDenseNumbers = 256;  // numbers below are found by place, the rest by search

}  // namespace

// How the fields of one message type count.
struct ParsedShape {
  struct Field {
    uint8_t wire_type = kNoWireType;  // the one its values take
    uint8_t value_bytes = kUnknownFieldBytes;  // what one value of another wire type than LENGTH_DELIMITED adds
    uint8_t packed_bytes_per_byte = 0;  // a repeated number's, read packed; 0: not packable
    const ParsedShape* message = nullptr;  // a message field's type
  };

  int64_t object_bytes = kUnknownObjectBytes;  // of an object of the type by itself
  std::vector<Field> dense;                    // [number]
  std::vector<std::pair<uint64_t, Field>> sparse;  // numbers past dense, in order

  const Field& FieldNumbered(uint64_t number) const {
    static const Field kUnknown;
    if (number < dense.size()) return dense[number];
    auto it = std::lower_bound(sparse.begin(), sparse.end(), number,
                               [](const std::pair<uint64_t, Field>& f, uint64_t n) { return f.first < n; });
    return it != sparse.end() && it->first == number ? it->second : kUnknown;
  }
};

namespace {

// What an object of `type` takes by itself, as its default instance does; a
// map's entry, its node in the map (its value's object is counted as the
// entry's field).
int64_t ObjectBytesOf(const Descriptor* type) {
  if (type->options().map_entry()) return kUnknownObjectBytes;
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  return prototype != nullptr ? int64_t(prototype->SpaceUsedLong()) : kUnknownObjectBytes;
}

class ShapeRegistry {
 public:
  const ParsedShape* ShapeOf(const Descriptor* type) {
    std::lock_guard<std::mutex> lock(mu_);
    return Build(type);
  }

 private:
  // Under mu_. A type is entered before its fields are read, so types that
  // hold themselves end.
  const ParsedShape* Build(const Descriptor* type) {
    auto [it, added] = shapes_.try_emplace(type);
    if (!added) return it->second.get();
    it->second = std::make_unique<ParsedShape>();
    ParsedShape* shape = it->second.get();
    shape->object_bytes = ObjectBytesOf(type);
    int max_dense = 0;
    for (int i = 0; i < type->field_count(); ++i) {
      if (type->field(i)->number() < kMostDenseNumbers) max_dense = std::max(max_dense, type->field(i)->number());
    }
    shape->dense.resize(size_t(max_dense) + 1);
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      ParsedShape::Field counted = FieldFor(field);
      if (field->number() <= max_dense) {
        shape->dense[size_t(field->number())] = counted;
      } else {
        shape->sparse.emplace_back(uint64_t(field->number()), counted);
      }
    }
    std::sort(shape->sparse.begin(), shape->sparse.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return shape;
  }

  ParsedShape::Field FieldFor(const FieldDescriptor* field) {
    ParsedShape::Field counted;
    counted.wire_type = uint8_t(WireFormatLite::WireTypeForFieldType(
        static_cast<WireFormatLite::FieldType>(field->type())));
    // A value its enum does not name may be kept as an unknown field.
    const bool enumerated = field->type() == FieldDescriptor::TYPE_ENUM;
    counted.value_bytes = uint8_t(enumerated ? kUnknownFieldBytes : field->is_repeated() ? kSlotBytes : 0);
    if (field->is_packable()) counted.packed_bytes_per_byte = uint8_t(enumerated ? kUnknownFieldBytes : kSlotBytes);
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) counted.message = Build(field->message_type());
    return counted;
  }

  std::mutex mu_;
  std::unordered_map<const Descriptor*, std::unique_ptr<ParsedShape>> shapes_;  // under mu_
};

// Reads the varint at `*at` (before `end`) into *value; false when it runs
// past `end` or past ten bytes.
inline bool ReadVarint(const uint8_t** at, const uint8_t* end, uint64_t* value) {
  const uint8_t* p = *at;
  if (end - p >= 2) {  // most tags and lengths: one or two bytes
    if (p[0] < 0x80) {
      *value = p[0];
      *at = p + 1;
      return true;
    }
    if (p[1] < 0x80) {
      *value = (p[0] & 0x7f) | uint64_t(p[1]) << 7;
      *at = p + 2;
      return true;
    }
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

// What a walk has counted so far, and whether it goes on.
struct Counted {
  int64_t bytes;
  bool go_on;
};

// Counts what the fields of a `shape` message in [at, end) take, onto
// `bytes`; stops past `limit`, or at bytes that are not the wire format.
// The bytes are read as they are, without a stream: every request is
// walked.
Counted Walk(const ParsedShape& shape, const uint8_t* at, const uint8_t* end, int depth, int64_t limit,
             int64_t bytes) {
  while (at != end) {
    if (bytes > limit) return {bytes, false};
    uint64_t tag = 0;
    if (!ReadVarint(&at, end, &tag) || tag > UINT32_MAX) return {bytes, false};
    const uint64_t number = tag >> 3;
    if (number == 0) return {bytes, true};  // the parser stops there
    const uint32_t wire_type = uint32_t(tag & 7);
    const ParsedShape::Field& field = shape.FieldNumbered(number);
    const bool taken = wire_type == field.wire_type;
    uint64_t skipped = 0;
    switch (WireFormatLite::WireType(wire_type)) {
      case WireFormatLite::WIRETYPE_VARINT:
        if (!ReadVarint(&at, end, &skipped)) return {bytes, false};
        break;
      case WireFormatLite::WIRETYPE_FIXED64:
        if (end - at < 8) return {bytes, false};
        at += 8;
        break;
      case WireFormatLite::WIRETYPE_FIXED32:
        if (end - at < 4) return {bytes, false};
        at += 4;
        break;
      case WireFormatLite::WIRETYPE_START_GROUP:
        if (!SkipGroup(&at, end, uint32_t(tag), &bytes)) return {bytes, false};
        break;
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        uint64_t length = 0;
        if (!ReadVarint(&at, end, &length) || length > uint64_t(end - at)) return {bytes, false};
        const uint8_t* const next = at + length;
        if (taken && field.message != nullptr) {
          if (depth >= kMaxDepth) return {bytes, false};
          const Counted inner = Walk(*field.message, at, next, depth + 1, limit,
                                     bytes + field.message->object_bytes + kSlotBytes);
          if (!inner.go_on) return inner;
          bytes = inner.bytes;
        } else if (field.packed_bytes_per_byte > 0) {  // one byte may be one element
          bytes += int64_t(length) * field.packed_bytes_per_byte;
        } else {  // strings, bytes, values not taken
          bytes += kStringBytes + int64_t(length) + (taken ? 0 : kUnknownFieldBytes);
        }
        at = next;
        continue;
      }
      default:  // an end of group without its start, or no wire type
        return {bytes, false};
    }
    bytes += taken ? field.value_bytes : kUnknownFieldBytes;
  }
  return {bytes, true};
}

}  // namespace

const ParsedShape* ShapeOf(const Descriptor* type) {
  static ShapeRegistry* const registry = new ShapeRegistry;  // shapes outlive every server
  return registry->ShapeOf(type);
}

int64_t ParsedBytes(const ParsedShape* shape, const char* data, size_t size, int64_t limit) {
  const auto* at = reinterpret_cast<const uint8_t*>(data);
  return Walk(*shape, at, at + size, 0, limit, shape->object_bytes).bytes;
}

}  // namespace dovex::orvo::rpc::detail
