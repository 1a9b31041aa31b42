// Counts the parts of one client that run on the RPC layer's threads, so that
// the client's teardown can wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dovex::orvo::common::coordinator::orvoclient {

class InFlight {
 public:
  void Enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) none_.notify_all();
  }
  // Waits until nothing is counted, at most limit; false when the time ran
  // out first.
  bool WaitNone(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return none_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_;
  int count_ = 0;
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
