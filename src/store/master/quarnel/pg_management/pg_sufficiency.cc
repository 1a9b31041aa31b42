// Whether a PG has enough usable shards to go on with a recovery or a
// migration step.
#include "orvo_log.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/shard_fsm.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/pool/pool_manager.h"

namespace dovex::orvo::store::qn {

const StrategyInfo* PoolLevel1Strategy(const PoolContext& pool) {
  auto policy = pool.pool_strategy_.find(pool.policy_number_);
  if (policy == pool.pool_strategy_.end()) return nullptr;
  auto level = policy->second.find(1);
  return level != policy->second.end() ? &level->second : nullptr;
}

bool AreInitShardsEnough(const PGInfo* pg, const PoolContext* pool) {
  ORVO_ASSERT(nullptr != pg);
  QN_LOG(debug) << *pg << ", start.";
  // One entry per position: a position counts once, however many usable
  // shards hold it.
  const ShardMap& shard_set = pg->init_set;
  std::vector<const ShardInfo*> positions(shard_set.size(), nullptr);
  auto hold = [&](const ShardInfo* shard_info) {
    ORVO_ASSERT(shard_info->shard_pos < shard_set.size());
    positions[shard_info->shard_pos] = shard_info;
  };
  InitShardFsmHandler& init = InitShardFsmHandler::GetInstance();
  for (const auto& entry : shard_set) {
    const int32_t state = init.ShardInfoStateGet(entry.second.get());
    if (state == ISS_UPED || state == ISS_UPSL) hold(entry.second.get());
  }
  RecoverShardFsmHandler& recovery = RecoverShardFsmHandler::GetInstance();
  for (const auto& entry : pg->recovery_set) {
    if (recovery.ShardInfoStateGet(entry.second.get()) == RSS_UPRD) hold(entry.second.get());
  }
  uint32_t held = 0;
  for (const ShardInfo* shard : positions) held += shard != nullptr;

  bool enough = false;
  if (pool != nullptr) {
    const StrategyInfo* level1 = PoolLevel1Strategy(*pool);
    if (level1 == nullptr) {
      // Without the strategy nothing says how many shards suffice; going on
      // as if none were needed could seal or check a PG on no shard at all.
      QN_LOG(error) << *pg << " pool(" << unsigned{pool->pool_id_} << ") policy "
                    << pool->policy_number_ << " has no level-1 strategy.";
    } else {
      enough = held >= level1->min_authority_size;
    }
  }
  QN_LOG(debug) << *pg << " shards enough: " << (enough ? "1" : "0") << ", end.";
  return enough;
}

bool AreInitShardsEnough(PGInfo* pg) {
  ORVO_ASSERT(nullptr != pg);
  PGMgt* registry = RegistryOfPG(*pg);
  PoolManager& pools = registry != nullptr ? registry->pools() : PoolManager::GetInstance();
  PoolContext pool;
  const bool exists = pools.GetPoolContextByPoolId(GetPoolIdByPGId(pg->pg_id), &pool);
  return AreInitShardsEnough(pg, exists ? &pool : nullptr);
}

}  // namespace dovex::orvo::store::qn
