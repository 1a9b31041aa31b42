#include "inline_update_runner.h"

#include <utility>

namespace dovex::orvo::testing {

void InlineUpdateRunner::RefuseWith(std::optional<Refusal> why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    refusal_ = why;
  }
  // kBusy: new outside work is refused at once, the rest waits; anything
  // else: what waited is handed on (and runs, or is refused with `why`).
  if (why == Refusal::kBusy) {
    MarkFull();
  } else {
    MoveBacklog();
  }
}

size_t InlineUpdateRunner::ran() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ran_;
}

std::optional<InlineUpdateRunner::Refusal> InlineUpdateRunner::Enqueue(Task task) {
  std::unique_lock<std::mutex> lock(mu_);
  if (refusal_) return refusal_;
  queue_.push_back(std::move(task));
  if (draining_) return std::nullopt;  // the running loop takes it in turn
  draining_ = true;
  while (!queue_.empty()) {
    Task next = std::move(queue_.front());
    queue_.pop_front();
    ++ran_;  // before it runs: a task may answer a caller who then looks
    lock.unlock();
    next();
    lock.lock();
  }
  draining_ = false;
  return std::nullopt;
}

}  // namespace dovex::orvo::testing
