#pragma once

#include <memory>

#include "rpc/detail/connection_reaper.h"
#include "rpc/detail/io_lanes.h"
#include "rpc/detail/timer_thread.h"
#include "rpc/detail/worker_pool.h"

namespace dovex::orvo::rpc::detail {

// The threads of the RPC layer, shared by every server and channel of the
// process and started on first use: a few I/O lanes (one io_context each;
// their threads read, cut frames and hand work on, or serve a call that
// came alone themselves) and as many for new connections, the worker pool
// (`bthread_concurrency` threads), the timer thread and the thread that
// tears closed connections down. They live until the process exits.
class Runtime {
 public:
  static Runtime& Get();

  // The I/O context for a client's connection, or a server's that
  // completed a request (round robin).
  boost::asio::io_context& NextIo() { return lanes_->Next(); }
  // The I/O context for a new connection, read there until its first
  // request is whole (round robin).
  boost::asio::io_context& NewcomersIo() { return lanes_->Newcomers(); }
  IoLanes& lanes() { return *lanes_; }
  WorkerPool& workers() { return *workers_; }
  TimerThread& timers() { return *timers_; }
  ConnectionReaper& reaper() { return *reaper_; }

 private:
  Runtime();

  std::unique_ptr<IoLanes> lanes_;
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<TimerThread> timers_;
  std::unique_ptr<ConnectionReaper> reaper_;
};

}  // namespace dovex::orvo::rpc::detail
