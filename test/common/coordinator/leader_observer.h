// Records what one election observation's receiver gets, for tests that
// wait for a leader's value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/coordinator/election.h"

namespace dovex::orvo::testing {

// Records what one observation receiver gets.
class Observer : public std::enable_shared_from_this<Observer> {
 public:
  using LeaderResult = common::coordinator::LeaderResult;
  // How long a wait may take.
  static constexpr std::chrono::seconds kWait{30};

  std::function<void(LeaderResult)> Receiver() {
    return [self = shared_from_this()](LeaderResult result) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (result.error.HasError()) {
        ++self->failures_;
      } else {
        const std::string value = result.kv.value.string();
        if (self->values_.empty() || self->values_.back() != value) self->values_.push_back(value);
      }
      self->cv_.notify_all();
    };
  }
  // Waits until value is the latest value seen.
  bool WaitForValue(const std::string& value) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return !values_.empty() && values_.back() == value; });
  }
  bool WaitForFailure() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return failures_ > 0; });
  }
  std::vector<std::string> values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> values_;  // consecutive repeats folded
  int failures_ = 0;
};

}  // namespace dovex::orvo::testing
