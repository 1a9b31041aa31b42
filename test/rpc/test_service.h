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

#include "echo.pb.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/server.h"

namespace orvo_rpc_test {

// Answers by the request's mode:
//   "" echo at once; "fail" SetFailed(code); "throw" throws without
//   running `done`;
//   "hold" keeps `done` until ReleaseHeld(); "later" answers from another
//   thread; "peer" echoes the caller's address as seen by the server.
class EchoServiceImpl : public EchoService {
 public:
  ~EchoServiceImpl() override {
    ReleaseHeld();
    for (auto& t : threads_) t.join();
  }

  void Echo(google::protobuf::RpcController* controller, const EchoRequest* request,
            EchoResponse* response, google::protobuf::Closure* done) override {
    namespace rpc = dovex::orvo::rpc;
    auto* cntl = static_cast<rpc::Controller*>(controller);
    rpc::ClosureGuard guard(done);
    const std::string& mode = request->mode();
    if (mode == "fail") {
      cntl->SetFailed(request->code(), "failed on purpose");
    } else if (mode == "throw") {
      guard.release();  // a guard would answer while unwinding
      throw std::runtime_error("boom");
    } else if (mode == "hold") {
      response->set_message(request->message());
      std::lock_guard<std::mutex> lock(mu_);
      held_.push_back(guard.release());
      cv_.notify_all();
    } else if (mode == "later") {
      response->set_message(request->message());
      std::lock_guard<std::mutex> lock(mu_);
      threads_.emplace_back([d = guard.release()] { d->Run(); });
    } else if (mode == "peer") {
      response->set_message(cntl->remote_side().ToString() + " " + cntl->local_side().ToString() +
                            " " + std::to_string(cntl->log_id()));
    } else {
      response->set_message(request->message());
    }
  }

  void Strict(google::protobuf::RpcController*, const EchoRequest*, StrictResponse*,
              google::protobuf::Closure* done) override {
    done->Run();  // leaves the required field unset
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
};

// A server with one EchoServiceImpl on a free loopback port.
struct TestServer {
  explicit TestServer(const dovex::orvo::rpc::ServerOptions& options = {}) {
    if (server.AddService(&service, dovex::orvo::rpc::SERVER_DOESNT_OWN_SERVICE) != 0 ||
        server.Start("127.0.0.1:0", &options) != 0) {
      throw std::runtime_error("cannot start the test server");
    }
  }
  std::string address() const { return server.listen_address().ToString(); }

  EchoServiceImpl service;
  dovex::orvo::rpc::Server server;
};

}  // namespace orvo_rpc_test
