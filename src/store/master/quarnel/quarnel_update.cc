#include "store/master/quarnel/quarnel_update.h"

#include <memory>

#include "common/thread_pool/thread_pool.h"
#include "orvo_log.h"
#include "store/master/common/leader_fence.h"

namespace dovex::orvo::store::qn {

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
  return true;
}

bool QuarnelUpdate::Submit(Task task, OnRefused on_refused) {
  if (fence_ != nullptr) {
    // Asked when the task's turn comes, not now: the queue may be long.
    task = [this, task = std::move(task), on_refused] {
      if (fence_->Holds()) return task();
      LogRefusal(Refusal::kNotLeader);
      if (on_refused) on_refused(Refusal::kNotLeader);
    };
  }
  const std::optional<Refusal> refused = Enqueue(std::move(task));
  if (!refused) return true;
  LogRefusal(*refused);
  if (on_refused) on_refused(*refused);
  return false;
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
    pool = pool_;
  }
  // Without the lock: tasks still queued may submit (and are refused).
  pool->TPStop();
  ThreadPool::ThreadPoolDestroy(pool);
  std::lock_guard<std::mutex> lock(mutex_);
  pool_ = nullptr;
}

}  // namespace dovex::orvo::store::qn
