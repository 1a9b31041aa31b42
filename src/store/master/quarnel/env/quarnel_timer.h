#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "common/context.h"

class SafeTimer;

namespace dovex::orvo::store {
class LeaderFence;
}  // namespace dovex::orvo::store

namespace dovex::orvo::store::qn {

// The event of QuarnelTimer::AddEventAfter: runs its callable once when the
// timer completes it (the completion code is not passed on).
class QuarnelTimerCtx : public Context {
 public:
  explicit QuarnelTimerCtx(std::function<void()> callable) : callable_(std::move(callable)) {}
  void Finish(int r) override;

 private:
  std::function<void()> callable_;
};

// The master's clock and program-wide timer: one SafeTimer with its one
// thread, on which any component runs a callable once after a delay, and the
// monotonic clock that every duration the master measures (heartbeat ages,
// time-outs) is read from. Callables that change the cluster state hand their
// work to the update pool instead of doing it on the timer thread.
//
// With a fence, an event that falls due when the fence does not hold (this
// master led, and its lease's deadline has passed) is dropped unrun.
//
// Managers take the timer from their MasterEnv, so that a test can hand them
// a manual one (test/support/manual_timer.h) whose clock moves only when the
// test says so; a subclass replaces Now, Schedule and CancelAllEvents.
class QuarnelTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The process's timer, built on first use without a SafeTimer (start-up
  // gives it one), fenced by the process's LeaderFence.
  static QuarnelTimer& GetInstance();

  // `fence` (not owned, may be null: no fence) must outlive the timer.
  explicit QuarnelTimer(LeaderFence* fence = nullptr);
  // Shuts the SafeTimer down (pending events are dropped unrun) and deletes it.
  virtual ~QuarnelTimer();
  QuarnelTimer(const QuarnelTimer&) = delete;
  QuarnelTimer& operator=(const QuarnelTimer&) = delete;

  // Takes ownership of the timer that start-up creates; before any event is
  // scheduled and before other threads use the holder.
  void SetTimer(std::unique_ptr<SafeTimer> timer);

  // Runs callable(args...) once on the timer thread after `msecs`
  // milliseconds (arguments are bound by value; a member function takes the
  // object pointer first). Any thread. A failed check when start-up has not
  // set the timer yet. The event cannot be cancelled on its own.
  template <class F, class... Args>
  void AddEventAfter(uint32_t msecs, F&& callable, Args&&... args) {
    Schedule(msecs, Fenced(std::bind(std::forward<F>(callable), std::forward<Args>(args)...)));
  }

  // Now on the master's monotonic clock (the steady clock here).
  virtual TimePoint Now() const;

  // Drops every pending event without running it (shutdown). The timer
  // thread keeps running and later events are still taken.
  virtual void CancelAllEvents();

 protected:
  // Runs `callable` once after `msecs` on the timer's thread.
  virtual void Schedule(uint32_t msecs, std::function<void()> callable);

 private:
  // `callable`, run only when the fence holds at its time.
  std::function<void()> Fenced(std::function<void()> callable) const;

  LeaderFence* const fence_;
  std::unique_ptr<SafeTimer> trigger_timer_;  // null until start-up sets it
};

// A period or delay read from the configuration, as the timer takes it: at
// least kShortestConfiguredPeriodMs (0 or below would re-arm at once and
// spin, and a negative value cast to 32 bits would wait about 49.7 days), at
// most INT32_MAX.
inline constexpr int64_t kShortestConfiguredPeriodMs = 100;
uint32_t ConfiguredPeriodMs(int64_t configured);

}  // namespace dovex::orvo::store::qn
