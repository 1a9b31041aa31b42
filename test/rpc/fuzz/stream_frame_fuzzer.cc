// libFuzzer target for what a peer's stream frames reach before a stream
// handler: cutting frames (of both magics), parsing the stream frame meta,
// and joining the parts of messages per stream.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "frames_in_chunks.h"
#include "rpc/detail/stream_frame.h"

namespace detail = dovex::orvo::rpc::detail;
namespace wire = dovex::orvo::rpc::wire;

namespace {

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxMessage = 4096;
constexpr size_t kMaxStreams = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<int64_t, std::unique_ptr<detail::MessageAssembler>> streams;
  orvo_rpc_fuzz::FeedFramesInChunks(data, size, [&](const detail::Frame& frame) {
    if (!frame.stream) return true;
    wire::StreamFrameMeta meta;
    const char* bytes = nullptr;
    size_t bytes_size = 0;
    std::string why;
    if (!detail::ParseStreamFrame(frame, &meta, &bytes, &bytes_size, &why)) return false;
    if (bytes != frame.payload || bytes_size != frame.payload_size) std::abort();
    if (meta.frame_type() != wire::FRAME_TYPE_DATA) return true;
    auto& assembler = streams[meta.stream_id()];
    if (!assembler) {
      if (streams.size() > kMaxStreams) return false;  // unknown streams are reset
      assembler = std::make_unique<detail::MessageAssembler>(kMaxMessage);
    }
    std::string message;
    switch (assembler->Add(bytes, bytes_size, meta.has_continuation(), &message)) {
      case detail::MessageAssembler::Result::kMessage:
        if (message.size() > kMaxMessage) std::abort();
        break;
      case detail::MessageAssembler::Result::kTooLong:
        streams.erase(meta.stream_id());  // the stream would be reset
        break;
      case detail::MessageAssembler::Result::kPartial:
        if (!message.empty()) std::abort();
        break;
    }
    return true;
  });
  return 0;
}
