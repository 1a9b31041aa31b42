// Server and channel together on loopback.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "rpc/callback.h"
#include "rpc/channel.h"
#include "rpc/detail/quit_signal.h"
#include "rpc/errors.h"
#include "rpc/flags.h"
#include "loopback_port.h"
#include "test_net.h"
#include "test_service.h"

namespace rpc = dovex::orvo::rpc;
using orvo_rpc_test::EchoRequest;
using orvo_rpc_test::EchoResponse;
using orvo_rpc_test::AsyncWaiter;
using orvo_rpc_test::TestServer;

namespace {

// The defaults suit calls that should succeed: five seconds and up to three retries. Tests that
// provoke a time-out or count attempts pass their own values, while the connect time-out stays at
// two seconds for each channel made here.
rpc::ChannelOptions TestChannelOptions(const char* type, int timeout_ms = 5000, int max_retry = 3) {
  rpc::ChannelOptions options;
  options.connection_type = type;
  options.timeout_ms = timeout_ms;
  options.max_retry = max_retry;
  options.connect_timeout_ms = 2000;
  return options;
}

// Passing no closure makes the call synchronous, which is why the request can be a local here. A
// failure is not reported by this function, it is left in `cntl` for the caller to check.
void CallEcho(rpc::Channel* channel, rpc::Controller* cntl, const std::string& mode,
              const std::string& message, EchoResponse* response, int code = 0) {
  EchoRequest request;
  request.set_message(message);
  request.set_mode(mode);
  request.set_code(code);
  orvo_rpc_test::EchoService_Stub stub(channel);
  stub.Echo(cntl, &request, response, nullptr);
}

}  // namespace

// One channel per connection type makes a synchronous call first and then 64 overlapping ones, all
// against the same server.
TEST(ServerChannel, SyncAndAsyncCallsOverEveryConnectionType) {
  TestServer server;
  for (const char* type : {"single", "pooled", "short"}) {
    SCOPED_TRACE(type);
    rpc::Channel channel;
    const rpc::ChannelOptions options = TestChannelOptions(type);
    ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));

    rpc::Controller cntl;
    // The log id travels with the request, and the "peer" answer ends with it, so the 77 expected
    // below shows that it reached the handler.
    cntl.set_log_id(77);
    EchoResponse response;
    CallEcho(&channel, &cntl, "peer", "", &response);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
    // The server sees our address as its remote side and its own as local.
    EXPECT_EQ(cntl.local_side().ToString() + " " + server.address() + " 77", response.message());
    EXPECT_EQ(server.address(), cntl.remote_side().ToString());
    EXPECT_GT(cntl.latency_us(), 0);

    // Many asynchronous calls at once, each with its own answer.
    constexpr int kCalls = 64;
    AsyncWaiter waiter;
    // The three vectors get their full size before the first call and are not resized after it:
    // each call keeps pointers to its elements until it has finished.
    std::vector<std::unique_ptr<rpc::Controller>> cntls(kCalls);
    std::vector<EchoRequest> requests(kCalls);
    std::vector<EchoResponse> responses(kCalls);
    orvo_rpc_test::EchoService_Stub stub(&channel);
    for (int i = 0; i < kCalls; ++i) {
      cntls[i] = std::make_unique<rpc::Controller>();
      requests[i].set_message("m" + std::to_string(i));
      // Calls 1, 3, ... 63 use another mode than the even ones, so 32 calls of each kind are mixed
      // on the same channel.
      if (i % 2 == 1) requests[i].set_mode("later");
      stub.Echo(cntls[i].get(), &requests[i], &responses[i],
                rpc::NewCallback(&AsyncWaiter::Done, &waiter));
    }
    // Controllers and responses may be read only once their calls are done, so all 64 closures
    // must have run before the checks.
    ASSERT_TRUE(waiter.Wait(kCalls));
    for (int i = 0; i < kCalls; ++i) {
      EXPECT_FALSE(cntls[i]->Failed()) << cntls[i]->ErrorText();
      // Call i sent "m" followed by i. Finding the same text in response i shows that no answer
      // went to another call.
      EXPECT_EQ("m" + std::to_string(i), responses[i].message());
    }
  }
}

