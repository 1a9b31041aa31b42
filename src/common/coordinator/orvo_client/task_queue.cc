#include "common/coordinator/orvo_client/task_queue.h"

#include <memory>

#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::orvoclient {

TaskQueue::TaskQueue(size_t capacity) : bounded_(capacity) {}

TaskQueue::~TaskQueue() {
  Task* task = nullptr;
  while ((task = Pop()) != nullptr) delete task;
}

void TaskQueue::Push(Task task) {
  auto owned = std::make_unique<Task>(std::move(task));
  if (overflow_size_.load(std::memory_order_acquire) == 0 && bounded_.bounded_push(owned.get())) {
    owned.release();
    return;
  }
  std::lock_guard<std::mutex> lock(overflow_mutex_);
  overflow_.push_back(owned.release());
  overflow_size_.fetch_add(1, std::memory_order_release);
  ORVO_LOG_LIMIT(indexclient_logger, warning, 10, 1)
      << "tasks queue full, " << overflow_.size() << " tasks wait in its overflow list";
}

Task* TaskQueue::Pop() {
  Task* task = nullptr;
  if (bounded_.pop(task)) return task;
  if (overflow_size_.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard<std::mutex> lock(overflow_mutex_);
  if (overflow_.empty()) return nullptr;
  task = overflow_.front();
  overflow_.pop_front();
  overflow_size_.fetch_sub(1, std::memory_order_release);
  return task;
}

int TaskQueue::Run(int n) {
  int ran = 0;
  while (ran < n) {
    std::unique_ptr<Task> task(Pop());
    if (!task) break;
    (*task)();
    ++ran;
  }
  return ran;
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
