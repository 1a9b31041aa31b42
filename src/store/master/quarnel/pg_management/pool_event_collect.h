// The pool event queue: every event that moves a PG or shard machine passes
// through it. Producers on any thread append a QNEventType to one of two FIFO
// queues: the internal queue takes the events that state actions raise for a
// following cycle, the external queue everything else (vdisk analysis, PG
// restart, command completions, scrubs, admin commands, delayed events).
// External events reach the machines only through admission
// (PoolExternEventAppendInterEvent), which moves them to the internal queue;
// the event cycle (PGMgt) takes its events from the internal queue only.
//
// A self-arming check turns any number of notifications into one trigger of
// the event cycle per qn_event_check_interval_ms while events wait: at most
// one check is outstanding, from arming until its update-thread task ends.
//
// One mutex guards both queues and the check; every operation takes it for
// its whole run (admission included). Lock order: this mutex, then the
// configuration's, then the timer's. Admission and PoolEventDiscard read PG
// records and run on the update thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "store/master/quarnel/env/master_env.h"
#include "store/master/quarnel/pg_management/qn_event.h"

namespace dovex::orvo::store::qn {

class PGInfo;
class PGMgt;
struct ShardInfo;

class PoolEventCollect {
 public:
  // The process's queue over MasterEnv::Process() and PGMgt::GetInstance().
  static PoolEventCollect& GetInstance();

  // `env` outlives the queue; `pgs` (null: PGMgt::GetInstance()) is the
  // registry whose cycle the check triggers and whose PGs admission reads.
  PoolEventCollect(const MasterEnv& env, PGMgt* pgs);
  virtual ~PoolEventCollect();
  PoolEventCollect(const PoolEventCollect&) = delete;
  PoolEventCollect& operator=(const PoolEventCollect&) = delete;

  // Empties the internal, then the external queue; the check state stays.
  // Always true.
  bool PoolEventCollectInit();
  uint32_t PoolIsInternalEventSize();
  uint32_t PoolExternalEventSize();
  // Copies of the queued events, in queue order (for dumps and tests).
  std::vector<QNEventType> InternalEvents();
  std::vector<QNEventType> ExternalEvents();

  // ---- queuing (any thread); each arms the check ----
  void PoolInternalEventNotify(const QNEventType& event);
  void PoolExternalEventNotify(const QNEventType& event);
  // PG events: machine number 3 recovery, 4 read-write, 5 migration, 6 scrub.
  void PoolPGInterEventNotify(uint32_t pg_id, int32_t machine, int32_t event);
  void PoolPGInterEventNotify(const PGInfo& pg, int32_t machine, int32_t event);
  void PoolPGExternEventNotify(uint32_t pg_id, int32_t machine, int32_t event);
  void PoolPGExternEventNotify(const PGInfo& pg, int32_t machine, int32_t event);
  // Shard events: shard machine 0 init, 1 recovery, 2 migration.
  void PoolShardInterEventNotify(uint32_t pg_id, uint32_t vdisk_id, int32_t shard_machine,
                                 int32_t event);
  void PoolShardInterEventNotify(const ShardInfo& shard, int32_t shard_machine, int32_t event);
  void PoolShardExternEventNotify(uint32_t pg_id, uint32_t vdisk_id, int32_t shard_machine,
                                  int32_t event);
  void PoolShardExternEventNotify(const ShardInfo& shard, int32_t shard_machine, int32_t event);
  // The same external events, queued qn_gen_pg_event_ms (read now) later by
  // an update-thread task; the delay cannot be cancelled.
  void PoolPGExternEventNotifyDelay(uint32_t pg_id, int32_t machine, int32_t event);
  // The same, queued only when `still_due` (asked in that update-thread
  // task) says the event is still wanted.
  void PoolPGExternEventNotifyDelay(uint32_t pg_id, int32_t machine, int32_t event,
                                    std::function<bool()> still_due);
  void PoolShardExternEventNotifyDelay(uint32_t pg_id, uint32_t vdisk_id, int32_t shard_machine,
                                       int32_t event);
  // Queues a pool-map event internally; admission drops every such event.
  void PoolCDMapUpdateNotify(uint8_t pool_id);

  // ---- taking (update thread) ----
  // Copies the head of the internal queue into *e and removes it; false
  // (*e untouched) when the queue is empty. A null e is a failed check.
  bool PoolInternalEventPop(QNEventType* e);
  // Moves up to n events from the head of the internal queue to the tail of
  // *event_list, then arms the check. A null list is a failed check.
  void PoolInternalEventMaxGet(std::vector<QNEventType>* event_list, uint32_t n);

  // ---- admission (update thread) ----
  // One pass over the external queue, head to tail: at most one PG event per
  // PG and one shard event per (PG, vdisk) move to the internal queue; a
  // shard event waits behind a PG event of its PG moved in the same pass,
  // and a PG event behind a shard event of its PG left waiting; events
  // PoolEventDiscard drops are freed; the rest stay, in order.
  void PoolExternEventAppendInterEvent();
  // True (" discard event." at info) when the event is to be dropped: a pool
  // map event; an event of a PG the registry does not hold; a shard event
  // whose vdisk has no shard in the named set (a vdisk's up, down or dead
  // named for a recovery or migration shard folded since into the init set
  // is rewritten, in `event`, for that init shard); a PG event raised by a vdisk
  // (its source_vdisk) on which the PG has no shard; an event the addressed
  // machine cannot take in its current state. A machine number outside 3..6,
  // a shard machine outside 0..2 or another kind is a failed check.
  // `owed` (may be null) receives, for an event so rewritten, the PG event
  // the init shard's vdisk would have raised beside it when the folded set's
  // raised none or another (a migration shard's), to be queued by the
  // caller; it is left untouched otherwise.
  bool PoolEventDiscard(QNEventType& event, QNEventType* owed = nullptr);

 private:
  // Arms the check when events wait and none is outstanding; the caller
  // holds mutex_.
  void PoolEventTimerAdd();
  // The check's update-thread task.
  void CheckTask();
  void QueueLocked(std::deque<QNEventType>& queue, const QNEventType& event);
  PGMgt& pgs();

  MasterEnv env_;
  PGMgt* pgs_;  // not owned; null: PGMgt::GetInstance()

  std::mutex events_mutex_;
  std::deque<QNEventType> external_events_;
  std::deque<QNEventType> internal_events_;
  uint32_t check_pending_ = 0;  // armed checks whose task has not finished: 0 or 1
};

}  // namespace dovex::orvo::store::qn
