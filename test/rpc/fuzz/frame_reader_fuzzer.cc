// libFuzzer target for the frame reader and meta decoding: everything a
// peer's bytes reach before a handler runs. The first input byte picks the
// size of the chunks the rest arrives in.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rpc/detail/frame_codec.h"
#include "rpc/detail/frame_reader.h"

namespace detail = dovex::orvo::rpc::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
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
      if (status != detail::FrameReader::Status::kFrame) return 0;  // the connection would close
      if (frame.payload != frame.meta + frame.meta_size) std::abort();
      for (detail::FrameKind kind : {detail::FrameKind::kRequest, detail::FrameKind::kResponse}) {
        dovex::orvo::rpc::wire::RpcMeta meta;
        const char* message = nullptr;
        size_t message_size = 0;
        std::string why;
        if (detail::ParseFrameMeta(frame, kind, &meta, &message, &message_size, &why)) {
          if (message != frame.payload || message_size > frame.payload_size) std::abort();
          // Touch every byte the message claims, so a bad bound shows.
          volatile char sink = 0;
          for (size_t i = 0; i < message_size; ++i) sink ^= message[i];
        }
      }
    }
  }
  return 0;
}
