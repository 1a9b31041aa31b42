#include "store/master/quarnel/quarnel_update.h"

#include <memory>

#include "common/thread_pool/thread_pool.h"
#include "orvo_log.h"

namespace dovex::orvo::store::qn {

using common::ThreadPool;
using PoolEntry = common::threadpool::detail::Task;

QuarnelUpdate& QuarnelUpdate::GetInstance() {
  static QuarnelUpdate instance;
  return instance;
}

QuarnelUpdate::~QuarnelUpdate() { Stop(); }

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

bool QuarnelUpdate::Submit(Task task) {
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
  if (result != 0) {
    if (result == -1) {
      QN_LOG(error) << "update pool is not running, task dropped";
    } else {
      QN_LOG(error) << "update pool refused a task, result=" << result;
    }
    return false;  // `entry` still ours: destroyed here without running
  }
  entry.release();  // the pool's entry owns it now
  return true;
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
