// The event cycle: the one place where queued events move the machines.
//
//   cycle            take up to qn_max_handling_pg_cnt internal events, drop
//                    those admission refuses or whose pool is gone, run each
//                    through its machine, collect the pools of the PG events
//   first publish    the collected pools' maps, ascending pool id
//   actions          once every first publication completed: the action of
//                    every machine the batch named, in batch order
//   second publish   the same pools' maps again
//   pause            qn_pg_resched_interval_msec, then the next cycle takes
//                    the events the actions raised
//
// A chain ends with a cycle that takes nothing (running_event_ false) or
// whose batch names no pool. Publication results are not read: a pool
// removed meanwhile lets the cycle go on exactly as after a write.
#include <utility>

#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/pg_management/shard_fsm.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"

namespace dovex::orvo::store::qn {

void PGMgt::EventTimerTrigger() {
  Post([this] { FsmRunExternalEvent(); });
}

void PGMgt::FsmRunExternalEvent() {
  thread_rule_.Check();
  QN_LOG(debug) << "External_event handle start.";
  const uint32_t internal = events().PoolIsInternalEventSize();
  if (internal != 0 && !running_event_) {
    QN_LOG(debug) << "External_event handle should wait, InternalEvent(" << internal
                  << "), running_event " << int(running_event_) << ".";
    return;
  }
  events().PoolExternEventAppendInterEvent();
  FsmRunImmediateEvent();
  QN_LOG(debug) << "External_event size: " << events().PoolExternalEventSize() << ".";
  QN_LOG(debug) << "External_event handle end.";
}

void PGMgt::FsmRunImmediateEvent() {
  thread_rule_.Check();
  running_event_ = true;
  QN_LOG(debug) << " Internal_event handle start.";
  auto batch = std::make_shared<Batch>();
  events().PoolInternalEventMaxGet(batch.get(), BatchSize("an event cycle"));
  if (batch->empty()) {
    QN_LOG(debug) << " Internal_event handle end.";
    running_event_ = false;
    return;
  }

  // Admission again, against the states the earlier events of the queue left.
  Batch kept;
  kept.reserve(batch->size());
  for (QNEventType& event : *batch) {
    QNEventType owed;
    const bool discarded = events().PoolEventDiscard(event, &owed);
    if (owed.event_type == kPGEvent) events().PoolExternalEventNotify(owed);
    if (discarded) continue;
    if (!pools().IsExistPool(event.pool_id())) continue;
    kept.push_back(event);
  }
  batch->swap(kept);

  auto changed = std::make_shared<PoolSet>();
  for (QNEventType& event : *batch) {
    const uint8_t pool_id = InternalEventFsmRun(event);
    if (event.event_type == kPGEvent && pool_id != 0) changed->insert(pool_id);
  }
  if (changed->empty()) return;

  auto republish = std::make_shared<PoolSet>(*changed);
  std::shared_ptr<const Batch> ran = std::move(batch);
  for (uint8_t pool_id : PoolSet(*changed)) {
    maps().NotifyChangeWithPoolIDASync(
        pool_id, changed.get(), [this, pool_id, changed, republish, ran](void*, bool) {
          Post([this, pool_id, changed, republish, ran] {
            AfterFirstPublication(pool_id, changed, republish, ran);
          });
        });
  }
}

void PGMgt::AfterFirstPublication(uint8_t pool_id, std::shared_ptr<PoolSet> changed,
                                  std::shared_ptr<PoolSet> republish,
                                  std::shared_ptr<const Batch> batch) {
  changed->erase(pool_id);
  if (!changed->empty()) return;
  running_batch_actions_ = true;
  for (QNEventType event : *batch) {
    // A pool whose map the store refused as too large keeps the map it
    // serves: the moves that need the larger one wait.
    if (maps().MapRefusedAsTooLarge(event.pool_id())) continue;
    IntenalEventFsmAction(event);
  }
  running_batch_actions_ = false;
  batch_placement_.clear();
  for (uint8_t pool : PoolSet(*republish)) {
    maps().NotifyChangeWithPoolIDASync(pool, republish.get(), [this, pool, republish](void*, bool) {
      Post([this, pool, republish] { AfterSecondPublication(pool, republish); });
    });
  }
}

void PGMgt::AfterSecondPublication(uint8_t pool_id, std::shared_ptr<PoolSet> republish) {
  republish->erase(pool_id);
  if (!republish->empty()) return;
  const uint32_t pause =
      MasterConfig::GetInstance().Get(&common::Configs::qn_pg_resched_interval_msec);
  env_.timer->AddEventAfter(pause, [this] { Post([this] { FsmRunImmediateEvent(); }); });
}

uint8_t PGMgt::InternalEventFsmRun(QNEventType& event) {
  const uint8_t pool_id = event.pool_id();
  switch (event.event_type) {
    case kPGEvent: {
      QN_LOG(debug) << "PG Event," << event;
      PGInfo* pg = GetPGInfoByPGId(event.pg_id);
      QN_LOG(debug) << "Is pg_id(" << event.pg_id << ") exist:" << static_cast<void*>(pg);
      if (pg == nullptr) return pool_id;
      PGFsmHandler* handler = PGHandlerOfEventMachine(static_cast<int32_t>(event.vdisk_id));
      if (handler == nullptr) {
        QN_LOG(error) << event << " unknow event.";
        ORVO_ASSERT(0);
      }
      handler->PGFsmRun(pg, event.event);
      return pool_id;
    }
    case kShardEvent: {
      QN_LOG(debug) << "shard Event," << event;
      PGInfo* pg = GetPGInfoByPGId(event.pg_id);
      QN_LOG(debug) << "Is pg_id(" << event.pg_id << "), vdisk_id(" << event.vdisk_id
                    << ") exist:" << static_cast<void*>(pg);
      if (pg == nullptr) return pool_id;
      ShardFsmHandler* handler = ShardHandlerOfMachine(static_cast<uint32_t>(event.fsm_idx));
      if (handler == nullptr) {
        QN_LOG(error) << event << " unknow event.";
        ORVO_ASSERT(0);
      }
      ShardMap& set = *pg->ShardSet(static_cast<uint32_t>(event.fsm_idx));
      auto it = set.find(event.vdisk_id);
      if (it == set.end()) return 0;
      handler->ShardFsmRun(it->second.get(), event.event);
      return pool_id;
    }
    case kPoolMapEvent:
      QN_LOG(debug) << event << " do nothing.";
      return pool_id;
    default:
      QN_LOG(error) << event << " unknow event.";
      ORVO_ASSERT(0);
  }
  return 0;
}

void PGMgt::IntenalEventFsmAction(QNEventType& event) {
  thread_rule_.Check();
  switch (event.event_type) {
    case kPGEvent: {
      PGInfo* pg = GetPGInfoByPGId(event.pg_id);
      if (pg == nullptr) return;
      PGFsmHandler* handler = PGHandlerOfEventMachine(static_cast<int32_t>(event.vdisk_id));
      if (handler == nullptr) return;
      // The pool may be deleted between the moves and the actions (its PGs
      // go a little later): its actions have nothing left to act on.
      if (!pools().IsExistPool(event.pool_id())) {
        QN_LOG(debug) << event << " pool is gone, no action.";
        return;
      }
      handler->PGFsmExecAction(pg);
      return;
    }
    case kShardEvent:
      if (!pools().IsExistPool(event.pool_id())) {
        QN_LOG(debug) << event << " pool is gone, no action.";
        return;
      }
      ShardFsmExecAction(event.pg_id, event.vdisk_id);
      return;
    case kPoolMapEvent:
      QN_LOG(debug) << event << " do nothing.";
      return;
    default:
      QN_LOG(error) << event << " unknow event.";
      return;
  }
}

void PGMgt::ShardFsmExecAction(uint32_t pg_id, uint32_t vdisk_id) {
  QN_LOG(debug) << "Shard fsm execute action pg_id(" << PGIDFormatter(pg_id) << "), vdisk_id("
                << vdisk_id << "), start.";
  if (PGInfo* pg = GetPGInfoByPGId(pg_id)) ShardFsmExecAction(pg, vdisk_id);
  QN_LOG(debug) << "Shard fsm execute action pg_id(" << PGIDFormatter(pg_id) << "), vdisk_id("
                << vdisk_id << "), end.";
}

void PGMgt::ShardFsmExecAction(PGInfo* pg, uint32_t vdisk_id) {
  ORVO_ASSERT(pg != nullptr);
  QN_LOG(debug) << "Shard fsm execute action pg_info: " << *pg << ", vdisk_id(" << vdisk_id
                << "), start.";
  static constexpr const char* kEndWords[kShardFSMCnt] = {
      "Init shard fsm execute action: ", "Recovery shard fsm execute action: ",
      "migration shard fsm execute action: "};
  // The set that holds the vdisk chooses the machine.
  for (uint32_t set = 0; set < kShardFSMCnt; ++set) {
    ShardMap& shards = *pg->ShardSet(set);
    auto it = shards.find(vdisk_id);
    if (it == shards.end()) continue;
    ShardHandlerOfMachine(set)->ShardFsmExecAction(it->second.get());
    QN_LOG(debug) << kEndWords[set] << *it->second << ", vdisk_id(" << vdisk_id << "), end.";
    return;
  }
}

void PGMgt::PGIDFsmExecAction(uint32_t pg_id) {
  if (PGInfo* pg = GetPGInfoByPGId(pg_id)) RecoverPGFsmHandler::GetInstance().PGFsmExecAction(pg);
}

}  // namespace dovex::orvo::store::qn
