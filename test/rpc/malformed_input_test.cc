// Peers that send bad bytes: each gets an error answer or its connection
// closed, and the server keeps serving everyone else.
#include <gflags/gflags.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <atomic>

#include "rpc/channel.h"
#include "rpc/errors.h"
#include "rpc/flags.h"
#include "rpc_meta.pb.h"
#include "test_net.h"
#include "test_service.h"

namespace rpc = dovex::orvo::rpc;
namespace wire = dovex::orvo::rpc::wire;
using orvo_rpc_test::MakeFrame;
using orvo_rpc_test::U32;

namespace {

std::string RequestMeta(const std::string& service, const std::string& method, int64_t cid) {
  wire::RpcMeta meta;
  meta.mutable_request()->set_service_name(service);
  meta.mutable_request()->set_method_name(method);
  meta.set_correlation_id(cid);
  return meta.SerializeAsString();
}

// Reads one answer frame and returns its meta; false when the connection
// closed instead.
bool ReadAnswer(int fd, wire::RpcMeta* meta, std::string* message) {
  const std::string frame = orvo_rpc_test::ReadFrame(fd);
  if (frame.empty()) return false;
  const uint32_t meta_size = orvo_rpc_test::ReadU32(frame, 8);
  if (!meta->ParseFromString(frame.substr(12, meta_size))) return false;
  *message = frame.substr(12 + meta_size);
  return true;
}

// What the server at `server` sends on a connection that sends `bytes`,
// until it closes the connection (a failure added when it does not); the
// server then serves another caller.
std::string AnswerBeforeTheClose(const orvo_rpc_test::TestServer& server, const std::string& bytes) {
  const int fd = orvo_rpc_test::ConnectTo(server.server.listen_address());
  EXPECT_TRUE(orvo_rpc_test::SendAll(fd, bytes));
  std::string got;
  EXPECT_TRUE(orvo_rpc_test::ReadUntilClosed(fd, &got)) << "the connection stayed";
  ::close(fd);
  orvo_rpc_test::ExpectServed(server.address());
  return got;
}

// Counts the lines libprotobuf logs while it lives.
class ProtobufLogCounter {
 public:
  ProtobufLogCounter() { previous_ = google::protobuf::SetLogHandler(&Count); }
  ~ProtobufLogCounter() { google::protobuf::SetLogHandler(previous_); }
  static int lines() { return lines_.load(); }

 private:
  static void Count(google::protobuf::LogLevel, const char*, int, const std::string&) { ++lines_; }
  static inline std::atomic<int> lines_{0};
  google::protobuf::LogHandler* previous_ = nullptr;
};

}  // namespace

TEST(MalformedInput, BadFramesCloseTheConnection) {
  // A flood of bad frames must not flood the log through libprotobuf: the
  // layer's own lines about them are rate-limited.
  ProtobufLogCounter protobuf_log;
  gflags::FlagSaver saver;
  rpc::FLAGS_max_body_size = 1024;
  orvo_rpc_test::TestServer server;
  wire::RpcMeta response_only;
  response_only.mutable_response()->set_error_code(0);
  wire::RpcMeta bad_attachment;
  bad_attachment.mutable_request()->set_service_name("orvo_rpc_test.EchoService");
  bad_attachment.mutable_request()->set_method_name("Echo");
  bad_attachment.set_attachment_size(100);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"wrong magic", MakeFrame(RequestMeta("orvo_rpc_test.EchoService", "Echo", 1), "", "PRPX")},
      {"not a protocol", "HELLO WORLD\r\n"},
      {"meta larger than body", std::string("PRPC") + U32(4) + U32(10) + "abcd"},
      {"body above the limit", std::string("PRPC") + U32(4096) + U32(10)},
      {"meta that does not parse", MakeFrame("\xff\xff\xff\xff", "")},
      {"meta without request", MakeFrame(response_only.SerializeAsString(), "")},
      {"attachment larger than payload", MakeFrame(bad_attachment.SerializeAsString(), "ab")},
      {"request meta missing the method", MakeFrame(std::string("\x0a\x03\x0a\x01x", 5), "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("", AnswerBeforeTheClose(server, c.bytes));
  }
  EXPECT_EQ(0, ProtobufLogCounter::lines());
}

