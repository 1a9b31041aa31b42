#include "common/timed_executor.h"

#include <pthread.h>

#include <fmt/format.h>

#include "orvo_log.h"

namespace dovex::orvo::common {

std::atomic<uint32_t> TimedExecutorImpl::s_index_{0};

std::unique_ptr<TimedExecutor> NewTimer(Executor* executor) {
  return std::make_unique<TimedExecutorImpl>(executor);
}

std::unique_ptr<TimedExecutor> NewTimer() { return std::make_unique<TimedExecutorImpl>(nullptr); }

TimedExecutorImpl::TimedExecutorImpl(Executor* executor) : executor_(executor) {}

TimedExecutorImpl::~TimedExecutorImpl() { Join(); }

int TimedExecutorImpl::Start() {
  if (!thread_.joinable()) {
    thread_ = std::thread(&TimedExecutorImpl::Routine, this);
  }
  return 0;
}

void TimedExecutorImpl::Stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  stopped_ = true;
  cond_.notify_all();
}

void TimedExecutorImpl::Join() {
  Stop();
  if (thread_.joinable()) {
    thread_.join();
  }
  std::multimap<TimePoint, Task> discarded;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = false;
    discarded.swap(tasks_);
    task_index_.clear();
  }
  // `discarded` is destroyed here, outside the lock: a callable's captures may
  // call back into this timer from their destructors.
}

bool TimedExecutorImpl::Cancel(uint64_t id) {
  std::function<void()> cancelled;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = task_index_.find(id);
    if (found == task_index_.end()) {
      return false;
    }
    const TimePoint task_time_point = found->second;
    task_index_.erase(found);
    auto [it, end] = tasks_.equal_range(task_time_point);
    for (; it != end; ++it) {
      const TimePoint& task_tp = it->first;
      ORVO_ASSERT(task_tp == task_time_point);
      if (it->second.id == id) {
        cancelled = std::move(it->second.func);
        tasks_.erase(it);
        return true;
      }
    }
  }
  return false;
}

uint64_t TimedExecutorImpl::DoExecuteAt(const std::string_view& file, int line,
                                        std::chrono::steady_clock::time_point when,
                                        std::function<void()>&& func) {
  return Schedule(file, line, when, std::move(func));
}

uint64_t TimedExecutorImpl::DoExecuteAt(const std::string_view& file, int line,
                                        boost::chrono::steady_clock::time_point when,
                                        std::function<void()>&& func) {
  // Both clocks read the monotonic clock; the shift only covers the time
  // between the two readings.
  const auto boost_now = boost::chrono::steady_clock::now();
  const auto std_now = std::chrono::steady_clock::now();
  const auto ahead = std::chrono::nanoseconds((when - boost_now).count());
  return Schedule(file, line, std_now + ahead, std::move(func));
}

uint64_t TimedExecutorImpl::Schedule(const std::string_view& file, int line, TimePoint when,
                                     std::function<void()>&& func) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopped_) {
    return 0;
  }
  const uint64_t id = ++last_id_;
  task_index_.emplace(id, when);
  // upper_bound: tasks under one time point keep their scheduling order.
  auto pos = tasks_.emplace_hint(tasks_.upper_bound(when), when,
                                 Task{id, std::move(func), file, static_cast<int32_t>(line)});
  if (pos == tasks_.begin()) {
    cond_.notify_one();
  }
  return id;
}

void TimedExecutorImpl::GetTimesupCalls(std::vector<Task>* out) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopped_) {
      break;
    }
    if (tasks_.empty()) {
      cond_.wait(lock);
      continue;
    }
    const TimePoint first = tasks_.begin()->first;
    if (std::chrono::steady_clock::now() >= first) {
      break;
    }
    // Woken early by a new earliest task or by Stop; a cancelled earliest
    // task just makes the next round wait for the new one.
    cond_.wait_until(lock, first);
  }
  const TimePoint now = std::chrono::steady_clock::now();
  auto it = tasks_.begin();
  for (; it != tasks_.end() && it->first <= now; ++it) {
    task_index_.erase(it->second.id);
    out->push_back(std::move(it->second));
  }
  tasks_.erase(tasks_.begin(), it);
}

void TimedExecutorImpl::Routine() {
  const uint32_t index = s_index_.fetch_add(1) + 1;
  pthread_setname_np(pthread_self(), fmt::format("exec-timer:{}", index).c_str());
  std::vector<Task> due;
  due.reserve(16);
  for (;;) {
    GetTimesupCalls(&due);
    if (due.empty()) {
      // Only a stopped timer comes back with nothing: it ends at the first
      // pass that finds nothing due.
      break;
    }
    for (Task& task : due) {
      if (executor_ != nullptr) {
        // A stopped executor refuses the task; it is dropped.
        executor_->DoExecute(task.file, task.line, std::move(task.func));
      } else {
        task.func();
      }
    }
    due.clear();
  }
}

}  // namespace dovex::orvo::common
