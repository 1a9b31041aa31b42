/*
 * Turns call frames into meta and message bytes and back. Parsing takes a frame already cut, fills
 * the meta and points at the message in place, without copying it. Encoding sizes meta and
 * message, checks the limits, then writes header, meta and message into one block.
 */
#include "rpc/detail/frame_codec.h"

#include <cstring>

namespace dovex::orvo::rpc::detail {

void WriteFrameHeader(char* p, const char magic[4], uint32_t body_size, uint32_t meta_size) {
  std::memcpy(p, magic, 4);
  // Most significant byte first: 300 is written as 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) p[4 + i] = char(body_size >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = char(meta_size >> (24 - 8 * i));
}

bool ParseFrameMeta(const Frame& frame, FrameKind kind, wire::RpcMeta* meta, const char** message,
                    size_t* message_size, std::string* why) {
  if (frame.stream) {
    *why = "a stream frame where a call frame belongs";
    return false;
  }
  // Partial parsing and our own check: libprotobuf would log each bad meta
  // itself, without a limit.
  if (!meta->ParsePartialFromArray(frame.meta, static_cast<int>(frame.meta_size)) ||
      !meta->IsInitialized()) {
    *why = "a frame whose meta does not parse";
    return false;
  }
  // An answer may leave its response member out: peers of the standard
  // protocol read that as error code 0, success. A request must name its
  // method.
  if (kind == FrameKind::kRequest && !meta->has_request()) {
    *why = "a frame without request meta";
    return false;
  }
  const int64_t attachment = meta->attachment_size();
  if (attachment < 0 || static_cast<uint64_t>(attachment) > frame.payload_size) {
    *why = "a frame whose attachment_size " + std::to_string(attachment) +
           " does not fit a payload of " + std::to_string(frame.payload_size) + " bytes";
    return false;
  }
  *message = frame.payload;
  *message_size = frame.payload_size - static_cast<size_t>(attachment);
  // *message points into the frame's block, so it is good only while that block is held. A payload
  // of 100 with an attachment of 30 gives a message of 70.
  return true;
}

BlockRef EncodeFrame(const wire::RpcMeta& meta, const google::protobuf::Message* message,
                     uint64_t max_body_size, size_t* frame_size, size_t tail_size) {
  const size_t meta_size = meta.ByteSizeLong();
  const size_t message_size = message != nullptr ? message->ByteSizeLong() : 0;
  // Added in 64 bits so the sum cannot wrap before the checks; the header field holds only 32.
  const uint64_t body_size = uint64_t(meta_size) + message_size + tail_size;
  if (body_size > max_body_size || body_size > 0xffffffffu) return BlockRef();
  // Meta 20, message 100 and tail 50 give a body size of 170 but a total of 132.
  const size_t total = kFrameHeaderSize + body_size - tail_size;
  BlockRef block(Block::Create(total));
  char* p = block->data();
  WriteFrameHeader(p, kRpcMagic, static_cast<uint32_t>(body_size), static_cast<uint32_t>(meta_size));
  p += kFrameHeaderSize;
  // Uses the sizes ByteSizeLong cached above, so neither meta nor message may change in between.
  p = reinterpret_cast<char*>(meta.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p)));
  if (message != nullptr) message->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p));
  *frame_size = total;
  return block;
}

}  // namespace dovex::orvo::rpc::detail
