#pragma once

#include <cstddef>
#include <cstdint>

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace dovex::orvo::rpc::detail {

// About how many bytes of memory a `type` message parsed from the `size`
// bytes at `data` takes, told by walking the wire format without building
// anything. A request of max_body_size can carry millions of empty
// sub-messages, each a whole object once parsed (40 times its bytes and
// more), so a server asks before it parses. The walk stops once the figure
// passes `limit` and returns what it had then, above `limit`. Bytes that are
// not the wire format count as far as they were read: the parser refuses
// them.
int64_t ParsedBytes(const google::protobuf::Descriptor* type, const char* data, size_t size,
                    int64_t limit);

}  // namespace dovex::orvo::rpc::detail
