// Reliability improvement: for pools that fold fault domains and whose root
// now has more hosts than a PG has shards, every PG with two or more init
// shards on one host has those shards moved off, one per PG and pass, to
// disks the placement engine chooses, until no such PG is left.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "orvo_log.h"
#include "store/master/quarnel/balance/balance_policy.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {

void BalancePolicy::ImproveReliably() {
  SetPoolInfomation();
  if (two_shard_in_host_.empty()) {
    CalcuatePGTwoShardInSameHost();
    if (two_shard_in_host_.empty()) {
      improve_reliably_switch_ = false;
      return;
    }
  }
  if (PrintDebug()) {
    for (const auto& [pool_id, records] : two_shard_in_host_) {
      for (const TwoShardInHost& record : records) {
        QN_LOG(info) << "pgid=" << PGIDFormatter(record.pgid) << ", hostid=" << record.hostid
                     << ", disk_list=" << DumpVector(record.disk_list);
      }
    }
  }
  FindDestDisk();
  IssueMigrations(/*single_pairs_only=*/true);
}

void BalancePolicy::CalcuatePGTwoShardInSameHost() {
  std::map<uint8_t, bool> qualifies;
  CheckHostCount(qualifies);
  Topology& tree = topo();
  for (const auto& [pool_id, info] : pool_strategy_infos_) {
    const auto qualified = qualifies.find(pool_id);
    if (qualified == qualifies.end() || !qualified->second) continue;
    // Ascending PG id: a fixed order for the records.
    std::vector<const PGInfo*> pool_pgs;
    for (const auto& [pg_id, pg] : pgs().GetAllPGsByPoolId(pool_id)) pool_pgs.push_back(pg.get());
    std::sort(pool_pgs.begin(), pool_pgs.end(),
              [](const PGInfo* p, const PGInfo* n) { return p->pg_id < n->pg_id; });
    for (const PGInfo* pg : pool_pgs) {
      std::map<uint32_t, std::vector<uint32_t>> by_host;
      for (const auto& [vdisk, shard] : pg->init_set) {
        std::shared_lock<std::shared_mutex> lock(tree.rwlock());
        const Disk* bucket = tree.GetBucketByDiskIdNotSafe(vdisk);
        if (bucket != nullptr) by_host[bucket->parent_id].push_back(vdisk);
      }
      for (auto& [host_id, vdisks] : by_host) {
        if (vdisks.size() < 2) continue;
        two_shard_in_host_[pool_id].push_back(TwoShardInHost{pg->pg_id, host_id, std::move(vdisks)});
      }
    }
  }
}

}  // namespace dovex::orvo::store::qn
