/*
 * Runs callables after a delay on a SafeTimer's thread, and only if the leader fence holds at the
 * moment they fall due. Fenced wraps the callable, Schedule packs the result into a context, and
 * the timer's completion of that context reaches Finish, which runs it. SetTimer has to come
 * before the first Schedule, which stops the process otherwise.
 */
#include "store/master/quarnel/env/quarnel_timer.h"

#include <algorithm>
#include <limits>

#include "common/safe_timer.h"
#include "common/thread_pool/ratelimit_rs.h"
#include "orvo_log.h"
#include "store/master/common/leader_fence.h"

namespace dovex::orvo::store::qn {

void QuarnelTimerCtx::Finish(int /*r*/) {
  if (callable_) callable_();
}

QuarnelTimer& QuarnelTimer::GetInstance() {
  static QuarnelTimer instance(&LeaderFence::GetInstance());
  return instance;
}

QuarnelTimer::QuarnelTimer(LeaderFence* fence) : fence_(fence) {}

std::function<void()> QuarnelTimer::Fenced(std::function<void()> callable) const {
  if (fence_ == nullptr) return callable;
  return [fence = fence_, callable = std::move(callable)] {
    if (fence->Holds()) return callable();
    // One limit serves every dropped event, as the static belongs to the lambda's code and not to
    // one closure: at most one line per 5 seconds.
    static common::RatelimitState limit(5, 1);
    if (common::RatelimitRS(limit, __func__, __LINE__)) {
      QN_LOG(warning) << "timer event dropped: quarnel is not leader";
    }
  };
}

QuarnelTimer::~QuarnelTimer() {
  if (trigger_timer_ != nullptr) trigger_timer_->ShutDown();
}

void QuarnelTimer::SetTimer(std::unique_ptr<SafeTimer> timer) {
  if (trigger_timer_ != nullptr) trigger_timer_->ShutDown();
  trigger_timer_ = std::move(timer);
}

void QuarnelTimer::Schedule(uint32_t msecs, std::function<void()> callable) {
  auto* ctx = new QuarnelTimerCtx(std::move(callable));
  if (trigger_timer_ == nullptr) delete ctx;  // the check below stops the process
  ORVO_ASSERT(trigger_timer_ != nullptr);
  // Delays beyond the timer's int range wait as long as it can, not zero.
  const uint32_t capped = std::min<uint32_t>(msecs, std::numeric_limits<int32_t>::max());
  trigger_timer_->AddEventAfter(static_cast<int32_t>(capped), ctx);
}

QuarnelTimer::TimePoint QuarnelTimer::Now() const { return Clock::now(); }

void QuarnelTimer::CancelAllEvents() {
  if (trigger_timer_ != nullptr) trigger_timer_->CancelAllEvents();
}

uint32_t ConfiguredPeriodMs(int64_t configured) {
  constexpr int64_t kLongest = std::numeric_limits<int32_t>::max();
  // 0 and -5 both become 100, and 3000000000 becomes 2147483647, so the cast to 32 bits loses
  // nothing.
  return static_cast<uint32_t>(std::clamp(configured, kShortestConfiguredPeriodMs, kLongest));
}

}  // namespace dovex::orvo::store::qn
