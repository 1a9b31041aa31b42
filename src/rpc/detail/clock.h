#pragma once

#include <time.h>

#include <cstdint>

namespace dovex::orvo::rpc::detail {

// Milliseconds of the monotonic clock.
inline int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace dovex::orvo::rpc::detail
