#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace dovex::orvo::common {

// The work of one entry: the worker calls it with the entry's argument.
using ThreadFunc = void (*)(void*);

// Results of the pool's and the workers' operations.
inline constexpr int kTPOk = 0;
inline constexpr int kTPQueueFull = -2;  // the chosen queue holds 32768 entries
inline constexpr int kTPWorkerDown = -3;  // the worker's set-up failed, or it was stopped
inline constexpr int kTPBadIndex = -4;    // no worker with that index

// A fixed-size pool of worker threads. Each worker has a normal and a
// high-priority queue of its own and runs their entries one at a time; the
// pool can pin its workers to CPUs and has a watchdog that ends the process
// when a worker stays busy with one entry for longer than its time-out.
//
// Lifecycle: TreadPoolFactory, one TPInit, submits from any thread, TPStop
// once (no submit may race with it), ThreadPoolDestroy. A submit never takes
// ownership of `arg` unless it returns 0.
class ThreadPool {
 public:
  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues func(arg) on the next worker in turn (normal or high-priority
  // queue). 0 queued; -2 that queue is full; -3 the worker is not serving
  // (the pool is stopped or its set-up failed); -4 the pool has no workers.
  virtual int TPSubmitAsync(ThreadFunc func, void* arg) = 0;
  virtual int TPSubmitAsyncHighPri(ThreadFunc func, void* arg) = 0;
  // The same on worker `idx`; -4 when there is no such worker.
  virtual int TPSubmitAsync(uint32_t idx, ThreadFunc func, void* arg) = 0;
  virtual int TPSubmitAsyncHighPri(uint32_t idx, ThreadFunc func, void* arg) = 0;

  // Stops the workers: each finishes what it runs and every entry queued
  // before the call, then ends. Returns when all have ended; 0.
  virtual int TPStop() = 0;

  // TPInit with timeout_secs 0.
  virtual int TPInit(uint32_t thread_cnt, uint64_t cpu_mask, bool use_fifo);
  // Starts the workers: one per set bit of `cpu_mask`, pinned to that CPU, or
  // `thread_cnt` unpinned ones when the mask is 0. `timeout_secs` is the
  // watchdog's time-out; 0 takes `thread_timeout_secs` from the program's
  // configuration file. `use_fifo` gives single-producer queues: only one
  // thread at a time may then submit to a worker. 1 on success, 0 on failure
  // (the pool must still be stopped and destroyed).
  virtual int TPInit(uint32_t thread_cnt, uint64_t cpu_mask, uint32_t timeout_secs, bool use_fifo) = 0;

  // The watchdog's time-out once TPInit has run, in seconds: how long one
  // entry may keep a worker busy. 0: the watchdog never ends the process.
  virtual uint64_t thread_timeout_secs() const = 0;

  virtual ~ThreadPool() = default;

  // A new pool without workers; free it with ThreadPoolDestroy.
  static ThreadPool* TreadPoolFactory();
  // Frees `pool`; nothing for null.
  static void ThreadPoolDestroy(ThreadPool* pool);
};

namespace threadpool::detail {

// Lets a callable without arguments travel as an entry:
//   auto* task = new Task(std::move(fn));
//   if (pool->TPSubmitAsync(&Task::Run, task) != 0) delete task;
// Once queued, the task belongs to the entry and Run frees it.
struct Task : std::function<void()> {
  using std::function<void()>::function;
  Task() = default;
  explicit Task(std::function<void()>&& fn) : std::function<void()>(std::move(fn)) {}

  // Runs the task's callable once, then frees the task. An empty callable
  // throws std::bad_function_call.
  static void Run(void* task);

  // Submitters allocate tasks and workers free them, at a high rate: their
  // memory is recycled between threads in batches.
  static void* operator new(size_t size);
  static void operator delete(void* task, size_t size);
};

}  // namespace threadpool::detail

}  // namespace dovex::orvo::common
