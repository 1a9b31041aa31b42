#include "common/thread_pool/thread_pthread.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <string>

#include "common/spin_wait.h"
#include "common/sysutils.h"
#include "common/thread_pool/ratelimit_rs.h"
#include "orvo_log.h"

namespace dovex::orvo::common {

namespace {

// The monotonic clock at tick resolution: a worker reads it after every
// entry, and the watchdog only needs whole seconds.
int64_t CoarseMonotonicNanos() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) {
    COMMON_LOG(error) << "Clock_gettime failed.";
    exit(1);
  }
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Retries a semaphore wait that a signal interrupted.
void SemWait(sem_t* sem) {
  while (sem_wait(sem) != 0 && errno == EINTR) {
  }
}

}  // namespace

Thread::~Thread() {
  Stop();
  if (work_sem_ready_) sem_destroy(&work_sem_);
  if (ready_sem_ready_) sem_destroy(&ready_sem_);
  if (lock_ready_) pthread_spin_destroy(&lock_);
}

int Thread::Start(bool use_fifo, uint32_t cpu_idx) {
  cpu_idx_ = static_cast<int>(std::min<uint32_t>(cpu_idx, INT_MAX));
  return Start(use_fifo);
}

int Thread::Start(bool use_fifo) {
  use_fifo_ = use_fifo;
  QueueInit(use_fifo);
  if (sem_init(&work_sem_, 0, 0) != 0) {
    COMMON_LOG(error) << "Init semaphore failed.";
    return kTPWorkerDown;
  }
  work_sem_ready_ = true;
  if (sem_init(&ready_sem_, 0, 0) != 0) {
    COMMON_LOG(error) << "Init semaphore failed.";
    return kTPWorkerDown;
  }
  ready_sem_ready_ = true;
  if (pthread_spin_init(&lock_, PTHREAD_PROCESS_PRIVATE) != 0) {
    COMMON_LOG(error) << "Init spinlock failed.";
    return kTPWorkerDown;
  }
  lock_ready_ = true;
  last_running_ns_.store(CoarseMonotonicNanos(), std::memory_order_relaxed);
  serving_ = true;
  if (pthread_create(&thread_id_, nullptr, &Thread::ThreadProcess, this) != 0) {
    serving_ = false;
    COMMON_LOG(error) << "create thread failed.";
    return kTPWorkerDown;
  }
  joinable_ = true;
  // The caller learns whether the thread could be bound to its CPU, so that a
  // pool never counts on a worker that has already given up.
  SemWait(&ready_sem_);
  if (bind_failed_) {
    pthread_join(thread_id_, nullptr);
    joinable_ = false;
    return kTPWorkerDown;
  }
  accepting_.store(true, std::memory_order_release);
  return kTPOk;
}

int Thread::QueueInit(bool use_fifo) {
  if (use_fifo) {
    high_queue_ = std::make_unique<ThreadWorkFifo>();
    normal_queue_ = std::make_unique<ThreadWorkFifo>();
  } else {
    high_queue_ = std::make_unique<ThreadWorkCASQueue>();
    normal_queue_ = std::make_unique<ThreadWorkCASQueue>();
  }
  high_queue_->reset();
  normal_queue_->reset();
  return 0;
}

int Thread::SubmitFuncAsync(ThreadFunc func, void* arg, bool high) {
  if (!accepting_.load(std::memory_order_acquire)) {
    return kTPWorkerDown;
  }
  ThreadWorkerEntryT entry{func, arg};
  ThreadWorkQueue* queue = high ? high_queue_.get() : normal_queue_.get();
  if (queue->Push(&entry) != kWorkQueueOk) {
    return kTPQueueFull;
  }
  // The worker sets sleeping_ and then looks at its queues once more, so one
  // of the two sides sees the other: either the worker finds this entry, or
  // this post wakes it. A worker that is awake needs no post.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_relaxed)) {
    NotifyWork();
  }
  return kTPOk;
}

bool Thread::GetFuncEntry(ThreadWorkerEntryT* out) {
  // One dequeue in 16 prefers the normal queue, so that a steady stream of
  // high-priority entries cannot hold normal ones back for ever.
  if (dequeue_cnt_ % 16 != 0) {
    return ThreadDequeueInPriority(high_queue_.get(), normal_queue_.get(), out);
  }
  return ThreadDequeueInPriority(normal_queue_.get(), high_queue_.get(), out);
}

bool Thread::ThreadDequeueInPriority(ThreadWorkQueue* first, ThreadWorkQueue* second,
                                     ThreadWorkerEntryT* out) {
  if (first->Pop(out) == kWorkQueueOk || second->Pop(out) == kWorkQueueOk) {
    ++dequeue_cnt_;
    return true;
  }
  return false;
}

int Thread::GetTaskCnt() {
  return normal_queue_->GetShardCnt() + high_queue_->GetShardCnt();
}

void Thread::WaitTimeout() { SemWait(&work_sem_); }

void Thread::NotifyWork() { sem_post(&work_sem_); }

