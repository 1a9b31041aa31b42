// The uncertain recovery state: too few usable init shards for a seal.
#include <vector>

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/detail/pg_machine_support.h"
#include "store/master/quarnel/pg_management/detail/recover_seal_completions.h"
#include "store/master/quarnel/pg_management/recover_pg_fsm.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/pool/pool_manager.h"

namespace dovex::orvo::store::qn {
namespace {

// Removes from the set (named by its shard machine) every shard not in
// `kept`; the set then holds only finished shards.
void KeepOnly(PGInfo& pg, uint32_t shard_machine, int32_t kept,
              int32_t (*state_of)(const ShardInfo&)) {
  std::vector<uint32_t> dropped;
  for (const auto& [vdisk, shard] : *pg.ShardSet(shard_machine)) {
    if (state_of(*shard) != kept) dropped.push_back(vdisk);
  }
  for (uint32_t vdisk : dropped) pg.ShardDelete(shard_machine, vdisk);
}

}  // namespace

void UNCERTAINAction(void* arg) {
  ORVO_ASSERT(nullptr != arg);
  PGInfo& pg = *static_cast<PGInfo*>(arg);
  QN_LOG(debug) << pg << ", start.";
  PGMgt& registry = RegistryOf(pg);
  PoolEventCollect& events = registry.events();
  events.PoolPGInterEventNotify(pg, kEventRWPG, RWE_BSL);

  // Positions whose data is sealed somewhere, and init shards that are up
  // but not sealed. Unfinished recovery and migration shards are dropped:
  // they hold nothing a force seal could use.
  std::vector<bool> sealed(pg.init_set.size(), false);
  auto mark = [&](const ShardInfo& shard) {
    ORVO_ASSERT(shard.shard_pos < pg.init_set.size());
    sealed[shard.shard_pos] = true;
  };
  uint32_t up_shard_cnt = 0;
  for (const auto& entry : pg.init_set) {
    switch (InitShardState(*entry.second)) {
      case ISS_UPED:
      case ISS_UPIG:
      case ISS_UPCK: ++up_shard_cnt; break;
      case ISS_UPSL: mark(*entry.second); break;
      default: break;
    }
  }
  KeepOnly(pg, kRecoveryShardFSM, RSS_UPRD, RecoveryShardState);
  for (const auto& entry : pg.recovery_set) mark(*entry.second);
  KeepOnly(pg, kMigrationShardFSM, MSS_UPCMP, MigrationShardState);
  for (const auto& entry : pg.migration_set) mark(*entry.second);
  uint32_t up_sealed_cnt = 0;
  for (bool position : sealed) up_sealed_cnt += position;
  QN_LOG(info) << pg << ", up_shard_cnt: " << up_shard_cnt << ", up_sealed_cnt: " << up_sealed_cnt
               << ".";

  PoolContext pool;
  if (!registry.pools().GetPoolContextByPoolId(GetPoolIdByPGId(pg.pg_id), &pool)) {
    QN_LOG(info) << pg << ", pool is not exist.";
    return;
  }
  const StrategyInfo* strategy = PoolLevel1Strategy(pool);
  if (strategy == nullptr || strategy->data_num == 0) {
    // Without the strategy nothing says how many sealed positions make the
    // data whole; declaring the PG sealed could seal it on no shard at all.
    QN_LOG(error) << pg << ", pool policy " << pool.policy_number_
                  << " has no level-1 strategy; the PG stays uncertain.";
    return;
  }
  const uint32_t data_num = strategy->data_num;
  const uint32_t crc_num = strategy->crc_num;
  if (data_num <= up_sealed_cnt) {
    // Enough positions are sealed already.
    events.PoolPGInterEventNotify(pg, kEventRecoverPG, RE_FCSS);
    return;
  }
  if (up_sealed_cnt + up_shard_cnt < data_num + crc_num) {
    // Too few shards even for a force seal: wait for a vdisk to come back.
    QN_LOG(debug) << pg << ", end.";
    return;
  }
  pg.max_sealed_chunk = 0;
  for (auto& entry : pg.init_set) entry.second->max_chunk_id = 0;
  SendPGCommand(registry, &PGCommandLayer::ForceSealPG, "force seal", SafePGInfo(pg),
                ForceSealCallback(registry, pg.pg_id));
}

}  // namespace dovex::orvo::store::qn
