#include "common/thread_pool/ratelimit_rs.h"

#include <time.h>

#include "orvo_log.h"

namespace dovex::orvo::common {

RatelimitState::RatelimitState(int32_t interval_secs, int32_t burst)
    : interval_secs(interval_secs), burst(burst) {
  pthread_spin_init(&lock, PTHREAD_PROCESS_PRIVATE);
}

RatelimitState::~RatelimitState() { pthread_spin_destroy(&lock); }

bool RatelimitRS(RatelimitState& state, const char* func, int line) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = ts.tv_sec;

  int32_t report = 0;
  bool pass = false;
  pthread_spin_lock(&state.lock);
  if (state.interval_secs == 0) {
    pthread_spin_unlock(&state.lock);
    return true;
  }
  if (state.window_start == 0) {
    state.window_start = now;
  }
  if (now - (state.window_start + state.interval_secs) > 0) {
    report = state.suppressed;
    state.suppressed = 0;
    state.window_start = now;
    state.passed = 0;
  }
  if (state.burst != 0 && state.passed < state.burst) {
    ++state.passed;
    pass = true;
  } else {
    ++state.suppressed;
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
