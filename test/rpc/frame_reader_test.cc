#include "rpc/detail/frame_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_net.h"

namespace detail = dovex::orvo::rpc::detail;
using Status = detail::FrameReader::Status;
using orvo_rpc_test::MakeFrame;
using orvo_rpc_test::U32;

namespace {

// Feeds `stream` in chunks of the given sizes (cycled), asking for frames
// after every `ask_every`-th read and the last, and collects the frames as
// "meta|payload".
std::vector<std::string> Cut(const std::string& stream, const std::vector<size_t>& chunks,
                             Status* last, size_t block_size = 4096, size_t ask_every = 1) {
  detail::FrameReader reader(block_size);
  std::vector<std::string> out;
  size_t pos = 0;
  size_t k = 0;
  *last = Status::kNeedMore;
  while (pos < stream.size()) {
    char* tail = reader.tail();
    const size_t n = std::min({chunks[k++ % chunks.size()], stream.size() - pos, reader.tail_room()});
    std::memcpy(tail, stream.data() + pos, n);
    reader.Commit(n);
    pos += n;
    if (k % ask_every != 0 && pos < stream.size()) continue;
    detail::Frame frame;
    while ((*last = reader.Next(1 << 20, &frame)) == Status::kFrame) {
      out.push_back(std::string(frame.meta, frame.meta_size) + "|" +
                    std::string(frame.payload, frame.payload_size));
    }
    if (*last != Status::kNeedMore) break;
  }
  return out;
}

}  // namespace

TEST(FrameReader, CutsFramesWhateverTheReadSizes) {
  const std::string big(300000, 'b');  // larger than a block: the buffer grows
  const std::string stream = MakeFrame("m1", "p1") + MakeFrame("", "") + MakeFrame("meta", big) +
                             MakeFrame("m3", std::string(5000, 'c'));
  const std::vector<std::string> expected = {"m1|p1", "|", "meta|" + big, "m3|" + std::string(5000, 'c')};
  const std::vector<std::vector<size_t>> splits = {{1}, {3, 7}, {12}, {4096}, {1 << 20}, {13, 1, 2000}};
  for (const auto& split : splits) {
    Status last;
    const std::vector<std::string> got = Cut(stream, split, &last);
    EXPECT_TRUE(expected == got) << "first chunk " << split[0] << ": " << got.size() << " frames";
    EXPECT_EQ(Status::kNeedMore, last);
  }
}

// A caller may read on before it asks for frames: the bytes past the end
// of a frame larger than the buffer then arrive before it is cut, in the
// block where it ends or in further ones.
TEST(FrameReader, CutsFramesWhenAskedOnlyNowAndThen) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    std::string stream;
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
      const std::string payload(rng() % 3 == 0 ? 4096 + rng() % 40000 : rng() % 600, char('a' + i));
      stream += MakeFrame("m", payload);
      expected.push_back("m|" + payload);
    }
    std::vector<size_t> chunks;
    for (int i = 0; i < 7; ++i) chunks.push_back(1 + rng() % 9000);
    Status last;
    const std::vector<std::string> got = Cut(stream, chunks, &last, 4096, 3);
    EXPECT_TRUE(expected == got) << "round " << round << ": " << got.size() << " frames";
    EXPECT_EQ(Status::kNeedMore, last);
  }
}

TEST(FrameReader, FramesStayValidAfterTheReaderMovesOn) {
  detail::FrameReader reader(2048);
  std::mt19937 rng(7);
  std::vector<detail::Frame> kept;
  std::vector<std::string> payloads;
  for (int i = 0; i < 200; ++i) {
    const std::string payload(rng() % 700, static_cast<char>('a' + i % 26));
    payloads.push_back(payload);
    const std::string frame = MakeFrame("", payload);
    size_t pos = 0;
    while (pos < frame.size()) {
      char* tail = reader.tail();
      const size_t n = std::min(frame.size() - pos, reader.tail_room());
      std::memcpy(tail, frame.data() + pos, n);
      reader.Commit(n);
      pos += n;
      detail::Frame f;
      while (reader.Next(1 << 20, &f) == Status::kFrame) kept.push_back(std::move(f));
    }
  }
  ASSERT_EQ(payloads.size(), kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(payloads[i], std::string(kept[i].payload, kept[i].payload_size));
  }
}

