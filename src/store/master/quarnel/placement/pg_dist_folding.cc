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

// Tests run from cheap to costly. parity_cnt is written only once the usable domains turn out too
// few to skip folding. auto_folding_ is reset when folding is not needed; on kNeeded it is left
// for the caller to set after a domain has really been removed.
PGDistPolicy::Folding PGDistPolicy::DecideFolding(uint32_t domain_cnt, bool disk_level,
                                                  const std::function<uint32_t()>& usable_cnt,
                                                  uint32_t* parity_cnt) {
  const uint32_t shard_cnt = GetShardCnt();
  const StrategyInfo* found = LastLevel();
  const StrategyInfo strategy = found != nullptr ? *found : StrategyInfo();
  // This also keeps the division by domain_cnt - 1 below from dividing by zero.
  if (domain_cnt <= 1) {
    QN_LOG(info) << "invalid fault domain count:" << domain_cnt << ".";
    return Folding::kRefused;
  }
  // Without folding every shard needs a fault domain of its own, so 6 shards pass with 6 domains
  // and are refused with 5.
  if (strategy.folding_size != 1 || disk_level) {
    if (shard_cnt <= domain_cnt) {
      auto_folding_ = 0;
      return Folding::kNotNeeded;
    }
    QN_LOG(info) << "policy shard_cnt " << shard_cnt << ", but fault_domain is: " << domain_cnt
                 << ".";
    return Folding::kRefused;
  }
  // Asked for only here because counting may walk every disk below the domains.
  const uint32_t usable = usable_cnt();
  // Strictly more is required: with 6 shards, 7 usable domains avoid folding, while 6 go on to the
  // test below.
  if (usable > shard_cnt) {
    QN_LOG(info) << "don't need auto folding, fault_domain_size(" << usable << ").";
    auto_folding_ = 0;
    return Folding::kNotNeeded;
  }
  *parity_cnt = strategy.crc_num;
  // The remaining domain_cnt - 1 domains must hold the shards, parity_cnt each.
  const uint64_t per_domain = (uint64_t{domain_cnt} + shard_cnt - 2) / (domain_cnt - 1);
  // The quotient is rounded up. For 6 shards and 4 domains it is (4 + 6 - 2) / 3 = 2, so three
  // domains hold two shards each: crc_num 2 allows folding and crc_num 1 refuses it.
  if (per_domain > *parity_cnt) {
    QN_LOG(info) << "auto folding error: policy shard_cnt(" << shard_cnt << "), but fault_domain_cnt("
                 << domain_cnt << "), parity_cnt(" << *parity_cnt << ").";
    return Folding::kRefused;
  }
  return Folding::kNeeded;
}

// Returns an index into candidates sorted heaviest first; count must be at least 1. The scan runs
// from the lightest and later finds overwrite earlier ones, so the heaviest domain short of disks
// wins, and the lightest is the answer when none is short. With free counts 5, 1, 4, 1 and a
// minimum of 2, the result is index 1.
size_t PGDistPolicy::DomainToLeaveOut(size_t count, const std::function<uint32_t(size_t)>& bucket_id,
                                      const std::function<uint32_t(size_t)>& free_cnt,
                                      uint32_t min_disk_cnt) {
  size_t chosen = count - 1;
  for (size_t i = count; i-- > 0;) {
    const uint32_t free = free_cnt(i);
    if (free < min_disk_cnt) {
      QN_LOG(info) << "bucket_id:" << bucket_id(i) << ", don't have enough avail disk: " << free
                   << ", min disk_cnt: " << min_disk_cnt << ".";
      chosen = i;
    }
  }
  return chosen;
}

bool PGDistPolicy::CheckFoldingAndDeleteMinFaultDomain(std::vector<Bucket*>& fault_domains,
                                                       const std::vector<uint32_t>& cur,
                                                       const std::vector<uint32_t>& excluded,
                                                       uint32_t vdisk_cnt_wanted) {
  // The caller holds the topology's lock in shared mode.
  const TopologyLinks& links = *topology().links();
  // Run by DecideFolding only if its earlier tests leave the question open. One disk that is IN
  // and up makes a domain usable.
  const auto count_usable = [&] {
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
    return usable_cnt;
  };
  uint32_t parity_cnt = 0;
  // The first domain's type stands for the whole list; an empty list is refused by the count test
  // anyway.
  const bool disk_level = !fault_domains.empty() && fault_domains.front()->type == kBucketDisk;
  switch (DecideFolding(static_cast<uint32_t>(fault_domains.size()), disk_level, count_usable,
                        &parity_cnt)) {
    case Folding::kRefused: return false;
    case Folding::kNotNeeded: return true;
    case Folding::kNeeded: break;
  }

  // Heaviest first; equal weights in random order.
  random().Shuffle(&fault_domains);
  std::vector<std::pair<uint32_t, Bucket*>> weighed;
  weighed.reserve(fault_domains.size());
  for (Bucket* domain : fault_domains) {
    QN_ASSERT_MSG(domain != nullptr, "((p != nullptr) && (n != nullptr))");
    weighed.emplace_back(GetBucketWeightNotSafe(domain), domain);
  }
  // The sort must be stable, or the shuffled order among equal weights would not be kept.
  std::stable_sort(weighed.begin(), weighed.end(),
                   [](const auto& p, const auto& n) { return p.first > n.first; });
  for (size_t i = 0; i < weighed.size(); ++i) fault_domains[i] = weighed[i].second;

  // A domain that holds one of the PG's disks stays.
  std::vector<std::pair<uint32_t, Bucket*>> candidates;
  // Filtering keeps the heaviest-first order that DomainToLeaveOut relies on. With no current
  // disks every domain is a candidate.
  for (const auto& entry : weighed) {
    const bool holds_current = std::any_of(cur.begin(), cur.end(), [&](uint32_t disk_id) {
      return topology().IsDiskIDInCurBucketNotSafe(disk_id, entry.second);
    });
    if (!holds_current) candidates.push_back(entry);
  }
  // By now the caller's list has been reordered, but nothing has been removed and auto_folding_ is
  // unchanged.
  if (candidates.empty()) {
    QN_LOG(info) << "should folding, but no faultdomain can be erased.";
    return false;
  }
  // The minimum is the smaller of the disks wanted and the parity count: wanting 1 with parity 2
  // makes only a domain with no free disk count as short.
  const auto& chosen = candidates[DomainToLeaveOut(
      candidates.size(), [&](size_t i) { return candidates[i].second->id; },
      [&](size_t i) {
        uint32_t free_cnt = 0;
        ForEachDiskBelow(candidates[i].second, [&](Disk* disk, uint32_t) {
          QNDiskState state;
          // A free disk is one with a record that is not excluded, whatever state that record
          // gives.
          if (links.FindDiskState(disk->disk_id, &state) &&
              std::find(excluded.begin(), excluded.end(), disk->disk_id) == excluded.end()) {
            ++free_cnt;
          }
        });
        return free_cnt;
      },
      std::min(vdisk_cnt_wanted, parity_cnt))];
  QN_LOG(debug) << "auto folding exclude bucket_id:" << chosen.second->id
                << ", min weight: " << chosen.first << ".";
  fault_domains.erase(std::find(fault_domains.begin(), fault_domains.end(), chosen.second));
  auto_folding_ = 1;
  return true;
}

}  // namespace dovex::orvo::store::qn
