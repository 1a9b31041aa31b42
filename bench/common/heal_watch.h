// When the PGs a failure touched are healed, as the PG machines' own actions
// tell it, for the benchmarks that fail disks and wait for the master to
// repair them: a PG counts as active when its recovery machine's active
// action runs, and as healed once its read-write machine's writable action
// has run too.
//
//   static std::atomic<HealWatch*> watching{nullptr};
//   WatchHealing(&watching);            // once, after the actions are installed
//   HealWatch watch;  watch.affected = ...;  watching = &watch;
//   ... fail the disks ...
//   watch.WaitHealed(deadline, report);
//   watching = nullptr;
//
// The actions run on the update thread; the bench waits on the watch.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/pg_fsm_types.h"
#include "store/master/quarnel/pg_management/pg_type.h"

namespace dovex::orvo::bench {

class HealWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Set before the watch is installed; not changed afterwards.
  std::set<uint32_t> affected;

  // An affected PG's recovery machine is active again.
  void NoteActive(uint32_t pg_id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (affected.count(pg_id) != 0) active_.insert(pg_id);
  }
  // An affected PG's read-write machine is writable again: healed when it
  // was active already.
  void NoteWritable(uint32_t pg_id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (active_.count(pg_id) == 0 || !healed_.emplace(pg_id, Clock::now()).second) return;
    if (healed_.size() == affected.size()) cv_.notify_all();
  }

  size_t healed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return healed_.size();
  }
  // When the last affected PG healed; meaningful once all have.
  Clock::time_point last_healed() const {
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point last{};
    for (const auto& entry : healed_) last = std::max(last, entry.second);
    return last;
  }

  // Waits until every affected PG has healed or `deadline` passes (false);
  // calls `report` with the time waited every `every` meanwhile.
  bool WaitHealed(Clock::time_point deadline, Clock::duration every,
                  const std::function<void(Clock::duration waited)>& report) {
    const Clock::time_point start = Clock::now();
    Clock::time_point next = start + every;
    std::unique_lock<std::mutex> lock(mu_);
    while (healed_.size() < affected.size()) {
      const Clock::time_point until = std::min(next, deadline);
      if (cv_.wait_until(lock, until, [&] { return healed_.size() >= affected.size(); })) break;
      if (Clock::now() >= deadline) return false;
      if (Clock::now() >= next) {
        lock.unlock();
        report(Clock::now() - start);
        lock.lock();
        next += every;
      }
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<uint32_t> active_;
  std::map<uint32_t, Clock::time_point> healed_;
};

// Wraps the active recovery action and the writable read-write action (as
// installed now) so that they tell `*watch`, while it is set.
inline void WatchHealing(std::atomic<HealWatch*>* watch) {
  using namespace store::qn;
  FsmAction active = PGStateActions(kPGRecoverFSM)[R_ACT];
  PGStateActions(kPGRecoverFSM)[R_ACT] = [active, watch](void* arg) {
    if (active) active(arg);
    if (HealWatch* w = watch->load()) w->NoteActive(static_cast<PGInfo*>(arg)->pg_id);
  };
  FsmAction writable = PGStateActions(kPGRWFSM)[RW_W];
  PGStateActions(kPGRWFSM)[RW_W] = [writable, watch](void* arg) {
    if (writable) writable(arg);
    if (HealWatch* w = watch->load()) w->NoteWritable(static_cast<PGInfo*>(arg)->pg_id);
  };
}

}  // namespace dovex::orvo::bench
