// The queue of callbacks that the owner of a client runs through Completion.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include <boost/lockfree/queue.hpp>

namespace dovex::orvo::common::coordinator::orvoclient {

using Task = std::function<void()>;

// Many producers and many consumers, lock-free, with a fixed number of
// places reserved up front: a push into a full queue is refused, and the
// producer decides how to wait for room (see PushUntilQueued).
class TaskQueue {
 public:
  static constexpr size_t kCapacity = 10240;

  explicit TaskQueue(size_t capacity = kCapacity);
  // Discards the waiting tasks without running them.
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Queues *task (the queue owns it then) and returns true; false, with
  // *task untouched, when every place is taken.
  bool TryPush(std::unique_ptr<Task>& task);
  // Runs up to n waiting tasks, oldest first, on the calling thread; returns
  // how many ran (0 for n <= 0). Each task is run by exactly one caller.
  int Run(int n);

 private:
  boost::lockfree::queue<Task*, boost::lockfree::fixed_sized<true>> tasks_;
};

// Pushes task until the queue takes it. After each refusal refused() runs
// (it logs, and may run waiting tasks to make room), then the thread yields
// before the next attempt. Nothing is dropped.
template <typename Refused>
void PushUntilQueued(TaskQueue& queue, Task task, Refused refused) {
  auto owned = std::make_unique<Task>(std::move(task));
  while (!queue.TryPush(owned)) {
    refused();
    std::this_thread::yield();
  }
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
