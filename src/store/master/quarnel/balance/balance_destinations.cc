// The destination choices outside the ordinary balance scan: several new
// disks of one PG at once for a folding move, and the reliability moves of
// PGs that keep two or more shards on one host.
#include "orvo_log.h"
#include "store/master/quarnel/balance/balance_policy.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/pool/pool_manager.h"

namespace dovex::orvo::store::qn {

bool BalancePolicy::ChoiceMoreDisk(PGDistPolicyEngine* engine, uint32_t pg_id,
                                   std::vector<uint32_t> sources,
                                   const std::vector<DiskPGInfo>& disks) {
  const auto wanted = static_cast<uint32_t>(sources.size());
  std::vector<uint32_t> cur;
  pgs().GetInitSetByPgid(pg_id, cur);
  for (uint32_t source : sources) ExcludeDisk(source, cur);
  std::vector<uint32_t> out;
  // The folding scan holds the topology's lock.
  PGDistPolicy* policy = engine->policy();
  const uint32_t chosen =
      policy->GetExcludePGDiskSetNotSafe(engine->topo_id(), pg_id, cur, sources, wanted, &out);
  QN_LOG(debug) << "output: pgid=" << PGIDFormatter(pg_id) << ", cur_vdisk_set=" << DumpVector(cur)
                << ", exclude_vdisk_set=" << DumpVector(sources)
                << ", out_vdisks_set=" << DumpVector(out);
  // A folding move is never recorded in the PG index: the scan ends with it.
  policy->ForgetLastChoice();
  if (chosen != wanted) {
    QN_LOG(debug) << "choice_count=" << wanted << ", cnt=" << chosen;
    return false;
  }
  for (uint32_t destination : out) {
    const int32_t pos = FindDiskPositon(destination, disks);
    if (pos == -1 || disks[pos].diff >= 0) return false;
  }
  PgMigration migration{pg_id, {}};
  for (size_t k = 0; k < sources.size(); ++k) migration.src_dst_disks_map[sources[k]] = out[k];
  pg_migrations_.push_back(migration);
  QN_LOG(info) << "success: pgid=" << PGIDFormatter(pg_id) << ", src_disk_set=" << DumpVector(sources)
               << ", dst_disk_set=" << DumpVector(out);
  return true;
}

void BalancePolicy::FindDestDisk() {
  // Pools gone since their records were made are dropped first.
  auto entry = two_shard_in_host_.begin();
  while (entry != two_shard_in_host_.end() && pool_strategy_infos_.count(entry->first) == 0) {
    entry = two_shard_in_host_.erase(entry);
  }
  if (entry == two_shard_in_host_.end()) return;
  PoolContext pool;
  if (!pools().GetPoolContextByPoolId(entry->first, &pool)) return;
  std::unique_ptr<PGDistPolicyEngine> engine = NewEngine(pool);
  // Reliability moves are not recorded in the PG index: every choice is
  // forgotten again, so each sees the index as it is.
  PlacementBatch batch(*engine);

  std::vector<TwoShardInHost>& records = entry->second;
  std::vector<uint32_t> cur;
  std::vector<uint32_t> out;
  for (size_t i = 0; i < records.size();) {
    TwoShardInHost& record = records[i];
    const uint32_t pg_id = record.pgid;
    if (IsExist(pg_id)) {
      ++i;
      continue;
    }
    const auto drop = [&records, &i] { records.erase(records.begin() + static_cast<long>(i)); };
    // A PG that is gone (its pool was deleted and made again) is stale.
    if (pgs().GetPGInfoByPGId(pg_id) == nullptr) {
      drop();
      continue;
    }
    cur.clear();
    pgs().GetInitSetByPgid(pg_id, cur);
    QN_ASSERT_MSG(record.disk_list.size() > 1, "iter->disk_list.size() > 1");
    const uint32_t source = record.disk_list.front();
    if (!ExistDisk(record.disk_list[1], cur) || !ExcludeDisk(source, cur)) {
      drop();
      continue;
    }
    const std::vector<uint32_t> excluded{source};
    const uint32_t chosen = engine->GetExcludePGDiskSet(pg_id, cur, excluded, 1, &out);
    batch.ForgetLastChoice();
    QN_LOG(debug) << "output: pgid=" << PGIDFormatter(pg_id) << ", cur_vdisk_set="
                  << DumpVector(cur) << ", exclude_vdisk_set=" << DumpVector(excluded)
                  << ", out_vdisks_set=" << DumpVector(out);
    if (chosen != 1) {
      drop();
      continue;
    }
    const uint32_t destination = out.front();
    pg_migrations_.push_back(PgMigration{pg_id, {{source, destination}}});
    QN_LOG(warning) << "Move_PG: pgid=" << PGIDFormatter(pg_id) << ", src_disk=" << source
                    << ", dst_disk=" << destination << ", src_disk_list=" << DumpVector(cur);
    record.disk_list.erase(record.disk_list.begin());
    if (record.disk_list.size() <= 1) {
      drop();
    } else {
      ++i;
    }
    if (pg_migrations_.size() >= max_migration_pg_) break;
  }
  if (records.empty()) two_shard_in_host_.erase(entry);
}

}  // namespace dovex::orvo::store::qn
