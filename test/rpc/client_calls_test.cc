// What callers of agents rely on: one channel shared by many threads, a
// total time-out across retries, retries on connection failures, and one
// completion per asynchronous call, on an RPC thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rpc/callback.h"
#include "rpc/channel.h"
#include "rpc/errors.h"
#include "test_net.h"
#include "test_service.h"

namespace rpc = dovex::orvo::rpc;
using orvo_rpc_test::AsyncWaiter;
using orvo_rpc_test::EchoRequest;
using orvo_rpc_test::EchoResponse;

namespace {

rpc::ChannelOptions AgentOptions(int timeout_ms, int max_retry) {
  rpc::ChannelOptions options;
  options.connection_type = "short";
  options.timeout_ms = timeout_ms;
  options.max_retry = max_retry;
  return options;
}

// A fake peer that accepts every connection and does `with` to it:
// "silent" keeps it open and never answers; "close" reads the request and
// closes; "close_late" closes it `delay_ms` after accepting.
class FakePeer {
 public:
  FakePeer(std::string with, int delay_ms = 0) : with_(std::move(with)), delay_ms_(delay_ms) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FakePeer() {
    stop_ = true;
    thread_.join();
    for (int fd : open_) ::close(fd);
  }
  std::string address() const { return listener_.address(); }
  int accepted() const { return accepted_.load(); }

 private:
  void Run() {
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> closing;
    while (!stop_.load()) {
      // Each connection closes `delay_ms_` after its own accept.
      const auto now = std::chrono::steady_clock::now();
      for (auto it = closing.begin(); it != closing.end();) {
        if (it->second <= now) {
          ::close(it->first);
          it = closing.erase(it);
        } else {
          ++it;
        }
      }
      const int fd = listener_.Accept(10);
      if (fd < 0) continue;
      ++accepted_;
      if (with_ == "close") {
        orvo_rpc_test::ReadFrame(fd);
        ::close(fd);
      } else if (with_ == "close_late") {
        closing.emplace_back(fd, now + std::chrono::milliseconds(delay_ms_));
      } else {
        open_.push_back(fd);
      }
    }
    for (auto& entry : closing) open_.push_back(entry.first);
  }

