#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace dovex::orvo::rpc::detail {

// Threads that run request handlers and call completions. A task that
// throws is logged and dropped; the worker goes on.
class WorkerPool {
 public:
  using Fn = void (*)(void*);
  struct Task {
    Fn fn;
    void* arg;
  };

  explicit WorkerPool(int threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Fn fn, void* arg);
  // Queues several tasks under one lock.
  void SubmitBatch(const Task* tasks, size_t n);

  int size() const { return static_cast<int>(threads_.size()); }

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  int idle_ = 0;  // workers waiting on cv_
  std::vector<std::thread> threads_;
};

}  // namespace dovex::orvo::rpc::detail
