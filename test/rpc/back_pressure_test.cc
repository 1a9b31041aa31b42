// Peers that send faster than they are served or than they read: the server
// stops reading from them instead of buffering without bound, refuses calls
// above max_concurrency, and keeps serving everyone else.
#include <fcntl.h>
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "rpc/callback.h"
#include "rpc/channel.h"
#include "rpc/errors.h"
#include "rpc/flags.h"
#include "rpc_meta.pb.h"
#include "test_net.h"
#include "test_service.h"

namespace rpc = dovex::orvo::rpc;
namespace wire = dovex::orvo::rpc::wire;
using orvo_rpc_test::EchoRequest;
using orvo_rpc_test::EchoResponse;
using orvo_rpc_test::ExpectServed;

namespace {

std::string EchoFrame(const std::string& mode, const std::string& message, int code = 0) {
  wire::RpcMeta meta;
  meta.mutable_request()->set_service_name("orvo_rpc_test.EchoService");
  meta.mutable_request()->set_method_name("Echo");
  meta.set_correlation_id(1);
  EchoRequest request;
  request.set_mode(mode);
  request.set_message(message);
  request.set_code(code);
  return orvo_rpc_test::MakeFrame(meta.SerializeAsString(), request.SerializeAsString());
}

// A connection to `server` with small socket buffers (so that the kernel
// holds little of what is in flight), set to non-blocking.
int SmallBufferedConnection(const rpc::EndPoint& server) {
  const int fd = orvo_rpc_test::ConnectTo(server, 64 * 1024);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Sends `frame` over and over without reading, until the peer has taken
// nothing for `stall_ms` or `max_bytes` went out. A pause after which
// `still_reading` (given the whole frames sent) says the server read on is
// a slow server, not one that stopped: sending goes on. Returns the whole
// frames sent; *rest receives what is left of a frame sent in part.
size_t PipelineUntilStalled(int fd, const std::string& frame, size_t max_bytes, std::string* rest,
                            int stall_ms = 2000,
                            const std::function<bool(size_t)>& still_reading = nullptr) {
  size_t sent = 0;
  while (sent < max_bytes) {
    const size_t off = sent % frame.size();
    const ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && errno != EAGAIN) break;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, stall_ms) == 0 && !(still_reading && still_reading(sent / frame.size()))) {
      break;  // the server reads no more
    }
  }
  *rest = sent % frame.size() == 0 ? "" : frame.substr(sent % frame.size());
  return sent / frame.size();
}

// Sends `data` on the non-blocking `fd`, waiting as long as it takes.
void SendWhenPossible(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += n;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    } else {
      return;
    }
  }
}

// Reads answers (whole frames) from `fd` until `n` have arrived.
size_t ReadAnswers(int fd, size_t n) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  size_t got = 0;
  while (got < n && !orvo_rpc_test::ReadFrame(fd).empty()) ++got;
  ::fcntl(fd, F_SETFL, flags);
  return got;
}

constexpr size_t kGiveUpBytes = size_t(512) << 20;  // a server without back-pressure reads on

}  // namespace

TEST(BackPressure, ManyCallsInFlightStopReading) {
  gflags::FlagSaver saver;
  rpc::FLAGS_max_calls_in_flight_per_connection = 64;
  orvo_rpc_test::TestServer server;
  // Every call is kept by its handler, as when handlers queue work for
  // another thread that does not keep up.
  const int fd = SmallBufferedConnection(server.server.listen_address());
  ASSERT_GE(fd, 0);
  std::string rest;
  const size_t sent = PipelineUntilStalled(fd, EchoFrame("hold", "x"), kGiveUpBytes, &rest);
  ASSERT_LT(sent * EchoFrame("hold", "x").size(), kGiveUpBytes) << "the server never stopped reading";
  EXPECT_EQ(64, server.service.calls());
  ExpectServed(server.address());

  // Answering the held calls lets the server read on, up to the limit again.
  std::thread finisher([&] { SendWhenPossible(fd, rest); });
  server.service.ReleaseHeld();
  EXPECT_EQ(64u, ReadAnswers(fd, 64));
  ASSERT_TRUE(server.service.WaitHeld(64));
  EXPECT_EQ(64 + 1 + 64, server.service.calls());
  server.service.StopHolding();  // lets the rest in
  finisher.join();
  ::close(fd);
}

