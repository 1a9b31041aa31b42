/*
 * Runs a fixed array of workers, hands them entries in turn or by index, and watches for one stuck
 * in an entry. Initialisation settles the time-out, starts the workers one by one and only then
 * arms the watchdog. Each watchdog pass runs on the timer, takes a snapshot of every worker's
 * health, and schedules the next pass when it is done. Submitters and the watchdog both read the
 * worker array without a lock, so it has to stay in place until the timer is shut down and the
 * workers are joined.
 */
#include "common/thread_pool/thread_pool_pthread.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "common/block_recycler.h"
#include "common/configs.h"
#include "orvo_log.h"

namespace dovex::orvo::common {

namespace {

constexpr int32_t kWatchdogPeriodMs = 1000;
constexpr int64_t kNanosPerSec = 1'000'000'000;


// thread_timeout_secs of the program's configuration file (its default when
// the file does not exist).
uint64_t ConfiguredTimeoutSecs() {
  Configs configs("global");
  configs.ReadConfFile(ProgramConfigFile());
  return configs.thread_timeout_secs;
}

}  // namespace

int ThreadPool::TPInit(uint32_t thread_cnt, uint64_t cpu_mask, bool use_fifo) {
  return TPInit(thread_cnt, cpu_mask, 0, use_fifo);
}

ThreadPool* ThreadPool::TreadPoolFactory() { return new ThreadPoolPthread(); }

void ThreadPool::ThreadPoolDestroy(ThreadPool* pool) { delete pool; }

void threadpool::detail::Task::Run(void* task) {
  // Ownership is taken before the call, so the task is freed even when its callable throws.
  std::unique_ptr<Task> owned(static_cast<Task*>(task));
  (*owned)();
}

using TaskBlocks = BlockRecycler<sizeof(threadpool::detail::Task), alignof(threadpool::detail::Task)>;

void* threadpool::detail::Task::operator new(size_t size) { return TaskBlocks::Allocate(size); }

void threadpool::detail::Task::operator delete(void* task, size_t size) { TaskBlocks::Free(task, size); }

ThreadPoolPthread::~ThreadPoolPthread() {
  // The watchdog first: it reads the workers.
  timer_.ShutDown();
  // Harmless after an earlier TPStop, since a worker already joined returns at once; it also ends
  // workers left running by a TPInit that failed halfway.
  TPStop();
  threads_.reset();
}

int ThreadPoolPthread::TPInit(uint32_t thread_cnt, uint64_t cpu_mask, uint32_t timeout_secs, bool use_fifo) {
  // The array also stays after a failed worker start, so such a pool cannot be initialised again;
  // a failure before the array is made leaves that open.
  if (threads_ != nullptr) {
    COMMON_LOG(error) << "Thread pool is already initialised.";
    return 0;
  }
  if (cpu_mask == 0 && thread_cnt == 0) {
    COMMON_LOG(info) << "Invalid Param, cpu-mask:0 and 0 thread_cnt.";
    return 0;
  }
  thread_timeout_secs_ = timeout_secs;
  if (timeout_secs == 0) {
    try {
      thread_timeout_secs_ = ConfiguredTimeoutSecs();
    } catch (const std::exception& e) {
      COMMON_LOG(error) << "Read thread_timeout_secs from " << ProgramConfigFile() << " failed: " << e.what();
      return 0;
    }
  }
  use_fifo_ = use_fifo;
  cpu_mask_ = cpu_mask;

  if (cpu_mask != 0) {
    // One worker per set bit; worker i runs on the i-th lowest CPU of the mask.
    thread_cnt_ = static_cast<uint32_t>(__builtin_popcountll(cpu_mask));
    threads_ = std::make_unique<Thread[]>(thread_cnt_);
    uint64_t rest = cpu_mask;
    for (uint32_t i = 0; i < thread_cnt_; ++i) {
      const uint32_t cpu = static_cast<uint32_t>(__builtin_ctzll(rest));
      const int ret = threads_[i].Start(use_fifo, cpu);
      COMMON_LOG(debug) << "Starting Thread#" << i << " on CPU#" << cpu << ".";
      if (ret != 0) {
        COMMON_LOG(error) << "Start Thread#" << i << " on CPU#" << cpu << " failed.";
        // Workers started so far keep running until TPStop or the destructor; those not started
        // refuse entries with kTPWorkerDown.
        return 0;
      }
      // Clears the lowest set bit. With mask 0b1010, worker 0 gets CPU 1, rest becomes 0b1000, and
      // worker 1 gets CPU 3.
      rest &= rest - 1;
    }
  } else {
    thread_cnt_ = thread_cnt;
    threads_ = std::make_unique<Thread[]>(thread_cnt_);
    for (uint32_t i = 0; i < thread_cnt_; ++i) {
      if (threads_[i].Start(use_fifo) != 0) {
        COMMON_LOG(error) << "Start Thread#" << i << " failed.";
        return 0;
      }
    }
  }
  ArmWatchdog();
  return 1;
}

int ThreadPoolPthread::Submit(ThreadFunc func, void* arg, bool high) {
  // Also keeps the modulo below from dividing by zero before TPInit has run.
  if (thread_cnt_ == 0) {
    return kTPBadIndex;
  }
  // A plain read and store: submitters that race may pick the same worker,
  // which is harmless and spares every submit a locked increment.
  const uint32_t turn = next_thread_.load(std::memory_order_relaxed);
  next_thread_.store(turn + 1, std::memory_order_relaxed);
  return threads_[turn % thread_cnt_].SubmitFuncAsync(func, arg, high);
}

int ThreadPoolPthread::TPSubmitAsync(ThreadFunc func, void* arg) { return Submit(func, arg, false); }

int ThreadPoolPthread::TPSubmitAsyncHighPri(ThreadFunc func, void* arg) { return Submit(func, arg, true); }

int ThreadPoolPthread::TPSubmitAsync(uint32_t idx, ThreadFunc func, void* arg) {
  if (idx >= thread_cnt_) {
    COMMON_LOG(error) << "Invalid Param.";
    return kTPBadIndex;
  }
  return threads_[idx].SubmitFuncAsync(func, arg, false);
}

int ThreadPoolPthread::TPSubmitAsyncHighPri(uint32_t idx, ThreadFunc func, void* arg) {
  if (idx >= thread_cnt_) {
    COMMON_LOG(error) << "Invalid Param.";
    return kTPBadIndex;
  }
  return threads_[idx].SubmitFuncAsync(func, arg, true);
}

int ThreadPoolPthread::TPStop() {
  int ret = 0;
  for (uint32_t i = 0; i < thread_cnt_; ++i) {
    // Stop joins the worker, so each one drains its queues before the next is told to stop.
    ret = threads_[i].Stop();
  }
  return ret;
}

void ThreadPoolPthread::ArmWatchdog() {
  // Schedules a single pass; as WatchDog re-arms only at its end, passes never overlap, and a slow
  // pass delays the next.
  timer_.AddEventAfter(kWatchdogPeriodMs, new ThreadPoolWatchdogContext(this));
}

void ThreadPoolPthread::WatchDog() {
  for (uint32_t i = 0; i < thread_cnt_; ++i) {
    Thread& worker = threads_[i];
    const WorkerHealth health = worker.Health();
    // A worker that never started or has ended is neither watched nor woken.
    if (!health.serving) {
      continue;
    }
    timespec now{};
    const int ret = clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    ORVO_ASSERT(ret == 0);
    // Only a worker busy with an entry can be blocked; one waiting for work
    // is not, however long ago it last fed its watchdog.
    const int64_t busy_ns = static_cast<int64_t>(now.tv_sec) * kNanosPerSec + now.tv_nsec - health.last_running_ns;
    // With a time-out of 30, a worker that last fed 31.5 seconds ago is over the limit and logged
    // as blocked for 31 secs.
    if (thread_timeout_secs_ != 0 && !health.waiting &&
        busy_ns >= static_cast<int64_t>(thread_timeout_secs_) * kNanosPerSec) {
      COMMON_LOG(error) << "Thread#" << health.pid << " block for " << busy_ns / kNanosPerSec << " secs";
      StackTrace(health.pid);
      // Flushed before the signal, which may end the process.
      Logger::Flush();
      // The snapshot may be stale after the logging: if the worker has finished its entry since,
      // its feed time differs and no signal is sent.
      worker.SignalIfStillBlocked(health, SIGABRT);
    }
    // A surplus post is harmless: an idle worker looks at its queues, finds them empty and sleeps
    // again.
    worker.NotifyWork();
  }
  watchdog_passes_.fetch_add(1, std::memory_order_release);
  ArmWatchdog();
}

void ThreadPoolPthread::StackTrace(uint64_t tid) {
  const std::string path = "/proc/" + std::to_string(tid) + "/stack";
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return;
  }
  char buf[4096];
  // One read only, so a stack text longer than the buffer is cut.
  const ssize_t n = ::read(fd, buf, sizeof(buf));
  if (n > 0) {
    COMMON_LOG(error) << "\n" << std::string(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

void ThreadPoolWatchdogContext::Finish(int) { pool_->WatchDog(); }

}  // namespace dovex::orvo::common
