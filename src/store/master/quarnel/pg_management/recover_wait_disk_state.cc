// The waiting-for-disk recovery state: replacement vdisks for the positions
// whose init shards are dead.
#include <algorithm>
#include <memory>
#include <vector>

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/detail/pg_machine_support.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/recover_pg_fsm.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/pool/pool_manager.h"

namespace dovex::orvo::store::qn {
namespace {

bool IsDeadInit(int32_t state) { return state == ISS_DEAD || state == ISS_DDSL; }
bool IsDeadRecovery(int32_t state) { return state == RSS_DDRG || state == RSS_DDRD; }

// Raises event 7 (the replacements are in place) when the state takes it.
void ReplacementsAssigned(PGMgt& registry, PGInfo& pg) {
  // The sealed state or an earlier event may have moved the PG on, so an event its present state
  // does not take is not raised.
  if (RecoverPGFsmHandler::GetInstance().PGFsmCanEventBeHandled(&pg, RE_DSKR_ASSIGNED)) {
    registry.events().PoolPGInterEventNotify(pg, kEventRecoverPG, RE_DSKR_ASSIGNED);
  }
}

}  // namespace

bool ReplacementChoiceUsable(const PGInfo& pg, const std::vector<uint32_t>& chosen) {
  for (size_t i = 0; i < chosen.size(); ++i) {
    const uint32_t vdisk = chosen[i];
    // The second test searches only the entries before i: for {5, 7, 5} it finds the repeat at i =
    // 2. An empty choice passes, so the caller must still compare the count.
    if (pg.ShardFind(static_cast<int>(vdisk)) != nullptr ||
        std::find(chosen.begin(), chosen.begin() + i, vdisk) != chosen.begin() + i) {
      return false;
    }
  }
  return true;
}

// Sorts the PG's shards into live, excluded and open positions, then asks placement for one vdisk
// per open position and adds all the replacements or none. With init shards on vdisks 1, 2, 3 at
// positions 0, 1, 2, the last two dead, and a live recovery shard on vdisk 9 at position 1,
// current is {1, 9} and to_fill is {2}.
void WAIT_VDISKAction(void* arg) {
  ORVO_ASSERT(nullptr != arg);
  PGInfo& pg = *static_cast<PGInfo*>(arg);
  QN_LOG(debug) << pg << ", start.";
  PGMgt& registry = RegistryOf(pg);

  std::vector<uint32_t> current;   // live shards' vdisks: placement keeps away from them
  std::vector<uint32_t> excluded;  // never chosen
  std::vector<uint8_t> to_fill;    // positions without a live shard, by dead init vdisk
  std::vector<uint32_t> dead_recovery;
  for (const auto& [vdisk, shard] : pg.init_set) {
    excluded.push_back(vdisk);
    // An init shard that is merely down counts as live here: its position gets no replacement
    // until it is dead.
    if (!IsDeadInit(InitShardState(*shard))) {
      current.push_back(vdisk);
      continue;
    }
    bool covered = false;
    for (const auto& [r_vdisk, r_shard] : pg.recovery_set) {
      excluded.push_back(r_vdisk);
      if (r_shard->shard_pos != shard->shard_pos) continue;
      if (IsDeadRecovery(RecoveryShardState(*r_shard))) {
        // Only noted here, because deleting from recovery_set would invalidate the iterator of the
        // loop running over it.
        dead_recovery.push_back(r_vdisk);
        continue;
      }
      current.push_back(r_vdisk);
      covered = true;
      break;
    }
    if (!covered) to_fill.push_back(shard->shard_pos);
  }
  // The vdisks of these shards already entered excluded in the loop above, so this run does not
  // offer them again although the set forgets them.
  for (uint32_t vdisk : dead_recovery) pg.ShardDelete(kRecoveryShardFSM, vdisk);
  // The loop above stops at a covering shard and does not run without a dead init shard, so the
  // rest of the set is added here; repeats in excluded are possible.
  for (const auto& entry : pg.recovery_set) excluded.push_back(entry.first);
  for (const auto& entry : pg.migration_set) excluded.push_back(entry.first);

  if (to_fill.empty()) {
    ReplacementsAssigned(registry, pg);
    return;
  }

  PoolEventCollect& events = registry.events();
  PoolContext pool;
  if (!registry.pools().GetPoolContextByPoolId(GetPoolIdByPGId(pg.pg_id), &pool)) {
    QN_LOG(info) << pg << ", pool is not exist.";
    return;
  }
  PGDistPolicyEngine* engine = registry.BatchPlacementEngine(pool);
  if (engine == nullptr) {
    // Nothing says where the PG's shards may go; look again later rather
    // than stop the leader.
    QN_LOG(error) << pg << ", pool policy " << pool.policy_number_ << " has no strategy.";
    events.PoolPGExternEventNotifyDelay(pg.pg_id, kEventRecoverPG, RE_DSKF);
    return;
  }
  std::vector<uint32_t> chosen;
  const uint32_t cnt = engine->GetExcludePGDiskSet(pg.pg_id, current, excluded,
                                                   static_cast<uint32_t>(to_fill.size()), &chosen);
  // Judged before the count, so a clash is retried through the event cycle while a plain shortage
  // takes the delayed retry.
  const bool usable = ReplacementChoiceUsable(pg, chosen);
  QN_LOG(info) << pg << ", alloc new vdisk cnt: " << cnt << ", same disk: " << int(!usable)
               << ".";
  if (!usable) {
    // One choice per run: the next event cycle asks again.
    QN_LOG(warning) << pg << ", placement chose a vdisk of the PG; choose again.";
    if (RecoverPGFsmHandler::GetInstance().PGFsmCanEventBeHandled(&pg, RE_DSKF)) {
      events.PoolPGInterEventNotify(pg, kEventRecoverPG, RE_DSKF);
    }
    return;
  }
  // With three open positions and two vdisks found, no shard is added and the whole choice is made
  // again after the delay.
  if (cnt != to_fill.size() || chosen.size() != cnt) {
    // Too few vdisks now; nothing is half assigned.
    events.PoolPGExternEventNotifyDelay(pg.pg_id, kEventRecoverPG, RE_DSKF);
    return;
  }
  for (size_t i = 0; i < to_fill.size(); ++i) {
    // chosen[i] goes to position to_fill[i]. The shard starts as RSS_UPRG, the state that the
    // sealed state counts as being copied and the back-fill moves on from.
    auto shard = std::make_unique<ShardInfo>(chosen[i], pg.pg_id, static_cast<uint32_t>(pg.pg_gen),
                                             RSS_UPRG, kRecoveryShardFSM, to_fill[i],
                                             pg.cur_protect_idx, 0);
    shard->pg_gen = pg.pg_gen;
    shard->shard_gen = pg.pg_gen;
    // emplace would drop the new shard if the vdisk were already a key; ReplacementChoiceUsable
    // has ruled that out.
    pg.recovery_set.emplace(chosen[i], std::move(shard));
    registry.InsertVDiskIDPGID(chosen[i], pg.pg_id);
  }
  ReplacementsAssigned(registry, pg);
  QN_LOG(debug) << pg << ", end.";
}

}  // namespace dovex::orvo::store::qn