TEST(ServerChannel, AnswersInAnyOrderOnOneConnection) {
  TestServer server;
  rpc::Channel channel;
  const rpc::ChannelOptions options = TestChannelOptions("single");
  ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));

  // Two held calls on the single connection, answered newest first.
  AsyncWaiter waiter;
  rpc::Controller c1, c2;
  EchoRequest r1, r2;
  EchoResponse a1, a2;
  r1.set_message("first");
  r1.set_mode("hold");
  r2.set_message("second");
  r2.set_mode("hold");
  orvo_rpc_test::EchoService_Stub stub(&channel);
  stub.Echo(&c1, &r1, &a1, rpc::NewCallback(&AsyncWaiter::Done, &waiter));
  // The second call goes out only when the server already holds the first. This fixes the order of
  // arrival, and so which of the two is the newest when they are released.
  ASSERT_TRUE(server.service.WaitHeld(1));
  stub.Echo(&c2, &r2, &a2, rpc::NewCallback(&AsyncWaiter::Done, &waiter));
  ASSERT_TRUE(server.service.WaitHeld(2));
  server.service.ReleaseHeld(/*newest_first=*/true);
  ASSERT_TRUE(waiter.Wait(2));
  // The server answers "second" before "first". A channel that paired answers with calls by order
  // of arrival would put "second" into `a1`.
  EXPECT_EQ("first", a1.message());
  EXPECT_EQ("second", a2.message());
  ASSERT_FALSE(c1.Failed());
  ASSERT_FALSE(c2.Failed());
}

// All the failures below come over one channel to one server, and a plain echo at the end checks
// that none of them has spoilt it for later calls.
TEST(ServerChannel, FailureAnswers) {
  TestServer server;
  rpc::Channel channel;
  const rpc::ChannelOptions options = TestChannelOptions("single");
  ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));

  // `code` is used twice: it goes out in the request and is the error code expected back.
  // `text_part` only has to occur somewhere in the error text.
  struct Case {
    const char* mode;
    int code;
    const char* text_part;
  };
  // A handler's own code comes back unchanged, be it 12210 or one the library defines such as
  // EREQUEST. An exception in a handler becomes EINTERNAL, with its text kept in the error.
  const Case cases[] = {
      {"fail", 12210, "failed on purpose"},
      {"fail", rpc::EREQUEST, "failed on purpose"},
      {"throw", rpc::EINTERNAL, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    rpc::Controller cntl;
    EchoResponse response;
    CallEcho(&channel, &cntl, c.mode, "x", &response, c.code);
    ASSERT_TRUE(cntl.Failed());
    EXPECT_EQ(c.code, cntl.ErrorCode());
    EXPECT_NE(std::string::npos, cntl.ErrorText().find(c.text_part)) << cntl.ErrorText();
    // The request carried "x", yet a failed call must leave the response without any message.
    EXPECT_FALSE(response.has_message());
  }

  // A method of a service the server does not have.
  {
    rpc::Controller cntl;
    EchoRequest request;
    EchoResponse response;
    // The stub decides the service name that is sent, so the same channel can ask for a service
    // that was not added to this server. The error names it in full, package included.
    orvo_rpc_test::MissingService_Stub stub(&channel);
    stub.Echo(&cntl, &request, &response, nullptr);
    EXPECT_EQ(rpc::ENOMETHOD, cntl.ErrorCode());
    EXPECT_EQ("Fail to find method=orvo_rpc_test.MissingService/Echo", cntl.ErrorText());
  }
  // A response missing a required field is not sent as a success.
  {
    rpc::Controller cntl;
    EchoRequest request;
    orvo_rpc_test::StrictResponse response;
    orvo_rpc_test::EchoService_Stub stub(&channel);
    stub.Strict(&cntl, &request, &response, nullptr);
    EXPECT_EQ(rpc::ERESPONSE, cntl.ErrorCode());
  }
  // The connection survived all of it.
  rpc::Controller cntl;
  EchoResponse response;
  CallEcho(&channel, &cntl, "", "still here", &response);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ("still here", response.message());
}

