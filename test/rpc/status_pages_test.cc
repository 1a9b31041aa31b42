// The HTTP status pages, fetched over real HTTP on the server's port, and
// what they count as held for peers.
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <chrono>

#include "rpc/adder.h"
#include "rpc/callback.h"
#include "rpc/channel.h"
#include "rpc/flags.h"
#include "test_net.h"
#include "test_service.h"

namespace rpc = dovex::orvo::rpc;

namespace {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

HttpAnswer Get(const rpc::EndPoint& server, const std::string& path, const char* method = "GET") {
  const int fd = orvo_rpc_test::ConnectTo(server);
  orvo_rpc_test::SendAll(fd, std::string(method) + " " + path +
                                 " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  std::string raw;
  orvo_rpc_test::ReadUntilClosed(fd, &raw);
  ::close(fd);
  HttpAnswer answer;
  if (raw.compare(0, 9, "HTTP/1.1 ") == 0) answer.status = std::stoi(raw.substr(9, 3));
  const size_t body = raw.find("\r\n\r\n");
  if (body != std::string::npos) answer.body = raw.substr(body + 4);
  return answer;
}

}  // namespace

TEST(StatusPages, HealthVarsAndStatus) {
  orvo_rpc_test::TestServer server;
  const rpc::EndPoint ep = server.server.listen_address();
  rpc::Adder<int64_t> counter("status_test_counter");
  counter << 2 << 1;

  rpc::Channel channel;
  ASSERT_EQ(0, channel.Init(server.address().c_str(), nullptr));
  for (int i = 0; i < 3; ++i) {
    rpc::Controller cntl;
    orvo_rpc_test::EchoRequest request;
    request.set_mode(i == 2 ? "fail" : "");
    request.set_code(5000);
    orvo_rpc_test::EchoResponse response;
    orvo_rpc_test::EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
  }

  struct Case {
    std::string path;
    int status;
    std::string expected;  // exact body, or a part of it when `exact` is false
    bool exact;
  };
  const Case cases[] = {
      {"/health", 200, "OK", true},
      {"/vars/status_test_counter", 200, "status_test_counter : 3\n", true},
      {"/vars", 200, "status_test_counter : 3\n", false},
      {"/vars/no_such_variable", 404, "no_such_variable", false},
      {"/status", 200, "[orvo_rpc_test.EchoService]\nEcho count=3 error=1\nStrict count=0 error=0\n", false},
      {"/nowhere", 404, "/nowhere", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpAnswer answer = Get(ep, c.path);
    EXPECT_EQ(c.status, answer.status);
    if (c.exact) {
      EXPECT_EQ(c.expected, answer.body);
    } else {
      EXPECT_NE(std::string::npos, answer.body.find(c.expected)) << answer.body;
    }
  }
  // Read-only: other methods are refused.
  EXPECT_EQ(405, Get(ep, "/vars", "POST").status);

  // Hidden or destroyed variables leave the pages.
  counter.hide();
  EXPECT_EQ(404, Get(ep, "/vars/status_test_counter").status);
}

TEST(StatusPages, KeepAliveServesSeveralRequestsOnOneConnection) {
  orvo_rpc_test::TestServer server;
  const int fd = orvo_rpc_test::ConnectTo(server.server.listen_address());
  // Two requests in one write; the second closes.
  orvo_rpc_test::SendAll(fd,
                         "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"
                         "GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string raw;
  EXPECT_TRUE(orvo_rpc_test::ReadUntilClosed(fd, &raw));
  ::close(fd);
  size_t count = 0;
  for (size_t pos = raw.find("HTTP/1.1 200"); pos != std::string::npos; pos = raw.find("HTTP/1.1 200", pos + 1)) {
    ++count;
  }
  EXPECT_EQ(2u, count) << raw;
}

// The bytes of an HTTP request under way, its body as it comes, are held for
// its peer and counted as such.
TEST(StatusPages, AnHttpRequestUnderWayIsHeldForItsPeer) {
  orvo_rpc_test::TestServer server;
  const rpc::EndPoint ep = server.server.listen_address();
  const int fd = orvo_rpc_test::ConnectTo(ep);
  const std::string body(50000, 'b');
  ASSERT_TRUE(orvo_rpc_test::SendAll(fd, "POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 60000\r\n\r\n" + body));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int64_t held = 0;
  while ((held = orvo_rpc_test::HeldForPeers(ep)) >= 0 && held < int64_t(body.size()) &&
         std::chrono::steady_clock::now() < end) {
  }
  EXPECT_GE(held, int64_t(body.size()));
  ::close(fd);
}

// A call whose handler holds its parsed request counts what the parse
// takes, and its request's bytes no more once they went with the parse (a
// large frame's, in a block of their own).
TEST(StatusPages, AHeldCallCountsItsParsedRequestNotItsBytesBesides) {
  gflags::FlagSaver saver;
  dovex::orvo::rpc::FLAGS_max_held_bytes_per_peer = 64 << 20;  // what requests take parsed is counted
  orvo_rpc_test::TestServer server;
  const rpc::EndPoint ep = server.server.listen_address();
  rpc::Channel channel;
  ASSERT_EQ(0, channel.Init(server.address().c_str(), nullptr));
  orvo_rpc_test::EchoRequest request;
  request.set_mode("hold");
  request.set_message(std::string(4 << 20, 'm'));
  orvo_rpc_test::EchoResponse response;
  rpc::Controller cntl;
  orvo_rpc_test::AsyncWaiter done;
  orvo_rpc_test::EchoService_Stub(&channel).Echo(&cntl, &request, &response,
                                                 rpc::NewCallback(&orvo_rpc_test::AsyncWaiter::Done, &done));
  ASSERT_TRUE(server.service.WaitHeld(1));
  const int64_t held = orvo_rpc_test::HeldForPeers(ep);
  EXPECT_GE(held, int64_t(4) << 20);
  EXPECT_LT(held, int64_t(5) << 20);
  server.service.ReleaseHeld();
  ASSERT_TRUE(done.Wait(1));
}
