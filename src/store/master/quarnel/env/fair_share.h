#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace dovex::orvo::store::qn {

// The classes of work the update thread serves.
enum class WorkClass : uint8_t {
  kOwn,       // what the master hands itself: analyses, event cycles, completions, retries
  kLiveness,  // storage nodes' heartbeats, bootstraps, registrations and down checks
  kOutside,   // every other call from outside: RPC hand-offs and console commands
};
inline constexpr size_t kWorkClasses = 3;

// "own", "liveness" or "outside", for log lines.
const char* WorkClassName(WorkClass c);

// Weighted fair sharing of one thread between the classes of work: each
// class is charged the time its tasks took, divided by its weight, and the
// class that waits and was charged least goes next. A class that had nothing
// waiting comes back level with the least charged one that did (never above
// nor below it), so it cannot bank idle time and then hold the thread for
// long; but it does not wait behind a backlog of the others either. Ties go
// to liveness, then own work.
//
// So while every class has work, the thread's time is split by the weights;
// a class that uses less than its share (heartbeats, usually) is served as
// soon as the running task ends; and none waits for ever. Not thread-safe:
// its owner's lock guards it.
class FairShare {
 public:
  // Time shares while every class has work: own work and liveness 4 each,
  // other outside work 1. A flood from outside then gets a ninth of the
  // thread, and the master's own work heals at close to its quiet pace.
  static constexpr std::array<uint32_t, kWorkClasses> kWeights = {4, 4, 1};

  // The class to serve next, among those with `waiting` set; none when
  // nothing waits.
  std::optional<WorkClass> Next(const std::array<bool, kWorkClasses>& waiting) const;

  // `c`, which had nothing waiting, has work again.
  void Wake(WorkClass c);

  // A task of class `c` ran for `ran_ns`; `waiting` as after it.
  void Charge(WorkClass c, uint64_t ran_ns, const std::array<bool, kWorkClasses>& waiting);

  // What each class has been charged so far (weighted ns), for tests.
  uint64_t charged(WorkClass c) const { return charged_[static_cast<size_t>(c)]; }

 private:
  std::array<uint64_t, kWorkClasses> charged_{};
  uint64_t floor_ = 0;  // the least charge of a class with work, never falling
};

}  // namespace dovex::orvo::store::qn
