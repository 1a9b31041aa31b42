#pragma once

// One console call driven without an RPC server: the request words, the
// response, and a done closure that counts how often the call was completed
// and on which thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/stubs/callback.h>

#include "orvoconsole.pb.h"
#include "store/master/quarnel/console/quarnel_command.h"
#include "store/master/quarnel/env/rpc_context.h"

namespace dovex::orvo::store::qn::testing {

class ConsoleCall {
 public:
  // `complete` is the context's completion callback (default: run done).
  explicit ConsoleCall(const std::vector<std::string>& words,
                       RpcContext::Callback complete = &RunDone)
      : done_(this) {
    for (const auto& word : words) request_.add_command(word);
    ctx_ = std::make_shared<RpcContext>(&request_, &response_, &done_, complete);
  }
  ConsoleCall(const ConsoleCall&) = delete;
  ConsoleCall& operator=(const ConsoleCall&) = delete;

  const std::shared_ptr<RpcContext>& ctx() const { return ctx_; }
  const std::string& result() const { return response_.result(); }
  int completions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return completions_;
  }
  std::thread::id completed_on() const {
    std::lock_guard<std::mutex> lock(mu_);
    return completed_on_;
  }
  // Waits until the call was completed (at most 30 s); false on time-out.
  bool WaitForCompletion() const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return completions_ > 0; });
  }

 private:
  class Done : public google::protobuf::Closure {
   public:
    explicit Done(ConsoleCall* call) : call_(call) {}
    void Run() override {
      std::lock_guard<std::mutex> lock(call_->mu_);
      ++call_->completions_;
      call_->completed_on_ = std::this_thread::get_id();
      call_->cv_.notify_all();
    }

   private:
    ConsoleCall* call_;
  };

  static void RunDone(std::shared_ptr<RpcContext> ctx) {
    if (ctx != nullptr && ctx->done != nullptr) ctx->done->Run();
  }

  ::console::CommandRequest request_;
  ::console::CommandResponse response_;
  Done done_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int completions_ = 0;
  std::thread::id completed_on_;
  std::shared_ptr<RpcContext> ctx_;
};

// Runs the words through `handle` and returns the answer; the call must have
// been completed exactly once.
inline std::string Execute(CommandHandle& handle, const std::vector<std::string>& words) {
  ConsoleCall call(words);
  handle.ExecuteCommand(call.ctx());
  if (call.completions() != 1) return "<completed " + std::to_string(call.completions()) + " times>";
  return call.result();
}

}  // namespace dovex::orvo::store::qn::testing
