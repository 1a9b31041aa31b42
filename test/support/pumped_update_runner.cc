/*
 * Hands tasks from the threads that enqueue them to the one that pumps, through a deque under one
 * mutex. The condition variable only shortens the pump's wait.
 */
#include "pumped_update_runner.h"

#include <utility>

namespace dovex::orvo::testing {

PumpedUpdateRunner::~PumpedUpdateRunner() {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.clear();
}

std::optional<PumpedUpdateRunner::Refusal> PumpedUpdateRunner::Enqueue(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
  }
  queued_.notify_all();
  return std::nullopt;
}

size_t PumpedUpdateRunner::RunPending() {
  size_t ran = 0;
  std::unique_lock<std::mutex> lock(mu_);
  while (!queue_.empty()) {
    Task next = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while the task runs: the mutex is not recursive and the task may enqueue more,
    // which this loop then runs and counts too.
    lock.unlock();
    next();
    ++ran;
    lock.lock();
  }
  return ran;
}

bool PumpedUpdateRunner::PumpUntil(const std::function<bool()>& done,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    RunPending();
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock<std::mutex> lock(mu_);
    // The 2 ms cap is for a `done` that turns true without a new task.
    queued_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(2)),
                       [this] { return !queue_.empty(); });
  }
}

}  // namespace dovex::orvo::testing
