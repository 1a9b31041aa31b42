/*
 * Keeps the calling thread's bounds on store calls in two thread-local slots, one for scopes with
 * gates and one for plain deadlines. A scope saves its slot, tightens it and puts the saved value
 * back when destroyed, so scopes of one kind must end in reverse order of opening.
 */
#include "common/coordinator/call_bounds.h"

#include <algorithm>
#include <utility>

namespace dovex::orvo::common::coordinator {

namespace {

// gRPC's status code for a deadline that passed.
constexpr int kDeadlineExceededCode = 4;

// The scopes' bounds: ScopedCallBounds's, and ScopedCallDeadline's
// deadline apart, so that a deadline alone touches no gate.
thread_local CallBounds t_bounds;
thread_local CallBounds::Clock::time_point t_deadline = CallBounds::Clock::time_point::max();

}  // namespace

CallBounds CallBounds::Both(const CallBounds& a, const CallBounds& b) {
  CallBounds both;
  both.deadline = std::min(a.deadline, b.deadline);
  if (!a.gate || !b.gate) {
    both.gate = a.gate ? a.gate : b.gate;
    return both;
  }
  // The gates are captured by copy, so the result may outlive a and b. The second gate sees the
  // time as lowered by the first and is not asked once the first refuses.
  both.gate = [first = a.gate, second = b.gate](std::chrono::nanoseconds* may_last) {
    Error refused = first(may_last);
    return refused.HasError() ? refused : second(may_last);
  };
  return both;
}

CallBounds CurrentCallBounds() {
  CallBounds bounds = t_bounds;
  bounds.deadline = std::min(bounds.deadline, t_deadline);
  return bounds;
}

ScopedCallBounds::ScopedCallBounds(const CallBounds& bounds) : outer_(std::move(t_bounds)) {
  // As Both, built in place.
  t_bounds.deadline = std::min(outer_.deadline, bounds.deadline);
  if (outer_.gate && bounds.gate) {
    t_bounds.gate = CallBounds::Both(outer_, bounds).gate;
  } else if (outer_.gate || bounds.gate) {
    t_bounds.gate = outer_.gate ? outer_.gate : bounds.gate;
  } else {
    // The move into outer_ leaves the old gate in an unspecified state, so it is cleared
    // explicitly.
    t_bounds.gate = nullptr;
  }
}

ScopedCallBounds::~ScopedCallBounds() { t_bounds = std::move(outer_); }

ScopedCallDeadline::ScopedCallDeadline(CallBounds::Clock::time_point deadline)
    : outer_(t_deadline) {
  t_deadline = std::min(outer_, deadline);
}

ScopedCallDeadline::~ScopedCallDeadline() { t_deadline = outer_; }

Error DeadlineExceeded() {
  return Error(kDeadlineExceededCode, "the store call did not end within its deadline");
}

}  // namespace dovex::orvo::common::coordinator
