// Buckets read from a stored record or a JSON file, waiting to be added to the
// tree, and the one way they are added.
#pragma once

#include <cstdint>
#include <string>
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

// Adds the staged roots, racks, hosts and disks, in that order, with the
// tree's add operations (each root gets its default group 0), and raises the
// id allocator to the highest staged ids. Returns 0, or the first refusal;
// then every bucket this call added is taken out again, so the tree is as it
// was. The caller holds the topology's lock exclusively.
TopoErr BuildTopology(Topology& topology, const TopologyStaging& staged);

// Takes every staged bucket out of the tree again (disks, hosts, racks,
// roots), after a BuildTopology whose result could not be saved.
void UnbuildTopology(Topology& topology, const TopologyStaging& staged);

}  // namespace dovex::orvo::store::qn
