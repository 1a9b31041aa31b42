// An answer a channel cannot take (above its bound, or not a frame it can
// read) closes the connection it came on. It fails its own call, which is
// not sent again; the other calls on that connection, whose answers were on
// their way, are sent again as after a broken connection.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/callback.h"
#include "rpc/channel.h"
#include "rpc/errors.h"
#include "rpc_meta.pb.h"
#include "test_net.h"
#include "test_service.h"

namespace rpc = dovex::orvo::rpc;
namespace wire = dovex::orvo::rpc::wire;
using orvo_rpc_test::EchoRequest;
using orvo_rpc_test::EchoResponse;

namespace {

constexpr int kAnswerBound = 4096;

// The bytes a server sends for the call of `correlation_id`.
using BadAnswer = std::function<std::string(int64_t correlation_id)>;

std::string AnswerMeta(int64_t correlation_id, int attachment_size = 0) {
  wire::RpcMeta meta;
  meta.set_correlation_id(correlation_id);
  meta.mutable_response()->set_error_code(0);
  if (attachment_size > 0) meta.set_attachment_size(attachment_size);
  return meta.SerializeAsString();
}

std::string Echoed(const std::string& message) {
  EchoResponse response;
  response.set_message(message);
  return response.SerializeAsString();
}

// A fake server. On its first connection it waits for two calls, then
// answers the one whose message is "A" with `bad` and leaves the other
// unanswered; on every later connection it echoes each call.
class BadAnswerServer {
 public:
  explicit BadAnswerServer(BadAnswer bad) : bad_(std::move(bad)) {
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~BadAnswerServer() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // ends their threads' reads
    }
    for (auto& t : servers_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string address() const { return listener_.address(); }

 private:
  void Accept() {
    while (!stop_.load()) {
      const int fd = listener_.Accept(10);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      const bool first = fds_.empty();
      fds_.push_back(fd);
      servers_.emplace_back([this, fd, first] { first ? AnswerOneBadly(fd) : Echo(fd); });
    }
  }

  void AnswerOneBadly(int fd) {
    int64_t a_id = -1;
    for (int i = 0; i < 2; ++i) {
      wire::RpcMeta meta;
      EchoRequest request;
      if (!Read(fd, &meta, &request)) return;
      if (request.message() == "A") a_id = meta.correlation_id();
    }
    orvo_rpc_test::SendAll(fd, bad_(a_id));
    orvo_rpc_test::ReadUntilClosed(fd, nullptr, 30000);
  }

  static void Echo(int fd) {
    wire::RpcMeta meta;
    EchoRequest request;
    while (Read(fd, &meta, &request)) {
      orvo_rpc_test::SendAll(fd, orvo_rpc_test::MakeFrame(AnswerMeta(meta.correlation_id()),
                                                          Echoed(request.message())));
    }
  }

  static bool Read(int fd, wire::RpcMeta* meta, EchoRequest* request) {
    const std::string frame = orvo_rpc_test::ReadFrame(fd, 30000);
    if (frame.empty()) return false;
    const uint32_t meta_size = orvo_rpc_test::ReadU32(frame, 8);
    return meta->ParseFromString(frame.substr(12, meta_size)) &&
           request->ParseFromString(frame.substr(12 + meta_size));
  }

  const BadAnswer bad_;
  orvo_rpc_test::RawListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

struct Call {
  rpc::Controller cntl;
  EchoRequest request;
  EchoResponse response;
};

}  // namespace

TEST(RefusedAnswer, FailsItsOwnCallOnlyAndTheOthersAreSentAgain) {
  struct Case {
    const char* name;
    BadAnswer bad;
    const char* a_text;  // part of A's error text; null: the bytes name no call
  };
  const Case cases[] = {
      {"an answer above the channel's bound",
       [](int64_t id) {
         return orvo_rpc_test::MakeFrame(AnswerMeta(id), Echoed(std::string(5000, 'a')));
       },
       "above max_answer_body_size (4096)"},
      {"an answer whose attachment does not fit it",
       [](int64_t id) { return orvo_rpc_test::MakeFrame(AnswerMeta(id, 100), Echoed("short")); },
       "attachment_size 100 does not fit"},
      {"bytes that are no frame", [](int64_t) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BadAnswerServer server(c.bad);
    rpc::ChannelOptions options;
    options.connection_type = "single";
    options.timeout_ms = 30000;
    options.max_retry = 3;
    options.max_answer_body_size = kAnswerBound;
    rpc::Channel channel;
    ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));

    Call a;
    Call b;
    a.request.set_message("A");
    b.request.set_message("B");
    orvo_rpc_test::AsyncWaiter waiter;
    orvo_rpc_test::EchoService_Stub stub(&channel);
    for (Call* call : {&b, &a}) {
      stub.Echo(&call->cntl, &call->request, &call->response,
                rpc::NewCallback(&orvo_rpc_test::AsyncWaiter::Done, &waiter));
    }
    ASSERT_TRUE(waiter.Wait(2));

    EXPECT_FALSE(b.cntl.Failed()) << b.cntl.ErrorText();
    EXPECT_EQ(b.response.message(), "B");
    EXPECT_EQ(b.cntl.retried_count(), 1);
    if (c.a_text != nullptr) {
      EXPECT_EQ(a.cntl.ErrorCode(), rpc::ERESPONSE) << a.cntl.ErrorText();
      EXPECT_NE(a.cntl.ErrorText().find(c.a_text), std::string::npos) << a.cntl.ErrorText();
      EXPECT_EQ(a.cntl.retried_count(), 0);
    } else {
      // Nothing tells whose answer the bytes were: both are sent again.
      EXPECT_FALSE(a.cntl.Failed()) << a.cntl.ErrorText();
      EXPECT_EQ(a.response.message(), "A");
      EXPECT_EQ(a.cntl.retried_count(), 1);
    }
  }
}
