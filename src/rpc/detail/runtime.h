#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "rpc/detail/connection_reaper.h"
#include "rpc/detail/io_lanes.h"
#include "rpc/detail/server_lane.h"
#include "rpc/detail/timer_thread.h"
#include "rpc/detail/worker_pool.h"

namespace dovex::orvo::rpc::detail {

// The threads of the RPC layer, shared by every server and channel of the
// process and started on first use: a few I/O lanes (one io_context each;
// their threads read, cut frames and hand work on, or serve a call that
// came alone themselves), the worker pool (`bthread_concurrency` threads),
// the timer thread and the thread that tears closed connections down. The
// first server to start adds as many lanes for its peers' new connections
// and the servers' own thread (ServerLane). They live until the process
// exits.
//
// Where a server's connection is read: on a newcomers' lane until it has
// completed a request, again whenever the frame it is sending is larger
// than a read buffer (a write to it waiting for room or not), and for as
// long as it speaks HTTP; on the other lanes, beside the clients'
// connections, otherwise. Peers that open connections and never finish a
// request, that begin large frames or HTTP bodies and abandon them (a
// request completed first or not), so keep the newcomers' lanes busy, not
// the lanes where established peers' small calls are read.
class Runtime {
 public:
  static Runtime& Get();

  // The lanes connections of `kind` read on: a server's new ones, those
  // sending a large frame and those in the middle of an HTTP request on the
  // newcomers' lanes; clients' and servers' established ones on the others.
  IoLanes& lanes(LaneKind kind) { return kind == LaneKind::kNewcomers ? serving().newcomers : *lanes_; }
  // Where servers run their own timers and stop (ServerLane).
  boost::asio::io_context& ServerIo() { return serving().own.io(); }
  // The count of calls in flight over the connections of `io`'s lane (see
  // IoLanes::CallsOf); a count of its own for any other context.
  std::atomic<int>& CallsOf(boost::asio::io_context& io);

  WorkerPool& workers() { return *workers_; }
  TimerThread& timers() { return *timers_; }
  ConnectionReaper& reaper() { return *reaper_; }

 private:
  // What only a process that serves starts.
  struct Serving {
    explicit Serving(int lanes);
    IoLanes newcomers;
    ServerLane own;
  };

  Runtime();
  Serving& serving();

  std::unique_ptr<IoLanes> lanes_;
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<TimerThread> timers_;
  std::unique_ptr<ConnectionReaper> reaper_;
  std::once_flag serving_once_;
  std::atomic<Serving*> serving_{nullptr};  // never destroyed, as the runtime
};

}  // namespace dovex::orvo::rpc::detail
