// The asynchronous creation of a pool's PGs, over several update-thread
// tasks so that a pool of 65,536 PGs does not hold the thread for seconds.
// Each task places a slice of the PGs on one placement batch kept from task
// to task (the snapshot of the root's view, the disks' eligibility and the
// pool's shard counts that the first choice read) and holds them aside; the
// last task enters them all in the vdisk index and the registry, in the
// order the creation in one task does, and publishes the pool's map.
//
// Until then nothing of the new PGs is in the registry or the index, and the
// vdisk analysis waits for the creation (TopologyAnalysis), so that work
// running between the slices sees the pool as not yet created, and the
// analysis of a disk that changed meanwhile finds the new PGs as it would
// after a creation in one task. A disk that dies between slices does not
// change the choices: the batch reads its disks once, as the one task did.
// A new pool's PGs also get their entries for the first build of its map
// here (SeedFirstBuild), a slice at a time.
// A structural change of the topology, or changed placement options, would
// rebuild the batch's view from the index, which lacks the held PGs: the
// placement starts again on the changed tree instead.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "orvo_log.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {

struct PGMgt::Creation {
  PoolContext pool;
  uint32_t begin = 0;
  uint32_t end = 0;
  uint32_t next = 0;  // the index of the next PG to place
  void* ctx = nullptr;
  CDMapPersistCB cb;
  // The placement of the PGs [begin, next), on one batch.
  std::unique_ptr<PGDistPolicyEngine> engine;
  std::unique_ptr<PlacementBatch> batch;  // ends before the engine
  uint32_t total_shard = 0;
  uint64_t topology_version = 0;  // what the batch's view was built on
  PlacementOptions options;
  // The PGs placed so far, each with its vdisks by position, and for a new
  // pool its map made ahead of the first build.
  struct Placed {
    std::unique_ptr<PGInfo> pg;
    std::vector<uint32_t> vdisks;
  };
  std::vector<Placed> placed;
  std::unique_ptr<BuiltPoolMap> first_build;
};

namespace {

bool SameOptions(const PlacementOptions& a, const PlacementOptions& b) {
  return a.choice_disk_debug == b.choice_disk_debug && a.full_pct == b.full_pct;
}

uint64_t TopologyVersion(Topology& topo) {
  std::shared_lock<std::shared_mutex> lock(topo.rwlock());
  return topo.version();
}

}  // namespace

bool PGMgt::ExpandPGsByPoolId(PoolContext& pool, uint32_t begin, uint32_t end, void* ctx,
                              CDMapPersistCB cb) {
  thread_rule_.Check();
  running_event_ = true;
  if (begin >= end || creation_ != nullptr || PGIdsTaken(pool.pool_id_, begin, end)) {
    if (begin >= end) {
      QN_LOG(error) << "Pg begin_pg_cnt=" << begin << ", end_pg_cnt=" << end;
    } else if (creation_ != nullptr) {
      QN_LOG(error) << "pool(" << unsigned{pool.pool_id_} << "): the PGs of pool("
                    << unsigned{creation_->pool.pool_id_} << ") are being created";
      QN_LOG(info) << "Create failed. ";
    }
    running_event_ = creation_ != nullptr;
    cb(ctx, false);
    return false;
  }
  auto creation = std::make_shared<Creation>();
  creation->pool = pool;
  creation->begin = begin;
  creation->end = end;
  creation->ctx = ctx;
  creation->cb = std::move(cb);
  StartCreationPlacement(*creation);
  creation_ = creation;
  return RunCreationSlice(creation);
}

void PGMgt::StartCreationPlacement(Creation& creation) {
  creation.batch.reset();
  creation.placed.clear();
  creation.first_build.reset();
  creation.next = creation.begin;
  creation.topology_version = TopologyVersion(*placement_env().topology);
  creation.options = PlacementOptions::Read();
  // One engine over the pool's root and the strategies of its policy number.
  creation.engine = std::make_unique<PGDistPolicyEngine>(placement_env());
  PoolContext& pool = creation.pool;
  const bool success = creation.engine->Init(static_cast<uint32_t>(pool.topo_id_), kPGDistRandom,
                                             pool.pool_strategy_[pool.policy_number_]);
  ORVO_ASSERT(true == success);
  creation.batch = std::make_unique<PlacementBatch>(*creation.engine);
  creation.total_shard = creation.engine->GetShardCnt();
  ORVO_ASSERT((creation.engine->GetCrcShardCnt() + creation.engine->GetDataShardCnt()) ==
              creation.total_shard);
  QN_LOG(debug) << "total_shard=" << creation.total_shard;
  creation.placed.reserve(creation.end - creation.begin);
  if (creation.begin == 0) {
    creation.first_build = std::make_unique<BuiltPoolMap>();
    creation.first_build->pgs.reserve(creation.end);
  }
}

