// A record the leader keeps whole in memory and writes whole (the topology,
// the pool list), kept from its own late writes.
//
// A write the store did not answer may still be applied later: a stalled
// etcd applies what waited in its socket when it resumes. Such a write
// would hold a change that the master undid and answered as failed. So:
//   - every write carries the record's last known revision as its guard
//     (RecordWrite), so that a late write never lands over a later one; a
//     write refused by its guard (a late write of this master's landed
//     since) is sent once more over it, with a line;
//   - after a failed write the record is written again from memory, in the
//     background, until the store holds it: the first try right away (queued
//     behind the lost write), then after 1 s, doubling up to 30 s; a later
//     write that succeeds ends the tries.
//
// On the update thread only (the tries are queued there); build it with
// make_shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "store/master/common/record_write.h"

namespace dovex::orvo::store {

class ClientIntf;

class GuardedRecord : public std::enable_shared_from_this<GuardedRecord> {
 public:
  // Fills the records of a write of the record as memory holds it now
  // (taking the locks it needs); false: nothing can be written (logged).
  using Fill = std::function<bool(RecordWrite* write)>;
  // Queue a task on the update thread: at once (behind what waits there),
  // or once `msec` milliseconds have passed (through the timer, even for 0).
  struct Executors {
    std::function<void(std::function<void()> task)> post;
    std::function<void(uint32_t msec, std::function<void()> task)> post_after;
  };

  // `key` names the record (the guard); `store` must outlive this object;
  // `name` names the record in log lines.
  GuardedRecord(std::string key, std::string name, ClientIntf* store, Fill fill,
                Executors executors);
  GuardedRecord(const GuardedRecord&) = delete;
  GuardedRecord& operator=(const GuardedRecord&) = delete;

  // The record was read at start-up: last written at `mod_revision` (0: the
  // store has none).
  void Loaded(int64_t mod_revision) { revision_ = mod_revision; }

  // Writes `write` (its records filled; the guard is set here) and waits.
  RecordWriteResult WriteSync(RecordWrite write);
  // The same without waiting: `done` runs once, on the update thread.
  void Write(RecordWrite write, RecordWriteDone done);

  // True while a failed write is still to be written again.
  bool rewrite_pending() const { return rewrite_pending_; }

 private:
  // A write's answer: true when it is to be sent once more (its guard
  // failed: the guard moved); otherwise the revision or the rewrites follow
  // it.
  bool Answered(const RecordWriteResult& result, bool may_resend);
  // Sends `write`; its answer goes, on the update thread, to Answered and
  // then to `done`, unless it is sent once more.
  void Send(RecordWrite write, bool may_resend, RecordWriteDone done);
  // `step` on the update thread, while this object lives.
  std::function<void()> Step(std::function<void(GuardedRecord&)> step);
  void RewriteAfter(uint32_t msec);
  void Rewrite();
  void Rewritten(const RecordWriteResult& result);

  const std::string key_;
  const std::string name_;
  ClientIntf* const store_;  // not owned
  const Fill fill_;
  const Executors executors_;

  int64_t revision_ = 0;  // the record's revision as this master last knew it
  bool rewrite_pending_ = false;
  bool rewrite_queued_ = false;
  uint32_t rewrite_pause_ms_ = 0;
};

}  // namespace dovex::orvo::store
