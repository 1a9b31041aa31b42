#include "rpc/detail/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <exception>

#include "rpc/detail/log.h"

namespace dovex::orvo::rpc::detail {

namespace {

inline void CpuRelax() { __builtin_ia32_pause(); }

constexpr auto kSpinTime = std::chrono::microseconds(50);

}  // namespace

WorkerPool::WorkerPool(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { Loop(); });
    pthread_setname_np(threads_.back().native_handle(), "rpc_worker");
  }
}

void WorkerPool::SubmitBatch(const Task* tasks, size_t n) {
  if (n == 0) return;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.insert(queue_.end(), tasks, tasks + n);
    queued_.store(queue_.size(), std::memory_order_release);
    wake = ShouldWakeLocked();
  }
  if (wake) cv_.notify_one();
}

bool WorkerPool::ShouldWakeLocked() {
  if (sleeping_ == waking_ || spinning_.load() != 0) return false;
  if (static_cast<size_t>(waking_) >= queue_.size()) return false;
  ++waking_;
  return true;
}

bool WorkerPool::SpinForWork() {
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
  return found;
}

void WorkerPool::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      lock.unlock();
      SpinForWork();
      lock.lock();
      while (queue_.empty()) {
        ++sleeping_;
        cv_.wait(lock);
        --sleeping_;
        if (waking_ > 0) --waking_;
      }
    }
    const Task task = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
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
