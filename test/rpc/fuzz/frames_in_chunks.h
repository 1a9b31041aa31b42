#pragma once

// The part both fuzz targets share: an input's first byte picks the size of
// the chunks in which the rest reaches a frame reader, as reads from a
// socket would; every complete frame goes to `on_frame`.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rpc/detail/frame_reader.h"

namespace orvo_rpc_fuzz {

// `on_frame(frame)` returns false to stop (as a closed connection would).
template <typename OnFrame>
void FeedFramesInChunks(const uint8_t* data, size_t size, OnFrame&& on_frame) {
  namespace detail = dovex::orvo::rpc::detail;
  if (size == 0) return;
  const size_t chunk = data[0] % 97 + 1;
  ++data;
  --size;
  detail::FrameReader reader(2048);
  size_t pos = 0;
  while (pos < size) {
    char* tail = reader.tail();
    const size_t n = std::min({chunk, size - pos, reader.tail_room()});
    std::memcpy(tail, data + pos, n);
    reader.Commit(n);
    pos += n;
    for (;;) {
      detail::Frame frame;
      const detail::FrameReader::Status status = reader.Next(64 * 1024, &frame);
      if (status == detail::FrameReader::Status::kNeedMore) break;
      if (status != detail::FrameReader::Status::kFrame) return;  // the connection would close
      if (frame.payload != frame.meta + frame.meta_size) std::abort();
      if (!on_frame(frame)) return;
    }
  }
}

}  // namespace orvo_rpc_fuzz
