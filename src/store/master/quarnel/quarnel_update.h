#pragma once

#include <functional>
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
// With a fence, a task whose turn comes when the fence does not hold (this
// master led, and its lease's deadline has passed) is refused instead of run:
// a master that may have been deposed changes nothing.
//
// Managers take the pool from their MasterEnv, so that a test can hand them an
// inline runner (test/support/inline_update_runner.h); a subclass replaces
// Enqueue. The statistics run a second instance of their own (a one-thread
// pool of the same kind, without a fence).
class QuarnelUpdate {
 public:
  using Task = std::function<void()>;

  // Why a task did not run.
  enum class Refusal {
    kBusy,     // the queue is full: the caller may try again later
    kStopped,  // the pool is not running (before start-up made it, or stopping)
    kNotLeader,  // the fence did not hold when the task's turn came
  };
  // Told why a task will never run; see Submit.
  using OnRefused = std::function<void(Refusal why)>;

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

  // Queues `task` behind every task submitted before it and returns at once;
  // true when it was queued. Any thread, including the update thread itself.
  //
  // Exactly one of `task` and `on_refused` runs. When the pool does not take
  // the task, it is destroyed without running and `on_refused` runs at once
  // on the caller's thread (kBusy, kStopped); when the fence does not hold at
  // the task's turn, `on_refused` runs there, on the update thread
  // (kNotLeader). A caller that owes someone an answer gives it in
  // `on_refused`. Refusals are logged, at most one line per 5 s per pool.
  bool Submit(Task task, OnRefused on_refused = nullptr);

  // Refuses further tasks, runs every task queued before, then ends the update
  // thread and frees the pool. Idempotent. Not from the update thread.
  void Stop();

 protected:
  // Hands `task` to the update thread: nothing when it was taken, else why
  // not (the task is then dropped).
  virtual std::optional<Refusal> Enqueue(Task task);

 private:
  void LogRefusal(Refusal why);

  const LeaderFence* const fence_;
  const char* const name_;
  // Each pool's own: a flood at one pool must not hide another's refusals.
  common::RatelimitState refusal_log_limit_{5, 1};
  std::mutex mutex_;                       // guards pool_ and stopped_
  common::ThreadPool* pool_ = nullptr;     // owned; null before Init, after Stop
  bool stopped_ = false;                   // Stop has begun: no more submits
};

// "busy", "stopped" or "not leader", for log lines.
const char* RefusalName(QuarnelUpdate::Refusal why);

}  // namespace dovex::orvo::store::qn
