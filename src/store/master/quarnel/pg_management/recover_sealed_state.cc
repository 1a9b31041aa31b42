// The sealed recovery state: where a PG goes once its shards are sealed.
#include <vector>

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/detail/pg_machine_support.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/recover_pg_fsm.h"

namespace dovex::orvo::store::qn {

void CHECK_SEALEDAction(void* arg) {
  ORVO_ASSERT(nullptr != arg);
  PGInfo& pg = *static_cast<PGInfo*>(arg);
  QN_LOG(debug) << pg << ", start.";
  PGMgt& registry = RegistryOf(pg);
  PoolEventCollect& events = registry.events();
  RecoverPGFsmHandler& recover = RecoverPGFsmHandler::GetInstance();

  // A PG back from uncertain is made reconstructing first; its shards are
  // judged below whatever their number.
  if (RWPGFsmHandler::GetInstance().PGInfoStateGet(&pg) == RW_U) {
    events.PoolPGInterEventNotify(pg, kEventRWPG, RWE_RRS);
  } else if (!AreInitShardsEnough(&pg)) {
    if (recover.PGFsmCanEventBeHandled(&pg, RE_IVAL)) {
      events.PoolPGInterEventNotify(pg, kEventRecoverPG, RE_IVAL);
    }
    QN_LOG(debug) << pg << ", end.";
    return;
  }

  // Which positions hold their data sealed, by a sealed init shard or a
  // finished recovery shard (the recovery set comes second, so a recovered
  // shard covers its position whatever the init shard there is).
  std::vector<const ShardInfo*> all_upped_shard(pg.init_set.size(), nullptr);
  uint32_t returning = 0;  // init shards back up, still to recover in place
  // Per position: a dead init or recovery shard there; a replacement being
  // back-filled there; a replacement there waiting for its vdisk.
  const size_t positions = pg.init_set.size();
  std::vector<bool> dead_at(positions), copying_at(positions), waiting_at(positions);
  auto cover = [&](const ShardInfo* shard_info) {
    ORVO_ASSERT(shard_info->shard_pos < all_upped_shard.size());
    all_upped_shard[shard_info->shard_pos] = shard_info;
  };
  auto mark = [](std::vector<bool>& at, const ShardInfo* shard_info) {
    if (shard_info->shard_pos < at.size()) at[shard_info->shard_pos] = true;
  };
  for (const auto& entry : pg.init_set) {
    const ShardInfo* shard_info = entry.second.get();
    switch (InitShardState(*shard_info)) {
      case ISS_UPSL:
      case ISS_UPCK: cover(shard_info); break;
      case ISS_UPIG: ++returning; break;
      case ISS_DEAD:
      case ISS_DDSL: mark(dead_at, shard_info); break;
      default: QN_LOG(debug) << *shard_info << ", wait for up or dead."; break;
    }
  }
  for (const auto& entry : pg.recovery_set) {
    const ShardInfo* shard_info = entry.second.get();
    switch (RecoveryShardState(*shard_info)) {
      case RSS_UPRD: cover(shard_info); break;
      case RSS_DDRG:
      case RSS_DDRD: mark(dead_at, shard_info); break;
      case RSS_UPRG: mark(copying_at, shard_info); break;
      default: mark(waiting_at, shard_info); break;  // down
    }
  }
  uint32_t covered = 0;
  for (const ShardInfo* shard_info : all_upped_shard) covered += shard_info != nullptr;
  // The dead positions that want a replacement or its back-fill. One that is
  // covered, or whose replacement only waits for its vdisk, wants neither:
  // the wait and the back-fill would find nothing to do and hand the PG
  // straight back here, every event cycle, for as long as that lasts.
  uint32_t dead = 0;
  for (size_t pos = 0; pos < positions; ++pos) {
    const bool open = dead_at[pos] && all_upped_shard[pos] == nullptr;
    dead += open && (copying_at[pos] || !waiting_at[pos]);
  }

  if (covered == pg.init_set.size()) {
    if (recover.PGFsmCanEventBeHandled(&pg, RE_ACTV)) {
      events.PoolPGInterEventNotify(pg, kEventRecoverPG, RE_ACTV);
    }
  } else if (returning != 0) {
    events.PoolPGInterEventNotify(pg, kEventRecoverPG, RE_RCVS);
  } else if (dead != 0) {
    events.PoolPGInterEventNotify(pg, kEventRecoverPG, RE_DSKR_NEEDED);
  }
  QN_LOG(debug) << pg << ", end.";
}

}  // namespace dovex::orvo::store::qn