TEST(ServerChannel, TimeOutsSyncAndAsync) {
  for (const char* type : {"single", "pooled", "short"}) {
    SCOPED_TRACE(type);
    TestServer server;  // its own, since holding stops below
    rpc::Channel channel;
    // 100 ms is the limit for calls that set none of their own. Nothing releases the held calls
    // before it passes, so both calls below can end only by timing out.
    const rpc::ChannelOptions options = TestChannelOptions(type, /*timeout_ms=*/100);
    ASSERT_EQ(0, channel.Init(server.address().c_str(), &options));

    rpc::Controller sync_cntl;
    EchoResponse sync_response;
    CallEcho(&channel, &sync_cntl, "hold", "x", &sync_response);
    EXPECT_EQ(rpc::ERPCTIMEDOUT, sync_cntl.ErrorCode());
    EXPECT_NE(std::string::npos, sync_cntl.ErrorText().find("Reached timeout=100ms"));

    AsyncWaiter waiter;
    rpc::Controller async_cntl;
    EchoRequest request;
    request.set_mode("hold");
    EchoResponse async_response;
    orvo_rpc_test::EchoService_Stub stub(&channel);
    stub.Echo(&async_cntl, &request, &async_response, rpc::NewCallback(&AsyncWaiter::Done, &waiter));
    // The closure runs for a timed-out call too. Without that, this wait would not see the call
    // finish.
    ASSERT_TRUE(waiter.Wait(1));
    EXPECT_EQ(rpc::ERPCTIMEDOUT, async_cntl.ErrorCode());

    // Late answers are dropped; the channel goes on working, and a
    // per-call time-out overrides the channel's. On a busy machine a timed
    // out call may reach the server only now, or never: whenever it does,
    // it is answered at once.
    server.service.StopHolding();
    // A new controller carries the longer limit: 5000 ms for this call only, while the channel's
    // own stays at 100 ms.
    rpc::Controller cntl;
    cntl.set_timeout_ms(5000);
    EchoResponse response;
    CallEcho(&channel, &cntl, "later", "after", &response);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    EXPECT_EQ("after", response.message());
  }
}

// Relays one request from `fd` to the real server and its answer back.
void RelayOneCall(int fd, const rpc::EndPoint& real) {
  // Each step waits for a whole frame before passing it on, so exactly one request and one answer
  // go through. The connection to the real server is closed here, but `fd` stays open and belongs
  // to the caller.
  const int up = orvo_rpc_test::ConnectTo(real);
  orvo_rpc_test::SendAll(up, orvo_rpc_test::ReadFrame(fd));
  orvo_rpc_test::SendAll(fd, orvo_rpc_test::ReadFrame(up));
  ::close(up);
}

