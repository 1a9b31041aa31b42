#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/chrono/system_clocks.hpp>

#include "common/executor.h"

namespace dovex::orvo::common {

// A TimedExecutor with one timer thread that sleeps until the earliest
// scheduled time point, a new earlier task or Stop. Tasks filed under the
// same time point run in the order they were scheduled.
class TimedExecutorImpl : public TimedExecutor {
 public:
  // `executor` (not owned, may be null) receives the due tasks; without one
  // the timer thread runs them itself.
  explicit TimedExecutorImpl(Executor* executor);
  // Join; the executor is left alone.
  ~TimedExecutorImpl() override;
  TimedExecutorImpl(const TimedExecutorImpl&) = delete;
  TimedExecutorImpl& operator=(const TimedExecutorImpl&) = delete;

  int Start() override;
  void Stop() override;
  // Throws std::system_error (resource_deadlock_would_occur) on the timer
  // thread itself.
  void Join() override;
  bool Cancel(uint64_t id) override;
  uint64_t DoExecuteAt(const std::string_view& file, int line, std::chrono::steady_clock::time_point when,
                       std::function<void()>&& func) override;
  // The same with a time point of the thread library's steady clock.
  uint64_t DoExecuteAt(const std::string_view& file, int line, boost::chrono::steady_clock::time_point when,
                       std::function<void()>&& func);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Task {
    uint64_t id;
    std::function<void()> func;
    std::string_view file;
    int32_t line;
  };

  uint64_t Schedule(const std::string_view& file, int line, TimePoint when, std::function<void()>&& func);
  // Waits for the earliest time point (or Stop) and moves the due tasks to
  // `out`, earliest first.
  void GetTimesupCalls(std::vector<Task>* out);
  void Routine();

  Executor* executor_;  // not owned; null: run tasks here
  std::mutex mutex_;
  std::condition_variable cond_;
  uint64_t last_id_ = 0;
  std::multimap<TimePoint, Task> tasks_;
  std::unordered_map<uint64_t, TimePoint> task_index_;
  std::thread thread_;
  bool stopped_ = false;

  static std::atomic<uint32_t> s_index_;  // names every timer thread of the process
};

}  // namespace dovex::orvo::common
