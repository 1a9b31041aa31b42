/*
 * Binds the ISS_DOWN action to a registry and carries it out. Each run looks the PG up by the
 * shard's pg_id, so the installed callable holds the registry's address but no PG pointer that
 * could go stale.
 */
#include "store/master/quarnel/pg_management/init_shard_fsm.h"

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"

namespace dovex::orvo::store::qn {

void InstallInitShardActions(PGMgt& registry) {
  PGMgt* target = &registry;
  // Installing again replaces this callable, so the last registry given is used; entries of other
  // states are not touched.
  ShardStateActions(kInitShardFSM)[ISS_DOWN] = [target](void* arg) {
    InitShardState_DOWNAction(*target, arg);
  };
}

void InitShardState_DOWNAction(PGMgt& registry, void* arg) {
  ORVO_ASSERT(arg != nullptr);
  ShardInfo& shard = *static_cast<ShardInfo*>(arg);
  auto line = [&shard](const char* end) {
    QN_LOG(debug) << "Init shard(" << shard.pg_id << ", " << shard.vdisk_id << "): current state("
                  << unsigned{shard.shard_fsm} << "), shard position(" << unsigned{shard.shard_pos}
                  << "), " << end;
  };
  line("start.");
  if (const PGInfo* pg = registry.GetPGInfoByPGId(shard.pg_id)) {
    shard.pg_gen = pg->pg_gen;
  } else {
    QN_LOG(warning) << "Init shard " << shard << ": its pg is not in the registry.";
  }
  line("end.");
}

}  // namespace dovex::orvo::store::qn
