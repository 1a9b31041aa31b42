// Handlers that finish their calls later, from other threads: request,
// response and controller stay valid until `done` runs, however late, and
// nothing on the server side cancels the call meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "rpc/callback.h"
#include "rpc/channel.h"
#include "rpc/errors.h"
#include "test_service.h"

namespace rpc = dovex::orvo::rpc;
using orvo_rpc_test::AsyncWaiter;
using orvo_rpc_test::EchoRequest;
using orvo_rpc_test::EchoResponse;

namespace {

// Queues every call as the master's services queue work for their update
// thread; the test finishes them when and where it likes.
class DeferredService : public orvo_rpc_test::EchoService {
 public:
  struct Call {
    rpc::Controller* cntl;
    const EchoRequest* request;
    EchoResponse* response;
    google::protobuf::Closure* done;
  };

  void Echo(google::protobuf::RpcController* controller, const EchoRequest* request,
            EchoResponse* response, google::protobuf::Closure* done) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(Call{static_cast<rpc::Controller*>(controller), request, response, done});
    cv_.notify_all();
  }

  // Takes the queued calls once `n` are there.
  std::vector<Call> Take(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= n; })) return {};
    std::vector<Call> taken(calls_.begin(), calls_.end());
    calls_.clear();
    return taken;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Call> calls_;
};

// Finishes `call` the way the test's handlers do: the answer repeats the
// request, so a request or response freed early shows.
void Finish(const DeferredService::Call& call) {
  if (call.request->mode() == "fail") {
    call.cntl->SetFailed(call.request->code(), "failed later: %s", call.request->message().c_str());
  } else {
    call.response->set_message(call.request->message() + " done");
  }
  call.done->Run();
}

struct Deferred {
  Deferred() {
    if (server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE) != 0 ||
        server.Start("127.0.0.1:0", nullptr) != 0) {
      throw std::runtime_error("cannot start the test server");
    }
  }
  std::string address() const { return server.listen_address().ToString(); }
  DeferredService service;
  rpc::Server server;
};

}  // namespace

TEST(LaterCompletion, CallsFinishedFromOtherThreadsInAnyOrder) {
  Deferred deferred;
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.timeout_ms = 30000;
  ASSERT_EQ(0, channel.Init(deferred.address().c_str(), &options));
  constexpr int kCalls = 32;
  AsyncWaiter waiter;
  std::vector<rpc::Controller> cntls(kCalls);
  std::vector<EchoRequest> requests(kCalls);
  std::vector<EchoResponse> responses(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    requests[i].set_message("m" + std::to_string(i));
    if (i % 4 == 3) {
      requests[i].set_mode("fail");
      requests[i].set_code(5000 + i);
    }
    orvo_rpc_test::EchoService_Stub(&channel).Echo(&cntls[i], &requests[i], &responses[i],
                                                   rpc::NewCallback(&AsyncWaiter::Done, &waiter));
  }
  std::vector<DeferredService::Call> calls = deferred.service.Take(kCalls);
  ASSERT_EQ(size_t(kCalls), calls.size());
  // One thread finishes every other call, newest first, after the others.
  std::vector<DeferredService::Call> odd, even;
  for (size_t i = 0; i < calls.size(); ++i) (i % 2 ? odd : even).push_back(calls[i]);
  std::thread first([&] {
    for (auto it = even.rbegin(); it != even.rend(); ++it) Finish(*it);
  });
  first.join();
  std::thread second([&] {
    for (const auto& call : odd) Finish(call);
  });
  second.join();
  ASSERT_TRUE(waiter.Wait(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    if (i % 4 == 3) {
      EXPECT_EQ(5000 + i, cntls[i].ErrorCode());
      EXPECT_EQ("failed later: m" + std::to_string(i), cntls[i].ErrorText());
    } else {
      EXPECT_FALSE(cntls[i].Failed()) << cntls[i].ErrorText();
      EXPECT_EQ("m" + std::to_string(i) + " done", responses[i].message());
    }
  }
}

TEST(LaterCompletion, NothingOnTheServerCancelsACallItsCallerGaveUp) {
  Deferred deferred;
  for (const char* type : {"single", "short"}) {
    SCOPED_TRACE(type);
    rpc::Channel channel;
    rpc::ChannelOptions options;
    options.connection_type = type;
    options.timeout_ms = 100;
    ASSERT_EQ(0, channel.Init(deferred.address().c_str(), &options));
    rpc::Controller cntl;
    EchoRequest request;
    request.set_message("late");
    EchoResponse response;
    orvo_rpc_test::EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
    EXPECT_EQ(rpc::ERPCTIMEDOUT, cntl.ErrorCode());

    // The caller's time-out reached the server, which keeps the call all
    // the same (a short connection is even closed by now).
    std::vector<DeferredService::Call> calls = deferred.service.Take(1);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(100, calls[0].cntl->timeout_ms());
    EXPECT_EQ("late", calls[0].request->message());
    std::thread later([&] { Finish(calls[0]); });
    later.join();
  }
  // Every call was finished, so the server stops at once.
  deferred.server.Stop(0);
  deferred.server.Join();
}

namespace {

// Answers first and goes on afterwards, as the master's handlers do when the
// work they hand on answers the call before it returns; the test says when
// it may go on.
class AnswerThenGoOnService : public orvo_rpc_test::EchoService {
 public:
  void Echo(google::protobuf::RpcController*, const EchoRequest* request, EchoResponse* response,
            google::protobuf::Closure* done) override {
    response->set_message(request->message());
    done->Run();
    go_on_.get_future().wait();
    returned_ = true;
  }
  void LetGoOn() { go_on_.set_value(); }
  bool returned() const { return returned_.load(); }

 private:
  std::promise<void> go_on_;
  std::atomic<bool> returned_{false};
};

}  // namespace

// What a handler touches after answering belongs to its service, which may
// go as soon as Join returns: Join waits for the handler to return as well.
TEST(LaterCompletion, JoinWaitsForAHandlerThatGoesOnAfterAnswering) {
  AnswerThenGoOnService service;
  rpc::Server server;
  ASSERT_EQ(0, server.AddService(&service, rpc::SERVER_DOESNT_OWN_SERVICE));
  ASSERT_EQ(0, server.Start("127.0.0.1:0", nullptr));
  rpc::Channel channel;
  ASSERT_EQ(0, channel.Init(server.listen_address().ToString().c_str(), nullptr));
  rpc::Controller cntl;
  EchoRequest request;
  request.set_message("answered");
  EchoResponse response;
  orvo_rpc_test::EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ("answered", response.message());

  std::promise<void> stopped;
  std::atomic<bool> returned_at_join{false};
  std::thread joiner([&] {
    server.Stop(0);
    stopped.set_value();
    server.Join();
    returned_at_join = service.returned();
  });
  stopped.get_future().wait();
  service.LetGoOn();
  joiner.join();
  EXPECT_TRUE(returned_at_join.load());
}
