#pragma once

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "echo.pb.h"
#include "rpc/channel.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "rpc_meta.pb.h"
#include "test_net.h"

namespace orvo_rpc_test {

// Answers by the request's mode:
//   "" echo at once; "fail" SetFailed(code); "throw" throws without
//   running `done`;
//   "hold" keeps `done` until ReleaseHeld(), and "release" calls it;
//   "later" answers from another thread, "delay" does so `code` ms later,
//   "pause" as well with an empty message; "peer" echoes the caller's
//   address as seen by the server;
//   "block" blocks its worker until ReleaseBlocked(); "sleep" sleeps `code`
//   ms first; "size" answers `code` bytes; "shared" answers them as bytes
//   shared after the message (AppendResponseBytes), in two pieces, then fails
//   when `message` is "fail"; "nested" answers what a
//   synchronous call of its own, made from the handler to the server at
//   address `message`, answered.
class EchoServiceImpl : public EchoService {
 public:
  ~EchoServiceImpl() override {
    ReleaseHeld();
    ReleaseBlocked();
    for (auto& t : threads_) t.join();
  }

  void Echo(google::protobuf::RpcController* controller, const EchoRequest* request,
            EchoResponse* response, google::protobuf::Closure* done) override {
    namespace rpc = dovex::orvo::rpc;
    auto* cntl = static_cast<rpc::Controller*>(controller);
    rpc::ClosureGuard guard(done);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++calls_;
    }
    const std::string& mode = request->mode();
    if (mode == "fail") {
      cntl->SetFailed(request->code(), "failed on purpose");
    } else if (mode == "throw") {
      guard.release();  // a guard would answer while unwinding
      throw std::runtime_error("boom");
    } else if (mode == "hold") {
      response->set_message(request->message());
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_holding_) return;  // answered by the guard
      held_.push_back(guard.release());
      cv_.notify_all();
    } else if (mode == "release") {
      ReleaseHeld();
    } else if (mode == "later" || mode == "delay" || mode == "pause") {
      if (mode != "pause") response->set_message(request->message());
      const int delay_ms = mode != "later" ? request->code() : 0;
      std::lock_guard<std::mutex> lock(mu_);
      threads_.emplace_back([d = guard.release(), delay_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        d->Run();
      });
    } else if (mode == "peer") {
      response->set_message(cntl->remote_side().ToString() + " " + cntl->local_side().ToString() +
                            " " + std::to_string(cntl->log_id()));
    } else if (mode == "block") {
      std::unique_lock<std::mutex> lock(mu_);
      ++blocked_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return unblocked_; });
      response->set_message(request->message());
    } else if (mode == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(request->code()));
      response->set_message(request->message());
    } else if (mode == "size") {
      response->set_message(std::string(request->code(), 'a'));
    } else if (mode == "shared") {
      const std::string bytes(request->code(), 'a');
      std::string field = "\x0a";  // field 1, length-delimited
      for (uint32_t n = bytes.size(); ; n >>= 7) {
        field.push_back(static_cast<char>(n >= 0x80 ? (n & 0x7f) | 0x80 : n));
        if (n < 0x80) break;
      }
      const size_t half = bytes.size() / 2;
      cntl->AppendResponseBytes(std::make_shared<const std::string>(field + bytes.substr(0, half)));
      cntl->AppendResponseBytes(std::make_shared<const std::string>(bytes.substr(half)));
      if (request->message() == "fail") cntl->SetFailed(4242, "failed on purpose");
    } else if (mode == "nested") {
      rpc::Channel channel;
      rpc::ChannelOptions options;
      options.timeout_ms = 30000;
      rpc::Controller inner;
      EchoRequest inner_request;
      inner_request.set_message("inner");
      EchoResponse inner_response;
      if (channel.Init(request->message().c_str(), &options) == 0) {
        EchoService_Stub(&channel).Echo(&inner, &inner_request, &inner_response, nullptr);
      }
      response->set_message(inner.Failed() ? inner.ErrorText() : inner_response.message());
    } else {
      response->set_message(request->message());
    }
  }

  // Answers as Echo does by its mode and code, its parsed items held until
  // it answers.
  void Items(google::protobuf::RpcController* controller, const ItemsRequest* request, EchoResponse* response,
             google::protobuf::Closure* done) override {
    EchoRequest echo;
    echo.set_mode(request->mode());
    echo.set_code(request->code());
    Echo(controller, &echo, response, done);
  }

  void Strict(google::protobuf::RpcController*, const EchoRequest*, StrictResponse*,
              google::protobuf::Closure* done) override {
    done->Run();  // leaves the required field unset
  }

  // Calls that reached Echo.
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Waits until `n` handlers block.
  bool WaitBlocked(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return blocked_ >= n; });
  }
  // Lets every blocked handler (and every later one) go on.
  void ReleaseBlocked() {
    std::lock_guard<std::mutex> lock(mu_);
    unblocked_ = true;
    cv_.notify_all();
  }

  // Answers the held calls, and from now on answers "hold" at once.
  void StopHolding() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_holding_ = true;
    }
    ReleaseHeld();
  }

  // Waits until `n` calls are held.
  bool WaitHeld(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_.size() >= n; });
  }
  // Answers the held calls, oldest first (or newest first).
  void ReleaseHeld(bool newest_first = false) {
    std::vector<google::protobuf::Closure*> held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held.swap(held_);
    }
    if (newest_first) std::reverse(held.begin(), held.end());
    for (auto* d : held) d->Run();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<google::protobuf::Closure*> held_;
  std::vector<std::thread> threads_;
  int calls_ = 0;
  int blocked_ = 0;
  bool unblocked_ = false;
  bool stop_holding_ = false;
};

