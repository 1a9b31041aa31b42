// The placement policy: folding of fault domains.
#include <algorithm>
#include <utility>

#include "orvo_log.h"
#include "store/disk_state.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn {

bool PGDistPolicy::CheckFoldingAndDeleteMinFaultDomain(std::vector<Bucket*>& fault_domains,
                                                       const std::vector<uint32_t>& cur,
                                                       const std::vector<uint32_t>& excluded,
                                                       uint32_t vdisk_cnt_wanted) {
  const uint32_t shard_cnt = GetShardCnt();
  const StrategyInfo* found = LastLevel();
  const StrategyInfo strategy = found != nullptr ? *found : StrategyInfo();
  const auto domain_cnt = static_cast<uint32_t>(fault_domains.size());
  if (domain_cnt <= 1) {
    QN_LOG(info) << "invalid fault domain count:" << domain_cnt << ".";
    return false;
  }
  if (strategy.folding_size != 1 || fault_domains.front()->type == kBucketDisk) {
    if (shard_cnt <= domain_cnt) {
      auto_folding_ = 0;
      return true;
    }
    QN_LOG(info) << "policy shard_cnt " << shard_cnt << ", but fault_domain is: " << domain_cnt
                 << ".";
    return false;
  }

  // Folding branch. The caller holds the topology's lock in shared mode.
  const TopologyLinks& links = *topology().links();
  uint32_t usable_cnt = 0;
  for (Bucket* domain : fault_domains) {
    bool usable = false;
    ForEachDiskBelow(domain, [&](Disk* disk, uint32_t) {
      QNDiskState state;
      usable = usable || (disk->status == kDiskIn && links.FindDiskState(disk->disk_id, &state) &&
                          state == DiskUp);
    });
    if (usable) ++usable_cnt;
  }
  if (usable_cnt > shard_cnt) {
    QN_LOG(info) << "don't need auto folding, fault_domain_size(" << usable_cnt << ").";
    auto_folding_ = 0;
    return true;
  }
  const uint32_t parity_cnt = strategy.crc_num;
  // The remaining domain_cnt - 1 domains must hold the shards, parity_cnt each.
  const uint64_t per_domain = (uint64_t{domain_cnt} + shard_cnt - 2) / (domain_cnt - 1);
  if (per_domain > parity_cnt) {
    QN_LOG(info) << "auto folding error: policy shard_cnt(" << shard_cnt << "), but fault_domain_cnt("
                 << domain_cnt << "), parity_cnt(" << parity_cnt << ").";
    return false;
  }

  // Heaviest first; equal weights in random order.
  random().Shuffle(&fault_domains);
  std::vector<std::pair<uint32_t, Bucket*>> weighed;
  weighed.reserve(fault_domains.size());
  for (Bucket* domain : fault_domains) {
    QN_ASSERT_MSG(domain != nullptr, "((p != nullptr) && (n != nullptr))");
    weighed.emplace_back(GetBucketWeightNotSafe(domain), domain);
  }
  std::stable_sort(weighed.begin(), weighed.end(),
                   [](const auto& p, const auto& n) { return p.first > n.first; });
  for (size_t i = 0; i < weighed.size(); ++i) fault_domains[i] = weighed[i].second;

  // A domain that holds one of the PG's disks stays.
  std::vector<std::pair<uint32_t, Bucket*>> candidates;
  for (const auto& entry : weighed) {
    const bool holds_current = std::any_of(cur.begin(), cur.end(), [&](uint32_t disk_id) {
      return topology().IsDiskIDInCurBucketNotSafe(disk_id, entry.second);
    });
    if (!holds_current) candidates.push_back(entry);
  }
  if (candidates.empty()) {
    QN_LOG(info) << "should folding, but no faultdomain can be erased.";
    return false;
  }
  // The lightest goes, unless a heavier one lacks the disks for its share:
  // then the heaviest of those that lack them.
  const auto* chosen = &candidates.back();
  const uint32_t min_disk_cnt = std::min(vdisk_cnt_wanted, parity_cnt);
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    uint32_t free_cnt = 0;
    ForEachDiskBelow(it->second, [&](Disk* disk, uint32_t) {
      QNDiskState state;
      if (links.FindDiskState(disk->disk_id, &state) &&
          std::find(excluded.begin(), excluded.end(), disk->disk_id) == excluded.end()) {
        ++free_cnt;
      }
    });
    if (free_cnt < min_disk_cnt) {
      QN_LOG(info) << "bucket_id:" << it->second->id << ", don't have enough avail disk: "
                   << free_cnt << ", min disk_cnt: " << min_disk_cnt << ".";
      chosen = &*it;
    }
  }
  QN_LOG(debug) << "auto folding exclude bucket_id:" << chosen->second->id
                << ", min weight: " << chosen->first << ".";
  fault_domains.erase(std::find(fault_domains.begin(), fault_domains.end(), chosen->second));
  auto_folding_ = 1;
  return true;
}

}  // namespace dovex::orvo::store::qn
