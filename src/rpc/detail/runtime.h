#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "rpc/detail/timer_thread.h"
#include "rpc/detail/worker_pool.h"

namespace dovex::orvo::rpc::detail {

// The threads of the RPC layer, shared by every server and channel of the
// process and started on first use: a few I/O threads (one io_context each;
// they only read, cut frames and hand work on), the worker pool
// (`bthread_concurrency` threads) and the timer thread. They live until the
// process exits.
class Runtime {
 public:
  static Runtime& Get();

  // The I/O context for a new connection (round robin).
  boost::asio::io_context& NextIo();
  WorkerPool& workers() { return *workers_; }
  TimerThread& timers() { return *timers_; }

 private:
  Runtime();

  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> io_threads_;
  std::atomic<uint32_t> next_io_{0};
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<TimerThread> timers_;
};

}  // namespace dovex::orvo::rpc::detail
