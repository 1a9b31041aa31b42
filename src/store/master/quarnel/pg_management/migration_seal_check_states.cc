// The migration sealing, checking and completed states, and the completions
// of the migration seal and the migration fast check.
#include "orvo_log.h"
#include "store/master/quarnel/pg_management/detail/pg_machine_support.h"
#include "store/master/quarnel/pg_management/migration_pg_fsm.h"

namespace dovex::orvo::store::qn {
namespace {

PGInfo& StartedPG(void* arg) {
  PGInfo& pg = MachinePG(arg);
  QN_LOG(debug) << pg << ", start.";
  return pg;
}

// MSE_DD for every shard the PG's migration set holds now.
void MigrationShardsDead(PoolEventCollect& events, const PGInfo& pg) {
  for (const auto& entry : pg.migration_set) {
    events.PoolShardExternEventNotify(pg.pg_id, entry.first, kEventMigrationShard, MSE_DD);
  }
}

void MigrationSealCompletion(PGMgt& registry, bool is_discard, int ret, const SafePGInfo& copy) {
  PGInfo* pg = registry.GetPGInfoByPGId(copy.pg_id);
  if (pg == nullptr) {
    QN_LOG(info) << copy << ", pool is deleted.";
    return;
  }
  QN_LOG(info) << "pginfo(" << *pg << "), safe_pg_info(" << copy
               << "), is_discard: " << int(is_discard) << ",ret: " << ret << ".";
  PoolEventCollect& events = registry.events();
  if (is_discard || ret != 0 || pg->pg_gen != copy.pg_gen) {
    QN_LOG(info) << "different pg_gen, pginfo(" << *pg << "), safe_pg_info(" << copy
                 << "), is_discard: " << int(is_discard) << ",ret: " << ret << ".";
    MigrationShardsDead(events, *pg);
    events.PoolPGExternEventNotifyDelay(pg->pg_id, kEventMigrationPG, ME_SELF);
    return;
  }
  QN_LOG(info) << "safe_pg_info(" << copy << "), receive event: kInitShardEvent_Seal_S.";
  for (const auto& [vdisk, shard] : copy.init_set) {
    if (InitShardState(shard) == ISS_UPED) {
      events.PoolShardExternEventNotify(shard.pg_id, vdisk, kEventInitShard,
                                        kInitShardEvent_Seal_S);
    }
  }
  events.PoolPGExternEventNotify(*pg, kEventMigrationPG, ME_SELS);
}

void MigrationCheckCompletion(PGMgt& registry, bool is_discard, int ret, const SafePGInfo& copy) {
  PGInfo* pg = registry.GetPGInfoByPGId(copy.pg_id);
  if (pg == nullptr) {
    QN_LOG(info) << copy << ", pool is deleted.";
    return;
  }
  QN_LOG(info) << "pginfo(" << *pg << "), safe_pg_info(" << copy
               << "), is_discard: " << int(is_discard) << ", ret: " << ret << ".";
  PoolEventCollect& events = registry.events();
  // The check is of the PG as it stood at the check's action: any action
  // run since leaves its result stale.
  if (is_discard || ret != 0 || pg->epoch != copy.epoch) MigrationShardsDead(events, *pg);
  events.PoolPGExternEventNotify(*pg, kEventRWPG, RWE_MC);
}

}  // namespace

void MIGRATION_SEALINGAction(void* arg) {
  PGInfo& pg = StartedPG(arg);
  PGMgt& registry = RegistryOf(pg);
  PoolEventCollect& events = registry.events();
  events.PoolPGInterEventNotify(pg, kEventRWPG, RWE_MS);
  if (!AreInitShardsEnough(&pg)) {
    QN_LOG(error) << pg << ", can't be sealed.";
    events.PoolPGInterEventNotify(pg, kEventMigrationPG, ME_CMP);
  } else if (pg.pg_fsm_table[kPGRWFSM] == RW_C) {
    pg.max_sealed_chunk = 0;
    PGMgt* target = &registry;
    SendPGCommand(registry, &PGCommandLayer::MigrationSealPG, "migration seal", SafePGInfo(pg),
                  OnUpdateThread(registry, [target](bool is_discard, int ret, const SafePGInfo& copy) {
                    MigrationSealCompletion(*target, is_discard, ret, copy);
                  }));
  } else {
    // RWE_MS above makes a writable PG reconstruct; seal in a later cycle.
    events.PoolPGInterEventNotify(pg, kEventMigrationPG, ME_SELF);
  }
  QN_LOG(debug) << pg << ", end.";
}

void MIGRATION_CHECKAction(void* arg) {
  PGInfo& pg = StartedPG(arg);
  PoolEventCollect& events = RegistryOf(pg).events();
  size_t over = 0;  // shards dead or migrated: nothing more to copy to them
  size_t down = 0;  // shards whose vdisk is down: nothing to copy to them now
  for (const auto& entry : pg.migration_set) {
    const int32_t state = MigrationShardState(*entry.second);
    if (state == MSS_DDMGR || state == MSS_UPCMP || state == MSS_DDCMP) {
      QN_LOG(debug) << pg << ", migration shard dead.";
      ++over;
    } else if (IsShardDown(kMigrationShardFSM, state)) {
      ++down;
    }
  }
  if (over == pg.migration_set.size()) {
    events.PoolPGInterEventNotify(pg, kEventMigrationPG, ME_CMP);
  } else if (!AreInitShardsEnough(&pg)) {
    events.PoolPGInterEventNotify(pg, kEventMigrationPG, ME_CMP);
  } else if (over + down == pg.migration_set.size()) {
    // Working again would find no shard to copy to and be back here at once,
    // every event cycle while the vdisks stay down. Their vdisks' up or dead
    // event (ME_UP, ME_DEAD) runs this check again.
    QN_LOG(info) << pg << ", migration shards left are down: wait for their vdisks.";
  } else {
    events.PoolPGInterEventNotify(pg, kEventMigrationPG, ME_REDO);
  }
  QN_LOG(debug) << pg << ", end.";
}

void MIGRATION_COMPLETEDAction(void* arg) {
  PGInfo& pg = StartedPG(arg);
  PGMgt& registry = RegistryOf(pg);
  bool all_migrated = !pg.migration_set.empty();
  for (const auto& entry : pg.migration_set) {
    all_migrated &= MigrationShardState(*entry.second) == MSS_UPCMP;
  }
  if (all_migrated) {
    PGMgt* target = &registry;
    SendPGCommand(registry, &PGCommandLayer::MigrationCheck, "migration check", SafePGInfo(pg),
                  OnUpdateThread(registry, [target](bool is_discard, int ret, const SafePGInfo& copy) {
                    MigrationCheckCompletion(*target, is_discard, ret, copy);
                  }));
  } else {
    PoolEventCollect& events = registry.events();
    QN_LOG(info) << pg << "don't need check.";
    MigrationShardsDead(events, pg);
    events.PoolPGInterEventNotify(pg, kEventRWPG, RWE_MC);
  }
  QN_LOG(debug) << pg << ", end.";
}

}  // namespace dovex::orvo::store::qn
