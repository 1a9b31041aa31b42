#include "common/thread_pool/ratelimit_rs.h"

#include <time.h>

#include "orvo_log.h"

namespace dovex::orvo::common {

namespace {

// Whole seconds of the monotonic clock; tick resolution is plenty.
int64_t MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return ts.tv_sec;
}

bool WindowPassed(int64_t now, int64_t window_start, int32_t interval_secs) {
  return now - (window_start + interval_secs) > 0;
}

}  // namespace

RatelimitState::RatelimitState(int32_t interval_secs, int32_t burst)
    : interval_secs(interval_secs), burst(burst) {
  pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE);
}

RatelimitState::~RatelimitState() { pthread_spin_destroy(&lock); }

bool RatelimitRS(RatelimitState& state, const char* func, int line) {
  if (state.interval_secs == 0) {
    return true;
  }
  const int64_t now = MonotonicSeconds();

  // A busy caller (a worker with a backlog asks once per entry) is refused
  // here without the lock while the current window's burst is used up.
  const int64_t start = state.window_start.load(std::memory_order_acquire);
  if (start != 0 && !WindowPassed(now, start, state.interval_secs) &&
      state.passed.load(std::memory_order_relaxed) >= state.burst) {
    state.suppressed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  int32_t report = 0;
  bool pass = false;
  pthread_spin_lock(&state.lock);
  int64_t window_start = state.window_start.load(std::memory_order_relaxed);
  if (window_start == 0) {
    window_start = now;
    state.window_start.store(now, std::memory_order_release);
  }
  if (WindowPassed(now, window_start, state.interval_secs)) {
    report = state.suppressed.exchange(0, std::memory_order_relaxed);
    state.passed.store(0, std::memory_order_relaxed);
    state.window_start.store(now, std::memory_order_release);
  }
  if (state.burst != 0 && state.passed.load(std::memory_order_relaxed) < state.burst) {
    state.passed.fetch_add(1, std::memory_order_relaxed);
    pass = true;
  } else {
    state.suppressed.fetch_add(1, std::memory_order_relaxed);
  }
  pthread_spin_unlock(&state.lock);

  // Logged after the lock is released so that other callers do not spin
  // while the record is written.
  if (report != 0) {
    COMMON_LOG(info) << func << ":" << line << " " << report << " callbacks suppressed.";
  }
  return pass;
}

}  // namespace dovex::orvo::common