int Thread::Stop() {
  if (!joinable_) {
    return 0;
  }
  accepting_.store(false, std::memory_order_release);
  should_stop_.store(true, std::memory_order_release);
  NotifyWork();
  const int ret = pthread_join(thread_id_, nullptr);
  if (ret == 0) {
    joinable_ = false;
  }
  return ret;
}

void Thread::FeedWatchdog() {
  // The time first: a watchdog that sees the worker no longer waiting then
  // also sees the time it woke.
  last_running_ns_.store(CoarseMonotonicNanos(), std::memory_order_relaxed);
  waiting_.store(false, std::memory_order_release);
}

void Thread::last_running_time(timespec* out) {
  const int64_t ns = last_running_ns_.load(std::memory_order_relaxed);
  out->tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  out->tv_nsec = static_cast<long>(ns % 1'000'000'000);
}

uint32_t Thread::pid() {
  pthread_spin_lock(&lock_);
  const uint32_t pid = pid_;
  pthread_spin_unlock(&lock_);
  return pid;
}

void Thread::SetPid(uint32_t pid) {
  pthread_spin_lock(&lock_);
  pid_ = pid;
  pthread_spin_unlock(&lock_);
}

void Thread::thread_id(pthread_t* tid) {
  ORVO_ASSERT(tid != nullptr);
  pthread_spin_lock(&lock_);
  *tid = thread_id_;
  pthread_spin_unlock(&lock_);
}

WorkerHealth Thread::Health() {
  WorkerHealth health;
  if (!lock_ready_) {
    return health;
  }
  pthread_spin_lock(&lock_);
  health.serving = serving_;
  health.pid = pid_;
  pthread_spin_unlock(&lock_);
  health.waiting = waiting_.load(std::memory_order_acquire);
  health.last_running_ns = last_running_ns_.load(std::memory_order_relaxed);
  return health;
}

bool Thread::SignalIfStillBlocked(const WorkerHealth& seen, int sig) {
  if (!lock_ready_) {
    return false;
  }
  // The thread clears serving_ under the same lock before it ends, so while
  // the lock is held here a serving thread still exists and can be signalled.
  pthread_spin_lock(&lock_);
  const bool blocked = serving_ && !waiting_.load(std::memory_order_acquire) &&
                       last_running_ns_.load(std::memory_order_relaxed) == seen.last_running_ns;
  const bool sent = blocked && pthread_kill(thread_id_, sig) == 0;
  pthread_spin_unlock(&lock_);
  return sent;
}

void* Thread::ThreadProcess(void* arg) {
  static_cast<Thread*>(arg)->Serve();
  return nullptr;
}

bool Thread::BindAndName() {
  std::string name = "orvo_t_all";
  if (cpu_idx_ >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpu_idx_ < CPU_SETSIZE) {
      CPU_SET(cpu_idx_, &set);
    }
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) {
      COMMON_LOG(error) << "Bond thread to CPU#" << cpu_idx_ << " failed.";
      return false;
    }
    COMMON_LOG(debug) << "Bond thread to CPU#" << cpu_idx_ << " success.";
    name = "orvo_t_" + std::to_string(cpu_idx_);
  }
  pthread_setname_np(pthread_self(), name.c_str());
  return true;
}

void Thread::RunEntry(const ThreadWorkerEntryT& entry) {
  entry.func(entry.arg);
  FeedWatchdog();
}

void Thread::MarkWaiting() { waiting_.store(true, std::memory_order_release); }

void Thread::MarkEnded() {
  pthread_spin_lock(&lock_);
  serving_ = false;
  pthread_spin_unlock(&lock_);
}

void Thread::Serve() {
  SetPid(static_cast<uint32_t>(sysutils::GetTid()));
  if (!BindAndName()) {
    bind_failed_ = true;
    MarkEnded();
    sem_post(&ready_sem_);
    return;
  }
  sem_post(&ready_sem_);

  // One backlog line a minute for all workers of all pools.
  static RatelimitState backlog_limit(60, 1);
  ThreadWorkerEntryT entry{};
  while (!should_stop_.load(std::memory_order_acquire)) {
    while (GetFuncEntry(&entry)) {
      const int waiting = GetTaskCnt();
      if (waiting != 0 && RatelimitRS(backlog_limit, "ThreadProcess", __LINE__)) {
        COMMON_LOG(info) << "Thread#" << pid_ << " task cnt: " << waiting << " exceed.";
      }
      RunEntry(entry);
    }
    if (SpinUntil([this] { return GetTaskCnt() != 0 || should_stop(); })) {
      continue;
    }
    sleeping_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (GetFuncEntry(&entry)) {
      sleeping_.store(false, std::memory_order_relaxed);
      RunEntry(entry);
      continue;
    }
    if (should_stop()) {
      break;
    }
    // An idle worker is not blocked, whatever the time since it last fed.
    MarkWaiting();
    WaitTimeout();
    sleeping_.store(false, std::memory_order_relaxed);
    FeedWatchdog();
  }
  sleeping_.store(false, std::memory_order_relaxed);
  // Entries queued before the stop but after the last look at the queues.
  while (GetFuncEntry(&entry)) {
    RunEntry(entry);
  }
  MarkEnded();
}

}  // namespace dovex::orvo::common
