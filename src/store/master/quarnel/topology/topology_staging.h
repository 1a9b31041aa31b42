// Buckets read from a stored record or a JSON file, waiting to be added to the
// tree, and the one way they are added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

class Topology;

struct TopologyStaging {
  std::vector<Root> roots;
  std::vector<Rack> racks;
  std::vector<Host> hosts;
  std::vector<Disk> disks;

  void Clear();
  // The highest bucket id and disk id staged (0 when none).
  uint32_t HighestBucketId() const;
  uint32_t HighestDiskId() const;
};

// Checks ids that came from outside before they are used: every bucket id
// and disk id non-zero, unique among the staged buckets, and not used by a
// bucket or disk (attached or not) of `topology`. kTopoOk, or
// kTopoBucketExists with the clash named in *why.
TopoErr CheckStagedIds(const Topology& topology, const TopologyStaging& staged, std::string* why);

// The same check one bucket at a time, for buckets that are staged in
// batches. False with the clash named in *why.
class StagedIdCheck {
 public:
  // `expected`: about how many buckets will be checked.
  StagedIdCheck(const Topology& topology, size_t expected);

  // Every bucket of every staged list, in the order roots, racks, hosts,
  // disks.
  bool CheckStaged(const TopologyStaging& staged, std::string* why);
  bool CheckBucket(uint32_t id, std::string* why);
  bool CheckDisk(uint32_t id, uint32_t disk_id, std::string* why);

 private:
  const Topology& topology_;
  std::unordered_set<uint32_t> bucket_ids_;  // seen so far
  std::unordered_set<uint32_t> disk_ids_;
};

// Adds the staged roots, racks, hosts and disks, in that order, with the
// tree's add operations (each root gets its default group 0), and raises the
// id allocator to the highest staged ids. Returns 0, or the first refusal;
// then every bucket this call added is taken out again, so the tree is as it
// was. The caller holds the topology's lock exclusively.
TopoErr BuildTopology(Topology& topology, const TopologyStaging& staged);

// BuildTopology in steps, for buckets staged in batches: each Add adds one
// staged list; after a refusal, Undo takes out every bucket added so far.
class TopologyBuild {
 public:
  explicit TopologyBuild(Topology& topology) : topology_(topology) {}

  // The roots, racks and hosts of `staged`.
  TopoErr AddUpperLevels(const TopologyStaging& staged);
  // `expected`: how many disks will be added in all.
  TopoErr AddDisks(const std::vector<Disk>& disks, size_t expected);
  // Raises the id allocator to the highest ids added.
  void Finish();
  void Undo();

 private:
  Topology& topology_;
  std::vector<uint32_t> roots_, racks_, hosts_, disks_;  // what was added
  uint32_t highest_bucket_id_ = 0;
  uint32_t highest_disk_id_ = 0;
};

// Takes every staged bucket out of the tree again (disks, hosts, racks,
// roots), after a BuildTopology whose result could not be saved.
void UnbuildTopology(Topology& topology, const TopologyStaging& staged);

}  // namespace dovex::orvo::store::qn
