// A record the leader keeps whole in memory and writes whole (the topology,
// the pool list, the id maxima), kept from its own late writes.
//
// Every write carries the record's revision as this master last learned it
// as its guard (RecordWrite): it lands only while the record is still at that
// revision. A write of this master that lands moves the record past every
// guard taken before it, and revisions never come back: so of the sends of
// one guard at most one lands, and none lands after a later write of this
// master has landed (but over a record deleted under it, see below).
//
// A write ends stored, refused (the store does not hold it, and it can no
// longer land), superseded or unknown (no answer told; it may still land).
// Writes are ordered by when their bytes were filled from memory. On the way
// a write is sent again, each at most once:
//   - when its answer was lost: the same bytes with the same guard, so that
//     the second answer tells what the store holds;
//   - when its guard failed: the store holds a record this master did not
//     write last, or one it wrote whose answer it has not taken yet. When a
//     write of this master filled after this one is known stored, this one is
//     superseded: it ends unsent, and memory is written again if it differs
//     from what the store holds. Otherwise it goes at the store's revision,
//     filled again from memory first (bytes filled before a later write of
//     this master are never sent again). A guard failure that shows this
//     write's own value is this write, stored.
// The revision is taken from the store's answers as they are (a record
// deleted is at 0), never from an answer older than one already taken.
//
// While the store may hold something other than memory (a write ended
// unknown, refused over a record that is not this master's, or stored over
// a deleted record after a later write had been stored), the record is
// written again from memory, if a `fill` is given, until the store holds
// it: after 1 s, doubling up to 30 s. Only a write filled after that need
// arose ends the tries when it is stored. A write refused by the store
// itself (full, too large, this master not leading) starts none: the store
// holds what it held.
//
// The asynchronous writes and the rewrites go one at a time, in order: a
// rewrite is filled only once no write of this record is on its way, so it
// holds every change answered before it. Synchronous writes are not held
// back (they run on the update thread, where the answers are taken, and
// nothing of this record is filled while one runs): a rewrite they overlap
// was filled before them and is superseded once they are stored.
//
// On the update thread only (the answers and the tries are queued there);
// build it with make_shared.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/master/common/record_write.h"

namespace dovex::orvo::store {

class ClientIntf;

class GuardedRecord : public std::enable_shared_from_this<GuardedRecord> {
 public:
  // Fills the records of a write of the record as memory holds it now
  // (taking the locks it needs); false: nothing can be written (logged).
  using Fill = std::function<bool(RecordWrite* write)>;
  // Queue a task on the update thread: at once (behind what waits there),
  // or once `msec` milliseconds have passed (through the timer).
  struct Executors {
    std::function<void(std::function<void()> task)> post;
    std::function<void(uint32_t msec, std::function<void()> task)> post_after;

    // Through `poster`'s Post(task) and PostAfter(msec, task); `poster` is
    // a shared pointer, kept by the executors.
    template <class Poster>
    static Executors Through(Poster poster) {
      return {[poster](std::function<void()> task) { poster->Post(std::move(task)); },
              [poster](uint32_t msec, std::function<void()> task) {
                poster->PostAfter(msec, std::move(task));
              }};
    }
  };

  // `key` names the record (the guard); `store` must outlive this object;
  // `name` names the record in log lines. Without `fill` the record is never
  // written again on its own.
  GuardedRecord(std::string key, std::string name, ClientIntf* store, Fill fill,
                Executors executors);
  GuardedRecord(const GuardedRecord&) = delete;
  GuardedRecord& operator=(const GuardedRecord&) = delete;

  // The record was read at start-up: last written at `mod_revision` (0: the
  // store has none).
  void Loaded(int64_t mod_revision) { revision_ = mod_revision; }

