// What an automatic build changes, noted before it runs, so that a build
// whose tree cannot be saved is taken back whole: the roots, racks and hosts
// it made, the waiting disks it placed and the disks it brought IN.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

class Topology;

class AutoBuildUndo {
 public:
  // Notes the tree before the build. The caller holds the lock exclusively
  // until Apply or until the undo is dropped.
  explicit AutoBuildUndo(const Topology& topology);

  // Puts the tree back as noted: the placed disks wait unattached again, the
  // other disks get their noted status back, and every bucket with an id
  // above the noted highest one is removed. The version is the noted one.
  // Ids stay used (they are never handed out again).
  void Apply(Topology& topology) const;

 private:
  uint64_t version_;
  uint32_t max_bucket_id_;                  // the build's buckets lie above it
  std::map<uint32_t, DiskStatus> attached_;  // disk id -> status, disks in the tree
  std::vector<Disk> waiting_;                // the unattached disks
};

}  // namespace dovex::orvo::store::qn
