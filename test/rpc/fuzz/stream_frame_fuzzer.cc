// libFuzzer target for what a peer's stream frames reach before a stream
// handler: cutting frames (of both magics), parsing the stream frame meta,
// and joining the parts of messages per stream. The first input byte picks
// the size of the chunks the rest arrives in.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "rpc/detail/frame_reader.h"
#include "rpc/detail/stream_frame.h"

namespace detail = dovex::orvo::rpc::detail;
namespace wire = dovex::orvo::rpc::wire;

namespace {

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxMessage = 4096;
constexpr size_t kMaxStreams = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 97 + 1;
  ++data;
  --size;
  detail::FrameReader reader(2048);
  std::map<int64_t, std::unique_ptr<detail::MessageAssembler>> streams;
  size_t pos = 0;
  while (pos < size) {
    char* tail = reader.tail();
    const size_t n = std::min({chunk, size - pos, reader.tail_room()});
    std::memcpy(tail, data + pos, n);
    reader.Commit(n);
    pos += n;
    for (;;) {
      detail::Frame frame;
      const detail::FrameReader::Status status = reader.Next(kMaxBody, &frame);
      if (status == detail::FrameReader::Status::kNeedMore) break;
      if (status != detail::FrameReader::Status::kFrame) return 0;  // the connection would close
      if (!frame.stream) continue;
      wire::StreamFrameMeta meta;
      const char* bytes = nullptr;
      size_t bytes_size = 0;
      std::string why;
      if (!detail::ParseStreamFrame(frame, &meta, &bytes, &bytes_size, &why)) return 0;
      if (bytes != frame.payload || bytes_size != frame.payload_size) std::abort();
      if (meta.frame_type() != wire::FRAME_TYPE_DATA) continue;
      auto& assembler = streams[meta.stream_id()];
      if (!assembler) {
        if (streams.size() > kMaxStreams) return 0;  // unknown streams are reset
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
    }
  }
  return 0;
}
