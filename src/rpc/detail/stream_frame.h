#pragma once

#include <cstddef>
#include <string>

#include "rpc/detail/block.h"
#include "rpc/detail/frame_reader.h"
#include "rpc_meta.pb.h"

namespace dovex::orvo::rpc::detail {

// Stream frames: "STRM" | body size | meta size | StreamFrameMeta | data.

// Parses the meta of a stream frame and locates its data. False, with what
// the frame is ("a stream frame ...") in *why, when the meta does not parse.
bool ParseStreamFrame(const Frame& frame, wire::StreamFrameMeta* meta, const char** data, size_t* size,
                      std::string* why);

// Builds one stream frame; *frame_size receives its length.
BlockRef EncodeStreamFrame(const wire::StreamFrameMeta& meta, const char* data, size_t size,
                           size_t* frame_size);

// Joins the parts of one message that the peer split over several DATA
// frames (all but the last with has_continuation). Untrusted input: a
// message longer than `max_message` bytes is refused.
class MessageAssembler {
 public:
  enum class Result { kPartial, kMessage, kTooLong };

  explicit MessageAssembler(size_t max_message) : max_message_(max_message) {}

  // Adds the data of one DATA frame. kMessage: *message holds a whole
  // message. kTooLong: the message passed the limit (the parts are
  // dropped; the stream should be reset).
  Result Add(const char* data, size_t size, bool continuation, std::string* message);

 private:
  const size_t max_message_;
  std::string partial_;
};

}  // namespace dovex::orvo::rpc::detail
