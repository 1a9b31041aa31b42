// Collects the events that one watch delivers, for tests that wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "common/coordinator/watcher.h"

namespace dovex::orvo::testing {

class EventSink {
 public:
  using Event = common::coordinator::Event;
  using WatchResult = common::coordinator::WatchResult;

  // The watch callback; the sink must outlive the watch.
  std::function<void(WatchResult)> Callback() {
    return [this](WatchResult result) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& event : result.events) events_.push_back(event);
      cv_.notify_all();
    };
  }
  // Waits up to 20 seconds until n events have arrived; returns those there.
  std::vector<Event> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace dovex::orvo::testing
