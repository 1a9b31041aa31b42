// How long the store calls a thread issues may go on, retries included, and
// who may stop them between two attempts.
//
// A caller that must not wait past a point (a thread with a watchdog), or
// that may lose the right to write (a leader whose lease lapses), opens a
// ScopedCallBounds around the calls it issues. A backend reads
// CurrentCallBounds() when a call is issued, on the issuing thread, and keeps
// what it read for all the call's attempts:
//   - no attempt leaves at or after `deadline`, and none lasts past it; the
//     call then ends with the error of its last attempt, or with
//     DeadlineExceeded() when none left;
//   - `gate` is asked before every attempt, and the call ends with its error
//     instead of sending when it refuses; when it allows, it may shorten how
//     long the attempt may last.
// Scopes nest: an inner scope takes the earlier deadline and asks both gates.
#pragma once

#include <chrono>
#include <functional>

#include "common/coordinator/error.h"

namespace dovex::orvo::common::coordinator {

struct CallBounds {
  using Clock = std::chrono::steady_clock;

  // Asked before an attempt leaves: OK to send it, or the error the call ends
  // with. On OK, *may_last (how long the attempt may take, as far as the
  // caller knows) may be lowered.
  using Gate = std::function<Error(std::chrono::nanoseconds* may_last)>;

  Clock::time_point deadline = Clock::time_point::max();
  Gate gate;

  // Both bounds at once: the earlier deadline, and both gates in turn.
  static CallBounds Both(const CallBounds& a, const CallBounds& b);
};

// The bounds of the calls this thread issues now (none outside any scope).
CallBounds CurrentCallBounds();

// While it lives, the calls the constructing thread issues are bounded by
// `bounds` and by every scope around it. Destroy it on the same thread.
class ScopedCallBounds {
 public:
  explicit ScopedCallBounds(const CallBounds& bounds);
  ~ScopedCallBounds();
  ScopedCallBounds(const ScopedCallBounds&) = delete;
  ScopedCallBounds& operator=(const ScopedCallBounds&) = delete;

 private:
  CallBounds outer_;
};

// A deadline alone, for a thread that opens a scope around every task it
// runs whether the task calls the store or not (the update thread): it costs
// the task one time point kept and put back, and nothing of the gates. Nests
// with ScopedCallBounds as they nest among themselves.
class ScopedCallDeadline {
 public:
  explicit ScopedCallDeadline(CallBounds::Clock::time_point deadline);
  ~ScopedCallDeadline();
  ScopedCallDeadline(const ScopedCallDeadline&) = delete;
  ScopedCallDeadline& operator=(const ScopedCallDeadline&) = delete;

 private:
  CallBounds::Clock::time_point outer_;
};

// The error a call ends with when its deadline passed before any attempt of
// it could leave (gRPC's DEADLINE_EXCEEDED code).
Error DeadlineExceeded();

}  // namespace dovex::orvo::common::coordinator
