#include "rpc/detail/worker_pool.h"

#include <pthread.h>

#include <exception>

#include "rpc/detail/log.h"

namespace dovex::orvo::rpc::detail {

WorkerPool::WorkerPool(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { Loop(); });
    pthread_setname_np(threads_.back().native_handle(), "rpc_worker");
  }
}

void WorkerPool::Submit(Fn fn, void* arg) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(Task{fn, arg});
    wake = idle_ > 0;
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::SubmitBatch(const Task* tasks, size_t n) {
  if (n == 0) return;
  int wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.insert(queue_.end(), tasks, tasks + n);
    wake = std::min<int>(idle_, static_cast<int>(n));
  }
  if (wake == 1) {
    cv_.notify_one();
  } else if (wake > 1) {
    cv_.notify_all();
  }
}

void WorkerPool::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (queue_.empty()) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    const Task task = queue_.front();
    queue_.pop_front();
    lock.unlock();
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
