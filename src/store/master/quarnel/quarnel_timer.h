#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "common/context.h"

class SafeTimer;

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

// The program-wide timer: one SafeTimer with its one thread, on which any
// component runs a callable once after a delay. Callables that change the
// cluster state hand their work to the update pool instead of doing it on the
// timer thread.
class QuarnelTimer {
 public:
  // The process's timer holder, built on first use without a timer.
  static QuarnelTimer& GetInstance();

  QuarnelTimer() = default;
  // Shuts the timer down (pending events are dropped unrun) and deletes it.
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
    Schedule(msecs, std::bind(std::forward<F>(callable), std::forward<Args>(args)...));
  }

  // Drops every pending event without running it (shutdown). The timer
  // thread keeps running and later events are still taken.
  void CancelAllEvents();

 private:
  void Schedule(uint32_t msecs, std::function<void()> callable);

  std::unique_ptr<SafeTimer> trigger_timer_;  // null until start-up sets it
};

}  // namespace dovex::orvo::store::qn
