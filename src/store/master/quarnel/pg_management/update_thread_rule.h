// The rule of the PG layer: the PG registry, its vdisk index and every PG and
// shard record and machine are touched on the update thread only (start-up
// loads them on the main thread before the update thread runs anything). No
// lock guards them; work from other threads reaches them as update-thread
// tasks that look the PG up again by id.
//
// Debug builds check the rule: the first thread that touches the registry
// after construction (or after Resume) owns it, and any other thread is a
// failed check. Between Suspend and Resume (the leader's start-up, whose
// steps run on the main thread while the update thread already runs tasks)
// nothing is checked. Release builds check nothing.
#pragma once

#include <atomic>
#include <thread>

#include "orvo_log.h"

namespace dovex::orvo::store::qn {

class UpdateThreadRule {
 public:
  void Check() const {
#ifndef NDEBUG
    if (suspended_.load(std::memory_order_relaxed)) return;
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner = owner_.load(std::memory_order_relaxed);
    if (owner == std::thread::id()) {
      owner_.compare_exchange_strong(owner, self);
      owner = owner_.load(std::memory_order_relaxed);
    }
    ORVO_ASSERT(owner == self);
#endif
  }
  void Suspend() { suspended_.store(true, std::memory_order_relaxed); }
  // The next thread that touches the registry owns it.
  void Resume() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    suspended_.store(false, std::memory_order_relaxed);
  }

 private:
  mutable std::atomic<std::thread::id> owner_{};
  std::atomic<bool> suspended_{false};
};

}  // namespace dovex::orvo::store::qn