// Waits for asynchronous calls: pass NewCallback(&AsyncWaiter::Done, &w)
// as their `done`.
struct AsyncWaiter {
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  void Done() {
    std::lock_guard<std::mutex> lock(mu);
    ++finished;
    cv.notify_all();
  }
  bool Wait(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished >= n; });
  }
};

// Expects a call over a new connection to the server at `address` to be
// answered.
inline void ExpectServed(const std::string& address) {
  namespace rpc = dovex::orvo::rpc;
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.connection_type = "short";
  options.timeout_ms = 5000;
  ASSERT_EQ(0, channel.Init(address.c_str(), &options));
  rpc::Controller cntl;
  EchoRequest request;
  request.set_message("served");
  EchoResponse response;
  EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
  EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
  EXPECT_EQ("served", response.message());
}

// A call of the echo service's `method` with the request bytes `payload`,
// framed by hand.
inline std::string EchoCallFrame(const char* method, int64_t correlation_id, const std::string& payload) {
  dovex::orvo::rpc::wire::RpcMeta meta;
  meta.mutable_request()->set_service_name("orvo_rpc_test.EchoService");
  meta.mutable_request()->set_method_name(method);
  meta.set_correlation_id(correlation_id);
  return MakeFrame(meta.SerializeAsString(), payload);
}

// A server with one EchoServiceImpl on `address` (a free loopback port by
// default).
struct TestServer {
  explicit TestServer(const dovex::orvo::rpc::ServerOptions& options = {},
                      const std::string& address = "127.0.0.1:0") {
    if (server.AddService(&service, dovex::orvo::rpc::SERVER_DOESNT_OWN_SERVICE) != 0 ||
        server.Start(address.c_str(), &options) != 0) {
      throw std::runtime_error("cannot start the test server");
    }
  }
  // Lets every call end, so that the server's Join does not wait for ever.
  ~TestServer() {
    service.StopHolding();
    service.ReleaseBlocked();
  }
  std::string address() const { return server.listen_address().ToString(); }

  EchoServiceImpl service;
  dovex::orvo::rpc::Server server;
};

}  // namespace orvo_rpc_test
