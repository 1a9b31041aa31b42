// The census of a balance pass: the strategy summary of every pool, and for
// the pool being balanced every eligible disk of its root with its capacity,
// the pool's PGs on it, the shards it should hold by its share of the
// capacity and how far it is from that (hundredths of a shard).
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "orvo_log.h"
#include "store/disk_state.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/balance/balance_policy.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn {
namespace {

// Level 1 of the pool's own strategy group; the default strategy (no shards,
// Host, no folding) when the pool lacks it.
StrategyInfo LevelOneStrategy(const PoolContext& pool) {
  const auto group = pool.pool_strategy_.find(pool.policy_number_);
  if (group == pool.pool_strategy_.end()) return StrategyInfo();
  const auto level = group->second.find(1);
  return level == group->second.end() ? StrategyInfo() : level->second;
}

// Read anew at each call, so a change of the option at run time reaches even a traversal under
// way.
bool ChoiceDiskDebug() {
  return MasterConfig::GetInstance().Get(&common::Configs::qn_choice_disk_debug);
}

}  // namespace

// Runs first: the other steps take shard count, PG count and topology from the entries made here.
// An entry already present stays as it is, because emplace does not overwrite.
void BalancePolicy::SetPoolInfomation() {
  // The counter is wider than the pool id on purpose: a uint8_t would wrap from 255 to 0 and the
  // loop would never end.
  for (uint32_t id = 1; id <= UINT8_MAX; ++id) {
    const auto pool_id = static_cast<uint8_t>(id);
    PoolContext pool;
    if (!pools().GetPoolContextByPoolId(pool_id, &pool)) continue;
    // Without its policy's strategy group a pool has no PG shape to place:
    // neither its moves nor its expansion can be chosen.
    const auto group = pool.pool_strategy_.find(pool.policy_number_);
    if (group == pool.pool_strategy_.end() || group->second.empty()) {
      QN_LOG(warning) << "pool(" << id << ") has no strategy group " << pool.policy_number_
                      << ": left out of the balance pass.";
      continue;
    }
    const StrategyInfo strategy = LevelOneStrategy(pool);
    PoolStrategyInfo info;
    // A PG has one shard for each data and each crc part: 4 and 2 give 6.
    info.shard_num = int32_t{strategy.data_num} + strategy.crc_num;
    info.pg_num = pgs().GetCurAvailPGCnt(pool_id);
    info.topoid = static_cast<uint32_t>(pool.topo_id_);
    info.fault_domain = strategy.fault_domain;
    info.folding = static_cast<uint8_t>(strategy.folding_size);
    pool_strategy_infos_.emplace(pool_id, info);
    QN_LOG(debug) << "poolInfo: poolid=" << id << ", shard_num=" << info.shard_num
                  << ", pg_num=" << info.pg_num << ", topoid=" << info.topoid
                  << ", fault_domain=" << info.fault_domain
                  << ", folding=" << unsigned{info.folding};
  }
}

// Needs an entry for the current pool from SetPoolInfomation; the lookup by operator[] would
// otherwise create a default one.
bool BalancePolicy::SetDiskPGInfo() {
  const PoolStrategyInfo& info = pool_strategy_infos_[cur_pool_id_];
  Bucket* root = topo().GetBucketByIdNotSafe(kBucketRoot, info.topoid);
  if (root == nullptr) {
    QN_LOG(error) << "Invalid topo id: " << info.topoid;
    return false;
  }
  std::vector<DiskPGInfo> disks;
  bool down_met = false;
  GetDisksInTopo(root, disks, &down_met);
  // One down disk gives up the census before anything is stored, so no partial disk list is left
  // for the pool.
  if (down_met) return false;
  for (DiskPGInfo& disk : disks) {
    pgs().GetOnePoolPgidVecByVdiskId(disk.disk_id, cur_pool_id_, disk.pg_list);
  }
  disk_pg_infos_[cur_pool_id_] = std::move(disks);
  return true;
}

// Collects the disks under the shared topology lock, held for the whole traversal because the
// NotSafe calls and the links rely on the caller for it. Disk ids and capacities are copied out,
// so the result can be used after the lock is gone.
void BalancePolicy::GetDisksInTopo(Bucket* root, std::vector<DiskPGInfo>& disks, bool* down_met) {
  Topology& tree = topo();
  std::shared_lock<std::shared_mutex> lock(tree.rwlock());
  const TopologyLinks* links = tree.links();
  tree.TopoTraversalNotSafe(root->id, root->type, [&](Bucket* bucket) {
    if (bucket->type != kBucketDisk) return;
    const auto* disk = static_cast<const Disk*>(bucket);
    QNDiskState state = DiskInit;
    // Without links, or without a recorded state, a disk is neither up nor down: it does not stop
    // the pass, and it is counted only in debug mode.
    const bool recorded = links != nullptr && links->FindDiskState(disk->disk_id, &state);
    bool counted = false;
    if (recorded && state == DiskDown) {
      *down_met = true;
      QN_LOG(warning) << "down disk: id=" << disk->disk_id;
      // Ends the visit of this disk only; the traversal goes on, so further down disks are logged
      // as well.
      return;
    }
    if (recorded && state == DiskUp && disk->status == kDiskIn) {
      counted = true;
    } else {
      // The debug option admits the remaining disks: those not in, in another state than up, or
      // with no state recorded.
      counted = ChoiceDiskDebug();
    }
    if (!counted) return;
    DiskPGInfo entry;
    entry.disk_id = disk->disk_id;
    entry.capacity = static_cast<uint64_t>(disk->statistic.capacity);
    disks.push_back(std::move(entry));
  });
}

