// Pool PG-count expansion: on request, every pool whose root now supports
// more PGs (qn_pool_min_pg_cnt_per_vdisk per vdisk, capped at the root's
// maximum) grows to that count; counts only grow. And the question whether a
// pool's root has no more fault domains than the pool has shards per PG.
#include <mutex>
#include <shared_mutex>

#include "orvo_log.h"
#include "store/master/quarnel/balance/balance_policy.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {

bool BalancePolicy::AllPoolToExpandPG() {
  bool attempted = false;
  for (const auto& [pool_id, info] : pool_strategy_infos_) {
    const std::optional<PoolExpansion> expansion = ExpandPool(pool_id);
    if (!expansion) continue;  // the pool is gone
    attempted = attempted || expansion->attempted;
    if (expansion->expanded) {
      QN_LOG(info) << "success expand pg, poolid=" << unsigned{pool_id}
                   << ", expect_pg_cnt=" << expansion->expected
                   << ", cur_pg_cnt=" << expansion->current;
    }
  }
  return attempted;
}

std::optional<PoolExpansion> BalancePolicy::ExpandPool(uint8_t pool_id) {
  PoolContext pool;
  if (pool_id == QN_INVALID_POOL_ID || !pools().GetPoolContextByPoolId(pool_id, &pool)) {
    return std::nullopt;
  }
  PoolExpansion expansion;
  expansion.expected = NewEngine(pool)->CalculateMinPgCnt();
  expansion.current = pgs().GetCurAvailPGCnt(pool.pool_id_);
  QN_LOG(debug) << "poolid=" << unsigned{pool.pool_id_} << ", expect_pg_cnt=" << expansion.expected
                << ", cur_pg_cnt=" << expansion.current;
  if (expansion.current >= expansion.expected) return expansion;
  expansion.attempted = true;
  const StoreOutcome written = pgs().ExpandPGsByPoolId(pool, expansion.current, expansion.expected);
  // PGs whose map's write went unanswered stay in memory, and so does the count.
  if (written != StoreOutcome::kRefused) pools().SetAvailPgCnt(pool.pool_id_, expansion.expected);
  expansion.expanded = written == StoreOutcome::kStored;
  return expansion;
}

bool BalancePolicy::IsNeedFold(uint8_t pool_id) {
  const PoolStrategyInfo& info = pool_strategy_infos_[pool_id];
  Topology& tree = topo();
  std::shared_lock<std::shared_mutex> lock(tree.rwlock());
  QN_ASSERT_MSG(tree.GetBucketByIdNotSafe(kBucketRoot, info.topoid) != nullptr, "nullptr != tmp");
  int64_t domains = 0;
  tree.TopoTraversalNotSafe(info.topoid, kBucketRoot, [&](Bucket* bucket) {
    if (static_cast<int32_t>(bucket->type) == info.fault_domain) ++domains;
  });
  QN_LOG(debug) << "domain_buckets_count=" << domains << ", shard_num=" << info.shard_num;
  return domains <= info.shard_num;
}

}  // namespace dovex::orvo::store::qn