TEST(BackPressure, APeerThatDoesNotReadIsNotReadEither) {
  gflags::FlagSaver saver;
  rpc::FLAGS_socket_max_unwritten_bytes = 1 << 20;
  rpc::FLAGS_max_calls_in_flight_per_connection = 64;
  orvo_rpc_test::TestServer server;
  const std::string frame = EchoFrame("", std::string(1000, 'm'));
  const int fd = SmallBufferedConnection(server.server.listen_address());
  ASSERT_GE(fd, 0);
  std::string rest;
  // A busy machine may pause the server past the stall: it read all that
  // was sent then, and has not stopped.
  const auto still_reading = [&](size_t frames) { return server.service.calls() >= int(frames); };
  size_t sent = PipelineUntilStalled(fd, frame, kGiveUpBytes, &rest, 2000, still_reading);
  ASSERT_LT(sent * frame.size(), kGiveUpBytes) << "the server never stopped reading";
  // What the server holds is bounded: the answers it could not write (up
  // to half the write limit, then it stopped reading) and the kernel's
  // buffers; the calls it has not read wait in the socket.
  EXPECT_LT(server.service.calls(), int(sent));
  ExpectServed(server.address());

  // Once the peer reads, every call is answered: none was dropped.
  std::thread finisher([&] { SendWhenPossible(fd, rest); });
  if (!rest.empty()) ++sent;
  EXPECT_EQ(sent, ReadAnswers(fd, sent));
  finisher.join();
  EXPECT_EQ(int(sent) + 1, server.service.calls());  // and the call of ExpectServed
  ::close(fd);
}

TEST(BackPressure, AnAnswerPastTheWriteLimitClosesTheConnection) {
  gflags::FlagSaver saver;
  rpc::FLAGS_socket_max_unwritten_bytes = 8 << 20;
  orvo_rpc_test::TestServer server;
  const int fd = SmallBufferedConnection(server.server.listen_address());
  ASSERT_GE(fd, 0);
  // Three answers of 7 MiB, made together while the peer reads nothing: the
  // kernel takes at most a few MiB of the first, so the second no longer
  // fits. (Answered as they came, a reader would drain each before the next.)
  const std::string frame = EchoFrame("hold", std::string(7 << 20, 'm'));
  SendWhenPossible(fd, frame + frame + frame);
  ASSERT_TRUE(server.service.WaitHeld(3));
  server.service.ReleaseHeld();
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string got;
  EXPECT_TRUE(orvo_rpc_test::ReadUntilClosed(fd, &got, 20000));
  EXPECT_LT(got.size(), size_t(2 * 7) << 20);
  ::close(fd);
  ExpectServed(server.address());
}

TEST(BackPressure, CallsAboveMaxConcurrencyAreRefusedWithELimit) {
  rpc::ServerOptions options;
  options.max_concurrency = 2;
  orvo_rpc_test::TestServer server(options);
  rpc::Channel channel;
  rpc::ChannelOptions channel_options;
  channel_options.timeout_ms = 5000;
  ASSERT_EQ(0, channel.Init(server.address().c_str(), &channel_options));
  orvo_rpc_test::EchoService_Stub stub(&channel);

  orvo_rpc_test::AsyncWaiter waiter;
  rpc::Controller held[2];
  EchoRequest hold;
  hold.set_mode("hold");
  EchoResponse held_response[2];
  for (int i = 0; i < 2; ++i) {
    stub.Echo(&held[i], &hold, &held_response[i],
              rpc::NewCallback(&orvo_rpc_test::AsyncWaiter::Done, &waiter));
  }
  ASSERT_TRUE(server.service.WaitHeld(2));
  {
    rpc::Controller cntl;
    EchoRequest request;
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_EQ(rpc::ELIMIT, cntl.ErrorCode());
    EXPECT_EQ("Reached server's max_concurrency=2", cntl.ErrorText());
  }
  server.service.ReleaseHeld();
  for (int i = 0; i < 2; ++i) {
    // A finished call leaves room at once (its answer was sent after).
    rpc::Controller cntl;
    EchoRequest request;
    request.set_message("again");
    EchoResponse response;
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  }
  ASSERT_TRUE(waiter.Wait(2));
  for (auto& c : held) EXPECT_FALSE(c.Failed()) << c.ErrorText();
}