// Needs the disk lists of SetDiskPGInfo. With 64 PGs of 6 shards, 384 in all, a disk with 100 of
// 400 units of capacity should hold 100 * 384 * 100 / 400 = 9600, that is 96 shards; if it holds
// 98, its diff is 9800 - 9600 = 200, two shards too many.
bool BalancePolicy::CalculateDiskExpectPgs() {
  QN_LOG(debug) << "start";
  for (auto& [pool_id, disks] : disk_pg_infos_) {
    const uint64_t total_pgs = TotalPgs(pool_id);
    const uint64_t capacity = TotalCapatity(pool_id);
    // Also the case of a pool with no eligible disk; it guards the division below.
    if (capacity == 0) return false;
    for (DiskPGInfo& disk : disks) {
      disk.actual_pgs = static_cast<int32_t>(disk.pg_list.size() * 100);
      // Multiplying before dividing keeps the hundredths. The rest is cut off: 10 shards over
      // three equal disks give 333 each, 999 together instead of 1000.
      disk.expect_pgs = static_cast<int32_t>(disk.capacity * total_pgs * 100 / capacity);
      disk.diff = disk.actual_pgs - disk.expect_pgs;
    }
    // The most overfull disk comes first and the one lacking most comes last.
    std::sort(disks.begin(), disks.end(),
              [](const DiskPGInfo& p, const DiskPGInfo& n) { return p.diff > n.diff; });
  }
  if (PrintDebug()) {
    for (const auto& [pool_id, disks] : disk_pg_infos_) {
      QN_LOG(info) << "poolid=" << unsigned{pool_id};
      PrintInfo(disks);
    }
  }
  return true;
}

// Counts shards, not PGs. A pool without a strategy entry gives 0, so each of its disks is then
// expected to hold nothing.
uint32_t BalancePolicy::TotalPgs(uint8_t pool_id) const {
  const auto it = pool_strategy_infos_.find(pool_id);
  if (it == pool_strategy_infos_.end()) return 0;
  return it->second.pg_num * static_cast<uint32_t>(it->second.shard_num);
}

// Sums the counted disks only, so the load is shared out among them as if disks left out did not
// exist.
uint64_t BalancePolicy::TotalCapatity(uint8_t pool_id) const {
  const auto it = disk_pg_infos_.find(pool_id);
  if (it == disk_pg_infos_.end()) return 0;
  uint64_t total = 0;
  for (const DiskPGInfo& disk : it->second) total += disk.capacity;
  return total;
}

// The expected, actual and diff figures appear in hundredths of a shard, while the list names the
// PGs themselves.
void BalancePolicy::PrintInfo(const std::vector<DiskPGInfo>& disks) const {
  for (const DiskPGInfo& disk : disks) {
    std::ostringstream pgs_text;
    for (size_t i = 0; i < disk.pg_list.size(); ++i) {
      if (i != 0) pgs_text << ", ";
      pgs_text << PGIDFormatter(disk.pg_list[i]);
    }
    QN_LOG(info) << "diskid=" << disk.disk_id << ", capacity=" << disk.capacity
                 << ", expect_pgs=" << disk.expect_pgs << ", actual_pgs=" << disk.actual_pgs
                 << ", diff=" << disk.diff << "\npg_list: " << pgs_text.str() << "\n";
  }
}

// Answers for every pool in pool_strategy_infos_, with false for one that does not fold or whose
// root is missing. The topology lock is taken anew for each pool, so the tree may change between
// two of them.
void BalancePolicy::CheckHostCount(std::map<uint8_t, bool>& qualifies) {
  Topology& tree = topo();
  for (const auto& [pool_id, info] : pool_strategy_infos_) {
    if (info.folding == 0) {
      QN_LOG(debug) << "no fold, poolid=" << unsigned{pool_id};
      qualifies.emplace(pool_id, false);
      continue;
    }
    std::shared_lock<std::shared_mutex> lock(tree.rwlock());
    if (tree.GetBucketByIdNotSafe(kBucketRoot, info.topoid) == nullptr) {
      QN_LOG(error) << "Invalid topo_id=" << info.topoid << ", poolid=" << unsigned{pool_id};
      qualifies.emplace(pool_id, false);
      continue;
    }
    // Every host bucket under the root counts, whatever the state of its disks.
    uint32_t hosts = 0;
    tree.TopoTraversalNotSafe(info.topoid, kBucketRoot, [&hosts](Bucket* bucket) {
      if (bucket->type == kBucketHost) ++hosts;
    });
    // Strictly more hosts than shards are required: 6 shards qualify with 7 hosts, not with 6.
    qualifies.emplace(pool_id, static_cast<uint32_t>(info.shard_num) < hosts);
  }
}

}  // namespace dovex::orvo::store::qn
