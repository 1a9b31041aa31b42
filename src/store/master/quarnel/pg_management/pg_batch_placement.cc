// Placement engines for the actions of an event-cycle batch.
#include <memory>

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/pool/pool_context.h"

namespace dovex::orvo::store::qn {

struct PGMgt::BatchPlacement {
  explicit BatchPlacement(PlacementEnv env) : engine(std::move(env)) {}
  PGDistPolicyEngine engine;
  std::unique_ptr<PlacementBatch> batch;  // ends before the engine
};

// Within a batch, calls for one pool share one engine. Outside a batch each call builds a new one,
// and the returned pointer lasts only until the next such call, for whichever pool.
PGDistPolicyEngine* PGMgt::BatchPlacementEngine(const PoolContext& pool) {
  thread_rule_.Check();
  const uint8_t pool_id = pool.pool_id_;
  if (running_batch_actions_) {
    auto kept = batch_placement_.find(pool_id);
    if (kept != batch_placement_.end()) return &kept->second->engine;
  } else {
    // Drops the engines of every pool, including those kept from an earlier batch.
    batch_placement_.clear();
  }
  // Uses find so that a missing policy yields null without adding an empty entry to the pool.
  auto policy = pool.pool_strategy_.find(pool.policy_number_);
  if (policy == pool.pool_strategy_.end() || policy->second.empty()) return nullptr;
  auto made = std::make_shared<BatchPlacement>(placement_env());
  const bool ret =
      made->engine.Init(static_cast<uint32_t>(pool.topo_id_), kPGDistRandom, policy->second);
  ORVO_ASSERT(ret == true);
  // The engine is already at its final heap address, so storing the shared pointer does not move
  // it under the batch.
  if (running_batch_actions_) made->batch = std::make_unique<PlacementBatch>(made->engine);
  batch_placement_[pool_id] = made;
  return &made->engine;
}

}  // namespace dovex::orvo::store::qn
