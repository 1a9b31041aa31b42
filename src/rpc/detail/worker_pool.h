#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace dovex::orvo::rpc::detail {

// Threads that run request handlers and call completions. A task that
// throws is logged and dropped; the worker goes on.
//
// Waking a sleeping thread is the dearest step of a call, so a worker that
// runs out of work first spins briefly (at most kMaxSpinners at a time), a
// submitter wakes one sleeper only when nobody spins and fewer workers are
// on their way than tasks wait, and a woken worker wakes the next one by
// the same rule.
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

  void Submit(Fn fn, void* arg) {
    const Task task{fn, arg};
    SubmitBatch(&task, 1);
  }
  // Queues several tasks under one lock.
  void SubmitBatch(const Task* tasks, size_t n);

 private:
  static constexpr int kMaxSpinners = 2;

  void Loop();
  // Whether to wake a sleeper for the queued work; counts it as waking.
  bool ShouldWakeLocked();
  // Spins a little while for work; true when some arrived.
  bool SpinForWork();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::atomic<size_t> queued_{0};   // queue_.size(), readable without mu_
  std::atomic<int> spinning_{0};
  int sleeping_ = 0;  // workers waiting on cv_, under mu_
  int waking_ = 0;    // of those, notified and not yet running, under mu_
  std::vector<std::thread> threads_;
};

}  // namespace dovex::orvo::rpc::detail