// With "short" each attempt opens a connection of its own, so connections accepted equal attempts
// made. With max_retry 3, attempts one and two are dropped and the third is relayed, giving two
// retries. With max_retry 1 both attempts are dropped and the call fails after one retry.
TEST(ServerChannel, RetriesConnectionFailuresUpToMaxRetry) {
  TestServer real;
  for (int max_retry : {0, 1, 3}) {
    SCOPED_TRACE(max_retry);
    // A peer that drops its first two connections at once and relays the
    // calls of later ones to the real server.
    orvo_rpc_test::RawListener listener;
    std::atomic<bool> stop{false};
    std::thread fake([&] {
      int accepted = 0;
      std::vector<int> open;
      while (!stop.load()) {
        // The wait is bounded, so the loop comes back to look at `stop` even when nobody connects.
        const int fd = listener.Accept(20);
        if (fd < 0) continue;
        if (++accepted <= 2) {
          ::close(fd);
        } else {
          RelayOneCall(fd, real.server.listen_address());
          // Kept open until the loop ends, so that the peer's close cannot get in the way of the
          // client reading its answer.
          open.push_back(fd);
        }
      }
      for (int fd : open) ::close(fd);
    });
    rpc::Channel channel;
    const rpc::ChannelOptions options = TestChannelOptions("short", 10000, max_retry);
    ASSERT_EQ(0, channel.Init(listener.address().c_str(), &options));
    rpc::Controller cntl;
    EchoResponse response;
    CallEcho(&channel, &cntl, "", "through", &response);
    // The thread uses `listener`, `stop` and `real` by reference, so it has to end before this
    // turn of the loop destroys the first two.
    stop = true;
    fake.join();
    if (max_retry >= 2) {
      EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
      EXPECT_EQ("through", response.message());
      EXPECT_EQ(2, cntl.retried_count());
    } else {
      EXPECT_TRUE(cntl.Failed());
      EXPECT_EQ(max_retry, cntl.retried_count());
    }
  }
}

TEST(ServerChannel, SingleConnectionReconnectsWhenThePortComesBack) {
  // Declared first and so destroyed last: the flag gets its old value back only after the channel
  // and both servers are gone.
  gflags::FlagSaver saver;
  rpc::FLAGS_health_check_interval = 1;
  // A port no outgoing connection can take while the server is down.
  const int port = dovex::orvo::testing::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  // The port is chosen by the test since the second server must come up on the very address the
  // channel was given. The pointer allows the first server to be destroyed halfway through.
  auto server = std::make_unique<TestServer>(rpc::ServerOptions{},
                                             "127.0.0.1:" + std::to_string(port));
  const std::string address = server->address();
  rpc::Channel channel;
  const rpc::ChannelOptions options = TestChannelOptions("single", 2000, 1);
  ASSERT_EQ(0, channel.Init(address.c_str(), &options));
  {
    rpc::Controller cntl;
    EchoResponse response;
    CallEcho(&channel, &cntl, "", "before", &response);
    ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  }
  server.reset();
  {
    rpc::Controller cntl;
    EchoResponse response;
    CallEcho(&channel, &cntl, "", "while down", &response);
    EXPECT_TRUE(cntl.Failed());
  }
  // The same port again.
  orvo_rpc_test::EchoServiceImpl service;
  // The service is declared before this server and stays owned by the test, so it outlives the
  // server that calls into it.
  rpc::Server again;
  ASSERT_EQ(0, again.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE));
  rpc::ServerOptions server_options;
  ASSERT_EQ(0, again.Start(address.c_str(), &server_options));
  bool served = false;
  // How soon the channel notices that the port is back is not fixed, so failed calls are expected
  // at first and simply repeated, each with a new controller. Only 20 seconds without a single
  // success fails the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!served && std::chrono::steady_clock::now() < deadline) {
    rpc::Controller cntl;
    EchoResponse response;
    CallEcho(&channel, &cntl, "", "back", &response);
    served = !cntl.Failed() && response.message() == "back";
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling a condition
  }
  EXPECT_TRUE(served);
}

TEST(ServerChannel, IdleConnectionsAreClosed) {
  rpc::ServerOptions options;
  options.idle_timeout_sec = 1;
  TestServer server(options);
  const int fd = orvo_rpc_test::ConnectTo(server.server.listen_address());
  ASSERT_GE(fd, 0);
  // The client sends nothing, so the close can only be the server's doing.
  EXPECT_TRUE(orvo_rpc_test::ReadUntilClosed(fd, nullptr, 10000));
  ::close(fd);

  // Without a time-out a quiet connection stays open.
  TestServer keeps;
  const int fd2 = orvo_rpc_test::ConnectTo(keeps.server.listen_address());
  // Here false is the result wanted: the wait ran out with the connection still open.
  EXPECT_FALSE(orvo_rpc_test::ReadUntilClosed(fd2, nullptr, 2500));
  ::close(fd2);
}

