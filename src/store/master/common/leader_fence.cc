/*
 * Keeps the time until which this process may act as leader, as one atomic nanosecond count that
 * lease grants and renewals set and a loss zeroes. Once Lead has recorded the election key, each
 * Holds or TimeLeft call weighs that deadline against the clock. The first failed check, or
 * Depose, latches a refusal that no later renewal undoes, and runs the registered hook.
 */
#include "store/master/common/leader_fence.h"

#include <algorithm>
#include <utility>

#include "common/coordinator/op.h"

namespace dovex::orvo::store {

namespace coord = common::coordinator;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

namespace {

int64_t SinceZero(LeaderFence::TimePoint t) {
  return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

LeaderFence& LeaderFence::GetInstance() {
  static LeaderFence instance;
  return instance;
}

LeaderFence::LeaderFence(std::function<TimePoint()> now) : now_(std::move(now)) {}

// A twentieth of the lease, at most 500 ms: 4 s gives 200 ms, 30 s gives the cap, so that lease
// ends 29.5 s after `sent`.
nanoseconds LeaderFence::Margin(int64_t ttl_seconds) {
  const nanoseconds five_percent = duration_cast<nanoseconds>(std::chrono::seconds(ttl_seconds)) / 20;
  return std::min<nanoseconds>(five_percent, std::chrono::milliseconds(500));
}

// Counted from the sending of the request, since the store cannot have started the lease earlier.
// Ignored once leading, so a new lease cannot clear a loss.
void LeaderFence::LeaseGranted(TimePoint sent, int64_t ttl_seconds) {
  if (leading() || ttl_seconds <= 0) return;
  lost_.store(false, std::memory_order_release);
  deadline_ns_.store(SinceZero(sent + std::chrono::seconds(ttl_seconds) - Margin(ttl_seconds)),
                     std::memory_order_release);
}

void LeaderFence::LeaseValidFrom(TimePoint sent, int64_t ttl_seconds) {
  if (ttl_seconds <= 0) return;
  const int64_t until = SinceZero(sent + std::chrono::seconds(ttl_seconds) - Margin(ttl_seconds));
  int64_t current = deadline_ns_.load(std::memory_order_relaxed);
  // The deadline only moves forward here: a failed exchange reloads `current`, and the loop ends
  // if another renewal already reached further.
  while (!lost_.load(std::memory_order_acquire) && until > current &&
         !deadline_ns_.compare_exchange_weak(current, until, std::memory_order_acq_rel)) {
  }
  // A loss that raced with this renewal wins.
  if (lost_.load(std::memory_order_acquire)) deadline_ns_.store(0, std::memory_order_release);
}

void LeaderFence::LeaseLost() {
  // Set before the deadline is zeroed, so a renewal that overwrites the zero still sees the loss
  // and zeroes it again.
  lost_.store(true, std::memory_order_release);
  deadline_ns_.store(0, std::memory_order_release);
}

bool LeaderFence::LeaseLive() const {
  return deadline_ns_.load(std::memory_order_acquire) > SinceZero(now_());
}

void LeaderFence::Lead(const std::string& key, int64_t create_revision) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (leading_.load(std::memory_order_relaxed)) return;
    key_ = key;
    create_revision_ = create_revision;
  }
  leading_.store(true, std::memory_order_release);
}

LeaderFence::HookId LeaderFence::OnFirstRefusal(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_first_refusal_ = std::move(hook);
  hook_id_ = ++last_hook_id_;
  return hook_id_;
}

void LeaderFence::RemoveFirstRefusal(HookId id) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (hook_id_ == id) {
    on_first_refusal_ = nullptr;
    hook_id_ = 0;
  }
  // Waits out a run in progress, so the hook must not remove itself: it would wait for its own
  // return.
  hook_returned_.wait(lock, [&] { return running_hook_ != id; });
}

bool LeaderFence::Holds() { return TimeLeft() > nanoseconds(0); }

nanoseconds LeaderFence::TimeLeft() {
  if (!leading()) return nanoseconds::max();
  const nanoseconds left(deadline_ns_.load(std::memory_order_acquire) - SinceZero(now_()));
  if (left > nanoseconds(0) && !refused()) return left;
  Refuse();
  // An expired lease gives its negative remainder; a deposed leader with 2 s left gives 0.
  return std::min(left, nanoseconds(0));
}

void LeaderFence::Depose() {
  if (!leading()) return;
  deposed_.store(true, std::memory_order_release);
  Refuse();
}

void LeaderFence::Refuse() {
  if (!leading() || refused_.exchange(true, std::memory_order_acq_rel)) return;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!on_first_refusal_) return;
    hook = on_first_refusal_;
    running_hook_ = hook_id_;  // its owner's removal waits for it
  }
  // Run without the mutex, so the hook may call methods that lock it.
  hook();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_hook_ = 0;
  }
  hook_returned_.notify_all();
}

LeaderFence::TimePoint LeaderFence::deadline() const {
  return TimePoint(nanoseconds(deadline_ns_.load(std::memory_order_acquire)));
}

bool LeaderFence::StoreCompare(coord::Cmp* cmp) const {
  if (!leading()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  *cmp = coord::Cmp::Compare(coord::Cmp::CreateRevision(coord::Slice<unsigned char>(key_)), "=",
                             create_revision_);
  return true;
}

}  // namespace dovex::orvo::store
