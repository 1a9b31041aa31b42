#include "common/safe_timer.h"

SafeTimer::SafeTimer() {
  // Started here rather than in the initialiser list so that the thread never
  // sees a table that is not constructed yet.
  thread_ = std::thread([this] { TimerThread(); });
}

SafeTimer::~SafeTimer() = default;

Context* SafeTimer::AddEventAt(TimePoint when, Context* ctx) {
  if (ctx == nullptr) {
    return nullptr;
  }
  if (!stop_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Tested again under the lock: ShutDown empties the tables under it, so a
    // context can never be left behind in them.
    if (!stop_.load(std::memory_order_relaxed)) {
      if (index_.count(ctx) != 0) {
        return ctx;
      }
      // upper_bound keeps events with equal due times first-in, first-out.
      auto pos = events_.emplace_hint(events_.upper_bound(when), when, ctx);
      index_.emplace(ctx, pos);
      if (pos == events_.begin()) {
        cond_.notify_all();
      }
      return ctx;
    }
  }
  delete ctx;
  return nullptr;
}

Context* SafeTimer::AddEventAfter(int32_t msecs, Context* ctx) {
  return AddEventAt(Clock::now() + std::chrono::milliseconds(msecs), ctx);
}

bool SafeTimer::CancelEvent(Context* ctx) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = index_.find(ctx);
  if (it == index_.end()) {
    if (ctx != nullptr && ctx == running_) {
      WaitRunningLocked(lock);
    }
    return false;
  }
  delete ctx;
  events_.erase(it->second);
  index_.erase(it);
  return true;
}

void SafeTimer::CancelAllEvents() {
  std::unique_lock<std::mutex> lock(mutex_);
  DropAllLocked();
  WaitRunningLocked(lock);
}

void SafeTimer::ShutDown() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    DropAllLocked();
    stop_.store(true, std::memory_order_release);
    cond_.notify_all();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

void SafeTimer::DropAllLocked() {
  for (auto& [ctx, pos] : index_) {
    delete ctx;
  }
  index_.clear();
  events_.clear();
}

void SafeTimer::WaitRunningLocked(std::unique_lock<std::mutex>& lock) {
  if (running_ == nullptr || std::this_thread::get_id() == thread_.get_id()) {
    return;
  }
  // Completions run one after the other, so a change of the counter means the
  // one we saw has ended, even if another started since.
  const uint64_t seen = completions_started_;
  done_cond_.wait(lock, [&] { return running_ == nullptr || completions_started_ != seen; });
}

void SafeTimer::TimerThread() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_.load(std::memory_order_relaxed)) {
    if (events_.empty()) {
      cond_.wait(lock);
      continue;
    }
    auto first = events_.begin();
    // A copy: while the thread waits, the lock is released and CancelEvent,
    // CancelAllEvents or ShutDown may free the entry, which the wait reads
    // again when it wakes.
    const TimePoint due = first->first;
    if (Clock::now() < due) {
      // Sleeps until the earliest due time; an earlier event added meanwhile
      // or ShutDown wakes the thread sooner.
      cond_.wait_until(lock, due);
      continue;
    }
    Context* ctx = first->second;
    index_.erase(ctx);
    events_.erase(first);
    running_ = ctx;
    ++completions_started_;
    lock.unlock();
    ctx->Complete(0);
    lock.lock();
    running_ = nullptr;
    done_cond_.notify_all();
  }
}
