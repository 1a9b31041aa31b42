// "pool pg expand": a pool's PGs grown at once to the minimum count its root
// calls for, their map written within the call.
#include "orvo_log.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/placement/placement_env.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {

void PoolManager::ExpandPoolPGs(const PoolContext& stored, std::shared_ptr<RpcContext> ctx) {
  constexpr char kFailed[] = "Expand PG failed.\n";
  PoolContext pool = stored;
  // A pool whose own policy holds no strategy has no PG shape to place.
  const auto policy = pool.pool_strategy_.find(pool.policy_number_);
  if (policy == pool.pool_strategy_.end() || policy->second.empty() || pgs_ == nullptr) {
    return ReplyAndFinish(ctx, kFailed);
  }
  uint32_t min_pg_cnt = 0;
  {
    PlacementEnv placement;
    placement.topology = topology().GetTopo();
    PGDistPolicyEngine engine(placement);
    const bool success =
        engine.Init(static_cast<uint32_t>(pool.topo_id_), kPGDistRandom, policy->second);
    ORVO_ASSERT(success == true);
    min_pg_cnt = engine.CalculateMinPgCnt();
  }
  const auto current = static_cast<uint32_t>(pgs_->GetCurAvailPGCnt(pool.pool_id_));
  if (current >= min_pg_cnt) return ReplyAndFinish(ctx, kFailed);
  if (maps_ != nullptr) {
    const std::string no_room = maps_->MapRoomRefusal(pool, min_pg_cnt);
    if (!no_room.empty()) return ReplyAndFinish(ctx, "Expand PG failed: " + no_room + "\n");
  }
  switch (pgs_->ExpandPGsByPoolId(pool, current, min_pg_cnt)) {
    case StoreOutcome::kStored:
      SetAvailPgCnt(pool.pool_id_, min_pg_cnt);
      return ReplyAndFinish(ctx, "Success\n");
    case StoreOutcome::kUnknown:
      // The PGs stay in memory and their map is written again.
      SetAvailPgCnt(pool.pool_id_, min_pg_cnt);
      return ReplyAndFinish(ctx, kStoreDidNotAnswer);
    case StoreOutcome::kRefused:
      break;
  }
  ReplyAndFinish(ctx, kFailed);
}

}  // namespace dovex::orvo::store::qn
