// PG creation: a new pool's PGs, or the new PGs of a pool whose PG count
// grows. Each new PG gets one init shard per position, on vdisks the
// placement engine chooses for the pool's topology root and strategy; the
// PGs enter the registry only once every one of them is placed, then the
// pool's map is persisted and the new PGs' chunk-id reserves are written.
#include <string>
#include <utility>

#include "common/configs.h"
#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"

namespace dovex::orvo::store::qn {

void ExpandPGsCb(uint8_t pool_id, uint32_t begin, uint32_t end, bool ok) {
  QN_LOG(info) << "pool(" << unsigned{pool_id} << "), expand from" << begin << "to " << end
               << "ret: " << int(ok) << ".";
}

void PGMgt::WriteNewPGReserves(uint8_t pool_id, uint32_t begin, uint32_t end, bool told) {
  maps().ExpandPersistPGChunkSentry(pool_id, begin, end, [this, told](uint8_t pool_id,
                                                                     uint32_t begin,
                                                                     uint32_t end, bool ok) {
    ExpandPGsCb(pool_id, begin, end, ok);
    // Nothing to reserve for once the pool's map is gone.
    if (ok || maps().GetInstalledCDMapVerByPoolId(pool_id) == 0) return;
    const int pause = MasterConfig::GetInstance().Get(&common::Configs::qn_db_try_ms);
    if (!told) {
      QN_LOG(error) << "pool(" << unsigned{pool_id} << "): the chunk-id reserves of PGs " << begin
                    << " to " << end << " were not written; written again every " << pause
                    << " ms until they land, and the pool hands out no chunk ids for them meanwhile.";
    }
    env_.timer->AddEventAfter(static_cast<uint32_t>(pause < 0 ? 0 : pause), [=] {
      Post([=] { WriteNewPGReserves(pool_id, begin, end, true); });
    });
  });
}

bool PGMgt::PGSelectVDiskInPos(uint32_t count, PGInfo* pg, PGDistPolicyEngine* engine) {
  std::vector<uint32_t> chosen;
  if (!PGChooseVDisksInPos(count, pg, engine, &chosen)) return false;
  for (uint32_t vdisk : chosen) InsertVDiskIDPGID(vdisk, pg->pg_id);
  return true;
}

bool PGMgt::PGChooseVDisksInPos(uint32_t count, PGInfo* pg, PGDistPolicyEngine* engine,
                                std::vector<uint32_t>* out) {
  std::vector<uint32_t> exclude;
  for (const auto& entry : pg->init_set) exclude.push_back(entry.first);
  std::vector<uint32_t> chosen;
  if (engine->GetPGDiskSet(pg->pg_id, exclude, count, &chosen) != count ||
      chosen.size() != count) {
    QN_LOG(warning) << "pg: " << *pg << " get disk failed .";
    return false;
  }
  for (uint32_t pos = 0; pos < count; ++pos) {
    auto shard = std::make_unique<ShardInfo>(chosen[pos], pg->pg_id,
                                             static_cast<uint32_t>(pg->pg_gen), ISS_UPED,
                                             kInitShardFSM, static_cast<uint8_t>(pos),
                                             pg->cur_protect_idx, 0);
    shard->pg_gen = pg->pg_gen;
    shard->shard_gen = pg->pg_gen;
    const ShardInfo& added = *pg->init_set.emplace(chosen[pos], std::move(shard)).first->second;
    QN_LOG(debug) << "pg: " << *pg << " Insert " << added << ".";
  }
  *out = std::move(chosen);
  return true;
}

std::unique_ptr<PGInfo> PGMgt::NewPoolPGInfo(const PoolContext& pool, uint32_t index) {
  std::unique_ptr<PGInfo> pg = NewPGInfo();
  pg->pg_id = MakePGId(pool.pool_id_, index);
  pg->pg_gen = 1;
  pg->epoch = 1;
  pg->pool_ver = pool.version_;
  pg->cur_protect_idx = static_cast<uint8_t>(pool.policy_number_);
  pg->new_protect_idx = pg->cur_protect_idx;
  return pg;
}

bool PGMgt::PGIdsTaken(uint8_t pool_id, uint32_t begin, uint32_t end) const {
  const PGMap& pgs = pgid_pginfo_map_[pool_id];
  for (uint32_t index = begin; index < end && !pgs.empty(); ++index) {
    if (pgs.count(MakePGId(pool_id, index)) == 0) continue;
    QN_LOG(error) << "pool(" << unsigned{pool_id} << "): PGs " << begin << " to " << end
                  << " not created, PG " << index << " exists (a map kept without its pool?)";
    return true;
  }
  return false;
}

bool PGMgt::CreatePGs(PoolContext& pool, uint32_t begin, uint32_t end) {
  thread_rule_.Check();
  if (begin >= end) {
    QN_LOG(error) << "Pg begin_pg_cnt=" << begin << ", end_pg_cnt=" << end;
    return false;
  }
  if (PGIdsTaken(pool.pool_id_, begin, end)) return false;
  // One engine per call, over the pool's root and the strategies of its
  // policy number (a copy: the lookup may add an empty entry).
  PGDistPolicyEngine engine(placement_env());
  const bool success = engine.Init(static_cast<uint32_t>(pool.topo_id_), kPGDistRandom,
                                   pool.pool_strategy_[pool.policy_number_]);
  ORVO_ASSERT(true == success);
  // Every PG of the call is placed in one batch: the root's view, the disks'
  // eligibility and the pool's shard counts are read once, not per PG. The
  // choices equal separate calls because each PG's disks enter the vdisk
  // index (PGSelectVDiskInPos) before the next choice, and nothing else
  // placement reads changes within this task.
  PlacementBatch batch(engine);
  const uint32_t total_shard = engine.GetShardCnt();
  const uint32_t data_shard_cnt = engine.GetDataShardCnt();
  const uint32_t crc_shard_cnt = engine.GetCrcShardCnt();
  ORVO_ASSERT((crc_shard_cnt + data_shard_cnt) == total_shard);
  QN_LOG(debug) << "total_shard=" << total_shard;

  std::vector<std::unique_ptr<PGInfo>> created;
  created.reserve(end - begin);
  for (uint32_t index = begin; index < end; ++index) {
    std::unique_ptr<PGInfo> pg = NewPoolPGInfo(pool, index);
    if (!PGSelectVDiskInPos(total_shard, pg.get(), &engine)) {
      QN_LOG(warning) << "select vdisk (" << *pg << ") failed.";
      // Every record of this call goes, with its shards' index entries.
      return false;
    }
    QN_LOG(debug) << "Insert " << *pg << ".";
    created.push_back(std::move(pg));
  }
  const uint8_t pool_id = pool.pool_id_;
  for (std::unique_ptr<PGInfo>& pg : created) {
    QN_LOG(debug) << "alloc pg:  " << *pg << ".";
    const uint32_t pg_id = pg->pg_id;
    pgid_pginfo_map_[pool_id].emplace(pg_id, std::move(pg));
  }
  return true;
}

StoreOutcome PGMgt::ExpandPGsByPoolId(PoolContext& pool, uint32_t begin, uint32_t end) {
  const std::string no_room = maps().MapRoomRefusal(pool, end);
  if (!no_room.empty()) {
    QN_LOG(error) << "pool(" << unsigned{pool.pool_id_} << ") not expanded: " << no_room;
    return StoreOutcome::kRefused;
  }
  running_event_ = true;
  if (!CreatePGs(pool, begin, end)) return StoreOutcome::kRefused;
  const StoreOutcome written = maps().NotifyChangeInUpdateThreadSync(pool);
  switch (written) {
    case StoreOutcome::kRefused:
      // The store does not hold the map with the new PGs: they go again.
      QN_LOG(error) << "pool(" << unsigned{pool.pool_id_}
                    << ") not expanded: its map was not written";
      RemovePGs(pool.pool_id_, begin, end);
      break;
    case StoreOutcome::kUnknown:
      // The store may hold them: memory keeps them, and their map is
      // written again until the store holds it.
      QN_LOG(error) << "pool(" << unsigned{pool.pool_id_} << ") PGs " << begin << " to " << end
                    << " kept: their map's write went unanswered and may be stored";
      WriteNewPGReserves(pool.pool_id_, begin, end);
      break;
    case StoreOutcome::kStored:
      WriteNewPGReserves(pool.pool_id_, begin, end);
      break;
  }
  return written;
}

void PGMgt::RemovePGs(uint8_t pool_id, uint32_t begin, uint32_t end) {
  thread_rule_.Check();
  // Each record's destruction takes its shards out of the vdisk index.
  for (uint32_t index = begin; index < end; ++index) {
    pgid_pginfo_map_[pool_id].erase(MakePGId(pool_id, index));
  }
  changed_[pool_id].MarkAll();
}

}  // namespace dovex::orvo::store::qn
