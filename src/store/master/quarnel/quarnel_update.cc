#include "store/master/quarnel/quarnel_update.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/thread_pool/thread_pool.h"
#include "common/thread_pool/thread_work_queue.h"
#include "orvo_log.h"
#include "store/master/common/leader_fence.h"

namespace dovex::orvo::store::qn {

using common::ThreadPool;
using PoolEntry = common::threadpool::detail::Task;

// The bound keeps every task the pool takes within its worker's queue.
static_assert(QuarnelUpdate::kDefaultQueueBound == common::kThreadWorkQueueCapacity);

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

QuarnelUpdate::~QuarnelUpdate() { Stop(); }

// A full queue refuses every request of a flood: one line per 5 s, and a
// count of the ones held back.
void QuarnelUpdate::LogRefusal(Refusal why) {
  if (common::RatelimitRS(refusal_log_limit_, __func__, __LINE__)) {
    QN_LOG(error) << name_ << " refused a task: " << RefusalName(why);
  }
}

bool QuarnelUpdate::Init() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pool_ != nullptr) return true;
  ThreadPool* pool = ThreadPool::TreadPoolFactory();
  if (pool == nullptr) return false;
  // One worker, not pinned, watchdog time-out from the configuration.
  if (pool->TPInit(1, 0, 0, false) == 0) {
    pool->TPStop();
    ThreadPool::ThreadPoolDestroy(pool);
    return false;
  }
  pool_ = pool;
  stopped_ = false;
  stopping_ = false;
  return true;
}

// One accepted task on its way to the update thread.
struct QuarnelUpdate::Pending {
  Task task;
  OnRefused on_refused;
  bool from_outside;
};

void QuarnelUpdate::LogBacklog() {
  if (common::RatelimitRS(backlog_log_limit_, __func__, __LINE__)) {
    QN_LOG(warning) << name_ << " is full: the master's own tasks wait for room";
  }
}

void QuarnelUpdate::set_queue_bound(size_t bound) {
  bound_ = bound == 0 ? 1 : bound;
  MoveBacklog();
}

void QuarnelUpdate::Recount() {
  load_.store(queued_ + backlog_.size(), std::memory_order_relaxed);
  waiting_.store(backlog_.size(), std::memory_order_relaxed);
}

bool QuarnelUpdate::Submit(Task task, OnRefused on_refused) {
  return Admit(std::move(task), std::move(on_refused), false);
}

bool QuarnelUpdate::SubmitFromOutside(Task task, OnRefused on_refused) {
  return Admit(std::move(task), std::move(on_refused), true);
}

bool QuarnelUpdate::ContinueOutside(Task task, OnRefused on_refused) {
  return Admit(std::move(task), std::move(on_refused), false);
}

bool QuarnelUpdate::Admit(Task task, OnRefused on_refused, bool from_outside) {
  // Stopping, or outside work at a full queue: refused before anything is
  // built or locked.
  std::optional<Refusal> refused;
  if (stopping_.load(std::memory_order_acquire)) {
    refused = Refusal::kStopped;
  } else if (from_outside && load_.load(std::memory_order_relaxed) >= bound_.load()) {
    refused = Refusal::kBusy;
  }
  if (refused) {
    LogRefusal(*refused);
    if (on_refused) on_refused(*refused);
    return false;
  }
  if (fence_ != nullptr) {
    // Asked when the task's turn comes, not now: the queue may be long.
    task = [this, task = std::move(task), on_refused] {
      if (fence_->Holds()) return task();
      LogRefusal(Refusal::kNotLeader);
      if (on_refused) on_refused(Refusal::kNotLeader);
    };
  }
  auto pending =
      std::make_shared<Pending>(Pending{std::move(task), std::move(on_refused), from_outside});
  bool waits = false;  // in the backlog, for room
  {
    std::lock_guard<std::mutex> lock(lane_mutex_);
    const size_t bound = bound_.load();
    if (from_outside && queued_ + backlog_.size() >= bound) {
      refused = Refusal::kBusy;
    } else if (!backlog_.empty() || moving_ || queued_ >= bound) {
      backlog_.push_back(pending);  // behind what already waits, so that order holds
      waits = true;
    } else {
      ++queued_;
    }
    Recount();
  }
  if (!refused && !waits) {
    refused = Enqueue(Queued(pending));
    if (!refused) return true;
    std::lock_guard<std::mutex> lock(lane_mutex_);
    --queued_;
    if (*refused == Refusal::kBusy && !from_outside) {
      backlog_.push_back(pending);
      waits = true;
    }
    Recount();
  }
  if (waits) {
    if (!from_outside) LogBacklog();
    MoveBacklog();
    return true;
  }
  LogRefusal(*refused);
  if (pending->on_refused) pending->on_refused(*refused);
  return false;
}

QuarnelUpdate::Task QuarnelUpdate::Queued(const PendingPtr& pending) {
  return [this, pending] {
    {
      std::lock_guard<std::mutex> lock(lane_mutex_);
      --queued_;
      Recount();
    }
    Task task = std::move(pending->task);
    task();
    MoveBacklog();
  };
}

void QuarnelUpdate::MoveBacklog() {
  // Runs after every task: most of the time nothing waits. A task that
  // waits was pushed under the lock before a queued task's start took it,
  // so that task's look here sees it.
  if (waiting_.load(std::memory_order_relaxed) == 0) return;
  std::vector<std::pair<PendingPtr, Refusal>> refused;
  std::unique_lock<std::mutex> lock(lane_mutex_);
  if (backlog_.empty()) return;
  if (moving_) {
    move_again_ = true;  // the mover looks once more when done
    return;
  }
  moving_ = true;
  do {
    move_again_ = false;
    while (!backlog_.empty() && queued_ < bound_.load()) {
      // Left at the front while it is handed on, so that no later task
      // passes it.
      PendingPtr next = backlog_.front();
      ++queued_;
      lock.unlock();
      std::optional<Refusal> result = Enqueue(Queued(next));
      lock.lock();
      if (!result) {
        backlog_.pop_front();
        Recount();
        continue;
      }
      --queued_;
      // A full worker queue keeps the master's own task for the next room;
      // outside work, and anything a stopped pool will not take, is refused.
      if (*result == Refusal::kBusy && !next->from_outside) break;
      backlog_.pop_front();
      refused.emplace_back(std::move(next), *result);
      Recount();
    }
  } while (move_again_);
  moving_ = false;
  lock.unlock();
  for (const auto& [pending, why] : refused) {
    LogRefusal(why);
    if (pending->on_refused) pending->on_refused(why);
  }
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
  ThreadPool* pool = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pool_ == nullptr || stopped_) return;
    stopped_ = true;
    stopping_ = true;
    pool = pool_;
  }
  // Without the lock: tasks still queued may submit (and are refused).
  pool->TPStop();
  ThreadPool::ThreadPoolDestroy(pool);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pool_ = nullptr;
  }
  MoveBacklog();  // whatever still waits is refused: stopped
}

}  // namespace dovex::orvo::store::qn
