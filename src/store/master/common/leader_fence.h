#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
//   - Holds() is false from that deadline on: the update thread refuses its
//     tasks, the program-wide timer drops its events, the master service
//     refuses its calls, and the store client refuses to write;
//   - once it has refused anything, it never holds again, even when a late
//     keep-alive answer moves the deadline on: work was dropped (a timer
//     chain that re-arms from its own firing, a completion that clears a
//     flag), so this master can no longer lead soundly. Its first refusal
//     runs the hook OnFirstRefusal gives, by which the master ends itself
//     and a standby takes over from the store;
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

  // A new lease was granted by a request sent at `sent` for `ttl_seconds`:
  // the deadline counts from it, a loss of an earlier lease is over. Before
  // Lead only (a standby whose lease lapsed takes another); ignored after.
  void LeaseGranted(TimePoint sent, int64_t ttl_seconds);
  // The lease was renewed by a request sent at `sent` for `ttl_seconds`. The
  // deadline only moves forward, and not after LeaseLost.
  void LeaseValidFrom(TimePoint sent, int64_t ttl_seconds);
  // The lease is over (expired, revoked, closed): the deadline has passed.
  void LeaseLost();
  // Whether the lease's deadline is still ahead, leading or not: a standby
  // asks before it leads with the key its campaign won.
  bool LeaseLive() const;

  // This master leads through its election key `key`, created at
  // `create_revision`. Once; a later call is ignored.
  void Lead(const std::string& key, int64_t create_revision);

  bool leading() const { return leading_.load(std::memory_order_acquire); }
  // Names one hook given to OnFirstRefusal; 0 names none.
  using HookId = uint64_t;
  // Runs `hook` once, on the thread that asked, when this fence first
  // refuses (Holds false, or TimeLeft zero or less, once leading). The hook
  // must not block: the asking thread may hold locks. Replaces an earlier
  // hook. Returns the number RemoveFirstRefusal takes.
  HookId OnFirstRefusal(std::function<void()> hook);
  // Removes hook `id` when it is still the one installed (a later one stays),
  // and waits until a run of it that has begun has returned: once this
  // returns, it never runs. Not from within the hook.
  void RemoveFirstRefusal(HookId id);

  // Whether this master may act now: before it leads, always; once it leads,
  // only before the lease's deadline, and never again once it has refused.
  // Asking past the deadline is the refusal, which may end the process.
  bool Holds();
  // Whether this fence has refused anything since this master leads.
  bool refused() const { return refused_.load(std::memory_order_acquire); }
  // The store found this master's election key gone: the fence refuses from
  // now on, as after a first refusal. Nothing before Lead.
  void Depose();
  bool deposed() const { return deposed_.load(std::memory_order_acquire); }
  // The lease's deadline on the master's clock (the clock's zero before a
  // grant, or once the lease is lost).
  TimePoint deadline() const;
  // How long this master may still act: without end before it leads; once it
  // leads, the time left to the lease's deadline (zero or less once passed,
  // and for good once the fence has refused: an answer of zero or less is a
  // refusal).
  std::chrono::nanoseconds TimeLeft();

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
  // Set by the first refusal; a refusal is an answer, so asking sets it.
  std::atomic<bool> refused_{false};
  // Guards key_, create_revision_ and the hook's fields below.
  mutable std::mutex mutex_;
  std::string key_;
  int64_t create_revision_ = 0;
  std::function<void()> on_first_refusal_;
  HookId hook_id_ = 0;       // names on_first_refusal_
  HookId last_hook_id_ = 0;  // the last number handed out
  HookId running_hook_ = 0;  // the hook running now
  std::condition_variable hook_returned_;
  std::atomic<bool> deposed_{false};  // Depose was called

  // Latches the refusal (once leading); the first one runs the hook.
  void Refuse();
};

}  // namespace dovex::orvo::store
