// The update thread of the in-memory benchmarks, timing every task it runs
// while recording, and a console call whose answer a benchmark awaits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/stubs/callback.h>

#include "common/sysutils.h"
#include "orvoconsole.pb.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/env/rpc_context.h"

namespace dovex::orvo::bench {

class TaskTimedUpdate : public store::qn::QuarnelUpdate {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts (dropping what was recorded) or ends the recording. From the
  // update thread itself, it covers exactly the tasks that follow.
  void Record(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    if (on) {
      lengths_.clear();
      cpu_lengths_.clear();
    }
    recording_ = on;
  }
  // The lengths of the tasks that ended while recording, in order: wall
  // time, and the update thread's CPU time (on a loaded machine the wall
  // time also counts the waits for a core).
  std::vector<Clock::duration> Lengths() {
    std::lock_guard<std::mutex> lock(mu_);
    return lengths_;
  }
  std::vector<std::chrono::nanoseconds> CpuLengths() {
    std::lock_guard<std::mutex> lock(mu_);
    return cpu_lengths_;
  }

 protected:
  std::optional<Refusal> Enqueue(Task task) override {
    return QuarnelUpdate::Enqueue([this, task = std::move(task)] {
      const auto start = Clock::now();
      const std::chrono::nanoseconds cpu_start = common::sysutils::ThreadCpuTime();
      task();
      const auto length = Clock::now() - start;
      const std::chrono::nanoseconds cpu = common::sysutils::ThreadCpuTime() - cpu_start;
      std::lock_guard<std::mutex> lock(mu_);
      if (!recording_) return;
      lengths_.push_back(length);
      cpu_lengths_.push_back(cpu);
    });
  }

 private:
  std::mutex mu_;
  bool recording_ = false;
  std::vector<Clock::duration> lengths_;
  std::vector<std::chrono::nanoseconds> cpu_lengths_;
};

// One console call (`words`, may be none): its context, and its answer,
// awaited.
class AwaitedCall : public google::protobuf::Closure {
 public:
  explicit AwaitedCall(const std::vector<std::string>& words = {})
      : ctx_(std::make_shared<store::RpcContext>(&request_, &response_, this, &RunDone)) {
    for (const std::string& word : words) request_.add_command(word);
  }
  const std::shared_ptr<store::RpcContext>& ctx() const { return ctx_; }
  void Run() override {
    std::lock_guard<std::mutex> lock(mu_);
    answered_ = true;
    cv_.notify_all();
  }
  const std::string& Await() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return answered_; });
    return response_.result();
  }

 private:
  static void RunDone(std::shared_ptr<store::RpcContext> ctx) { ctx->done->Run(); }

  ::console::CommandRequest request_;
  ::console::CommandResponse response_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;
  std::shared_ptr<store::RpcContext> ctx_;
};

}  // namespace dovex::orvo::bench
