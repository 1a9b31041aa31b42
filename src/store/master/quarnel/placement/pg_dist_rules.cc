// The placement policy: its rules checked on a given placement, for callers
// that move shards chosen earlier or by hand (the balance pass checks each
// move against them right before it starts it, the PG registry the fault
// domains of every migration it is asked for).
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn {

// Returns how many shards of one PG a fault domain may hold. It counts the root's fault domains
// that have at least one usable disk and compares that number with the shard count. The caller
// holds the topology's lock.
uint32_t PGDistPolicy::ShardsPerFaultDomainNotSafe(const Bucket& root, const StrategyInfo& level) {
  // Folding puts up to the parity count in one fault domain, and only while
  // the root lacks usable fault domains for one shard each.
  const BucketType domain_type = level.fault_domain;
  // A disk as fault domain is never shared, and other folding sizes keep the limit at one shard,
  // so the tree walk is skipped.
  if (level.folding_size != 1 || domain_type == kBucketDisk) return 1;
  const PlacementOptions options = PlacementOptions::Read();
  const TopologyLinks* links = topology().links();
  uint32_t usable = 0;
  // The outer walk finds buckets of the fault-domain type, the inner one looks for a usable disk
  // below each. Once one is found, the remaining disks are visited but not judged. Without disk
  // states no domain counts as usable.
  topology().TopoTraversalNotSafe(root.id, kBucketRoot, [&](Bucket* bucket) {
    if (bucket->type != domain_type) return;
    bool has_usable = false;
    topology().TopoTraversalNotSafe(bucket->id, bucket->type, [&](Bucket* below) {
      has_usable = has_usable ||
                   (below->type == kBucketDisk && links != nullptr &&
                    JudgeDisk(*static_cast<Disk*>(below), *links, options).usable);
    });
    if (has_usable) ++usable;
  });
  // With 6 shards of which 2 are parity, 7 usable domains give a limit of 1, while 5 give a limit
  // of 2. The max keeps the limit at 1 for a level without parity shards.
  return usable <= GetShardCnt() ? std::max<uint32_t>(1, level.crc_num) : 1;
}

// Looks for the first destination, in list order, whose fault domain would hold more shards than
// allowed. A domain crowded by staying shards alone is not reported, since only destinations are
// tested.
std::optional<CrowdedFaultDomain> PGDistPolicy::FindCrowdedFaultDomainNotSafe(
    uint32_t topo_id, const std::vector<uint32_t>& staying,
    const std::vector<uint32_t>& destinations) {
  const Bucket* root = topology().GetBucketByIdNotSafe(kBucketRoot, topo_id);
  const StrategyInfo* last_level = LastLevel();
  // A missing root or level gives the same answer as an uncrowded placement.
  // CheckDestinationsNotSafe refuses both cases before it calls this.
  if (root == nullptr || last_level == nullptr) return std::nullopt;
  const BucketType domain_type = last_level->fault_domain;
  const uint32_t allowed = ShardsPerFaultDomainNotSafe(*root, *last_level);
  // Gives null for an unknown disk or one without such an ancestor. These disks are counted in no
  // domain.
  const auto domain_of = [&](uint32_t disk_id) -> Bucket* {
    Disk* disk = topology().GetBucketByDiskIdNotSafe(disk_id);
    return disk == nullptr ? nullptr : topology().GetAncestorsBucketByTypeNotSafe(domain_type, disk);
  };

  // The PG's shards per fault domain once the destinations are added.
  std::map<uint32_t, uint32_t> per_domain;
  // Both lists are counted in full before a destination is tested, so destinations weigh on each
  // other. With a limit of 1, two destinations in one otherwise empty rack make 2, and the first
  // of them is reported.
  for (const std::vector<uint32_t>* disks : {&staying, &destinations}) {
    for (uint32_t disk_id : *disks) {
      if (const Bucket* domain = domain_of(disk_id)) ++per_domain[domain->id];
    }
  }
  for (size_t i = 0; i < destinations.size(); ++i) {
    const Bucket* domain = domain_of(destinations[i]);
    if (domain == nullptr || per_domain[domain->id] <= allowed) continue;
    CrowdedFaultDomain crowded;
    crowded.destination = destinations[i];
    crowded.level = domain_type;
    crowded.domain_id = domain->id;
    crowded.domain_name = domain->name;
    crowded.shards = per_domain[domain->id];
    crowded.allowed = allowed;
    // Collects the disks of the other shards in the crowded domain, staying ones first. The
    // destination itself is left out by its index, so the list has one entry fewer than the shard
    // count reported.
    for (uint32_t disk_id : staying) {
      if (domain_of(disk_id) == domain) crowded.beside.push_back(disk_id);
    }
    for (size_t j = 0; j < destinations.size(); ++j) {
      if (j != i && domain_of(destinations[j]) == domain) crowded.beside.push_back(destinations[j]);
    }
    return crowded;
  }
  return std::nullopt;
}

// Tests each destination on its own first, then the fault domains of the whole placement. The
// first rule broken fills `why` and ends the check; on success `why` is left alone. Staying disks
// are not judged themselves, they only count as taken disks and toward their domains. `why` has to
// point to a string.
bool PGDistPolicy::CheckDestinationsNotSafe(uint32_t topo_id, const std::vector<uint32_t>& staying,
                                            const std::vector<uint32_t>& destinations,
                                            std::string* why) {
  Bucket* root = topology().GetBucketByIdNotSafe(kBucketRoot, topo_id);
  if (root == nullptr) {
    *why = "root " + std::to_string(topo_id) + " does not exist";
    return false;
  }
  const StrategyInfo* last_level = LastLevel();
  if (last_level == nullptr) {
    *why = "the strategy has no fault-domain level";
    return false;
  }
  const PlacementOptions options = PlacementOptions::Read();
  const TopologyLinks* links = topology().links();
  const BucketType domain_type = last_level->fault_domain;
  for (size_t i = 0; i < destinations.size(); ++i) {
    const uint32_t disk_id = destinations[i];
    const std::string named = "vdisk " + std::to_string(disk_id);
    Disk* disk = topology().GetBucketByDiskIdNotSafe(disk_id);
    // Compares bucket pointers, so a disk that exists below another root is refused too.
    if (disk == nullptr || topology().GetAncestorsBucketByTypeNotSafe(kBucketRoot, disk) != root) {
      *why = named + " is not below root " + std::to_string(topo_id);
      return false;
    }
    // Has to precede JudgeDisk, which takes the links by reference.
    if (links == nullptr) {
      *why = named + " may not take a shard: no disk states";
      return false;
    }
    const DiskJudgement judged = JudgeDisk(*disk, *links, options);
    // A disk can be usable and still not choosable. The message tells the two apart: a usable disk
    // is refused for being too full, the others for their state.
    if (!judged.choosable) {
      *why = named + " may not take a shard: " +
             (judged.usable ? "it is " + std::to_string(disk->statistic.util) +
                                  "% used, above the " + std::to_string(options.full_pct) +
                                  "% (cs_datadisk_recov_full_pct) that takes new shards"
                            : std::string("it is not IN and up"));
      return false;
    }
    // Only destinations before this one are searched, so a disk does not match itself. In the list
    // 5, 9, 5 the third entry is refused.
    if (std::count(staying.begin(), staying.end(), disk_id) != 0 ||
        std::count(destinations.begin(), destinations.begin() + i, disk_id) != 0) {
      *why = named + " already holds a shard of the PG";
      return false;
    }
    // FindCrowdedFaultDomainNotSafe skips disks without a domain, so such a destination would pass
    // unnoticed if it were not refused here.
    if (topology().GetAncestorsBucketByTypeNotSafe(domain_type, disk) == nullptr) {
      *why = named + " has no " + BucketType2Str(domain_type) + " above it";
      return false;
    }
  }
  // Runs last, when the root, the level and each destination's domain are known to exist.
  if (const auto crowded = FindCrowdedFaultDomainNotSafe(topo_id, staying, destinations)) {
    *why = "vdisk " + std::to_string(crowded->destination) + ": " + BucketType2Str(domain_type) +
           " " + std::to_string(crowded->domain_id) + " would hold " +
           std::to_string(crowded->shards) + " shards of the PG, at most " +
           std::to_string(crowded->allowed) + " allowed";
    return false;
  }
  return true;
}

}  // namespace dovex::orvo::store::qn
