#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace dovex::orvo::common {

// The state of one rate-limited call site: at most `burst` calls pass per
// window of `interval_secs` seconds of the monotonic clock.
struct RatelimitState {
  RatelimitState(int32_t interval_secs, int32_t burst);
  ~RatelimitState();
  RatelimitState(const RatelimitState&) = delete;
  RatelimitState& operator=(const RatelimitState&) = delete;

  const int32_t interval_secs;  // 0: never limit
  const int32_t burst;          // calls let through per window; 0: none
  std::atomic<int32_t> passed{0};        // calls let through in the current window
  std::atomic<int32_t> suppressed{0};    // calls refused since the last report
  std::atomic<int64_t> window_start{0};  // monotonic second the window began; 0: not yet
  pthread_spinlock_t lock;               // taken to open a window and to let a call through
};

// True when the caller may go on. When a window has passed, the first call
// after it logs how many calls the window refused, as
// "<func>:<line> <n> callbacks suppressed." on channel "common". Safe from any
// number of threads; a refusal inside a window whose burst is used up takes no
// lock.
bool RatelimitRS(RatelimitState& state, const char* func, int line);

}  // namespace dovex::orvo::common
