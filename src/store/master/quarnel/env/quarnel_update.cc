/*
 * Runs tasks of three classes (own, liveness, outside) one after another on a worker thread.
 * Submissions meet in Admit, which refuses them or queues them in their class's lane. HandOnNext
 * lets share_ choose a class and passes one task to the worker through Enqueue; the closure from
 * Queued runs it, charges its time to the class and hands on the next. lane_mutex_ guards the
 * lanes and the hand-over state, mutex_ guards the pool, and the two are not held together.
 * Refusal callbacks run with neither held, so they may submit again.
 */
#include "store/master/quarnel/env/quarnel_update.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "common/coordinator/call_bounds.h"
#include "common/sysutils.h"
#include "common/thread_pool/thread_pool.h"
#include "orvo_log.h"
#include "store/master/common/leader_fence.h"

namespace dovex::orvo::store::qn {

namespace coord = common::coordinator;
using common::ThreadPool;
using PoolEntry = common::threadpool::detail::Task;

const char* RefusalName(QuarnelUpdate::Refusal why) {
  switch (why) {
    case QuarnelUpdate::Refusal::kBusy:
      return "busy";
    case QuarnelUpdate::Refusal::kStopped:
      return "stopped";
    case QuarnelUpdate::Refusal::kNotLeader:
      return "not leader";
  }
  return "?";
}

QuarnelUpdate& QuarnelUpdate::GetInstance() {
  static QuarnelUpdate instance(&LeaderFence::GetInstance());
  return instance;
}

// The closures at the worker use this object, so the worker has to end before the members go.
QuarnelUpdate::~QuarnelUpdate() { Stop(); }

// A full queue refuses every request of a flood: one line per 5 s, and a
// count of the ones held back.
void QuarnelUpdate::LogRefusal(Refusal why) {
  if (common::RatelimitRS(refusal_log_limit_, __func__, __LINE__)) {
    QN_LOG(error) << name_ << " refused a task: " << RefusalName(why);
  }
}

void QuarnelUpdate::NoteTaskCpu(std::chrono::nanoseconds cpu) {
  // Measured in CPU time, so a task that merely waited long, for a lock or a store, is not
  // reported here.
  if (cpu.count() < long_task_cpu_ns_.load(std::memory_order_relaxed)) return;
  if (common::RatelimitRS(long_task_log_limit_, __func__, __LINE__)) {
    QN_LOG(warning) << name_ << ": a task ran "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count()
                    << " ms on the CPU.";
  }
}

bool QuarnelUpdate::Init() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pool_ != nullptr) return true;
  ThreadPool* pool = ThreadPool::TreadPoolFactory();
  if (pool == nullptr) return false;
  // One worker, not pinned, watchdog time-out from the configuration.
  if (pool->TPInit(1, 0, 0, false) == 0) {
    // pool_ is still null here, so a later Init can try again.
    pool->TPStop();
    ThreadPool::ThreadPoolDestroy(pool);
    return false;
  }
  pool_ = pool;
  // Half the watchdog's time-out, in nanoseconds: 60 s gives 30000000000, a deadline 30 s after a
  // task's start. A time-out of 0 gives 0, which Queued takes as no deadline.
  store_wait_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::seconds(pool->thread_timeout_secs()))
                       .count() /
                   2;
  stopped_ = false;
  // Cleared last, once pool_ is set: from here on Admit stops refusing, and the new pool is there
  // to take the tasks.
  stopping_ = false;
  return true;
}

// One accepted task on its way to the update thread.
struct QuarnelUpdate::Pending {
  Task task;
  OnRefused on_refused;
  WorkClass work_class;
  // Atomic, as the thread that refuses the task may be another than the submitter, who reads this
  // at the end of Admit.
  std::atomic<bool> refused{false};
};

void QuarnelUpdate::set_queue_bound(size_t bound) {
  std::lock_guard<std::mutex> lock(lane_mutex_);
  outside_bounds_.calls = bound == 0 ? 1 : bound;
  // The published figure derives from the call bound, so it is renewed with it. The byte budget
  // does not enter it, which is why set_outside_budget publishes nothing.
  PublishOutsideLoad();
}

void QuarnelUpdate::set_liveness_bound(size_t bound) {
  std::lock_guard<std::mutex> lock(lane_mutex_);
  liveness_bound_ = bound == 0 ? 1 : bound;
}

void QuarnelUpdate::set_long_task_cpu(std::chrono::nanoseconds cpu) {
  long_task_cpu_ns_.store(cpu.count(), std::memory_order_relaxed);
}

