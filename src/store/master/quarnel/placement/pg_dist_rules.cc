// The placement policy: its rules checked on a given placement, for callers
// that move shards chosen earlier (the balance pass checks each move against
// them right before it starts it).
#include <algorithm>
#include <map>
#include <string>

#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn {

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

  // Folding puts up to the parity count in one fault domain, and only while
  // the root lacks usable fault domains for one shard each.
  uint32_t limit = 1;
  if (last_level->folding_size == 1 && domain_type != kBucketDisk) {
    uint32_t usable = 0;
    topology().TopoTraversalNotSafe(root->id, kBucketRoot, [&](Bucket* bucket) {
      if (bucket->type != domain_type) return;
      bool has_usable = false;
      topology().TopoTraversalNotSafe(bucket->id, bucket->type, [&](Bucket* below) {
        has_usable = has_usable ||
                     (below->type == kBucketDisk && links != nullptr &&
                      JudgeDisk(*static_cast<Disk*>(below), *links, options).usable);
      });
      if (has_usable) ++usable;
    });
    if (usable <= GetShardCnt()) limit = std::max<uint32_t>(1, last_level->crc_num);
  }

  // The PG's shards per fault domain once the destinations are added.
  std::map<uint32_t, uint32_t> per_domain;
  const auto domain_of = [&](uint32_t disk_id) -> Bucket* {
    Disk* disk = topology().GetBucketByDiskIdNotSafe(disk_id);
    return disk == nullptr ? nullptr : topology().GetAncestorsBucketByTypeNotSafe(domain_type, disk);
  };
  for (uint32_t disk_id : staying) {
    if (Bucket* domain = domain_of(disk_id)) ++per_domain[domain->id];
  }
  for (size_t i = 0; i < destinations.size(); ++i) {
    const uint32_t disk_id = destinations[i];
    const std::string named = "vdisk " + std::to_string(disk_id);
    Disk* disk = topology().GetBucketByDiskIdNotSafe(disk_id);
    if (disk == nullptr || topology().GetAncestorsBucketByTypeNotSafe(kBucketRoot, disk) != root) {
      *why = named + " is not below root " + std::to_string(topo_id);
      return false;
    }
    if (links == nullptr || !JudgeDisk(*disk, *links, options).choosable) {
      *why = named + " may not take a shard";
      return false;
    }
    if (std::count(staying.begin(), staying.end(), disk_id) != 0 ||
        std::count(destinations.begin(), destinations.begin() + i, disk_id) != 0) {
      *why = named + " already holds a shard of the PG";
      return false;
    }
    Bucket* domain = topology().GetAncestorsBucketByTypeNotSafe(domain_type, disk);
    if (domain == nullptr) {
      *why = named + " has no " + BucketType2Str(domain_type) + " above it";
      return false;
    }
    ++per_domain[domain->id];
  }
  for (uint32_t disk_id : destinations) {
    const Bucket* domain = domain_of(disk_id);
    const uint32_t count = per_domain[domain->id];
    if (count > limit) {
      *why = "vdisk " + std::to_string(disk_id) + ": " + BucketType2Str(domain_type) + " " +
             std::to_string(domain->id) + " would hold " + std::to_string(count) +
             " shards of the PG, at most " + std::to_string(limit) + " allowed";
      return false;
    }
  }
  return true;
}

}  // namespace dovex::orvo::store::qn
