/*
 * Converts between stream frames and their meta and data, and joins the DATA parts of a message.
 * Parsing copies no data: the pointer handed out leads into the frame's payload and lives no
 * longer than it. Encoding copies meta and data into one new block.
 */
#include "rpc/detail/stream_frame.h"

#include <cstring>

#include "rpc/detail/frame_codec.h"

namespace dovex::orvo::rpc::detail {

bool ParseStreamFrame(const Frame& frame, wire::StreamFrameMeta* meta, const char** data, size_t* size,
                      std::string* why) {
  if (!frame.stream) {
    *why = "a call frame where a stream frame belongs";
    return false;
  }
  // Partial parsing and our own check, so that libprotobuf logs nothing.
  if (!meta->ParsePartialFromArray(frame.meta, static_cast<int>(frame.meta_size)) ||
      !meta->IsInitialized()) {
    *why = "a stream frame whose meta does not parse";
    return false;
  }
  *data = frame.payload;
  *size = frame.payload_size;
  return true;
}

BlockRef EncodeStreamFrame(const wire::StreamFrameMeta& meta, const char* data, size_t size,
                           size_t* frame_size) {
  const size_t meta_size = meta.ByteSizeLong();
  const size_t total = kFrameHeaderSize + meta_size + size;
  BlockRef block(Block::Create(total));
  char* p = block->data();
  WriteFrameHeader(p, kStreamMagic, static_cast<uint32_t>(meta_size + size), static_cast<uint32_t>(meta_size));
  // Uses the sizes that ByteSizeLong cached above, so meta must not change in between.
  p = reinterpret_cast<char*>(
      meta.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(p + kFrameHeaderSize)));
  if (size > 0) std::memcpy(p, data, size);
  *frame_size = total;
  return block;
}

MessageAssembler::Result MessageAssembler::Add(const char* data, size_t size, bool continuation,
                                               std::string* message) {
  // Counts the parts held so far: with a limit of 100 and 80 held, 20 more bytes pass and 21 do
  // not. The swap also frees the buffer's memory, which clear() would keep.
  if (partial_.size() + size > max_message_) {
    std::string().swap(partial_);
    return Result::kTooLong;
  }
  if (continuation) {
    partial_.append(data, size);
    return Result::kPartial;
  }
  if (partial_.empty()) {
    message->assign(data, size);
  } else {
    partial_.append(data, size);
    message->swap(partial_);
    partial_.clear();
  }
  return Result::kMessage;
}

}  // namespace dovex::orvo::rpc::detail
