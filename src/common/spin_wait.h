#pragma once

#include <immintrin.h>
#include <sched.h>
#include <time.h>

#include <cstdint>

namespace dovex::orvo::common {

// How long a worker that has run out of work keeps looking before it goes to
// sleep. Waking a sleeping thread costs a system call on each side (several
// microseconds on a virtual machine); work that follows within this time is
// taken without either.
inline constexpr uint64_t kIdleSpinNanos = 50'000;

// Spins until `ready()` holds or about `max_nanos` have passed; true when it
// holds. Pauses the CPU between looks; every 64 looks it reads the clock and
// lets any other runnable thread have the CPU, so that spinning never keeps
// a producer off a busy machine.
template <typename Ready>
bool SpinUntil(Ready&& ready, uint64_t max_nanos = kIdleSpinNanos) {
  auto now_nanos = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  };
  const uint64_t deadline = now_nanos() + max_nanos;
  for (uint32_t i = 1;; ++i) {
    if (ready()) return true;
    _mm_pause();
    if (i % 64 == 0) {
      if (now_nanos() >= deadline) return ready();
      sched_yield();
    }
  }
}

}  // namespace dovex::orvo::common
