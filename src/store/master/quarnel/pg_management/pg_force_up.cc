#include "store/master/quarnel/pg_management/pg_force_up.h"

#include <vector>

#include "orvo_log.h"
#include "store/disk_state.h"
#include "store/master/quarnel/pg_management/detail/pg_machine_support.h"
#include "store/master/quarnel/pg_management/detail/recover_seal_completions.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn {
namespace {

// The force-up event of each shard of one set whose disk is up.
void ForceUpShards(PGMgt& registry, const PGInfo& pg, uint32_t set, int32_t force_up_event) {
  const TopologyLinks* links = registry.topo().links();
  for (const auto& [vdisk, shard] : *pg.ShardSet(set)) {
    QNDiskState state = DiskInit;
    if (links == nullptr || !links->FindDiskState(vdisk, &state)) {
      QN_LOG(info) << pg << ", vdisk_id(" << vdisk << ") is not exist.";
      continue;
    }
    if (state != DiskUp) continue;
    registry.events().PoolShardExternEventNotify(pg.pg_id, vdisk, int32_t(set), force_up_event);
  }
}

// Deletes, from one set only, its shards not in state `finished`; the set is
// walked before anything is deleted.
void DeleteUnfinished(PGInfo& pg, uint32_t set, int32_t finished) {
  std::vector<uint32_t> unfinished;
  for (const auto& [vdisk, shard] : *pg.ShardSet(set)) {
    if (shard->shard_fsm != finished) unfinished.push_back(vdisk);
  }
  for (uint32_t vdisk : unfinished) pg.ShardDelete(set, vdisk);
}

// The completion of a danger force-up's force seal: an info line on the
// command thread, then on the update thread the recovery machine's own
// force-seal completion for PG `pg_id`.
PGCommandCallback ForceUpSealCallback(PGMgt& registry, uint32_t pg_id) {
  return [on_update_thread = ForceSealCallback(registry, pg_id)](bool is_discard, int ret,
                                                                  SafePGInfo& copy) {
    QN_LOG(info) << copy << ", is_discard(" << int(is_discard)
                 << ") recovery finished and return throttle.";
    on_update_thread(is_discard, ret, copy);
  };
}

}  // namespace

void ForceUpPG(PGInfo& pg) {
  if (pg.pg_fsm_table[kPGRecoverFSM] != R_UCT) return;
  PGMgt& registry = RegistryOf(pg);
  ForceUpShards(registry, pg, kRecoveryShardFSM, RSE_FU);
  ForceUpShards(registry, pg, kInitShardFSM, ISE_FU);
  registry.events().PoolPGExternEventNotify(pg.pg_id, kEventRecoverPG, RE_UP);
}

void DangerForceUpPG(PGInfo& pg) {
  DeleteUnfinished(pg, kRecoveryShardFSM, RSS_UPRD);
  DeleteUnfinished(pg, kMigrationShardFSM, MSS_UPCMP);
  for (auto& [vdisk, shard] : pg.init_set) {
    if (shard->shard_fsm == ISS_UPIG || shard->shard_fsm == ISS_UPCK) shard->shard_fsm = ISS_UPED;
  }
  if (pg.pg_fsm_table[kPGRecoverFSM] != R_UCT) return;

  PGMgt& registry = RegistryOf(pg);
  SendPGCommand(registry, &PGCommandLayer::ForceSealPG, "force seal", SafePGInfo(pg),
                ForceUpSealCallback(registry, pg.pg_id));
}

}  // namespace dovex::orvo::store::qn
