#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace dovex::orvo::rpc::detail {

// Where a connection reads (Runtime): on the lanes for servers' new
// connections, or on the others, beside clients' connections, which stay on
// the lane they were given.
enum class LaneKind { kStays, kNewcomers, kEstablished };

// A set of I/O threads: one lane (an io_context) per thread, each served by
// one owner thread at a time (Runtime says which connections read where).
//
// A call that arrives alone is cheapest served by the thread that read it:
// handing it to a worker costs a wake-up, which is most of a small call's
// time. But handlers may block, and the other connections of the lane must
// not wait for them. So the owner may run one task in place (RunHere), while
// a watcher looks at the lanes: every kCheckEvery while it finds a task
// running, less often while the tasks are over before it looks, and not at
// all once none ran for a while. An owner still in its task after
// kHoldBoundUs loses the lane to a standby thread (started when none is
// parked), which reads on; the old owner finishes its task and parks as a
// standby itself. While a lane has such a thread still in its task, nothing
// runs in place on it.
class IoLanes {
 public:
  using Fn = void (*)(void*);

  // `count` lanes (one at least), their threads named `name`.
  IoLanes(int count, const char* name);
  IoLanes(const IoLanes&) = delete;
  IoLanes& operator=(const IoLanes&) = delete;

  // A lane for a connection (round robin).
  boost::asio::io_context& Next();
  // Every lane.
  std::vector<boost::asio::io_context*> All();

  // On the owner thread of `io`'s lane: runs fn(arg) here and returns true;
  // false (fn not run) on any other thread, or when the lane must not run
  // tasks in place now.
  static bool RunHere(boost::asio::io_context& io, Fn fn, void* arg);
  // The count of calls in flight over the connections of `io`'s lane; null
  // when `io` is not a lane of these.
  std::atomic<int>* CallsOf(boost::asio::io_context& io);

  // Defined where they are used.
  struct Tenure;
  struct Lane;

 private:
  void Serve(Lane* lane);
  void Watch();
  // Hands `lane` to a parked standby thread, or to a new one. Under mu_.
  void HandOverLocked(Lane* lane);
  void WakeWatcher();

  const char* const name_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<uint32_t> next_{0};

  std::mutex mu_;
  std::condition_variable watch_cv_;
  std::condition_variable standby_cv_;
  std::vector<Lane*> handovers_;  // lanes waiting for a standby, under mu_
  int standby_ = 0;               // parked standby threads, under mu_
  std::atomic<bool> watcher_parked_{false};
  std::vector<std::thread> threads_;  // under mu_
};

}  // namespace dovex::orvo::rpc::detail