TEST(FrameReader, RefusesBadHeadersAsSoonAsTheyAreVisible) {
  struct Case {
    const char* name;
    std::string bytes;
    Status status;
  };
  const Case cases[] = {
      {"wrong magic", "PRPX" + U32(0) + U32(0), Status::kBadMagic},
      {"wrong first byte", "X", Status::kBadMagic},
      {"meta above body", "PRPC" + U32(3) + U32(4), Status::kBadSizes},
      {"body above limit", "PRPC" + U32((1 << 20) + 1) + U32(0), Status::kTooBig},
      {"incomplete body", "PRPC" + U32(10) + U32(2) + "abc", Status::kNeedMore},
      {"incomplete header", "PRP", Status::kNeedMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status last;
    EXPECT_TRUE(Cut(c.bytes, {1}, &last).empty());
    EXPECT_EQ(c.status, last);
  }
}

// The meta of a frame refused for its size is read from what is buffered,
// never past it, and only when it is small.
TEST(FrameReader, ReadsTheMetaOfAFrameTooBigOnlyFromWhatIsBuffered) {
  struct Case {
    const char* name;
    std::string bytes;
    Status status;
    const char* meta;
  };
  const std::string too_big = "PRPC" + U32((1 << 20) + 1);
  const Case cases[] = {
      {"meta here", too_big + U32(4) + "metaBODY", Status::kFrame, "meta"},
      {"meta partly here", too_big + U32(4) + "met", Status::kNeedMore, nullptr},
      {"no meta", too_big + U32(0), Status::kFrame, ""},
      {"meta above its bound", too_big + U32(65) + std::string(65, 'm'), Status::kBadSizes, nullptr},
      {"meta above body", "PRPC" + U32(3) + U32(4) + "meta", Status::kBadSizes, nullptr},
      {"incomplete header", "PRPC" + U32(3), Status::kNeedMore, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::FrameReader reader;
    std::memcpy(reader.tail(), c.bytes.data(), c.bytes.size());
    reader.Commit(c.bytes.size());
    const char* meta = nullptr;
    uint32_t meta_size = 0;
    EXPECT_EQ(reader.HeaderMeta(64, &meta, &meta_size), c.status);
    if (c.meta != nullptr) {
      EXPECT_EQ(std::string(meta, meta_size), c.meta);
    }
  }
}

// A frame larger than the buffer is received in further blocks and joined
// once whole: until then its bytes stay where they arrived (a peer that
// begins large frames and never finishes them costs no copies), however the
// reads fall, and the frame is then cut whole, the bytes after it kept.
TEST(FrameReader, KeepsTheBytesOfALargeFrameWhereTheyArrivedUntilItIsWhole) {
  const std::string payload(300000, 'l');
  const std::string stream = MakeFrame("meta", payload) + MakeFrame("m2", "p2");
  const size_t first_frame = stream.size() - MakeFrame("m2", "p2").size();
  for (const size_t chunk : {size_t(1000), size_t(4096), size_t(70000)}) {
    detail::FrameReader reader(4096);
    const char* header = nullptr;
    size_t pos = 0;
    std::vector<std::string> frames;
    while (pos < stream.size()) {
      char* tail = reader.tail();
      const size_t n = std::min({chunk, stream.size() - pos, reader.tail_room()});
      std::memcpy(tail, stream.data() + pos, n);
      reader.Commit(n);
      pos += n;
      detail::Frame frame;
      Status status;
      while ((status = reader.Next(1 << 20, &frame)) == Status::kFrame) {
        frames.push_back(std::string(frame.meta, frame.meta_size) + "|" +
                         std::string(frame.payload, frame.payload_size));
      }
      ASSERT_EQ(Status::kNeedMore, status);
      if (frames.empty()) {
        if (header == nullptr && reader.size() >= detail::kFrameHeaderSize) header = reader.data();
        EXPECT_EQ(header == nullptr ? reader.data() : header, reader.data()) << "chunk " << chunk << " at " << pos;
        EXPECT_EQ(std::min(pos, first_frame), reader.size());
      }
    }
    const std::vector<std::string> expected = {"meta|" + payload, "m2|p2"};
    EXPECT_TRUE(expected == frames) << "chunk " << chunk << ": " << frames.size() << " frames";
    EXPECT_EQ(0u, reader.size());
  }
}