void QuarnelUpdate::set_outside_budget(size_t bytes) {
  std::lock_guard<std::mutex> lock(lane_mutex_);
  outside_bounds_.bytes = bytes;
}

bool QuarnelUpdate::Submit(Task task, OnRefused on_refused) {
  return Admit(std::move(task), std::move(on_refused), WorkClass::kOwn, false, 0, 0);
}

// Waits until a task put at the end of the own lane has run, and with it the own tasks queued
// before it. False when that task is refused, be it by Stop or by the fence. Must not be called on
// the update thread: the marker could not start before the caller's own task ends. The promise is
// shared because both callables need it and std::function takes only copyable ones.
bool QuarnelUpdate::AwaitQueued() {
  auto ran = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = ran->get_future();
  Submit([ran] { ran->set_value(true); }, [ran](Refusal) { ran->set_value(false); });
  return answer.get();
}

bool QuarnelUpdate::SubmitLiveness(Task task, OnRefused on_refused) {
  return Admit(std::move(task), std::move(on_refused), WorkClass::kLiveness, true, 0, 0);
}

bool QuarnelUpdate::SubmitFromOutside(Task task, OnRefused on_refused, size_t held_bytes,
                                      PeerAddress peer) {
  return Admit(std::move(task), std::move(on_refused), WorkClass::kOutside, true, held_bytes,
               peer);
}

// A further slice of outside work is not refused for a full lane, since may_refuse is false;
// stopping, a lost lease or a pool that takes no tasks still refuse it.
bool QuarnelUpdate::ContinueOutside(Task task, OnRefused on_refused) {
  return Admit(std::move(task), std::move(on_refused), WorkClass::kOutside, false, 0, 0);
}

bool QuarnelUpdate::ContinueLiveness(Task task, OnRefused on_refused) {
  return Admit(std::move(task), std::move(on_refused), WorkClass::kLiveness, false, 0, 0);
}

// Needs lane_mutex_ held, as the lanes are read directly.
inline std::array<bool, kWorkClasses> QuarnelUpdate::Waiting() const {
  std::array<bool, kWorkClasses> waiting{};
  waiting[static_cast<size_t>(WorkClass::kOwn)] = !own_.empty();
  waiting[static_cast<size_t>(WorkClass::kLiveness)] = !liveness_.empty();
  waiting[static_cast<size_t>(WorkClass::kOutside)] = !outside_.empty();
  return waiting;
}

inline PeerLanes<QuarnelUpdate::PendingPtr>::Bounds QuarnelUpdate::WaitingBounds() const {
  // A task handed to the worker but not yet started still counts against the bounds: with a bound
  // of 1000 calls and one handed over, 999 may wait. The min keeps the unsigned difference from
  // wrapping: a budget of 100 bytes with 150 handed over leaves 0.
  const auto less = [](size_t bound, size_t taken) { return bound - std::min(bound, taken); };
  return {less(outside_bounds_.calls, outside_handed_.calls),
          less(outside_bounds_.bytes, outside_handed_.bytes)};
}

inline void QuarnelUpdate::PublishOutsideLoad() { outside_.PublishDoor(WaitingBounds().calls); }

// Puts the task in its class's lane, or says why not; needs lane_mutex_ held. Own tasks are taken
// without a bound. While the worker is full, new outside requests are refused, yet own and
// liveness tasks still queue. Waiting tasks that give way to the new one land in `displaced`, for
// the caller to refuse after unlocking.
std::optional<QuarnelUpdate::Refusal> QuarnelUpdate::Queue(const PendingPtr& pending,
                                                           bool may_refuse, size_t held_bytes,
                                                           PeerAddress peer,
                                                           std::vector<PendingPtr>* displaced) {
  switch (pending->work_class) {
    case WorkClass::kOwn:
      own_.push_back(pending);
      return std::nullopt;
    case WorkClass::kLiveness:
      if (may_refuse && liveness_.size() >= liveness_bound_) return Refusal::kBusy;
      liveness_.push_back(pending);
      return std::nullopt;
    case WorkClass::kOutside:
      if (!may_refuse) {
        outside_.AddSlice(pending);
      } else if (worker_full_ ||
                 !outside_.Admit(peer, pending, held_bytes, WaitingBounds(), displaced)) {
        return Refusal::kBusy;
      }
      PublishOutsideLoad();
      return std::nullopt;
  }
  return std::nullopt;
}

void QuarnelUpdate::Refuse(Pending& pending, Refusal why) {
  // Set before the callback, and read by Admit when the refusal happened on its own thread inside
  // HandOnNext.
  pending.refused = true;
  LogRefusal(why);
  if (pending.on_refused) pending.on_refused(why);
}