bool PGMgt::RunCreationSlice(const std::shared_ptr<Creation>& creation) {
  thread_rule_.Check();
  Creation& c = *creation;
  if (creation_ != creation) return false;  // dropped by Clear
  if (c.next != c.begin &&
      (TopologyVersion(*placement_env().topology) != c.topology_version ||
       !SameOptions(PlacementOptions::Read(), c.options))) {
    QN_LOG(info) << "pool(" << unsigned{c.pool.pool_id_}
                 << "): the topology or the placement options changed while its PGs were "
                    "placed; placed again";
    StartCreationPlacement(c);
  }
  const uint32_t stop =
      creation_slice_pgs_ == 0 || c.end - c.next <= creation_slice_pgs_ ? c.end
                                                                        : c.next + creation_slice_pgs_;
  for (; c.next < stop; ++c.next) {
    Creation::Placed placed;
    placed.pg = NewPoolPGInfo(c.pool, c.next);
    if (!PGChooseVDisksInPos(c.total_shard, placed.pg.get(), c.engine.get(), &placed.vdisks)) {
      QN_LOG(warning) << "select vdisk (" << *placed.pg << ") failed.";
      QN_LOG(info) << "Create failed. ";
      DropCreation();
      running_event_ = false;
      c.cb(c.ctx, false);
      return false;
    }
    QN_LOG(debug) << "Insert " << *placed.pg << ".";
    if (c.begin == 0) {
      // A new pool: its map's first build will find this entry made.
      auto record = std::make_shared<::store::DBPGInfo>();
      GetDBPGInfo(*placed.pg, record.get());
      AppendSeedPG(std::move(record), c.first_build.get());
    }
    c.placed.push_back(std::move(placed));
  }
  if (c.next < c.end) {
    // A master whose lease ran out goes no further, as with a publication
    // refused: nothing is registered, written or answered.
    env_.update->Submit([this, creation] { RunCreationSlice(creation); },
                        [this, creation](QuarnelUpdate::Refusal why) {
                          if (why != QuarnelUpdate::Refusal::kNotLeader) return;
                          QN_LOG(error) << "pool(" << unsigned{creation->pool.pool_id_}
                                        << ") PGs not created: the update thread is "
                                        << RefusalName(why);
                          if (creation_ == creation) DropCreation();
                        });
    return true;
  }
  creation_.reset();
  if (PGIdsTaken(c.pool.pool_id_, c.begin, c.end)) {
    running_event_ = false;
    c.cb(c.ctx, false);
    return false;
  }
  InstallCreation(c);
  return true;
}

void PGMgt::DropCreation() {
  if (creation_ == nullptr) return;
  creation_->placed.clear();
  creation_->first_build.reset();
  creation_->batch.reset();
  creation_->engine.reset();
  creation_.reset();
}

void PGMgt::InstallCreation(Creation& c) {
  c.batch.reset();
  c.engine.reset();
  const uint8_t pool_id = c.pool.pool_id_;
  for (const Creation::Placed& placed : c.placed) {
    for (uint32_t vdisk : placed.vdisks) InsertVDiskIDPGID(vdisk, placed.pg->pg_id);
  }
  PGMap& pgs = pgid_pginfo_map_[pool_id];
  for (Creation::Placed& placed : c.placed) {
    QN_LOG(debug) << "alloc pg:  " << *placed.pg << ".";
    const uint32_t pg_id = placed.pg->pg_id;
    pgs.emplace(pg_id, std::move(placed.pg));
  }
  c.placed.clear();
  if (c.begin == 0) maps().SeedFirstBuild(pool_id, std::move(c.first_build));
  const uint32_t begin = c.begin;
  const uint32_t end = c.end;
  CDMapPersistCB cb = std::move(c.cb);
  maps().NotifyChangeWithPoolASync(c.pool, c.ctx, [this, pool_id, begin, end, cb](void* context,
                                                                                 bool ok) {
    Post([this, pool_id, begin, end, cb, context, ok] {
      // The reserves are written only for PGs whose map is persisted: a
      // failed publication (the pool or its PGs gone meanwhile) leaves
      // nothing to reserve for.
      if (ok) {
        WriteNewPGReserves(pool_id, begin, end);
        QN_LOG(info) << "Create pg begin_pg_cnt=" << begin << ", end_pg_cnt=" << end
                     << ", success.";
      } else {
        QN_LOG(error) << "Create pg begin_pg_cnt=" << begin << ", end_pg_cnt=" << end
                      << ", the pool's map was not persisted.";
      }
      running_event_ = false;
      cb(context, ok);
    });
  });
}

}  // namespace dovex::orvo::store::qn
