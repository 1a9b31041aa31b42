// The queue of callbacks that the owner of a client runs through Completion.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/lockfree/queue.hpp>

namespace dovex::orvo::common::coordinator::orvoclient {

using Task = std::function<void()>;

// Many producers and many consumers. Pushing never fails and never waits: a
// task that finds the bounded lock-free part full waits in an overflow list,
// and while that list holds tasks new ones join it, so each producer's tasks
// run in the order it pushed them. So no producer (an RPC stream thread among
// them) ever spins on a full queue, and no task is dropped.
class TaskQueue {
 public:
  explicit TaskQueue(size_t capacity = 10240);
  // Discards the waiting tasks without running them.
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  void Push(Task task);
  // Runs up to n waiting tasks, oldest first, on the calling thread; returns
  // how many ran (0 for n <= 0). Each task is run by exactly one caller.
  int Run(int n);

 private:
  Task* Pop();

  boost::lockfree::queue<Task*, boost::lockfree::fixed_sized<true>> bounded_;
  std::atomic<size_t> overflow_size_{0};
  std::mutex overflow_mutex_;
  std::deque<Task*> overflow_;
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
