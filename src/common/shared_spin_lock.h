#pragma once

#include <atomic>
#include <cstdint>

#include "common/sysutils.h"

namespace dovex::orvo::common {

// Reader-writer lock for short critical sections: it spins and never sleeps.
// Readers share it; a writer holds it alone; a writer that has asked for it
// keeps new readers out until it has had its turn.
//
// The caller guarantees:
// - holders release within a few instructions to a few system calls;
// - no thread asks again for a lock it already holds, in either mode (the lock
//   is not recursive, and such a thread spins for ever);
// - at most 65535 shared holders and 32767 exclusive requests at once.
//
// The member names are those of a shared mutex, so the standard guards
// (std::unique_lock, std::shared_lock) work with it.
class SharedSpinLock {
 public:
  SharedSpinLock() = default;
  SharedSpinLock(const SharedSpinLock&) = delete;
  SharedSpinLock& operator=(const SharedSpinLock&) = delete;

  // Takes a shared hold; waits while a writer holds the lock or has asked.
  void lock_shared() {
    uint32_t expected = state_.load(std::memory_order_relaxed) & kReaderMask;
    while (!state_.compare_exchange_weak(expected, expected + 1,
                                         std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      expected &= kReaderMask;
    }
  }

  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

  // Takes the lock exclusively; waits until no reader and no other writer
  // holds it. The request is counted at once, so readers that come later wait.
  void lock() {
    uint32_t current =
        state_.fetch_add(kWriterRequest, std::memory_order_relaxed) + kWriterRequest;
    uint32_t expected = current & kRequestMask;
    while (!state_.compare_exchange_weak(expected, expected | kWriterHeld,
                                         std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      expected &= kRequestMask;
    }
    owner_.store(GetTid(), std::memory_order_relaxed);
  }

  // Clears the held bit and drops this writer's request in one step.
  void unlock() {
    state_.fetch_add(kWriterHeld - kWriterRequest, std::memory_order_release);
  }

  // For diagnostics: bits 0-15 count shared holders, bits 16-30 exclusive
  // requests (waiting or holding), bit 31 is set while a writer holds it.
  uint32_t State() const { return state_.load(std::memory_order_relaxed); }

  // For diagnostics: kernel thread id of the last exclusive holder, 0 if none.
  int32_t Owner() const { return owner_.load(std::memory_order_relaxed); }

  static int32_t GetTid() { return sysutils::GetTid(); }

 private:
  static constexpr uint32_t kReaderMask = 0x0000FFFFu;
  static constexpr uint32_t kWriterRequest = 0x00010000u;
  static constexpr uint32_t kRequestMask = 0x7FFF0000u;
  static constexpr uint32_t kWriterHeld = 0x80000000u;

  std::atomic<uint32_t> state_{0};
  std::atomic<int32_t> owner_{0};
};

// Holds a lock shared from construction to destruction. It offers lock and
// unlock, so std::condition_variable_any can wait with it: the wait releases
// the shared hold and takes it again before it returns.
template <typename Lock>
class SharedLock {
 public:
  explicit SharedLock(Lock& lock) : lock_(&lock) { this->lock(); }
  ~SharedLock() {
    if (owns_) lock_->unlock_shared();
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  void lock() {
    lock_->lock_shared();
    owns_ = true;
  }
  void unlock() {
    lock_->unlock_shared();
    owns_ = false;
  }

 private:
  Lock* lock_;
  bool owns_ = false;
};

}  // namespace dovex::orvo::common
