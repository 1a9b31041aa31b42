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

// The same as the kernel last ticked it (a few ms behind at most), for a
// tenth of the cost: a server stamps its connections and calls with it
// several times per call, for time-outs of a second and more.
inline int64_t CoarseMonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace dovex::orvo::rpc::detail
