#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/thread_pool/ratelimit_rs.h"
#include "store/master/quarnel/env/fair_share.h"
#include "store/master/quarnel/env/peer_lanes.h"

namespace dovex::orvo::common {
class ThreadPool;
}  // namespace dovex::orvo::common

namespace dovex::orvo::store {
class LeaderFence;
}  // namespace dovex::orvo::store

namespace dovex::orvo::store::qn {

// The update pool: one worker thread, the update thread, on which every change
// of the cluster state runs (disks, topology, pools, maps, PGs, admin
// commands), one task at a time.
//
// Three doors, one per class of work (fair_share.h), each with a queue of its
// own; within a class tasks run in submission order (outside calls: each
// peer's), and the thread is shared between the classes by FairShare, so
// that none can starve another:
// - Submit: the master's own work (from the update thread, the timer, the
//   store's completions, the command thread). Never refused for room: a
//   dropped internal task would leave a PG, a disk collection or a pool write
//   waiting for ever.
// - SubmitLiveness: storage nodes' liveness calls (heartbeat, bootstrap,
//   registration, down checks). Bounded by a count of their own, which no
//   other caller's flood can fill: a busy master must not declare healthy
//   disks down.
// - SubmitFromOutside: every other call from outside (RPC hand-offs, console
//   commands). Bounded by a count and by the memory its queued requests hold,
//   shared between the peer addresses the calls come from (PeerLanes): past
//   either bound, a call from the heaviest holders is refused busy, so that a
//   flood is answered ELIMIT rather than growing the master, while a call
//   from a clearly lighter peer takes the place of the heaviest holder's
//   newest one.
//   So one peer's flood, or a few peers', never fills the room of the
//   others. The outside calls of different peers run in turn.
//   ContinueOutside queues the further slices of a call already admitted,
//   never refused for room (ContinueLiveness likewise for a liveness call).
//
// Only one task at a time is handed to the worker's own queue: the choice of
// the next one is made when the running task ends, with what waits then.
//
// With a fence, a task whose turn comes when the fence does not hold (this
// master led, and its lease's deadline has passed) is refused instead of run:
// a master that may have been deposed changes nothing.
//
// Every store call a task makes ends, retries included, within half the
// worker's watchdog time-out from the task's start (call_bounds.h): a stalled
// store fails the task's calls, it never holds the thread until the watchdog
// ends the process.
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
    kBusy,     // outside work only: its bound is reached, the caller may try again later
    kStopped,  // the pool is not running (before start-up made it, or stopping)
    kNotLeader,  // the fence did not hold when the task's turn came
  };
  // Told why a task will never run; see Submit.
  using OnRefused = std::function<void(Refusal why)>;

  // Calls from outside waiting at most, and the liveness calls likewise: a
  // storage node has one batch in flight, so 32,768 is several times the
  // nodes of 200,000 disks.
  static constexpr size_t kDefaultQueueBound = 32768;
  static constexpr size_t kDefaultLivenessBound = 32768;
  // What the requests of queued outside calls may hold (parsed, in memory).
  static constexpr size_t kDefaultOutsideBudget = size_t{256} << 20;
  // How long one task of work from a peer may hold the thread: work that
  // can take longer (a large batch, a dump) is cut into slices of this much.
  static constexpr std::chrono::milliseconds kTaskBudget{50};
  // A task that keeps the thread this long on a core, its own CPU time
  // (however busy the machine), holds every heartbeat behind it for at least
  // as long: it is logged at warning, "<pool name>: a task ran <n> ms on the
  // CPU.", at most once per 5 s.
  static constexpr std::chrono::milliseconds kLongTaskCpu{1000};

  // The process's pool holder, built on first use with no pool, fenced by the
  // process's LeaderFence.
  static QuarnelUpdate& GetInstance();

  // `fence` (not owned, may be null: no fence) must outlive the pool; `name`
  // (a literal) names the pool in log lines.
  explicit QuarnelUpdate(LeaderFence* fence = nullptr, const char* name = "update pool")
      : fence_(fence), name_(name) {}
  // Stops the pool if it still runs.
  virtual ~QuarnelUpdate();
  QuarnelUpdate(const QuarnelUpdate&) = delete;
  QuarnelUpdate& operator=(const QuarnelUpdate&) = delete;

  // Starts the update thread (once; true again while it runs). False when the
  // pool cannot start; nothing is left allocated then. Start-up treats false
  // as fatal.
  bool Init();

  // The master's own work: queues `task` behind the own work submitted before
  // it and returns at once; true when it was queued. Any thread, including
  // the update thread itself.
  //
  // Exactly one of `task` and `on_refused` runs. Only a pool that is not
  // running refuses (kStopped: at once, on the caller's thread, or for a task
  // still waiting when the pool stops, on the thread that stops it); when the
  // fence does not hold at the task's turn, `on_refused` runs there, on the
  // update thread (kNotLeader). A caller that owes someone an answer gives it
  // in `on_refused`. Refusals are logged, at most one line per 5 s per pool.
  bool Submit(Task task, OnRefused on_refused = nullptr);

  // Waits until the own work submitted before this call has run: true, or
  // false when the pool refused the wait (kStopped, kNotLeader). Never on
  // the update thread.
  bool AwaitQueued();

  // A storage node's liveness call: as Submit, but refused kBusy (at once, on
  // the caller's thread) while the liveness calls waiting hold their bound.
  bool SubmitLiveness(Task task, OnRefused on_refused = nullptr);

  // Work from outside from `peer`: as Submit, but refused kBusy (at once, on
  // the caller's thread) when the outside calls waiting (the one handed to
  // the update thread among them, until it starts) hold their bound, or
  // `held_bytes` (what the call's request holds) would take what they hold
  // past the budget, unless another peer is clearly heavier than `peer`
  // would be with this call (by the bound that is past; PeerLanes): then
  // the newest calls of the peer that holds most give way to it, and are
  // refused kBusy, on this thread. A call alone is admitted whatever it
  // holds.
  bool SubmitFromOutside(Task task, OnRefused on_refused = nullptr, size_t held_bytes = 0,
                         PeerAddress peer = 0);

  // A further slice of outside work already admitted (a console command that
  // takes what it needs in several tasks): queued with the outside calls, but
  // never refused for room, since the caller is owed an answer.
  bool ContinueOutside(Task task, OnRefused on_refused = nullptr);

  // The same for a liveness call worked in slices (a registration batch):
  // queued behind the liveness calls waiting, so that the heartbeats that
  // came meanwhile go first, and never refused for room.
  bool ContinueLiveness(Task task, OnRefused on_refused = nullptr);

  // The bounds (at least 1) and the budget. Tests make them tiny to reach
  // them.
  void set_queue_bound(size_t bound);
  void set_liveness_bound(size_t bound);
  void set_outside_budget(size_t bytes);
  // The CPU time past which a task is logged (kLongTaskCpu).
  void set_long_task_cpu(std::chrono::nanoseconds cpu);

  // Refuses further tasks and every task still waiting (kStopped), lets the
  // running task end, then ends the update thread and frees the pool.
  // Idempotent. Not from the update thread.
  void Stop();

 protected:
  // Hands `task` to the update thread: nothing when it was taken, else why
  // not. kBusy from here keeps the task waiting, in its place, and refuses
  // new outside work, until the subclass calls MoveBacklog; any other refusal
  // drops the task and tells its submitter.
  virtual std::optional<Refusal> Enqueue(Task task);

  // Room again after Enqueue refused kBusy (or after MarkFull): hands the
  // waiting tasks on.
  void MoveBacklog();
  // For a subclass that stands for a full worker: from now on outside work is
  // refused busy and the rest waits, until MoveBacklog.
  void MarkFull();

 private:
  struct Pending;
  using PendingPtr = std::shared_ptr<Pending>;
  bool Admit(Task task, OnRefused on_refused, WorkClass work_class, bool may_refuse,
             size_t held_bytes, PeerAddress peer);
  // Queues `pending`, when there is room for it; the outside calls that gave
  // way to it go to `displaced`. Why not, if not. With lane_mutex_ held.
  std::optional<Refusal> Queue(const PendingPtr& pending, bool may_refuse, size_t held_bytes,
                               PeerAddress peer, std::vector<PendingPtr>* displaced);
  // The task Enqueue gets for `pending`: runs it, charges its class, then
  // hands on the next.
  Task Queued(const PendingPtr& pending);
  // Hands the next task, by FairShare, to Enqueue when none is with the
  // worker. Runs after an admission that found none with it, and after
  // every task.
  void HandOnNext();
  // The same with lane_mutex_ held by `lock`, which it leaves unlocked.
  void HandOnNext(std::unique_lock<std::mutex>& lock);
  std::array<bool, kWorkClasses> Waiting() const;
  // outside_bounds_ less the call handed and not started: what the calls
  // waiting may take. With lane_mutex_ held.
  PeerLanes<PendingPtr>::Bounds WaitingBounds() const;
  // Tells the door of outside calls whether their bound is reached
  // (PeerLanes::PublishDoor); with lane_mutex_ held.
  void PublishOutsideLoad();
  void LogRefusal(Refusal why);
  // Logs a task that ran `cpu` on the update thread, when that is past the
  // bound.
  void NoteTaskCpu(std::chrono::nanoseconds cpu);
  // Tells the submitter of `pending` why its task will not run.
  void Refuse(Pending& pending, Refusal why);

  LeaderFence* const fence_;
  const char* const name_;
  // Each pool's own: a flood at one pool must not hide another's refusals.
  common::RatelimitState refusal_log_limit_{5, 1};
  common::RatelimitState long_task_log_limit_{5, 1};
  // The CPU time past which a task is logged, in nanoseconds.
  std::atomic<int64_t> long_task_cpu_ns_{std::chrono::nanoseconds(kLongTaskCpu).count()};
  std::mutex mutex_;                       // guards pool_ and stopped_
  common::ThreadPool* pool_ = nullptr;     // owned; null before Init, after Stop
  bool stopped_ = false;                   // Stop has begun: no more submits
  // How long one task may wait on the store in all, from its start: half the
  // worker's watchdog, so that a stalled store fails the task's store calls
  // rather than letting the watchdog end the process. Zero: no bound (no
  // watchdog). Set by Init.
  std::atomic<int64_t> store_wait_ns_{0};

  // Read without a lock by submitters: Stop has begun.
  std::atomic<bool> stopping_{false};

  mutable std::mutex lane_mutex_;  // guards the members below; never held across Enqueue
  // Accepted and waiting, each in its order. outside_'s door (ShutOut) is
  // read without the lock, so that a refused flood does not contend with
  // the update thread.
  std::deque<PendingPtr> own_;
  std::deque<PendingPtr> liveness_;
  PeerLanes<PendingPtr> outside_;
  FairShare share_;
  size_t liveness_bound_ = kDefaultLivenessBound;
  PeerLanes<PendingPtr>::Bounds outside_bounds_{kDefaultQueueBound, kDefaultOutsideBudget};
  // The outside call handed to the worker and not started yet (calls 0 or
  // 1): it still counts against outside_bounds_.
  PeerLanes<PendingPtr>::Bounds outside_handed_;
  bool handed_ = false;       // a task is with the worker (queued there, or running)
  bool worker_full_ = false;  // Enqueue refused kBusy; MoveBacklog clears it
};

// "busy", "stopped" or "not leader", for log lines.
const char* RefusalName(QuarnelUpdate::Refusal why);

}  // namespace dovex::orvo::store::qn
