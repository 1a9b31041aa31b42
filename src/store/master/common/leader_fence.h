#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace dovex::orvo::common::coordinator {
class Cmp;
}  // namespace dovex::orvo::common::coordinator

namespace dovex::orvo::store {

// Keeps a master that may no longer lead from acting as the leader.
//
// A leader leads while its lease lives at the store. The store renews the
// lease when a keep-alive request arrives, so a renewal whose request left at
// `sent` keeps the lease alive at least `ttl` seconds from `sent`, by any
// clock that runs at the store's rate -- whenever its answer arrives, even
// after the process was stopped for a while. The fence counts the lease's
// deadline that way on the master's own clock (less a small margin), and once
// this master leads:
//   - Holds() is false from that deadline on (and for good once the lease is
//     lost): the update thread refuses its tasks, the program-wide timer drops
//     its events, the master service refuses its calls, and the store client
//     refuses to write;
//   - every write of the store client asks again before each attempt it
//     sends (a deposed master sends nothing more), lasts no longer than the
//     lease's deadline, and also compares this master's own
//     election key with the create revision it won with, in the same
//     transaction (StoreCompare), so a write that reaches the store after the
//     key is gone (the lease expired, a successor may lead) fails there.
// Before this master leads the fence is open: a standby runs nothing that
// needs it, and start-up writes its records unfenced.
//
// The election feeds it (lease times, the won key); everything else only asks.
// Thread-safe.
class LeaderFence {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The process's fence.
  static LeaderFence& GetInstance();

  // `now` reads the master's clock (a test hands a manual one).
  explicit LeaderFence(std::function<TimePoint()> now = &Clock::now);
  LeaderFence(const LeaderFence&) = delete;
  LeaderFence& operator=(const LeaderFence&) = delete;

  // The lease was granted, or renewed, by a request sent at `sent` for
  // `ttl_seconds`. The deadline only moves forward, and not after LeaseLost.
  void LeaseValidFrom(TimePoint sent, int64_t ttl_seconds);
  // The lease is over (expired, revoked, closed): the deadline has passed.
  void LeaseLost();

  // This master leads through its election key `key`, created at
  // `create_revision`. Once; a later call is ignored.
  void Lead(const std::string& key, int64_t create_revision);

  bool leading() const { return leading_.load(std::memory_order_acquire); }
  // Whether this master may act now: before it leads, always; once it leads,
  // only before the lease's deadline.
  bool Holds() const;
  // The lease's deadline on the master's clock (the clock's zero before a
  // grant, or once the lease is lost).
  TimePoint deadline() const;
  // How long this master may still act: without end before it leads; once it
  // leads, the time left to the lease's deadline (zero or less once passed).
  std::chrono::nanoseconds TimeLeft() const;

  // The compare a leader's store write carries: this master's election key
  // still has the create revision it won with. False (and *cmp untouched)
  // before Lead.
  bool StoreCompare(common::coordinator::Cmp* cmp) const;

  // How much earlier than the lease's own end the fence closes: 5 % of the
  // TTL, at most 500 ms (the clocks of the master and the store may run at
  // slightly different rates).
  static std::chrono::nanoseconds Margin(int64_t ttl_seconds);

 private:
  const std::function<TimePoint()> now_;
  std::atomic<int64_t> deadline_ns_{0};  // since the clock's zero; 0: none
  std::atomic<bool> lost_{false};
  std::atomic<bool> leading_{false};
  mutable std::mutex key_mutex_;  // guards key_ and create_revision_
  std::string key_;
  int64_t create_revision_ = 0;
};

}  // namespace dovex::orvo::store
