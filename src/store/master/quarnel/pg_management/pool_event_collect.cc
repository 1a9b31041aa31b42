#include "store/master/quarnel/pg_management/pool_event_collect.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/shard_fsm.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"

namespace dovex::orvo::store::qn {
namespace {

// A vdisk's condition named for a recovery or migration shard that the
// reconstruction has since folded into the init set is taken by the init
// shard now on that vdisk: dropped, it would leave the init shard never told
// that its vdisk went down or died, and a PG degraded by the vdisk's PG event
// waiting for that for good. The PG event the init shard's vdisk would have
// raised beside it goes in *owed when the folded set's raised another (a
// migration shard's down raises none): without it an active PG would never
// hear that its new shard is down, and never recover it once back. False
// (the event untouched) for any other event.
bool FollowFoldedShard(const PGInfo& pg, QNEventType& event, QNEventType* owed) {
  if (event.fsm_idx == kInitShardFSM || pg.init_set.count(event.vdisk_id) == 0) return false;
  const int32_t* named = kVerdictShardEvents[event.fsm_idx];
  const int32_t* found = std::find(named, named + kVdiskVerdictCnt, event.event);
  if (found == named + kVdiskVerdictCnt) return false;
  QN_LOG(info) << event << " its shard is in the init set now.";
  const auto verdict = std::distance(named, found);
  const PGEventOf& raised = kVerdictPGEvents[event.fsm_idx][verdict];
  const PGEventOf& due = kVerdictPGEvents[kInitShardFSM][verdict];
  if (owed != nullptr && (raised.machine != due.machine || raised.event != due.event)) {
    *owed = QNEventType::PGEvent(event.pg_id, due.machine, due.event, event.vdisk_id);
  }
  event.event = kVerdictShardEvents[kInitShardFSM][verdict];
  event.fsm_idx = kInitShardFSM;
  return true;
}

}  // namespace

PoolEventCollect& PoolEventCollect::GetInstance() {
  static PoolEventCollect instance(MasterEnv::Process(), nullptr);
  return instance;
}

PoolEventCollect::PoolEventCollect(const MasterEnv& env, PGMgt* pgs) : env_(env), pgs_(pgs) {}

PoolEventCollect::~PoolEventCollect() {
  std::lock_guard<std::mutex> lock(events_mutex_);
  internal_events_.clear();
  external_events_.clear();
}

PGMgt& PoolEventCollect::pgs() { return pgs_ != nullptr ? *pgs_ : PGMgt::GetInstance(); }

bool PoolEventCollect::PoolEventCollectInit() {
  std::lock_guard<std::mutex> lock(events_mutex_);
  internal_events_.clear();
  external_events_.clear();
  return true;
}

uint32_t PoolEventCollect::PoolIsInternalEventSize() {
  std::lock_guard<std::mutex> lock(events_mutex_);
  return static_cast<uint32_t>(internal_events_.size());
}

uint32_t PoolEventCollect::PoolExternalEventSize() {
  std::lock_guard<std::mutex> lock(events_mutex_);
  return static_cast<uint32_t>(external_events_.size());
}

std::vector<QNEventType> PoolEventCollect::InternalEvents() {
  std::lock_guard<std::mutex> lock(events_mutex_);
  return {internal_events_.begin(), internal_events_.end()};
}

std::vector<QNEventType> PoolEventCollect::ExternalEvents() {
  std::lock_guard<std::mutex> lock(events_mutex_);
  return {external_events_.begin(), external_events_.end()};
}

void PoolEventCollect::QueueLocked(std::deque<QNEventType>& queue, const QNEventType& event) {
  std::lock_guard<std::mutex> lock(events_mutex_);
  queue.push_back(event);
  PoolEventTimerAdd();
}

void PoolEventCollect::PoolInternalEventNotify(const QNEventType& event) {
  QueueLocked(internal_events_, event);
}

void PoolEventCollect::PoolExternalEventNotify(const QNEventType& event) {
  QueueLocked(external_events_, event);
}

void PoolEventCollect::PoolPGInterEventNotify(uint32_t pg_id, int32_t machine, int32_t event) {
  PoolInternalEventNotify(QNEventType::PGEvent(pg_id, machine, event));
}

void PoolEventCollect::PoolPGInterEventNotify(const PGInfo& pg, int32_t machine, int32_t event) {
  PoolPGInterEventNotify(pg.pg_id, machine, event);
}

void PoolEventCollect::PoolPGExternEventNotify(uint32_t pg_id, int32_t machine, int32_t event) {
  PoolExternalEventNotify(QNEventType::PGEvent(pg_id, machine, event));
}

void PoolEventCollect::PoolPGExternEventNotify(const PGInfo& pg, int32_t machine, int32_t event) {
  PoolPGExternEventNotify(pg.pg_id, machine, event);
}

void PoolEventCollect::PoolShardInterEventNotify(uint32_t pg_id, uint32_t vdisk_id,
                                                 int32_t shard_machine, int32_t event) {
  PoolInternalEventNotify(QNEventType::ShardEvent(pg_id, vdisk_id, shard_machine, event));
}

void PoolEventCollect::PoolShardInterEventNotify(const ShardInfo& shard, int32_t shard_machine,
                                                 int32_t event) {
  PoolShardInterEventNotify(shard.pg_id, shard.vdisk_id, shard_machine, event);
}

void PoolEventCollect::PoolShardExternEventNotify(uint32_t pg_id, uint32_t vdisk_id,
                                                  int32_t shard_machine, int32_t event) {
  PoolExternalEventNotify(QNEventType::ShardEvent(pg_id, vdisk_id, shard_machine, event));
}

void PoolEventCollect::PoolShardExternEventNotify(const ShardInfo& shard, int32_t shard_machine,
                                                  int32_t event) {
  PoolShardExternEventNotify(shard.pg_id, shard.vdisk_id, shard_machine, event);
}

void PoolEventCollect::PoolPGExternEventNotifyDelay(uint32_t pg_id, int32_t machine,
                                                    int32_t event) {
  PoolPGExternEventNotifyDelay(pg_id, machine, event, nullptr);
}

void PoolEventCollect::PoolPGExternEventNotifyDelay(uint32_t pg_id, int32_t machine,
                                                    int32_t event,
                                                    std::function<bool()> still_due) {
  const uint32_t delay =
      ConfiguredPeriodMs(MasterConfig::GetInstance().Get(&common::Configs::qn_gen_pg_event_ms));
  QuarnelUpdate* update = env_.update;
  env_.timer->AddEventAfter(
      static_cast<uint32_t>(delay), [this, update, pg_id, machine, event, still_due] {
        update->Submit([this, pg_id, machine, event, still_due] {
          if (!still_due || still_due()) PoolPGExternEventNotify(pg_id, machine, event);
        });
      });
}

void PoolEventCollect::PoolShardExternEventNotifyDelay(uint32_t pg_id, uint32_t vdisk_id,
                                                       int32_t shard_machine, int32_t event) {
  const uint32_t delay =
      ConfiguredPeriodMs(MasterConfig::GetInstance().Get(&common::Configs::qn_gen_pg_event_ms));
  QuarnelUpdate* update = env_.update;
  env_.timer->AddEventAfter(
      static_cast<uint32_t>(delay), [this, update, pg_id, vdisk_id, shard_machine, event] {
        update->Submit([this, pg_id, vdisk_id, shard_machine, event] {
          PoolShardExternEventNotify(pg_id, vdisk_id, shard_machine, event);
        });
      });
}

void PoolEventCollect::PoolCDMapUpdateNotify(uint8_t pool_id) {
  QN_LOG(debug) << "Notify CDMAP Update: " << unsigned{pool_id};
  PoolInternalEventNotify(QNEventType::PoolMapEvent(pool_id));
}

bool PoolEventCollect::PoolInternalEventPop(QNEventType* e) {
  ORVO_ASSERT(nullptr != e);
  std::lock_guard<std::mutex> lock(events_mutex_);
  if (internal_events_.empty()) return false;
  *e = internal_events_.front();
  internal_events_.pop_front();
  return true;
}

void PoolEventCollect::PoolInternalEventMaxGet(std::vector<QNEventType>* event_list, uint32_t n) {
  ORVO_ASSERT(nullptr != event_list);
  std::lock_guard<std::mutex> lock(events_mutex_);
  while (n > 0 && !internal_events_.empty()) {
    event_list->push_back(internal_events_.front());
    internal_events_.pop_front();
    --n;
  }
  PoolEventTimerAdd();
}

void PoolEventCollect::PoolExternEventAppendInterEvent() {
  std::lock_guard<std::mutex> lock(events_mutex_);
  std::set<uint32_t> moved_pgs;
  std::set<std::pair<uint32_t, uint32_t>> moved_shards;
  // PGs with a shard event left waiting: their later PG events wait too. A
  // vdisk's PG event queued behind its shard's event would otherwise run the
  // PG's action before the shard's state changes, and the shard's event,
  // alone in a later pass, runs no action: the PG would wait for good on a
  // change it has already had.
  std::set<uint32_t> shard_waiting_pgs;
  std::deque<QNEventType> staying;
  for (QNEventType& event : external_events_) {
    if (event.event_type == kPGEvent) {
      if (moved_pgs.count(event.pg_id) != 0 || shard_waiting_pgs.count(event.pg_id) != 0) {
        staying.push_back(event);
      } else if (!PoolEventDiscard(event)) {
        moved_pgs.insert(event.pg_id);
        internal_events_.push_back(event);
      }
    } else if (event.event_type == kShardEvent) {
      const std::pair<uint32_t, uint32_t> shard(event.pg_id, event.vdisk_id);
      if (moved_shards.count(shard) != 0) {
        staying.push_back(event);
        shard_waiting_pgs.insert(event.pg_id);
      } else if (moved_pgs.count(event.pg_id) != 0) {
        QN_LOG(debug) << "shard (" << PGIDFormatter(event.pg_id) << "," << event.vdisk_id
                      << ") should wait.";
        staying.push_back(event);
      } else if (pgs().GetPGInfoByPGId(event.pg_id) == nullptr) {
        QN_LOG(debug) << "shard (" << PGIDFormatter(event.pg_id) << "," << event.vdisk_id
                      << ") discard, pool(" << unsigned{GetPoolIdByPGId(event.pg_id)}
                      << ") is deleted.";
      } else {
        // A PG event owed for a folded shard follows its shard's event in
        // a later pass, as a vdisk's PG event follows its shard's.
        QNEventType owed;
        if (!PoolEventDiscard(event, &owed)) {
          moved_shards.insert(shard);
          internal_events_.push_back(event);
        }
        if (owed.event_type == kPGEvent) staying.push_back(owed);
      }
    } else {
      staying.push_back(event);
    }
  }
  external_events_.swap(staying);
  PoolEventTimerAdd();
}

bool PoolEventCollect::PoolEventDiscard(QNEventType& event, QNEventType* owed) {
  bool keep = false;
  switch (event.event_type) {
    case kPGEvent: {
      PGInfo* pg = pgs().GetPGInfoByPGId(event.pg_id);
      QN_LOG(debug) << "Is pg_id(" << PGIDFormatter(event.pg_id) << ") exist:"
                    << static_cast<void*>(pg);
      if (pg == nullptr) break;
      if (event.source_vdisk != 0 && pg->ShardFind(int(event.source_vdisk)) == nullptr) {
        // The vdisk's shard left the PG (a reconstruction replaced it) after
        // the event was queued: the vdisk's condition says nothing of the PG
        // now, and a PG that lost nothing would wait in a degraded state for
        // an event of a vdisk it no longer has.
        QN_LOG(info) << event << " vdisk " << event.source_vdisk << " holds no shard of the PG.";
        break;
      }
      PGFsmHandler* handler = PGHandlerOfEventMachine(static_cast<int32_t>(event.vdisk_id));
      if (handler == nullptr) {
        QN_LOG(error) << event << " unknow event.";
        ORVO_ASSERT(0);
      }
      keep = handler->PGFsmCanEventBeHandled(pg, event.event);
      break;
    }
    case kShardEvent: {
      PGInfo* pg = pgs().GetPGInfoByPGId(event.pg_id);
      QN_LOG(info) << "Is pg_id(" << PGIDFormatter(event.pg_id) << "), vdisk_id("
                   << event.vdisk_id << ") exist:" << static_cast<void*>(pg);
      if (pg == nullptr) break;
      ShardFsmHandler* handler = ShardHandlerOfMachine(static_cast<uint32_t>(event.fsm_idx));
      if (handler == nullptr) {
        QN_LOG(error) << event << " unknow event.";
        ORVO_ASSERT(0);
      }
      const ShardMap* set = pg->ShardSet(static_cast<uint32_t>(event.fsm_idx));
      auto it = set->find(event.vdisk_id);
      if (it == set->end()) {
        if (!FollowFoldedShard(*pg, event, owed)) break;
        handler = ShardHandlerOfMachine(kInitShardFSM);
        set = &pg->init_set;
        it = set->find(event.vdisk_id);
      }
      keep = handler->ShardFsmCanEventBeHandled(it->second.get(), event.event);
      break;
    }
    case kPoolMapEvent:
      break;
    default:
      QN_LOG(error) << event << " unknow event.";
      ORVO_ASSERT(0);
  }
  if (keep) return false;
  QN_LOG(info) << event << " discard event.";
  return true;
}

void PoolEventCollect::PoolEventTimerAdd() {
  if ((internal_events_.empty() && external_events_.empty()) || check_pending_ != 0) return;
  check_pending_ = 1;
  const uint32_t interval =
      MasterConfig::GetInstance().Get(&common::Configs::qn_event_check_interval_ms);
  QuarnelUpdate* update = env_.update;
  env_.timer->AddEventAfter(interval, [this, update] {
    update->Submit([this] { CheckTask(); },
                   [this](QuarnelUpdate::Refusal) {
                     // Without its task the check would stay outstanding for
                     // good.
                     std::lock_guard<std::mutex> lock(events_mutex_);
                     check_pending_ = 0;
                   });
  });
}

void PoolEventCollect::CheckTask() {
  QN_LOG(debug) << "Event handling timer burst.";
  pgs().EventTimerTrigger();
  std::lock_guard<std::mutex> lock(events_mutex_);
  --check_pending_;
  PoolEventTimerAdd();
}

}  // namespace dovex::orvo::store::qn