// True means accepted, not run: the task may yet give way to another peer's request, be refused by
// Stop, or meet a fence that no longer holds, and on_refused then tells. Early refusals call
// on_refused on the submitter's thread before this returns.
bool QuarnelUpdate::Admit(Task task, OnRefused on_refused, WorkClass work_class, bool may_refuse,
                          size_t held_bytes, PeerAddress peer) {
  // Stopping, or outside work that the full bound shuts out: refused before
  // anything is built or locked.
  std::optional<Refusal> refused;
  if (stopping_.load(std::memory_order_acquire)) {
    refused = Refusal::kStopped;
  } else if (may_refuse && work_class == WorkClass::kOutside && outside_.ShutOut(peer)) {
    refused = Refusal::kBusy;
  }
  if (refused) {
    LogRefusal(*refused);
    if (on_refused) on_refused(*refused);
    return false;
  }
  // on_refused is copied into the wrapper because Refuse needs its own copy in Pending; a task
  // whose turn comes is no longer in a lane, so just one of the two is used.
  if (fence_ != nullptr) {
    // Asked when the task's turn comes, not now: the queue may be long.
    task = [this, task = std::move(task), on_refused] {
      if (fence_->Holds()) return task();
      LogRefusal(Refusal::kNotLeader);
      if (on_refused) on_refused(Refusal::kNotLeader);
    };
  }
  auto pending = std::make_shared<Pending>();
  pending->task = std::move(task);
  pending->on_refused = std::move(on_refused);
  pending->work_class = work_class;
  std::vector<PendingPtr> displaced;
  bool hand_on = false;
  {
    std::lock_guard<std::mutex> lock(lane_mutex_);
    // Read before Queue adds the task, which would make the lane look occupied: share_ is woken
    // only when a class goes from empty to waiting.
    const bool was_waiting = Waiting()[static_cast<size_t>(work_class)];
    // Asked again under the lock: Stop may have set it since the first look, and a task queued
    // after Stop emptied the lanes would be left there.
    if (stopping_.load(std::memory_order_relaxed)) {
      refused = Refusal::kStopped;
    } else {
      refused = Queue(pending, may_refuse, held_bytes, peer, &displaced);
    }
    if (!refused && !was_waiting) share_.Wake(work_class);
    // With a task at the worker, its end hands this one on.
    hand_on = !refused && !handed_;
  }
  // Runs on the newcomer's thread, after the lock is released: a callback that submits would
  // otherwise lock lane_mutex_ twice.
  for (const PendingPtr& gave_way : displaced) Refuse(*gave_way, Refusal::kBusy);
  if (refused) {
    Refuse(*pending, *refused);
    return false;
  }
  if (hand_on) HandOnNext();
  // A pool that is not running refuses it on this very thread.
  return !pending->refused.load(std::memory_order_acquire);
}

QuarnelUpdate::Task QuarnelUpdate::Queued(const PendingPtr& pending) {
  return [this, pending] {
    const auto start = std::chrono::steady_clock::now();
    if (pending->work_class == WorkClass::kOutside) {
      std::lock_guard<std::mutex> lock(lane_mutex_);
      // The task has started and no longer waits, so its call and its bytes are given back to the
      // bounds now, not at its end.
      outside_handed_ = {};
      PublishOutsideLoad();
    }
    {
      // Moved into this block so that what the task captured is freed at its end: inside the time
      // charged to the class, outside the lock, and before the next task is handed on.
      Task task = std::move(pending->task);
      // A deadline alone: a task that calls no store pays next to nothing.
      const int64_t wait = store_wait_ns_.load(std::memory_order_relaxed);
      const coord::ScopedCallDeadline store_wait(
          wait > 0 ? start + std::chrono::nanoseconds(wait)
                   : std::chrono::steady_clock::time_point::max());
      const std::chrono::nanoseconds cpu_start = common::sysutils::ThreadCpuTime();
      task();
      NoteTaskCpu(common::sysutils::ThreadCpuTime() - cpu_start);
    }
    const auto ran = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    std::unique_lock<std::mutex> lock(lane_mutex_);
    handed_ = false;
    // Charged by elapsed time, waits included, because the one worker is taken for that long
    // whatever the task does.
    share_.Charge(pending->work_class, static_cast<uint64_t>(ran.count()), Waiting());
    HandOnNext(lock);
  };
}

void QuarnelUpdate::HandOnNext() {
  std::unique_lock<std::mutex> lock(lane_mutex_);
  HandOnNext(lock);
}

