#pragma once

// One console call driven without an RPC server: the request words, the
// response, and a done closure that counts how often the call was completed.

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/stubs/callback.h>

#include "orvoconsole.pb.h"
#include "store/master/quarnel/quarnel_command.h"
#include "store/master/quarnel/rpc_context.h"

namespace dovex::orvo::store::qn::testing {

class ConsoleCall {
 public:
  explicit ConsoleCall(const std::vector<std::string>& words) : done_(this) {
    for (const auto& word : words) request_.add_command(word);
    ctx_ = std::make_shared<RpcContext>(&request_, &response_, &done_, &RunDone);
  }
  ConsoleCall(const ConsoleCall&) = delete;
  ConsoleCall& operator=(const ConsoleCall&) = delete;

  const std::shared_ptr<RpcContext>& ctx() const { return ctx_; }
  const std::string& result() const { return response_.result(); }
  int completions() const { return completions_; }

 private:
  class Done : public google::protobuf::Closure {
   public:
    explicit Done(ConsoleCall* call) : call_(call) {}
    void Run() override { ++call_->completions_; }

   private:
    ConsoleCall* call_;
  };

  static void RunDone(std::shared_ptr<RpcContext> ctx) {
    if (ctx != nullptr && ctx->done != nullptr) ctx->done->Run();
  }

  ::console::CommandRequest request_;
  ::console::CommandResponse response_;
  Done done_;
  int completions_ = 0;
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