  const std::string with_;
  const int delay_ms_;
  orvo_rpc_test::RawListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> open_;
  std::thread thread_;
};

// An address where connections are refused: a bound socket that never
// listens.
class RefusingAddress {
 public:
  RefusingAddress() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~RefusingAddress() { ::close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

// The outcome of one asynchronous call, and where and how often its
// completion ran.
struct AsyncCall {
  rpc::Controller cntl;
  EchoRequest request;
  EchoResponse response;
  std::atomic<int> completions{0};
  std::thread::id completed_on;
  AsyncWaiter* waiter = nullptr;
  void Done() {
    completed_on = std::this_thread::get_id();
    ++completions;
    waiter->Done();
  }
};

// Makes one call, synchronous or asynchronous, and waits for its end.
void CallAndWait(rpc::Channel* channel, bool async, AsyncCall* call) {
  AsyncWaiter waiter;
  call->waiter = &waiter;
  orvo_rpc_test::EchoService_Stub(channel).Echo(&call->cntl, &call->request, &call->response,
                                                async ? rpc::NewCallback(&AsyncCall::Done, call) : nullptr);
  if (async) {
    ASSERT_TRUE(waiter.Wait(1));
  }
  EXPECT_EQ(async ? 1 : 0, call->completions.load());
}

}  // namespace

TEST(ClientCalls, TheTimeOutCoversAllAttempts) {
  struct Case {
    const char* peer;
    int close_after_ms;
    int timeout_ms;
    int max_retry;
  };
  // A silent peer; and one that closes each connection after 400 ms, so
  // four attempts would take 1.6 s where the call has 1 s in all.
  const Case cases[] = {{"silent", 0, 300, 3}, {"close_late", 400, 1000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    for (bool async : {false, true}) {
      SCOPED_TRACE(async ? "async" : "sync");
      FakePeer peer(c.peer, c.close_after_ms);
      rpc::Channel channel;
      const rpc::ChannelOptions options = AgentOptions(c.timeout_ms, c.max_retry);
      ASSERT_EQ(0, channel.Init(peer.address().c_str(), &options));
      AsyncCall call;
      CallAndWait(&channel, async, &call);
      EXPECT_EQ(rpc::ERPCTIMEDOUT, call.cntl.ErrorCode()) << call.cntl.ErrorText();
      EXPECT_LT(call.cntl.retried_count(), c.max_retry);
    }
  }
}

TEST(ClientCalls, ConnectionFailuresAreRetriedUpToMaxRetry) {
  RefusingAddress refusing;
  FakePeer closing("close");
  struct Case {
    const char* name;
    std::string address;
    int error;
  };
  const Case cases[] = {{"refused", refusing.address(), ECONNREFUSED},
                        {"closed after the request", closing.address(), rpc::EEOF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::Channel channel;
    const rpc::ChannelOptions options = AgentOptions(10000, 3);
    ASSERT_EQ(0, channel.Init(c.address.c_str(), &options));
    for (bool async : {false, true}) {
      SCOPED_TRACE(async ? "async" : "sync");
      AsyncCall call;
      CallAndWait(&channel, async, &call);
      EXPECT_EQ(c.error, call.cntl.ErrorCode()) << call.cntl.ErrorText();
      EXPECT_EQ(3, call.cntl.retried_count());
    }
  }
  EXPECT_EQ(2 * 4, closing.accepted());
}

TEST(ClientCalls, TheSendGuardIsAskedBeforeEveryAttemptAndAsItsFrameLeaves) {
  // A peer that closes each connection after reading the request: every
  // attempt fails and is retried while the guard allows it. Each attempt
  // asks twice: when it is issued and when its frame is about to leave.
  struct Case {
    const char* name;
    int asks_allowed;
    int error;
    int retried;
    int accepted;  // connections the peer took; -1: not known in time
  };
  const Case cases[] = {{"nothing allowed", 0, rpc::EREJECT, 0, 0},
                        {"issued, but kept from leaving", 1, rpc::EREJECT, 1, -1},
                        {"the first attempt only", 2, rpc::EREJECT, 1, 1},
                        {"every attempt", 100, rpc::EEOF, 3, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool async : {false, true}) {
      SCOPED_TRACE(async ? "async" : "sync");
      FakePeer closing("close");
      rpc::Channel channel;
      const rpc::ChannelOptions options = AgentOptions(10000, 3);
      ASSERT_EQ(0, channel.Init(closing.address().c_str(), &options));
      std::atomic<int> asked{0};
      AsyncCall call;
      call.cntl.set_send_guard([&asked, &c] { return asked++ < c.asks_allowed; });
      CallAndWait(&channel, async, &call);
      EXPECT_EQ(c.error, call.cntl.ErrorCode()) << call.cntl.ErrorText();
      EXPECT_EQ(c.retried, call.cntl.retried_count());
      if (c.accepted >= 0) {
        EXPECT_EQ(c.accepted, closing.accepted());
      }
    }
  }
}

TEST(ClientCalls, EachAsynchronousCallCompletesOnceOnAnRpcThread) {
  orvo_rpc_test::TestServer server;
  RefusingAddress refusing;
  rpc::Channel to_server, to_nowhere;
  const rpc::ChannelOptions options = AgentOptions(100, 1);
  ASSERT_EQ(0, to_server.Init(server.address().c_str(), &options));
  ASSERT_EQ(0, to_nowhere.Init(refusing.address().c_str(), &options));
  // Answers that race the 100 ms time-out, answers at once, failures and
  // refused connections, issued by several threads over shared channels.
  // Under load any of them may time out instead, but each completes once.
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 64;
  AsyncWaiter waiter;
  std::vector<std::unique_ptr<AsyncCall>> calls;
  for (int i = 0; i < kThreads * kCallsPerThread; ++i) {
    calls.push_back(std::make_unique<AsyncCall>());
    AsyncCall& call = *calls.back();
    call.waiter = &waiter;
    call.request.set_message("m" + std::to_string(i));
    switch (i % 4) {
      case 0:
        call.request.set_mode("delay");
        call.request.set_code(80 + i % 40);
        break;
      case 1:
        call.request.set_mode("fail");
        call.request.set_code(4242);
        break;
      default:
        break;
    }
  }
  std::vector<std::thread> callers;
  std::vector<std::thread::id> caller_ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      caller_ids[t] = std::this_thread::get_id();
      for (int i = t * kCallsPerThread; i < (t + 1) * kCallsPerThread; ++i) {
        AsyncCall& call = *calls[i];
        orvo_rpc_test::EchoService_Stub(i % 4 == 3 ? &to_nowhere : &to_server)
            .Echo(&call.cntl, &call.request, &call.response, rpc::NewCallback(&AsyncCall::Done, &call));
      }
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(waiter.Wait(kThreads * kCallsPerThread));
  int answered = 0;
  for (const auto& call : calls) answered += call->cntl.ErrorCode() != rpc::ERPCTIMEDOUT;
  EXPECT_GT(answered, 0);
  for (size_t i = 0; i < calls.size(); ++i) {
    const AsyncCall& call = *calls[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(1, call.completions.load());
    for (const auto& id : caller_ids) EXPECT_NE(id, call.completed_on);
    if (call.cntl.ErrorCode() == rpc::ERPCTIMEDOUT) continue;
    switch (i % 4) {
      case 0:
      case 2:
        EXPECT_FALSE(call.cntl.Failed()) << call.cntl.ErrorText();
        EXPECT_EQ(call.request.message(), call.response.message());
        break;
      case 1:
        EXPECT_EQ(4242, call.cntl.ErrorCode());
        break;
      case 3:
        EXPECT_EQ(ECONNREFUSED, call.cntl.ErrorCode());
        break;
    }
  }
  // Late answers to timed-out calls change nothing: give them time to come.
  rpc::Controller cntl;
  EchoRequest request;
  request.set_mode("delay");
  request.set_code(150);
  EchoResponse response;
  rpc::Channel patient;
  const rpc::ChannelOptions patient_options = AgentOptions(5000, 0);
  ASSERT_EQ(0, patient.Init(server.address().c_str(), &patient_options));
  orvo_rpc_test::EchoService_Stub(&patient).Echo(&cntl, &request, &response, nullptr);
  for (const auto& call : calls) EXPECT_EQ(1, call->completions.load());
}
