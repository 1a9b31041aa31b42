#include "store/master/quarnel/pg_management/rw_pg_fsm.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/detail/pg_machine_support.h"
#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/shard_fsm.h"

namespace dovex::orvo::store::qn {
namespace {

// The status command's name of each read-write state.
constexpr const char* kRWStateCounter[kPGRWStateCnt] = {
    "read_write",      // RW_W
    "read_only",       // RW_R
    "rw_uncertain",    // RW_U
    "reconstructing",  // RW_C
};

// Deletes every shard of one set (recovery or migration), lowest vdisk first,
// from that set only: a vdisk that also holds an init shard keeps it.
void EmptySet(PGInfo& pg, uint32_t set) {
  ShardMap& shards = *pg.ShardSet(set);
  while (!shards.empty()) {
    const ShardInfo& shard = *shards.begin()->second;
    QN_LOG(debug) << pg << "delete " << shard << ".";
    pg.ShardDelete(set, shard.vdisk_id);
  }
}

// Whether a recovery shard of the PG is recovered (RSS_UPRD), so that the
// reconstruction would take it.
bool HoldsRecoveredShard(const PGInfo& pg) {
  RecoverShardFsmHandler& recovery = RecoverShardFsmHandler::GetInstance();
  for (const auto& entry : pg.recovery_set) {
    if (recovery.ShardInfoStateGet(entry.second.get()) == RSS_UPRD) return true;
  }
  return false;
}

// A shard to delete from the set it sits in.
struct SetEntry {
  uint32_t set;
  uint32_t vdisk_id;
};

}  // namespace

void InstallRWPGActions() {
  FsmAction* actions = PGStateActions(kPGRWFSM);
  actions[RW_W] = PG_RWAction;
  actions[RW_R] = PG_RDONLY_CHECKAction;
  actions[RW_U] = PG_UNCERTAINAction;
  actions[RW_C] = PG_RECONSTRUCTION;
}

void RWPGFsmHandler::RWStatePGCount(std::map<std::string, int32_t>& counts, void* pg) {
  const int32_t state = PGInfoStateGet(pg);
  if (state < 0 || uint32_t(state) >= kPGRWStateCnt) return;
  ++counts[kRWStateCounter[state]];
}

void PG_RDONLY_CHECKAction(void* arg) {
  PGInfo& pg = MachinePG(arg);
  QN_LOG(debug) << pg << ", start.";
  QN_LOG(debug) << pg << ", end.";
}

void PG_UNCERTAINAction(void* arg) {
  PGInfo& pg = MachinePG(arg);
  QN_LOG(debug) << pg << ", start.";
  QN_LOG(debug) << pg << ", end.";
}

void PG_RWAction(void* arg) {
  PGInfo& pg = MachinePG(arg);
  QN_LOG(debug) << pg << ", start.";
  InitShardFsmHandler& init = InitShardFsmHandler::GetInstance();
  for (auto& [vdisk, shard] : pg.init_set) {
    const int32_t state = init.ShardInfoStateGet(shard.get());
    if (state == ISS_DWSL || state == ISS_DDSL) {
      // The PG takes writes from now on without this shard: its seal no
      // longer stands, and a return of its vdisk is recovered, a death
      // replaced, as for any shard that was down when writes went on: the
      // PG event of its vdisk degrades the PG (one owed for a migrated
      // shard comes with the event that followed it into the init set),
      // and an active PG that never heard it is degraded again by its
      // active state's action, at a restart too.
      const int32_t behind = SealOutrunByWrites(state);
      QN_LOG(info) << *shard << " sealed but not up, set to state:" << behind << ".";
      init.ShardFsmSet(shard.get(), behind);
      continue;
    }
    if (state != ISS_UPED && state != ISS_UPSL) continue;
    QN_LOG(info) << *shard << " set to state:" << ISS_UPED << ", new pg_gen:" << pg.pg_gen << ".";
    init.ShardFsmSet(shard.get(), ISS_UPED);
    shard->pg_gen = pg.pg_gen;
  }
  EmptySet(pg, kRecoveryShardFSM);
  EmptySet(pg, kMigrationShardFSM);
  pg.recover_check_passed = false;
  for (uint32_t kind = kCmdSeal; kind < kCmdNone; ++kind) pg.CommandSlot(kind)->valid = false;
  QN_LOG(debug) << pg << ", end.";
}

bool PGInfoLocalCheck(const PGInfo& pg) {
  std::vector<const ShardInfo*> shard_set(pg.init_set.size(), nullptr);
  for (const auto& init_shard_pair : pg.init_set) {
    if (init_shard_pair.second->shard_fsm != ISS_UPSL) continue;
    ORVO_ASSERT(init_shard_pair.second->shard_pos < shard_set.size());
    shard_set[init_shard_pair.second->shard_pos] = init_shard_pair.second.get();
  }
  for (const auto& shard_pair : pg.recovery_set) {
    if (shard_pair.second->shard_fsm != RSS_UPRD) continue;
    ORVO_ASSERT(shard_pair.second->shard_pos < shard_set.size());
    shard_set[shard_pair.second->shard_pos] = shard_pair.second.get();
  }
  for (const ShardInfo* held : shard_set) {
    if (held == nullptr) return false;
  }
  return true;
}

bool ReadWriteActionPending(const PGInfo& pg) {
  if (pg.pg_fsm_table[kPGRWFSM] != RW_W) return false;
  for (const auto& entry : pg.init_set) {
    if (entry.second->shard_fsm == ISS_UPSL) return true;
  }
  return false;
}

void PG_RECONSTRUCTION(void* arg) {
  PGInfo& pg = MachinePG(arg);
  QN_LOG(debug) << pg << ", start.";
  const int32_t recovery_state = pg.pg_fsm_table[kPGRecoverFSM];
  const int32_t migration_state = pg.pg_fsm_table[kPGMigrationFSM];
  QN_LOG(info) << pg << ".";
  if (recovery_state != R_ACT || migration_state != M_CMP) {
    QN_LOG(debug) << pg << ", end.";
    return;
  }
  if (!PGInfoLocalCheck(pg)) {
    QN_LOG(info) << pg << " check state failed.";
    if (HoldsPositionLostMeanwhile(pg)) {
      // The vdisk went down, died or came back after the PG was judged
      // whole, and its event reached the active PG too early or not at all:
      // degrade it again, as that event would have.
      QN_LOG(info) << pg << " a position lost its shard meanwhile: degraded again.";
      RegistryOf(pg).events().PoolPGInterEventNotify(pg, kEventRecoverPG, RE_DOWN);
    }
    return;
  }
  if (!pg.recover_check_passed && HoldsRecoveredShard(pg)) {
    // A recovered shard is taken only once the recover check has passed on
    // this leader: a check that failed (on the last leader too, whose PGs a
    // restart loads) keeps it out, whatever other machine brought this run.
    // The recovery machine checks again; a check already out ends this one.
    QN_LOG(info) << pg << " recovered shards wait for their check.";
    RegistryOf(pg).events().PoolPGInterEventNotify(pg, kEventRecoverPG, RE_CKRD);
    return;
  }

  // The finished shard of each position, if any: recovery shards first; the
  // migration set only counts when no recovery is left to fold.
  std::vector<const ShardInfo*> all_shard(pg.init_set.size(), nullptr);
  std::vector<SetEntry> delete_list;
  RecoverShardFsmHandler& recovery = RecoverShardFsmHandler::GetInstance();
  for (auto& [vdisk, shard_info] : pg.recovery_set) {
    ORVO_ASSERT(shard_info->shard_pos < all_shard.size());
    QN_LOG(info) << *shard_info << ".";
    if (recovery.ShardInfoStateGet(shard_info.get()) == RSS_UPRD) {
      all_shard[shard_info->shard_pos] = shard_info.get();
    }
  }
  if (!pg.recovery_set.empty()) {
    QN_LOG(info) << pg << " ignore result.";
    for (const auto& entry : pg.migration_set) {
      delete_list.push_back({kMigrationShardFSM, entry.first});
    }
  } else {
    QN_LOG(info) << pg << " migration complete.";
    MigrationShardFsmHandler& migration = MigrationShardFsmHandler::GetInstance();
    for (auto& [vdisk, shard_info] : pg.migration_set) {
      ORVO_ASSERT(shard_info->shard_pos < all_shard.size());
      if (migration.ShardInfoStateGet(shard_info.get()) == MSS_UPCMP) {
        all_shard[shard_info->shard_pos] = shard_info.get();
      }
    }
  }

  std::vector<ShardInfo> replacements;
  for (const ShardInfo* shard : all_shard) {
    if (shard != nullptr) replacements.push_back(*shard);
  }

  // A replacement whose vdisk already holds an init shard of another
  // position is refused: taking it would put two positions of the PG on one
  // vdisk and lose one of them from the init set. It stays in its set (the
  // read-write action removes it) and the init shard of its position stays.
  std::vector<ShardInfo> taken;
  for (const ShardInfo& replacement : replacements) {
    auto holder = pg.init_set.find(replacement.vdisk_id);
    if (holder != pg.init_set.end() && holder->second->shard_pos != replacement.shard_pos) {
      QN_LOG(error) << pg << " replacement " << replacement << " refused: its vdisk holds init shard "
                    << *holder->second << ".";
      continue;
    }
    for (const auto& [vdisk, init_shard] : pg.init_set) {
      if (init_shard->shard_pos != replacement.shard_pos) continue;
      QN_LOG(info) << "Init shard" << *init_shard << " should be replace by: " << replacement
                   << ".";
      delete_list.push_back({kInitShardFSM, vdisk});
    }
    delete_list.push_back({replacement.shard_fsm_idx, replacement.vdisk_id});
    taken.push_back(replacement);
  }

  for (const SetEntry& entry : delete_list) pg.ShardDelete(entry.set, entry.vdisk_id);

  PGMgt& registry = RegistryOf(pg);
  for (const ShardInfo& replacement : taken) {
    auto shard = std::make_unique<ShardInfo>(replacement);
    shard->shard_fsm = ISS_UPSL;
    shard->shard_fsm_idx = kInitShardFSM;
    pg.init_set.emplace(replacement.vdisk_id, std::move(shard));
    registry.InsertVDiskIDPGID(replacement.vdisk_id, pg.pg_id);
  }

  registry.events().PoolPGInterEventNotify(pg, kEventRWPG, RWE_SRW);
  QN_LOG(debug) << pg << ", end.";
}

}  // namespace dovex::orvo::store::qn
