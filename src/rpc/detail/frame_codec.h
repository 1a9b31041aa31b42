#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <string>

#include "rpc/detail/block.h"
#include "rpc/detail/frame_reader.h"
#include "rpc_meta.pb.h"

namespace dovex::orvo::rpc::detail {

// Which side sent a frame: requests carry request meta, answers response meta.
enum class FrameKind { kRequest, kResponse };

// Parses the meta of `frame` and locates its message (the payload less the
// attachment). Returns false, with what the frame is ("a frame ...") in
// *why, when the meta does not parse, a request lacks its request meta, or
// its attachment size does not fit the frame. An answer without response
// meta is a success (error code 0).
bool ParseFrameMeta(const Frame& frame, FrameKind kind, wire::RpcMeta* meta, const char** message,
                    size_t* message_size, std::string* why);

// Writes the 12-byte header of a frame with `magic` at `p`.
void WriteFrameHeader(char* p, const char magic[4], uint32_t body_size, uint32_t meta_size);

// Builds one frame from `meta` and `message` (may be null: empty message).
// Returns a null ref when the body would exceed `max_body_size`; *frame_size
// receives the frame's length. `tail_size` bytes that the caller sends right
// after the frame count as the message's last bytes (in the body size), but
// are not in the block nor in *frame_size.
BlockRef EncodeFrame(const wire::RpcMeta& meta, const google::protobuf::Message* message,
                     uint64_t max_body_size, size_t* frame_size, size_t tail_size = 0);

}  // namespace dovex::orvo::rpc::detail
