#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "rpc/detail/clock.h"

namespace dovex::orvo::rpc::detail {

// An event that is set once and waited for by one thread, on a futex: Set
// takes no lock and makes a system call only when the waiter sleeps. The
// setter must keep the event alive until Set has returned (the waiter may
// go on, and free it, as soon as the state changes).
class OneShotEvent {
 public:
  void Set() {
    if (state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping) {
      syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }
  bool IsSet() const { return state_.load(std::memory_order_acquire) == kSet; }

  // Waits until set, or until the monotonic clock reaches `deadline_ms`
  // (<= 0: no limit). True when set.
  bool Wait(int64_t deadline_ms) {
    for (;;) {
      int state = state_.load(std::memory_order_acquire);
      if (state == kSet) return true;
      if (state == kIdle &&
          !state_.compare_exchange_strong(state, kSleeping, std::memory_order_acq_rel)) {
        if (state == kSet) return true;
      }
      timespec rel{};
      timespec* timeout = nullptr;
      if (deadline_ms > 0) {
        const int64_t left = deadline_ms - MonotonicMs();
        if (left <= 0) return IsSet();
        rel.tv_sec = left / 1000;
        rel.tv_nsec = (left % 1000) * 1000000;
        timeout = &rel;
      }
      syscall(SYS_futex, reinterpret_cast<int*>(&state_), FUTEX_WAIT_PRIVATE, kSleeping, timeout,
              nullptr, 0);
    }
  }

 private:
  static constexpr int kIdle = 0;
  static constexpr int kSleeping = 1;
  static constexpr int kSet = 2;
  std::atomic<int> state_{kIdle};
};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word is an int");

}  // namespace dovex::orvo::rpc::detail
