#pragma once

#include <time.h>

#include <cstdint>

namespace dovex::orvo::rpc::detail {

// Microseconds of the monotonic clock.
inline int64_t MonotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Milliseconds of the monotonic clock.
inline int64_t MonotonicMs() { return MonotonicUs() / 1000; }

}  // namespace dovex::orvo::rpc::detail
