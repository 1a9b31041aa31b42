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
constexpr int kMaxDepth = 100;  // as the parser's own recursion limit

// What an object of `type` takes by itself, as its default instance does; a
// map's entry, its node in the map (its value's object is counted as the
// entry's field).
int64_t ObjectBytes(const Descriptor* type) {
  thread_local std::unordered_map<const Descriptor*, int64_t> known;
  auto [it, added] = known.try_emplace(type, kUnknownObjectBytes);
  if (added && !type->options().map_entry()) {
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    if (prototype != nullptr) it->second = int64_t(prototype->SpaceUsedLong());
  }
  return it->second;
}

// The field of `type` numbered `number`, or null: fields numbered 1, 2, 3...
// in order are found by their place, without the pool's search.
const FieldDescriptor* FieldOf(const Descriptor* type, int number) {
  if (number >= 1 && number <= type->field_count()) {
    const FieldDescriptor* field = type->field(number - 1);
    if (field->number() == number) return field;
  }
  return type->FindFieldByNumber(number);
}

// Adds what the fields of a `type` message up to `in`'s limit take to
// *total; false when the walk must stop (past `limit`, or bytes that are
// not the wire format).
bool Walk(const Descriptor* type, CodedInputStream* in, int depth, int64_t limit, int64_t* total) {
  for (;;) {
    if (*total > limit) return false;
    if (in->ExpectAtEnd()) return true;
    const uint32_t tag = in->ReadTag();
    if (tag == 0) return true;
    const FieldDescriptor* field = FieldOf(type, WireFormatLite::GetTagFieldNumber(tag));
    if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (field != nullptr && field->is_repeated()) *total += kSlotBytes;
      if (!WireFormatLite::SkipField(in, tag)) return false;
      continue;
    }
    uint32_t length = 0;
    if (!in->ReadVarint32(&length)) return false;
    if (field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (depth >= kMaxDepth) return false;
      *total += ObjectBytes(field->message_type()) + kSlotBytes;
      const CodedInputStream::Limit outer = in->PushLimit(static_cast<int>(length));
      if (!Walk(field->message_type(), in, depth + 1, limit, total)) return false;
      in->PopLimit(outer);
    } else if (field != nullptr && field->is_repeated() && field->is_packed()) {
      *total += int64_t(length) * kSlotBytes;  // one byte may be one element
      if (!in->Skip(static_cast<int>(length))) return false;
    } else {
      *total += kStringBytes + int64_t(length);  // strings, bytes, unknown fields
      if (!in->Skip(static_cast<int>(length))) return false;
    }
  }
}

}  // namespace

int64_t ParsedBytes(const Descriptor* type, const char* data, size_t size, int64_t limit) {
  int64_t total = ObjectBytes(type);
  CodedInputStream in(reinterpret_cast<const uint8_t*>(data), static_cast<int>(size));
  in.PushLimit(static_cast<int>(size));  // so that the walk tells its end without reading on
  Walk(type, &in, 0, limit, &total);
  return total;
}

}  // namespace dovex::orvo::rpc::detail