  // Writes `write` (its records filled from memory as it is now; the guard
  // is set here) and waits for its end. Memory does not change while it
  // waits, so a guard failure sends the same bytes again.
  RecordWriteResult WriteSync(RecordWrite write);
  // The same without waiting: `done` runs once, on the update thread, after
  // the asynchronous writes given before this one have ended. `refill`
  // fills the write again (memory with this write's change) where its bytes
  // would otherwise go again: when its guard fails, and when a later write
  // was filled while it waited. Without one, once a later write is filled,
  // the bytes go only under the guard they were filled under, and a guard
  // failure ends the write (refused) with memory written again.
  // A refill carries what memory holds when it runs, later changes
  // included: a caller that gives a write while another is on its way must
  // keep each change in memory whatever its own write's end, for a refused
  // write's change may already be stored by an earlier write's refill. The
  // pool list gives one write at a time.
  void Write(RecordWrite write, RecordWriteDone done, Fill refill = nullptr);

  // True while memory is still to be written again.
  bool rewrite_pending() const { return rewrite_pending_; }
  // Runs `task` once, on the update thread, when a write filled after this
  // call is stored: the store then holds memory as it is now.
  void AfterStored(std::function<void()> task);

 private:
  // One write across its sends.
  struct Attempt {
    RecordWrite write;
    Fill refill;               // fills `write` again from memory; may be empty
    uint64_t filled = 0;       // when its bytes were filled (fills_)
    bool resent_unanswered = false;
    bool written_over = false;
    bool may_land = false;  // a send of it went unanswered and may still land
    bool rewrite = false;   // a rewrite from memory, not a caller's write
    RecordWriteDone done;
  };
  struct Waiter {
    uint64_t after;  // runs once a write filled after this is stored
    std::function<void()> task;
  };

  // Takes one answer of `attempt`: true when it is to be sent again (its
  // guard set); false when `*result` is its end.
  bool Answered(Attempt& attempt, uint64_t sent, RecordWriteResult* result);
  // The guard of `attempt` failed over `stored_value` (when `present`).
  bool GuardFailed(Attempt& attempt, bool present, const std::string& stored_value,
                   RecordWriteResult* result);
  // `attempt` is stored: the tries end if it holds what was to be written
  // again, and the waiters it satisfies run.
  void Stored(const Attempt& attempt);
  // Learns the record's revision from an answer to the send numbered `sent`.
  void Learn(const RecordWriteResult& result, uint64_t sent);
  // Fills `attempt` anew by `fill` as this master's latest write, guarded by
  // its key (the caller sets the revision); false, the attempt unchanged,
  // when there is no fill or it fails.
  bool FillAgain(Attempt& attempt, const Fill& fill);
  // Whether memory, as `fill_` gives it now, is other than `stored_value`.
  bool MemoryDiffers(bool present, const std::string& stored_value) const;
  void SendAsync(std::shared_ptr<Attempt> attempt);
  // The end of an asynchronous write or rewrite; the next one starts.
  void Ended(const std::shared_ptr<Attempt>& attempt, const RecordWriteResult& result);
  void StartNextAsync();
  // `step` on the update thread, while this object lives.
  std::function<void()> Step(std::function<void(GuardedRecord&)> step);
  void NeedRewrite();
  void ScheduleRewrite();
  void Rewrite();

  const std::string key_;
  const std::string name_;
  ClientIntf* const store_;  // not owned
  const Fill fill_;
  const Executors executors_;

  int64_t revision_ = 0;         // the record's revision as last learned
  uint64_t sends_ = 0;           // sends numbered so far
  uint64_t learned_from_ = 0;    // the send whose answer gave revision_
  uint64_t fills_ = 0;           // writes filled from memory so far
  uint64_t stored_fill_ = 0;     // the latest filled of the writes known stored
  // The fills counted when memory last needed writing again: only a write
  // filled later that is stored holds it.
  uint64_t rewrite_needed_fill_ = 0;
  std::deque<std::shared_ptr<Attempt>> async_waiting_;
  std::vector<Waiter> waiters_;
  bool async_in_flight_ = false;
  bool rewrite_pending_ = false;
  bool rewrite_queued_ = false;  // on the timer
  bool rewrite_due_ = false;     // its time came while a write was on its way
  uint32_t rewrite_pause_ms_ = 0;
};

}  // namespace dovex::orvo::store
