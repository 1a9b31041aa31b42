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
// runs out of work first spins briefly (one at a time, and only while
// spinning pays), a submitter wakes one sleeper only when nobody spins and
// fewer workers are on their way than tasks wait, and a woken worker wakes
// the next one by the same rule.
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
  // Queues the first tasks of `tasks`, as many as workers are idle beyond
  // the tasks already waiting, so that each of them starts without waiting
  // for a busy worker (whatever the busy ones wait for). Returns how many
  // were queued; the caller runs the rest itself.
  size_t SubmitToIdle(const Task* tasks, size_t n);
  // Idle workers beyond the waiting tasks, read without a lock (a hint).
  int IdleHint() const {
    return idle_hint_.load(std::memory_order_relaxed) + spinning_.load(std::memory_order_relaxed);
  }
  // Whether a worker is spinning for work now, so a task queued now starts
  // without a wake-up.
  bool HasSpinner() const { return spinning_.load(std::memory_order_relaxed) != 0; }

  // True on the threads of any WorkerPool.
  static bool OnWorkerThread();

 private:
  void Loop();
  // Whether to wake a sleeper for the queued work; counts it as waking.
  bool ShouldWakeLocked();
  // Spins a little while for work; true when some arrived.
  bool SpinForWork();
  void UpdateIdleHintLocked() {
    idle_hint_.store(sleeping_ - static_cast<int>(queue_.size()), std::memory_order_relaxed);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::atomic<size_t> queued_{0};   // queue_.size(), readable without mu_
  std::atomic<int> spinning_{0};
  std::atomic<int> spin_misses_{0};  // spins in a row that found nothing
  std::atomic<int> idle_hint_{0};   // sleeping_ - queue_.size()
  int sleeping_ = 0;  // workers waiting on cv_, under mu_
  int waking_ = 0;    // of those, notified and not yet running, under mu_
  std::vector<std::thread> threads_;
};

}  // namespace dovex::orvo::rpc::detail
