#pragma once

#include <cstddef>
#include <cstdint>

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace dovex::orvo::rpc::detail {

// What the walk below needs to know of a message type, read from its
// descriptor once: a request's walk then asks no descriptor anything.
struct ParsedShape;

// The shape of `type` (and of every type it holds), built on the first ask
// and kept for the process. Thread-safe; it takes a lock, so a server asks
// once per method.
const ParsedShape* ShapeOf(const google::protobuf::Descriptor* type);

// About how many bytes of memory a message of `shape` parsed from the `size`
// bytes at `data` takes, told by walking the wire format without building
// anything. A request of max_body_size can carry millions of empty
// sub-messages, each a whole object once parsed (40 times its bytes and
// more), so a server asks before it parses. The walk stops once the figure
// passes `limit` and returns what it had then, above `limit`. Bytes that are
// not the wire format count as far as they were read: the parser refuses
// them.
int64_t ParsedBytes(const ParsedShape* shape, const char* data, size_t size, int64_t limit);

}  // namespace dovex::orvo::rpc::detail
