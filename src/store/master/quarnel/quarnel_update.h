#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/thread_pool/ratelimit_rs.h"

namespace dovex::orvo::common {
class ThreadPool;
}  // namespace dovex::orvo::common

namespace dovex::orvo::store {
class LeaderFence;
}  // namespace dovex::orvo::store

namespace dovex::orvo::store::qn {

// The update pool: one worker thread, the update thread, on which every change
// of the cluster state runs (disks, topology, pools, maps, PGs, admin
// commands), one task at a time in submission order.
//
// Two doors, one queue. Work that enters from outside (RPC hand-offs, console
// commands) comes through SubmitFromOutside and is bounded: while the queue
// holds its bound, it is refused busy, so a flood of callers is answered
// ELIMIT rather than growing the master without limit. Work the master hands
// itself (from the update thread, the timer, the store's completions, the
// command thread) comes through Submit and is never refused for room: beyond
// the bound it waits in the pool's backlog and is handed to the update thread,
// still in submission order, as the queue drains. A dropped internal task
// would leave a PG, a disk collection or a pool write waiting for ever.
//
// With a fence, a task whose turn comes when the fence does not hold (this
// master led, and its lease's deadline has passed) is refused instead of run:
// a master that may have been deposed changes nothing.
//
// Managers take the pool from their MasterEnv, so that a test can hand them an
// inline runner (test/support/inline_update_runner.h); a subclass replaces
// Enqueue. The statistics and the PG command thread run instances of their
// own (one-thread pools of the same kind, without a fence).
class QuarnelUpdate {
 public:
  using Task = std::function<void()>;

  // Why a task did not run.
  enum class Refusal {
    kBusy,     // outside work only: the queue is full, the caller may try again later
    kStopped,  // the pool is not running (before start-up made it, or stopping)
    kNotLeader,  // the fence did not hold when the task's turn came
  };
  // Told why a task will never run; see Submit.
  using OnRefused = std::function<void(Refusal why)>;

  // Tasks the queue holds at most: the worker's queue capacity.
  static constexpr size_t kDefaultQueueBound = 32768;

  // The process's pool holder, built on first use with no pool, fenced by the
  // process's LeaderFence.
  static QuarnelUpdate& GetInstance();

  // `fence` (not owned, may be null: no fence) must outlive the pool; `name`
  // (a literal) names the pool in log lines.
  explicit QuarnelUpdate(const LeaderFence* fence = nullptr, const char* name = "update pool")
      : fence_(fence), name_(name) {}
  // Stops the pool if it still runs.
  virtual ~QuarnelUpdate();
  QuarnelUpdate(const QuarnelUpdate&) = delete;
  QuarnelUpdate& operator=(const QuarnelUpdate&) = delete;

  // Starts the update thread (once; true again while it runs). False when the
  // pool cannot start; nothing is left allocated then. Start-up treats false
  // as fatal.
  bool Init();

  // The master's own work: queues `task` behind every task submitted before
  // it and returns at once; true when it was queued (or waits in the
  // backlog). Any thread, including the update thread itself.
  //
  // Exactly one of `task` and `on_refused` runs. Only a pool that is not
  // running refuses (kStopped: at once, on the caller's thread, or for a task
  // still in the backlog when the pool stops, on the thread that finds it
  // stopped); when the fence does not hold at the task's turn, `on_refused`
  // runs there, on the update thread (kNotLeader). A caller that owes someone
  // an answer gives it in `on_refused`. Refusals are logged, at most one line
  // per 5 s per pool.
  bool Submit(Task task, OnRefused on_refused = nullptr);

  // Work from outside: as Submit, but refused kBusy (at once, on the caller's
  // thread) while the queue and the backlog together hold the bound.
  bool SubmitFromOutside(Task task, OnRefused on_refused = nullptr);

  // A further slice of outside work already admitted (a console command that
  // takes what it needs in several tasks): never refused for room, since the
  // caller is owed an answer.
  bool ContinueOutside(Task task, OnRefused on_refused = nullptr);

  // The queue's bound (kDefaultQueueBound unless set; at least 1). Tests make
  // it tiny to reach the full queue.
  void set_queue_bound(size_t bound);

  // Refuses further tasks, runs every task queued before, then ends the update
  // thread and frees the pool; tasks still in the backlog are refused
  // kStopped. Idempotent. Not from the update thread.
  void Stop();

 protected:
  // Hands `task` to the update thread: nothing when it was taken, else why
  // not (the task is then dropped). kBusy from here keeps the master's own
  // work in the backlog until room comes.
  virtual std::optional<Refusal> Enqueue(Task task);

  // Hands backlog tasks to Enqueue while the queue has room, in order. Runs
  // after every task; a subclass whose Enqueue refused kBusy calls it when it
  // takes tasks again.
  void MoveBacklog();

 private:
  struct Pending;
  using PendingPtr = std::shared_ptr<Pending>;
  bool Admit(Task task, OnRefused on_refused, bool from_outside);
  // The task Enqueue gets for `pending`: counts its start, runs it, then
  // moves the backlog on.
  Task Queued(const PendingPtr& pending);
  void LogRefusal(Refusal why);
  void LogBacklog();
  // Mirrors queued_ and the backlog's size for the lock-free checks; with
  // lane_mutex_ held.
  void Recount();

  const LeaderFence* const fence_;
  const char* const name_;
  // Each pool's own: a flood at one pool must not hide another's refusals.
  common::RatelimitState refusal_log_limit_{5, 1};
  common::RatelimitState backlog_log_limit_{5, 1};
  std::mutex mutex_;                       // guards pool_ and stopped_
  common::ThreadPool* pool_ = nullptr;     // owned; null before Init, after Stop
  bool stopped_ = false;                   // Stop has begun: no more submits

  // Read without a lock, so that a flood of refused callers does not slow
  // the update thread down: Stop has begun; tasks queued or waiting; tasks
  // waiting in the backlog; the bound.
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> load_{0};
  std::atomic<size_t> waiting_{0};
  std::atomic<size_t> bound_{kDefaultQueueBound};

  std::mutex lane_mutex_;  // guards the members below; never held across Enqueue
  size_t queued_ = 0;            // handed to Enqueue (or about to be), not started
  std::deque<PendingPtr> backlog_;  // accepted, waiting for room, in order
  bool moving_ = false;          // a thread is handing the backlog on
  bool move_again_ = false;      // room came while it did: it looks once more
};

// "busy", "stopped" or "not leader", for log lines.
const char* RefusalName(QuarnelUpdate::Refusal why);

}  // namespace dovex::orvo::store::qn
