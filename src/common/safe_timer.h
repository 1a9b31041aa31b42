#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "common/context.h"

// Runs one-shot events at points of the monotonic clock on a thread of its
// own. An event is a Context handed over by pointer; when its time has come
// the timer removes it and completes it (Finish(0), then delete). A periodic
// activity is a context whose Finish adds the next one.
//
// Ownership: the timer owns a context from the moment it is added. It deletes
// it exactly once: after completing it, or without calling Finish when the
// event is cancelled, shut down or refused.
//
// Threads: every operation but ShutDown may be called from any thread,
// including from a Finish running on the timer thread. Cancelled contexts are
// destroyed while the timer's lock is held, so a context's destructor must not
// call into the same timer.
class SafeTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // Starts the timer thread.
  SafeTimer();
  // Requires ShutDown to have been called (a running timer thread terminates
  // the process, as for any joinable std::thread).
  virtual ~SafeTimer();

  SafeTimer(const SafeTimer&) = delete;
  SafeTimer& operator=(const SafeTimer&) = delete;

  // Schedules `ctx` at `when`; events due at the same time point complete in
  // the order they were added. Returns `ctx`, the handle for CancelEvent.
  // After ShutDown the context is deleted without Finish and null is returned.
  // A context that is already pending stays pending once, at its first time.
  Context* AddEventAt(TimePoint when, Context* ctx);

  // AddEventAt(now + msecs); zero or a negative count makes it due at once.
  Context* AddEventAfter(int32_t msecs, Context* ctx);

  // True when `ctx` was pending: it is removed and deleted without Finish.
  // False when it is not pending (never added, completed, being completed or
  // already cancelled). When `ctx` is being completed on the timer thread,
  // the call first waits until that completion has ended (unless called from
  // the timer thread itself), so no event of `ctx` runs once it returns.
  bool CancelEvent(Context* ctx);

  // Deletes every pending context without Finish and, unless called from the
  // timer thread, waits for a completion in progress to end. The caller must
  // not hold a lock that a running Finish may take.
  void CancelAllEvents();

  // Cancels every pending event, stops and joins the timer thread. Called
  // once, never from the timer thread. Later adds delete their context and
  // return null.
  void ShutDown();

 private:
  using EventMap = std::multimap<TimePoint, Context*>;

  void TimerThread();
  // Deletes every pending context; `mutex_` is held.
  void DropAllLocked();
  // Waits until the completion running now (if any) has ended; `lock` holds
  // `mutex_`. Returns at once on the timer thread itself.
  void WaitRunningLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable cond_;  // wakes the timer thread
  std::atomic<bool> stop_{false};
  std::thread thread_;
  EventMap events_;                                // pending, by due time
  std::map<Context*, EventMap::iterator> index_;   // one entry per pending context

  Context* running_ = nullptr;       // the context being completed, if any
  uint64_t completions_started_ = 0;  // counts completions, to tell them apart
  std::condition_variable done_cond_;  // signalled when a completion ends
};
