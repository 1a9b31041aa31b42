// The selection step of a balance pass: from the census of the pool being
// balanced (largest diff first), one PG per source disk goes to the disk the
// placement engine chooses for it, when that disk lacks at least one whole
// shard and the gap between the two is at least two shards; without any such
// move, a pool that folds may move the shards of one PG that crowd an
// over-loaded fault domain together. The census follows the planned moves,
// and the PG index carries them while the pool is scanned, so that the
// engine's later choices count them.
#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "orvo_log.h"
#include "store/master/quarnel/balance/balance_policy.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {
namespace {

// Census thresholds, in hundredths of a shard.
constexpr int32_t kWholeShard = 100;  // a destination lacks at least this much
constexpr int64_t kMinGap = 200;      // source diff - destination diff, at least

void Recount(DiskPGInfo& disk) {
  disk.actual_pgs = static_cast<int32_t>(disk.pg_list.size() * 100);
  disk.diff = disk.actual_pgs - disk.expect_pgs;
}

}  // namespace

void BalancePolicy::FindNeedToMovePG() {
  QN_LOG(debug) << "start";
  for (auto& [pool_id, disks] : disk_pg_infos_) FindPGInPool(pool_id, disks);
}

void BalancePolicy::SortPGByPos(uint32_t disk_id, const std::vector<uint32_t>& pg_list,
                                std::vector<uint32_t>& sorted) {
  std::map<uint8_t, std::vector<uint32_t>> by_position;
  for (uint32_t pg_id : pg_list) {
    const PGInfo* pg = pgs().GetPGInfoByPGId(pg_id);
    if (pg == nullptr) continue;
    const auto shard = pg->init_set.find(disk_id);
    if (shard == pg->init_set.end() || shard->second == nullptr) continue;
    by_position[shard->second->shard_pos].push_back(pg_id);
  }
  while (!by_position.empty()) {
    auto largest = by_position.begin();
    for (auto it = by_position.begin(); it != by_position.end(); ++it) {
      if (it->second.size() > largest->second.size()) largest = it;
    }
    sorted.insert(sorted.end(), largest->second.begin(), largest->second.end());
    by_position.erase(largest);
  }
}

void BalancePolicy::FindPGInPool(uint8_t pool_id, std::vector<DiskPGInfo>& disks) {
  QN_LOG(debug) << "start";
  if (disks.size() < 2) return;
  if (disks.back().diff > -kWholeShard) {
    QN_LOG(info) << "no need migration";
    return;
  }
  PoolContext pool;
  if (!pools().GetPoolContextByPoolId(pool_id, &pool)) return;
  std::unique_ptr<PGDistPolicyEngine> engine = NewEngine(pool);
  // The scan's choices read the root once; a choice turned down is
  // forgotten, an accepted one is recorded in the PG index below.
  PlacementBatch batch(*engine);

  std::vector<uint32_t> cur;
  std::vector<uint32_t> out;
  for (DiskPGInfo& source : disks) {
    std::vector<uint32_t> candidates;
    SortPGByPos(source.disk_id, source.pg_list, candidates);
    QN_LOG(debug) << "disk_id=" << source.disk_id << ", pg_list=" << DumpVector(source.pg_list)
                  << ", sort_list=" << DumpVector(candidates);
    for (uint32_t pg_id : candidates) {
      if (IsExist(pg_id)) continue;
      cur.clear();
      pgs().GetInitSetByPgid(pg_id, cur);
      if (!ExcludeDisk(source.disk_id, cur)) continue;
      const std::vector<uint32_t> excluded{source.disk_id};
      const uint32_t chosen = engine->GetExcludePGDiskSet(pg_id, cur, excluded, 1, &out);
      QN_LOG(debug) << "output: pgid=" << PGIDFormatter(pg_id) << ", cur_vdisk_set="
                    << DumpVector(cur) << ", exclude_vdisk_set=" << DumpVector(excluded)
                    << ", out_vdisks_set=" << DumpVector(out);
      if (chosen != 1) {
        batch.ForgetLastChoice();
        continue;
      }
      const uint32_t destination = out.front();
      const int32_t pos = FindDiskPositon(destination, disks);
      QN_LOG(debug) << "pgid=" << PGIDFormatter(pg_id) << ", pos=" << pos
                    << ", target_diff=" << (pos >= 0 ? disks[pos].diff : 0)
                    << ", src_diff=" << source.diff;
      if (pos < 0 || disks[pos].diff > -kWholeShard ||
          int64_t{source.diff} - disks[pos].diff < kMinGap) {
        batch.ForgetLastChoice();
        continue;
      }

      DiskPGInfo& target = disks[pos];
      target.pg_list.push_back(pg_id);
      Recount(target);
      const auto it = std::find(source.pg_list.begin(), source.pg_list.end(), pg_id);
      QN_ASSERT_MSG(it != source.pg_list.end(), "iter != disk_list[index].pg_list.end()");
      source.pg_list.erase(it);
      Recount(source);
      pg_migrations_.push_back(PgMigration{pg_id, {{source.disk_id, destination}}});
      QN_LOG(warning) << "Find_PG: pgid=" << PGIDFormatter(pg_id)
                      << ", src_disk=" << source.disk_id << ", dst_disk=" << destination
                      << ", src_disk_list=" << DumpVector(cur)
                      << ", dst_disk_list=" << DumpVector(out);
      pgs().InsertVDiskIDPGID(destination, pg_id);
      break;  // one PG per source disk and pass
    }
    if (pg_migrations_.size() >= max_migration_pg_) break;
  }

  // The PG index holds real placements only again.
  for (const PgMigration& migration : pg_migrations_) {
    pgs().DeletePGIDFromVDiskID(migration.src_dst_disks_map.begin()->second, migration.pgid);
  }

  const auto strategy = pool_strategy_infos_.find(pool_id);
  if (pg_migrations_.empty() && strategy != pool_strategy_infos_.end() &&
      strategy->second.folding == 1 && strategy->second.fault_domain != kBucketDisk &&
      IsNeedFold(pool_id)) {
    FindPGInFolding(pool_id, disks, engine.get());
  }
}

