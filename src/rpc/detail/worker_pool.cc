#include "rpc/detail/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <exception>

#include "rpc/detail/log.h"

namespace dovex::orvo::rpc::detail {

namespace {

inline void CpuRelax() { __builtin_ia32_pause(); }

// One worker at a time spins, and briefly: long enough to catch the next
// task under load, short enough that an idle pool costs nothing
// noticeable. After kMaxSpinMisses spins in a row that found nothing, the
// workers stop spinning until a sleeper is woken within kSpinTime of
// falling asleep (work came as quickly as a spin would have caught it).
constexpr int kMaxSpinners = 1;
constexpr auto kSpinTime = std::chrono::microseconds(20);
constexpr int kMaxSpinMisses = 8;

thread_local bool t_on_worker = false;

}  // namespace

WorkerPool::WorkerPool(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      t_on_worker = true;
      Loop();
    });
    pthread_setname_np(threads_.back().native_handle(), "rpc_worker");
  }
}

bool WorkerPool::OnWorkerThread() { return t_on_worker; }

void WorkerPool::SubmitBatch(const Task* tasks, size_t n) {
  if (n == 0) return;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.insert(queue_.end(), tasks, tasks + n);
    queued_.store(queue_.size(), std::memory_order_release);
    UpdateIdleHintLocked();
    wake = ShouldWakeLocked();
  }
  if (wake) cv_.notify_one();
}

size_t WorkerPool::SubmitToIdle(const Task* tasks, size_t n) {
  if (n == 0) return 0;
  bool wake;
  size_t take;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Sleepers and spinners are idle; each queued task will take one.
    const long idle = long(sleeping_) + spinning_.load() - long(queue_.size());
    take = idle <= 0 ? 0 : std::min(n, size_t(idle));
    if (take == 0) return 0;
    queue_.insert(queue_.end(), tasks, tasks + take);
    queued_.store(queue_.size(), std::memory_order_release);
    UpdateIdleHintLocked();
    wake = ShouldWakeLocked();
  }
  if (wake) cv_.notify_one();
  return take;
}

bool WorkerPool::ShouldWakeLocked() {
  if (sleeping_ == waking_ || spinning_.load() != 0) return false;
  if (static_cast<size_t>(waking_) >= queue_.size()) return false;
  ++waking_;
  return true;
}

bool WorkerPool::SpinForWork() {
  if (spin_misses_.load(std::memory_order_relaxed) >= kMaxSpinMisses) return false;
  if (spinning_.fetch_add(1) >= kMaxSpinners) {
    spinning_.fetch_sub(1);
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  bool found = false;
  for (int i = 0; !found; ++i) {
    found = queued_.load(std::memory_order_acquire) > 0;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
    CpuRelax();
  }
  spinning_.fetch_sub(1);
  if (found) {
    spin_misses_.store(0, std::memory_order_relaxed);
  } else {
    spin_misses_.fetch_add(1, std::memory_order_relaxed);
  }
  return found;
}

void WorkerPool::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      lock.unlock();
      SpinForWork();
      lock.lock();
      if (queue_.empty()) {
        const auto asleep = std::chrono::steady_clock::now();
        do {
          ++sleeping_;
          UpdateIdleHintLocked();
          cv_.wait(lock);
          --sleeping_;
          UpdateIdleHintLocked();
          if (waking_ > 0) --waking_;
        } while (queue_.empty());
        if (std::chrono::steady_clock::now() - asleep < kSpinTime) {
          spin_misses_.store(0, std::memory_order_relaxed);
        }
      }
    }
    const Task task = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    UpdateIdleHintLocked();
    // Hand the rest on: wake the next sleeper rather than making the
    // submitter wake them all.
    const bool wake_next = ShouldWakeLocked();
    lock.unlock();
    if (wake_next) cv_.notify_one();
    try {
      task.fn(task.arg);
    } catch (const std::exception& e) {
      RPC_LOG(error) << "a task of the RPC layer threw: " << e.what();
    } catch (...) {
      RPC_LOG(error) << "a task of the RPC layer threw a non-standard exception";
    }
    lock.lock();
  }
}

}  // namespace dovex::orvo::rpc::detail
