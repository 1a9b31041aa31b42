/*
 * Passes heap-allocated tasks through the lock-free queue as raw pointers, so ownership changes
 * hands manually: TryPush gives it up only after the push succeeded, and Run or the destructor
 * takes it back at the pop.
 */
#include "common/coordinator/orvo_client/task_queue.h"

namespace dovex::orvo::common::coordinator::orvoclient {

TaskQueue::TaskQueue(size_t capacity) : tasks_(capacity) {}

TaskQueue::~TaskQueue() {
  Task* task = nullptr;
  while (tasks_.pop(task)) delete task;
}

bool TaskQueue::TryPush(std::unique_ptr<Task>& task) {
  if (!tasks_.bounded_push(task.get())) return false;
  task.release();
  return true;
}

int TaskQueue::Run(int n) {
  int ran = 0;
  Task* raw = nullptr;
  // The count is tested before the pop, so a task beyond n is not taken out and lost.
  while (ran < n && tasks_.pop(raw)) {
    std::unique_ptr<Task> task(raw);
    (*task)();
    ++ran;
  }
  return ran;
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
