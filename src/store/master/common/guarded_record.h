// A record the leader keeps whole in memory and writes whole (the topology,
// the pool list, the id maxima), kept from its own late writes.
//
// Every write carries the record's revision as this master last learned it
// as its guard (RecordWrite): it lands only while the record is still at that
// revision. So of the sends of one guard at most one lands, and a write that
// reaches the store late never lands over a later one.
//
// A write ends stored, refused (the store does not hold it, and it can no
// longer land) or unknown (no answer told; it may still land). On the way it
// is sent again, each at most once:
//   - when its answer was lost: with the same guard, so that the second
//     answer tells what the store holds;
//   - when its guard failed: the store holds a record this master did not
//     write last (a write of its own that landed late, a deletion, a change
//     from outside): at the store's revision, over it. A guard failure that
//     shows this write's own value is this write, stored.
// The revision is taken from the store's answers as they are (a record
// deleted is at 0), never from an answer older than one already taken.
//
// While the store may hold something other than memory (a write ended
// unknown, or refused over a record that is not this master's), the record
// is written again from memory, if a `fill` is given, until the store holds
// it: after 1 s, doubling up to 30 s. A caller's write that is stored ends
// the tries. A write refused by the store itself (full, too large, this
// master not leading) starts none: the store holds what it held.
//
// The asynchronous writes and the rewrites go one at a time, in order: a
// rewrite is filled only once no write of this record is on its way, so it
// holds every change answered before it. Synchronous writes are not held
// back (they run on the update thread, where the answers are taken); a
// rewrite they overlap is older than they are and cannot land after them.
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

  // Writes `write` (its records filled; the guard is set here) and waits for
  // its end.
  RecordWriteResult WriteSync(RecordWrite write);
  // The same without waiting: `done` runs once, on the update thread, after
  // the asynchronous writes given before this one have ended.
  void Write(RecordWrite write, RecordWriteDone done);

  // True while memory is still to be written again.
  bool rewrite_pending() const { return rewrite_pending_; }

 private:
  // One write across its sends.
  struct Attempt {
    RecordWrite write;
    bool resent_unanswered = false;
    bool written_over = false;
    bool may_land = false;  // a send of it went unanswered and may still land
    bool rewrite = false;   // a rewrite from memory, not a caller's write
    RecordWriteDone done;
  };

  // Takes one answer of `attempt`: true when it is to be sent again (its
  // guard set); false when `*result` is its end.
  bool Answered(Attempt& attempt, uint64_t sent, RecordWriteResult* result);
  // Learns the record's revision from an answer to the send numbered `sent`.
  void Learn(const RecordWriteResult& result, uint64_t sent);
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
  // The sends numbered when memory last needed writing again: only a later
  // one that is stored holds it.
  uint64_t rewrite_needed_at_ = 0;
  std::deque<std::shared_ptr<Attempt>> async_waiting_;
  bool async_in_flight_ = false;
  bool rewrite_pending_ = false;
  bool rewrite_queued_ = false;  // on the timer
  bool rewrite_due_ = false;     // its time came while a write was on its way
  uint32_t rewrite_pause_ms_ = 0;
};

}  // namespace dovex::orvo::store
