#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/thread_pool/thread_pool.h"
#include "common/thread_pool/thread_work_queue.h"

namespace dovex::orvo::common {

// What the watchdog needs to know of a worker, read in one go.
struct WorkerHealth {
  bool serving = false;  // the thread runs and has not ended
  bool waiting = false;  // it waits for work, so it cannot be blocked
  int64_t last_running_ns = 0;  // the monotonic clock when it last fed its watchdog
  uint32_t pid = 0;  // kernel thread id
};

// One worker of a thread pool: a POSIX thread with a high-priority and a
// normal queue of its own. Of every 16 entries it takes, 15 prefer the
// high-priority queue and one the normal queue. It feeds its watchdog after
// every entry and every wake-up. Out of work, it looks again for a short
// while before it sleeps, and submitters post its semaphore only while it
// sleeps.
//
// The pool constructs its workers, starts each once, stops each once and
// destroys them after they ended.
class Thread {
 public:
  Thread() = default;
  // Frees the queues (entries left in them are not run) and the semaphore;
  // stops the thread first if it still runs.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Sets up the queues and starts the thread, unpinned or pinned to CPU
  // `cpu_idx`. Returns once the thread serves: 0, or -3 when a resource
  // cannot be set up or the thread cannot be bound to its CPU (the thread has
  // then ended).
  int Start(bool use_fifo);
  int Start(bool use_fifo, uint32_t cpu_idx);

  // Creates both queues (single-producer rings when `use_fifo`, else
  // many-producer queues). 0.
  int QueueInit(bool use_fifo);

  // Queues func(arg) on the high-priority or the normal queue and wakes the
  // thread when it sleeps. 0; -2 the queue is full; -3 the worker is not
  // serving (never started, or stopped).
  int SubmitFuncAsync(ThreadFunc func, void* arg, bool high);

  // The next entry in priority order; false when both queues are empty.
  bool GetFuncEntry(ThreadWorkerEntryT* out);
  // Pops from `first`, else from `second`; counts a success.
  bool ThreadDequeueInPriority(ThreadWorkQueue* first, ThreadWorkQueue* second, ThreadWorkerEntryT* out);
  // Entries waiting in both queues.
  int GetTaskCnt();

  // Waits until the thread is woken.
  void WaitTimeout();
  // Wakes the thread once.
  void NotifyWork();

  // Makes the thread run every entry queued so far and end, and joins it.
  // 0; also for a worker that never started or was stopped before.
  int Stop();

  // Records now as the last time the thread showed it is alive; called by
  // the thread itself.
  void FeedWatchdog();

  // The last time the thread fed its watchdog (monotonic clock).
  void last_running_time(timespec* out);
  uint32_t pid();
  void SetPid(uint32_t pid);
  void thread_id(pthread_t* tid);
  int cpu_idx() const { return cpu_idx_; }
  bool should_stop() const { return should_stop_.load(std::memory_order_acquire); }

  // The watchdog's view of this worker.
  WorkerHealth Health();
  // Sends `sig` to the thread, provided it still serves and has neither fed
  // its watchdog nor gone waiting since `seen` was read. True when sent.
  bool SignalIfStillBlocked(const WorkerHealth& seen, int sig);

 private:
  static void* ThreadProcess(void* arg);
  void Serve();
  // Pins the calling thread to cpu_idx_ and names it; false when binding fails.
  bool BindAndName();
  void RunEntry(const ThreadWorkerEntryT& entry);
  void MarkWaiting();
  void MarkEnded();

  std::unique_ptr<ThreadWorkQueue> high_queue_;
  std::unique_ptr<ThreadWorkQueue> normal_queue_;
  bool use_fifo_ = false;
  pthread_t thread_id_{};
  uint32_t pid_ = 0;
  int cpu_idx_ = -1;  // -1: not pinned
  sem_t work_sem_;    // posted when the thread sleeps, per stop and per watchdog pass
  sem_t ready_sem_;   // posted once by the thread when it serves or gave up
  std::atomic<bool> should_stop_{false};
  std::atomic<bool> accepting_{false};  // submits are taken
  std::atomic<bool> sleeping_{false};   // the thread waits, or is about to, on work_sem_
  // The last time the thread fed its watchdog (monotonic clock, ns), and
  // whether it waits for work since; written by the thread alone.
  std::atomic<int64_t> last_running_ns_{0};
  std::atomic<bool> waiting_{false};
  uint32_t dequeue_cnt_ = 1;
  pthread_spinlock_t lock_;  // guards pid_ and serving_

  bool serving_ = false;      // the thread runs: set before it starts, cleared as it ends
  bool bind_failed_ = false;  // written by the thread before it posts ready_sem_
  bool work_sem_ready_ = false;
  bool ready_sem_ready_ = false;
  bool lock_ready_ = false;
  bool joinable_ = false;  // created and not joined yet
};

}  // namespace dovex::orvo::common