TEST(ServerChannel, GracefulStopWaitsForCallsInFlight) {
  auto server = std::make_unique<TestServer>();
  rpc::Channel channel;
  // No retries, so the refused call below reports the server's first answer. The 20 seconds keep
  // the held call from timing out while the test looks at Join.
  const rpc::ChannelOptions options = TestChannelOptions("single", 20000, 0);
  ASSERT_EQ(0, channel.Init(server->address().c_str(), &options));
  AsyncWaiter waiter;
  rpc::Controller cntl;
  EchoRequest request;
  request.set_mode("hold");
  request.set_message("in flight");
  EchoResponse response;
  orvo_rpc_test::EchoService_Stub stub(&channel);
  stub.Echo(&cntl, &request, &response, rpc::NewCallback(&AsyncWaiter::Done, &waiter));
  // The call must be inside its handler before Stop. Arriving later, it would be refused like any
  // new call.
  ASSERT_TRUE(server->service.WaitHeld(1));

  server->server.Stop(0);
  std::promise<void> joined;
  // Join blocks, so it runs on a thread of its own, and the promise lets the test ask whether it
  // has returned without blocking as well.
  std::thread joiner([&] {
    server->server.Join();
    joined.set_value();
  });
  auto joined_future = joined.get_future();
  // A time-out is the passing result: after 200 ms Join is still waiting for the held call.
  EXPECT_EQ(std::future_status::timeout, joined_future.wait_for(std::chrono::milliseconds(200)));
  // New calls are refused while the old one is still served.
  rpc::Controller refused;
  EchoResponse refused_response;
  CallEcho(&channel, &refused, "", "new", &refused_response);
  EXPECT_EQ(rpc::ELOGOFF, refused.ErrorCode()) << refused.ErrorText();

  // This has to come before the wait on the future, since Join does not return while the handler
  // is held.
  server->service.ReleaseHeld();
  joined_future.wait();
  joiner.join();
  ASSERT_TRUE(waiter.Wait(1));
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ("in flight", response.message());
  EXPECT_FALSE(server->server.IsRunning());
}

TEST(ServerChannel, RunUntilAskedToQuitEndsOnSigint) {
  // The request to quit is state of the whole process, so one left by an earlier test would end
  // this run at once.
  rpc::detail::ResetQuitRequestForTests();
  TestServer server;
  ASSERT_FALSE(rpc::IsAskedToQuit());  // installs the handler
  // The signal may arrive before this thread has entered RunUntilAskedToQuit. That does no harm,
  // since the request is remembered and still reads true after the server has stopped.
  std::thread runner([&] { server.server.RunUntilAskedToQuit(); });
  ::raise(SIGINT);
  runner.join();
  EXPECT_TRUE(rpc::IsAskedToQuit());
  EXPECT_FALSE(server.server.IsRunning());
}

