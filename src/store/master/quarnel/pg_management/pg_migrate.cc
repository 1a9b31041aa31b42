// An operator's (or the balance pass's) move of PG shards between vdisks:
// the request is validated, then one migration shard per pair is added on
// its destination and the PG's migration machine is started. The source
// shards stay; the migration machine takes it from there.
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvo_log.h"
#include "store/disk_state.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {
namespace {

std::string CrowdingRefusal(const CrowdedFaultDomain& crowded) {
  const std::string level = BucketType2Str(crowded.level);
  std::string beside;
  for (uint32_t vdisk : crowded.beside) {
    beside += (beside.empty() ? "" : ",") + std::to_string(vdisk);
  }
  return "dst_vdisk_id(" + std::to_string(crowded.destination) + ") is in " + level + " " +
         crowded.domain_name + " beside vdisk_id(" + beside +
         ") of the pg: the pool's placement allows at most " + std::to_string(crowded.allowed) +
         (crowded.allowed == 1 ? " shard" : " shards") + " of a pg in one " + level +
         ", please check";
}

// Why the pool's placement refuses the moves (source -> destination), ""
// when it takes them: the destinations must be disks the placement may
// choose below the pool's root (CheckDestinations, the rules the balance
// pass keeps), and no fault domain may hold more of the PG's shards than the
// policy puts in one. "" as well when the pool or its policy is gone: there
// is no rule left to keep.
std::string PlacementRefusal(PGMgt& registry, const PGInfo& pg,
                             const std::map<uint32_t, uint32_t>& moves) {
  PoolContext pool;
  if (!registry.pools().GetPoolContextByPoolId(GetPoolIdByPGId(pg.pg_id), &pool)) return "";
  PGDistPolicyEngine* engine = registry.BatchPlacementEngine(pool);
  if (engine == nullptr) return "";
  const std::vector<uint32_t> staying = pg.VdisksStaying(moves);
  std::vector<uint32_t> destinations;
  for (const auto& [source, destination] : moves) destinations.push_back(destination);
  if (const std::optional<CrowdedFaultDomain> crowded =
          engine->FindCrowdedFaultDomain(staying, destinations)) {
    return CrowdingRefusal(*crowded);
  }
  std::string why;
  if (engine->CheckDestinations(staying, destinations, &why)) return "";
  return "the pool's placement refuses the move: " + why + ", please check";
}

}  // namespace

bool PGMgt::MigratePG(uint32_t pg_id, uint32_t from_vdisk, uint32_t to_vdisk,
                      std::string& message) {
  QN_LOG(info) << "Migrate pg_id: " << PGIDFormatter(pg_id) << ", from vdisk_id:" << from_vdisk
               << ", to vdisk_id: " << to_vdisk << ".";
  return MigratePGMultipleDisks(pg_id, {{from_vdisk, to_vdisk}}, message);
}

bool PGMgt::MigratePGMultipleDisks(uint32_t pg_id,
                                   const std::map<uint32_t, uint32_t>& src_dst_disks_map,
                                   std::string& message) {
  thread_rule_.Check();
  ORVO_ASSERT(src_dst_disks_map.size() > 0);
  PGInfo* pg = GetPGInfoByPGId(pg_id);
  if (pg == nullptr) {
    message = "pg_id(" + PGIDFormatter(pg_id).ToString() + ") don't exist, please check.";
    return false;
  }
  if (pg->pg_fsm_table[kPGRWFSM] != RW_W) {
    message = "pg_id(" + PGIDFormatter(pg_id).ToString() +
              ") is not read-write state, can't migrate.";
    return false;
  }
  // Every pair is checked before any shard is added, so a refused request
  // leaves the PG as it was. A destination named twice is refused like one
  // the PG already holds.
  std::set<uint32_t> destinations;
  for (const auto& [src, dst] : src_dst_disks_map) {
    if (pg->ShardFind(static_cast<int>(src)) == nullptr) {
      message = "src_vdisk_id(" + std::to_string(src) + ") don't exist in the pg, please check";
      return false;
    }
    if (pg->ShardFind(static_cast<int>(dst)) != nullptr || !destinations.insert(dst).second) {
      message = "dst_vdisk_id(" + std::to_string(dst) + ") exist in the pg, please check";
      return false;
    }
    Topology& tree = topo();
    std::shared_lock<std::shared_mutex> lock(tree.rwlock());
    const Disk* disk = tree.GetBucketByDiskIdNotSafe(dst);
    if (disk == nullptr || disk->status != kDiskIn) {
      message = "dst_vdisk_id(" + std::to_string(dst) + ") is not in this cluster, please check";
      return false;
    }
    QNDiskState state;
    if (tree.links() == nullptr || !tree.links()->FindDiskState(disk->disk_id, &state) ||
        state != DiskUp) {
      message = "dst_vdisk_id(" + std::to_string(dst) + ") is not up, please check";
      return false;
    }
  }
  // An operator's move keeps to the pool's placement as the balance pass's
  // moves do, before anything is added or sent: a shard under another root
  // serves another service level from another pool's disks, a full disk
  // takes no new shard, and one fault domain holding more of the PG's shards
  // than the policy puts there lowers what failures the PG survives
  // (reliability improvement separates shards again only in pools that fold).
  if (std::string refusal = PlacementRefusal(*this, *pg, src_dst_disks_map); !refusal.empty()) {
    message = std::move(refusal);
    return false;
  }
  for (const auto& [src, dst] : src_dst_disks_map) {
    const ShardInfo* source = pg->ShardFind(static_cast<int>(src));
    pg->migration_set.emplace(
        dst, std::make_unique<ShardInfo>(dst, pg->pg_id, static_cast<uint32_t>(pg->pg_gen),
                                         MSS_UPMGR, kMigrationShardFSM, source->shard_pos,
                                         pg->cur_protect_idx, 0));
    // The generation is the PG's whole one, not its stored 32 bits.
    pg->migration_set.at(dst)->pg_gen = pg->pg_gen;
    pg->migration_set.at(dst)->shard_gen = pg->pg_gen;
    InsertVDiskIDPGID(dst, pg->pg_id);
  }
  events().PoolPGExternEventNotify(pg->pg_id, kEventMigrationPG, ME_STAT);
  return true;
}

}  // namespace dovex::orvo::store::qn