TEST(MalformedInput, BadRequestsGetErrorAnswers) {
  orvo_rpc_test::TestServer server;
  wire::RpcMeta compressed;
  compressed.mutable_request()->set_service_name("orvo_rpc_test.EchoService");
  compressed.mutable_request()->set_method_name("Echo");
  compressed.set_correlation_id(4);
  compressed.set_compress_type(1);
  struct Case {
    const char* name;
    std::string bytes;
    int64_t cid;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"unknown service", MakeFrame(RequestMeta("nope.Service", "Echo", 1), ""), 1, rpc::ENOMETHOD,
       "Fail to find method=nope.Service/Echo"},
      {"unknown method", MakeFrame(RequestMeta("orvo_rpc_test.EchoService", "Nope", 2), ""), 2,
       rpc::ENOMETHOD, "Fail to find method=orvo_rpc_test.EchoService/Nope"},
      {"request that does not parse",
       MakeFrame(RequestMeta("orvo_rpc_test.EchoService", "Echo", 3), "\x0a\x7f"), 3, rpc::EREQUEST,
       "Fail to parse request message"},
      {"compressed request", MakeFrame(compressed.SerializeAsString(), ""), 4, rpc::EREQUEST,
       "compress_type=1"},
      {"short service name", MakeFrame(RequestMeta("EchoService", "Nope", 5), ""), 5, rpc::ENOMETHOD,
       "Fail to find method=orvo_rpc_test.EchoService/Nope"},
  };
  // All on one connection: each answer names its call, the connection stays.
  const int fd = orvo_rpc_test::ConnectTo(server.server.listen_address());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(orvo_rpc_test::SendAll(fd, c.bytes));
    wire::RpcMeta meta;
    std::string message;
    ASSERT_TRUE(ReadAnswer(fd, &meta, &message));
    EXPECT_EQ(c.cid, meta.correlation_id());
    EXPECT_EQ(c.code, meta.response().error_code());
    EXPECT_NE(std::string::npos, meta.response().error_text().find(c.text)) << meta.response().error_text();
    EXPECT_EQ("", message);
  }
  ::close(fd);
}

TEST(MalformedInput, StalledPeersDoNotHoldUpOthers) {
  rpc::ServerOptions options;
  options.idle_timeout_sec = 1;
  orvo_rpc_test::TestServer server(options);
  // Half a header, and a header whose body never comes.
  const int half_header = orvo_rpc_test::ConnectTo(server.server.listen_address());
  ASSERT_TRUE(orvo_rpc_test::SendAll(half_header, "PRP"));
  const int half_body = orvo_rpc_test::ConnectTo(server.server.listen_address());
  ASSERT_TRUE(orvo_rpc_test::SendAll(half_body, std::string("PRPC") + U32(100) + U32(10) + "abc"));
  orvo_rpc_test::ExpectServed(server.address());
  // Both are cut off by the idle time-out.
  EXPECT_TRUE(orvo_rpc_test::ReadUntilClosed(half_header, nullptr));
  EXPECT_TRUE(orvo_rpc_test::ReadUntilClosed(half_body, nullptr));
  ::close(half_header);
  ::close(half_body);
}

// Every line of an HTTP request has a bound: a header, a chunk line (its
// extensions), the last chunk with its trailer. Past it the peer gets a 400,
// and the connection closes.
TEST(MalformedInput, HttpLinesPastTheirBoundsAreRefused) {
  orvo_rpc_test::TestServer server;
  const std::string chunked = "POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a header field", "GET /health HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(20000, 'h') + "\r\n\r\n"},
      {"a chunk extension", chunked + "1;" + std::string(100000, 'e') + "\r\nx\r\n0\r\n\r\n"},
      {"a chunk extension never ended", chunked + "1;" + std::string(100000, 'e')},
      {"a trailer", chunked + "1\r\nx\r\n0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n"},
      // Lines that a single read may bring whole.
      {"a chunk extension of 16,500 bytes", chunked + "1;" + std::string(16500, 'e') + "\r\nx\r\n0\r\n\r\n"},
      {"a chunk extension of 60,000 bytes", chunked + "1;" + std::string(60000, 'e') + "\r\nx\r\n0\r\n\r\n"},
      {"a chunk-size line of 20,000 bytes", chunked + std::string(19999, '0') + "1\r\nx\r\n0\r\n\r\n"},
      {"a trailer of 40,000 bytes", chunked + "1\r\nx\r\n0\r\nX-Trailer: " + std::string(40000, 't') + "\r\n\r\n"},
      {"a trailer of 60,000 bytes", chunked + "1\r\nx\r\n0\r\nX-Trailer: " + std::string(60000, 't') + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = AnswerBeforeTheClose(server, c.bytes);
    EXPECT_EQ(0u, got.find("HTTP/1.1 400 Bad Request\r\n")) << got;
  }
}