// Entered with lane_mutex_ held and left with it released. handed_ keeps a single task at the
// worker: with A and B in the own lane, A is handed over and B stays until A's closure clears the
// flag and calls this again.
void QuarnelUpdate::HandOnNext(std::unique_lock<std::mutex>& lock) {
  // Only the queues' own bookkeeping is done under the lock: the pending
  // task is moved, not copied, so that its first touch (it was queued long
  // ago, maybe) and the hand-over happen outside.
  std::vector<std::pair<PendingPtr, Refusal>> refused;
  while (!handed_ && !worker_full_ && !stopping_.load(std::memory_order_relaxed)) {
    const std::optional<WorkClass> next_class = share_.Next(Waiting());
    if (!next_class) break;
    std::optional<PeerLanes<PendingPtr>::Taken> taken;
    std::deque<PendingPtr>* lane = nullptr;
    PendingPtr next;
    if (*next_class == WorkClass::kOutside) {
      taken = outside_.Next();
      next = std::move(taken->item);
      outside_handed_ = {1, taken->bytes};
      PublishOutsideLoad();
    } else {
      lane = *next_class == WorkClass::kOwn ? &own_ : &liveness_;
      next = std::move(lane->front());
      lane->pop_front();
    }
    // Set before unlocking, so that a submitter arriving during Enqueue queues its task and does
    // not hand over a second one.
    handed_ = true;
    lock.unlock();
    const std::optional<Refusal> result = Enqueue(Queued(next));
    if (!result) break;  // with the worker; its end hands on the next
    lock.lock();
    handed_ = false;
    outside_handed_ = {};
    const bool busy = *result == Refusal::kBusy;
    // A refusal other than busy is final for this task, and the loop goes on to the next, so a
    // pool that is not running empties the lanes. Busy puts the task back at the front, ahead of
    // what was queued meanwhile, and ends the loop until MoveBacklog.
    if (!busy) {
      refused.emplace_back(std::move(next), *result);
    } else if (taken) {
      // Kept in its place until the subclass has room again.
      taken->item = std::move(next);
      outside_.PutBack(std::move(*taken));
    } else {
      lane->push_front(std::move(next));
    }
    if (taken) PublishOutsideLoad();
    if (busy) {
      worker_full_ = true;
      break;
    }
  }
  if (lock.owns_lock()) lock.unlock();
  for (const auto& [pending, why] : refused) Refuse(*pending, why);
}

void QuarnelUpdate::MoveBacklog() {
  {
    std::lock_guard<std::mutex> lock(lane_mutex_);
    worker_full_ = false;
  }
  HandOnNext();
}

void QuarnelUpdate::MarkFull() {
  std::lock_guard<std::mutex> lock(lane_mutex_);
  worker_full_ = true;
}

std::optional<QuarnelUpdate::Refusal> QuarnelUpdate::Enqueue(Task task) {
  auto entry = std::make_unique<PoolEntry>(std::move(task));
  int result = -1;
  {
    // Held across the hand-over, so Stop never races a submission into the
    // pool it is stopping.
    std::lock_guard<std::mutex> lock(mutex_);
    if (pool_ != nullptr && !stopped_) {
      result = pool_->TPSubmitAsync(&PoolEntry::Run, entry.get());
    }
  }
  if (result == 0) {
    entry.release();  // the pool's entry owns it now
    return std::nullopt;
  }
  // -2: the worker's queue is full; anything else: no worker takes tasks.
  return result == -2 ? Refusal::kBusy : Refusal::kStopped;
}

void QuarnelUpdate::Stop() {
  // Whatever waits is refused, on this thread, before the worker stops: the
  // task it runs (and the one handed to it) still ends.
  std::vector<PendingPtr> left;
  {
    std::lock_guard<std::mutex> lock(lane_mutex_);
    stopping_ = true;
    for (std::deque<PendingPtr>* lane : {&own_, &liveness_}) {
      for (PendingPtr& pending : *lane) left.push_back(std::move(pending));
      lane->clear();
    }
    for (PendingPtr& pending : outside_.TakeAll()) left.push_back(std::move(pending));
    PublishOutsideLoad();
  }
  for (const PendingPtr& pending : left) Refuse(*pending, Refusal::kStopped);
  ThreadPool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a finished Stop pool_ is null, so the destructor's call ends here. While the pool is
    // being stopped, stopped_ keeps Enqueue away from it.
    if (pool_ == nullptr || stopped_) return;
    stopped_ = true;
    pool = pool_;
  }
  // Without the lock: the task still running may submit (and is refused).
  pool->TPStop();
  ThreadPool::ThreadPoolDestroy(pool);
  std::lock_guard<std::mutex> lock(mutex_);
  pool_ = nullptr;
}

}  // namespace dovex::orvo::store::qn
