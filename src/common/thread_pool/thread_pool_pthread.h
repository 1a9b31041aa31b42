#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/context.h"
#include "common/safe_timer.h"
#include "common/thread_pool/thread_pool.h"
#include "common/thread_pool/thread_pthread.h"

namespace dovex::orvo::common {

// The thread pool on POSIX threads (see ThreadPool). Its watchdog runs once a
// second on the pool's own timer thread: it wakes every worker, and a worker
// that has been busy with one entry for the time-out gets its kernel stack
// logged and SIGABRT, which ends the process.
class ThreadPoolPthread : public ThreadPool {
 public:
  ThreadPoolPthread() = default;
  // Stops the watchdog and any worker still running, then frees the workers.
  ~ThreadPoolPthread() override;

  using ThreadPool::TPInit;
  int TPInit(uint32_t thread_cnt, uint64_t cpu_mask, uint32_t timeout_secs, bool use_fifo) override;
  int TPSubmitAsync(ThreadFunc func, void* arg) override;
  int TPSubmitAsyncHighPri(ThreadFunc func, void* arg) override;
  int TPSubmitAsync(uint32_t idx, ThreadFunc func, void* arg) override;
  int TPSubmitAsyncHighPri(uint32_t idx, ThreadFunc func, void* arg) override;
  int TPStop() override;

  // One watchdog pass over every worker; arms the next pass.
  void WatchDog();
  // Logs the kernel stack of thread `tid` at error level; nothing when the
  // kernel does not show it.
  void StackTrace(uint64_t tid);

  uint32_t thread_cnt() const { return thread_cnt_; }
  uint64_t thread_timeout_secs() const override { return thread_timeout_secs_; }
  // Worker `idx` (< thread_cnt()), for inspection.
  Thread& worker(uint32_t idx) { return threads_[idx]; }
  // Watchdog passes completed so far.
  uint64_t watchdog_passes() const { return watchdog_passes_.load(std::memory_order_acquire); }

 private:
  int Submit(ThreadFunc func, void* arg, bool high);
  void ArmWatchdog();

  uint32_t thread_cnt_ = 0;
  uint64_t cpu_mask_ = 0;  // bit n = CPU n; 0 when the workers are not pinned
  bool use_fifo_ = false;
  uint64_t thread_timeout_secs_ = 0;  // 0: the watchdog never reports
  SafeTimer timer_;                   // runs only the watchdog
  std::atomic<uint32_t> next_thread_{0};
  std::unique_ptr<Thread[]> threads_;
  std::atomic<uint64_t> watchdog_passes_{0};
};

// One watchdog pass of `pool_`, scheduled on the pool's timer.
class ThreadPoolWatchdogContext : public Context {
 public:
  explicit ThreadPoolWatchdogContext(ThreadPoolPthread* pool) : pool_(pool) {}
  void Finish(int r) override;
  ~ThreadPoolWatchdogContext() override = default;

 private:
  ThreadPoolPthread* pool_;  // not owned
};

}  // namespace dovex::orvo::common
