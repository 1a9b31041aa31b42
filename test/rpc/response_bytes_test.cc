// Bytes a handler shares after its response (Controller::AppendResponseBytes)
// go out as if they were part of the message: its answer is, byte for byte,
// the frame of the same answer serialised whole.
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <string>

#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/errors.h"
#include "rpc/flags.h"

#include "rpc_meta.pb.h"
#include "test_net.h"
#include "test_service.h"

namespace wire = dovex::orvo::rpc::wire;
using orvo_rpc_test::EchoRequest;

namespace {

// The answer frame to an Echo call with `request`, sent as correlation id 7.
std::string AnswerTo(int fd, const EchoRequest& request) {
  wire::RpcMeta meta;
  meta.mutable_request()->set_service_name("orvo_rpc_test.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_correlation_id(7);
  if (!orvo_rpc_test::SendAll(fd, orvo_rpc_test::MakeFrame(meta.SerializeAsString(), request.SerializeAsString()))) {
    return "";
  }
  return orvo_rpc_test::ReadFrame(fd);
}

EchoRequest Request(const char* mode, int code, const char* message = "") {
  EchoRequest request;
  request.set_mode(mode);
  request.set_code(code);
  request.set_message(message);
  return request;
}

}  // namespace

TEST(ResponseBytes, TheFrameIsThatOfTheAnswerSerialisedWhole) {
  orvo_rpc_test::TestServer server;
  const int fd = orvo_rpc_test::ConnectTo(server.server.listen_address());
  ASSERT_GE(fd, 0);
  // No bytes, lengths of one and two bytes, and more than a socket takes at
  // once (the shared bytes leave in several writes).
  for (const int size : {0, 5, 300, 6 << 20}) {
    SCOPED_TRACE(size);
    const std::string whole = AnswerTo(fd, Request("size", size));
    ASSERT_EQ(whole.size(), 12 + 6 + 1 + (size < 128 ? 1 : size < 16384 ? 2 : 4) + size_t(size));
    EXPECT_TRUE(AnswerTo(fd, Request("shared", size)) == whole);
  }
  // A failed answer carries no message, so none of the shared bytes.
  const std::string failed = AnswerTo(fd, Request("fail", 4242));
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(AnswerTo(fd, Request("shared", 300, "fail")), failed);
  ::close(fd);
}

// The limit on what a peer may send (max_body_size) does not bound what the
// server answers: answers go up to max_response_body_size, and a larger one
// fails with ERESPONSE on a connection that stays open.
TEST(ResponseBytes, AnswersAreBoundedByTheirOwnLimit) {
  gflags::FlagSaver saver;
  dovex::orvo::rpc::FLAGS_max_body_size = 4096;
  dovex::orvo::rpc::FLAGS_max_response_body_size = 64 * 1024;
  orvo_rpc_test::TestServer server;
  const int fd = orvo_rpc_test::ConnectTo(server.server.listen_address());
  ASSERT_GE(fd, 0);
  for (const char* mode : {"size", "shared"}) {
    SCOPED_TRACE(mode);
    const std::string above_requests = AnswerTo(fd, Request(mode, 40000));
    ASSERT_EQ(above_requests.size(), 12 + 6 + 1 + 3 + 40000u);
    wire::RpcMeta meta;
    ASSERT_TRUE(meta.ParseFromString(above_requests.substr(12, orvo_rpc_test::ReadU32(above_requests, 8))));
    EXPECT_EQ(meta.response().error_code(), 0);

    const std::string above_answers = AnswerTo(fd, Request(mode, 70000));
    ASSERT_GE(above_answers.size(), 12u);
    ASSERT_TRUE(meta.ParseFromString(above_answers.substr(12, orvo_rpc_test::ReadU32(above_answers, 8))));
    EXPECT_EQ(meta.response().error_text(), "the response is larger than max_response_body_size");
  }
  // The connection still serves; a request above max_body_size still closes it.
  EXPECT_FALSE(AnswerTo(fd, Request("size", 5)).empty());
  EXPECT_TRUE(AnswerTo(fd, Request("", 0, std::string(5000, 'x').c_str())).empty());
  ::close(fd);
}

// A channel that knows how large its answers can be reads no larger one: the
// call fails with ERESPONSE once the answer's header is in, and is not sent
// again. A channel of another bound (none) to the same server keeps
// connections of its own and reads the same answer.
TEST(ResponseBytes, AChannelReadsAnswersUpToItsOwnBound) {
  namespace rpc = dovex::orvo::rpc;
  constexpr int kBound = 4096;
  orvo_rpc_test::TestServer server;
  struct Case {
    const char* connection_type;
    int answer_bytes;
    bool refused;
  };
  const Case cases[] = {
      {"single", 4000, false}, {"single", 5000, true},   {"pooled", 5000, true},
      {"short", 4000, false},  {"short", 1 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.connection_type) + " " + std::to_string(c.answer_bytes));
    for (const int64_t bound : {int64_t{kBound}, int64_t{0}}) {
      rpc::ChannelOptions options;
      options.connection_type = c.connection_type;
      options.timeout_ms = 10000;
      options.max_retry = 3;
      options.max_answer_body_size = bound;
      rpc::Channel channel;
      ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));
      const int calls_before = server.service.calls();
      rpc::Controller cntl;
      orvo_rpc_test::EchoResponse response;
      const EchoRequest request = Request("size", c.answer_bytes);
      orvo_rpc_test::EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
      if (c.refused && bound != 0) {
        EXPECT_EQ(cntl.ErrorCode(), rpc::ERESPONSE) << cntl.ErrorText();
        EXPECT_NE(cntl.ErrorText().find("above max_answer_body_size (4096)"), std::string::npos)
            << cntl.ErrorText();
        EXPECT_EQ(cntl.retried_count(), 0);
      } else {
        ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
        EXPECT_EQ(response.message().size(), size_t(c.answer_bytes));
      }
      EXPECT_EQ(server.service.calls(), calls_before + 1);
    }
  }
}