TEST(ServerChannel, SigtermQuitsOnlyWithTheGracefulFlag) {
  // Without the flag SIGTERM keeps its default action: the process dies.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, so the signal kills only that child. This part comes first,
  // while the flag still has the value the process started with.
  EXPECT_EXIT(
      {
        rpc::IsAskedToQuit();  // installs the handlers the flags ask for
        ::raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");

  gflags::FlagSaver saver;
  // Must be set before the next IsAskedToQuit, which installs handlers according to the flags.
  // Otherwise the SIGTERM raised below would kill the test process itself.
  rpc::FLAGS_graceful_quit_on_sigterm = true;
  rpc::detail::ResetQuitRequestForTests();  // an earlier test of this process may have asked
  TestServer server;
  ASSERT_FALSE(rpc::IsAskedToQuit());
  std::thread runner([&] { server.server.RunUntilAskedToQuit(); });
  ::raise(SIGTERM);
  runner.join();
  EXPECT_FALSE(server.server.IsRunning());
}

TEST(ServerChannel, BacklogAboveTheLimitFailsOvercrowded) {
  gflags::FlagSaver saver;
  // The limit is 1 MiB, and each message below is already that large, so a few unread calls are
  // enough to exceed it.
  rpc::FLAGS_socket_max_unwritten_bytes = 1 << 20;
  // A peer that accepts and never reads: writes pile up.
  orvo_rpc_test::RawListener listener;
  rpc::Channel channel;
  // With 60 seconds and no retries, calls stuck in the backlog stay pending during the loop, and
  // an overcrowded call keeps its error instead of being sent again.
  const rpc::ChannelOptions options = TestChannelOptions("single", 60000, 0);
  ASSERT_EQ(0, channel.Init(listener.address().c_str(), &options));
  constexpr int kCalls = 256;
  AsyncWaiter waiter;
  std::vector<rpc::Controller> cntls(kCalls);
  std::vector<EchoRequest> requests(kCalls);
  std::vector<EchoResponse> responses(kCalls);
  orvo_rpc_test::EchoService_Stub stub(&channel);
  int fd = -1;
  int issued = 0;
  // The kernel's socket buffers take some of the data, so it is not known beforehand which call
  // will be refused. The loop sends until one has finished, 256 at most.
  for (; issued < kCalls; ++issued) {
    requests[issued].set_message(std::string(1 << 20, 'x'));
    stub.Echo(&cntls[issued], &requests[issued], &responses[issued],
              rpc::NewCallback(&AsyncWaiter::Done, &waiter));
    // The first call is what makes the channel connect, so there is one connection to accept, and
    // only after that call was issued.
    if (issued == 0) fd = listener.Accept();
    // The lock guards `finished` and ends with each turn, so it is not held while the next call is
    // issued.
    std::lock_guard<std::mutex> lock(waiter.mu);
    if (waiter.finished > 0) {  // an overcrowded call completes at once
      // `break` skips the loop's own increment, so the call just made is counted here. If the call
      // with index 5 ends the loop, `issued` becomes 6.
      ++issued;
      break;
    }
  }
  ASSERT_GE(fd, 0);
  // One call must have finished before the peer closes, so that the refusal comes from the backlog
  // and not from the broken connection.
  ASSERT_TRUE(waiter.Wait(1));
  ::close(fd);  // fails the rest, so that every call completes here
  ASSERT_TRUE(waiter.Wait(issued));
  int overcrowded = 0;
  // Calls ended by the close carry other codes and add nothing. Only those refused for the backlog
  // count.
  for (int i = 0; i < issued; ++i) overcrowded += cntls[i].ErrorCode() == rpc::EOVERCROWDED;
  EXPECT_GT(overcrowded, 0);
}

TEST(ServerChannel, ConnectionGroupsKeepSingleConnectionsApart) {
  TestServer server;
  // The address the server sees for a call over a channel of `group`.
  auto caller_address = [&](const std::string& group) {
    rpc::ChannelOptions options = TestChannelOptions("single");
    options.connection_group = group;
    rpc::Channel channel;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // a string.
    EXPECT_EQ(0, channel.Init(server.address().c_str(), &options));
    rpc::Controller cntl;
    EchoResponse response;
    CallEcho(&channel, &cntl, "peer", "", &response);
    EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
    return response.message().substr(0, response.message().find(' '));
  };
  const std::string plain = caller_address("");
  // The first channel was destroyed when the lambda returned, yet a new one with the same group
  // shows the same port: the connection outlives the channel and is shared by address and group.
  EXPECT_EQ(plain, caller_address(""));
  const std::string streams = caller_address("stream_channel");
  EXPECT_NE(plain, streams);
  // A named group shares in the same way: its second channel finds the connection that the first
  // one opened.
  EXPECT_EQ(streams, caller_address("stream_channel"));
}