void BalancePolicy::FindPGInFolding(uint8_t pool_id, std::vector<DiskPGInfo>& disks,
                                    PGDistPolicyEngine* engine) {
  const auto domain_type = static_cast<BucketType>(pool_strategy_infos_[pool_id].fault_domain);
  Topology& tree = topo();
  for (const DiskPGInfo& source : disks) {
    if (source.diff <= 99) {
      QN_LOG(debug) << "no need move, disk_id=" << source.disk_id << ", diff=" << source.diff;
      return;
    }
    // The engine is asked under this lock (its NotSafe form).
    std::shared_lock<std::shared_mutex> lock(tree.rwlock());
    Disk* source_bucket = tree.GetBucketByDiskIdNotSafe(source.disk_id);
    Bucket* domain = source_bucket == nullptr
                         ? nullptr
                         : tree.GetAncestorsBucketByTypeNotSafe(domain_type, source_bucket);
    if (domain == nullptr) {
      // A disk outside the strategy's fault domains cannot fold with others.
      QN_LOG(error) << "disk_id=" << source.disk_id << " has no "
                    << BucketType2Str(domain_type) << " above it, poolid=" << unsigned{pool_id};
      continue;
    }
    for (uint32_t pg_id : source.pg_list) {
      const PGInfo* pg = pgs().GetPGInfoByPGId(pg_id);
      if (pg == nullptr) continue;
      std::vector<uint32_t> crowding;
      for (const auto& [vdisk, shard] : pg->init_set) {
        if (vdisk == source.disk_id) continue;
        // A shard on a disk the tree no longer holds shares no fault domain.
        Disk* bucket = tree.GetBucketByDiskIdNotSafe(vdisk);
        if (bucket == nullptr) continue;
        if (tree.GetAncestorsBucketByTypeNotSafe(domain_type, bucket) == domain &&
            IsDiskNeedMove(vdisk, disks)) {
          crowding.push_back(vdisk);
        }
      }
      if (crowding.empty()) continue;
      crowding.push_back(source.disk_id);
      QN_LOG(info) << "pgid=" << PGIDFormatter(pg_id) << ", excult_disks=" << DumpVector(crowding);
      if (ChoiceMoreDisk(engine, pg_id, crowding, disks)) return;  // one folding move a pass
    }
  }
}

}  // namespace dovex::orvo::store::qn
