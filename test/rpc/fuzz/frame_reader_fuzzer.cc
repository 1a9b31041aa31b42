// libFuzzer target for the frame reader and meta decoding: everything a
// peer's bytes reach before a handler runs.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frames_in_chunks.h"
#include "rpc/detail/frame_codec.h"

namespace detail = dovex::orvo::rpc::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvo_rpc_fuzz::FeedFramesInChunks(data, size, [](const detail::Frame& frame) {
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
    return true;
  });
  return 0;
}
