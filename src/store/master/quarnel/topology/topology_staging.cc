/*
 * Checks staged buckets and turns them into a tree, either completely or not at all. StagedIdCheck
 * compares the ids with each other and with the tree before anything is added. TopologyBuild then
 * adds the levels from the roots down and notes what it added, so that Undo can take exactly that
 * out again, while Finish raises the id allocator after a complete build. The build does not run
 * the id check itself: its callers do that first.
 */
#include "store/master/quarnel/topology/topology_staging.h"

#include <algorithm>
#include <unordered_set>

#include "orvo_log.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {
namespace {

// Looks at bucket ids only. An empty list gives 0, which is no valid id and so never wins over a
// real one.
template <class Kinds>
uint32_t HighestId(const Kinds& buckets) {
  uint32_t highest = 0;
  for (const auto& bucket : buckets) highest = std::max(highest, bucket.id);
  return highest;
}

// Records `id` as seen; false with *why when it is 0 or seen before.
bool Unique(std::unordered_set<uint32_t>* seen, uint32_t id, const char* what, std::string* why) {
  if (id == 0) {
    *why = std::string(what) + " 0 is no valid id";
    return false;
  }
  // insert() reports through `second` whether the id was new, so looking it up and recording it
  // are one step.
  if (!seen->insert(id).second) {
    *why = std::string(what) + " " + std::to_string(id) + " is used twice";
    return false;
  }
  return true;
}

}  // namespace

// Clearing keeps the capacity of the disk list, so the next batch can reuse its memory.
void TopologyStaging::Clear() {
  roots.clear();
  racks.clear();
  hosts.clear();
  disks.clear();
}

// Disks count here with their bucket id, not their disk id: a disk with bucket id 40 and disk id 7
// adds 40 here and 7 to HighestDiskId.
uint32_t TopologyStaging::HighestBucketId() const {
  return std::max({HighestId(roots), HighestId(racks), HighestId(hosts), HighestId(disks)});
}

uint32_t TopologyStaging::HighestDiskId() const {
  uint32_t highest = 0;
  for (const Disk& disk : disks) highest = std::max(highest, disk.disk_id);
  return highest;
}

// Reserves up front to avoid rehashing while a large tree is checked. For disk_ids_ the count is
// an upper limit, as roots, racks and hosts have no disk id.
StagedIdCheck::StagedIdCheck(const Topology& topology, size_t expected) : topology_(topology) {
  bucket_ids_.reserve(expected);
  disk_ids_.reserve(expected);
}

// Roots, racks, hosts and disks share one set of bucket ids, so a rack and a disk with the same id
// clash.
bool StagedIdCheck::CheckBucket(uint32_t id, std::string* why) {
  if (!Unique(&bucket_ids_, id, "bucket id", why)) return false;
  if (topology_.IsBucketIdUsed(id)) {
    *why = "bucket id " + std::to_string(id) + " is already used";
    return false;
  }
  return true;
}

// Bucket ids and disk ids are separate number ranges: a disk may have 40 as both, but no two disks
// may share either.
bool StagedIdCheck::CheckDisk(uint32_t id, uint32_t disk_id, std::string* why) {
  if (!CheckBucket(id, why) || !Unique(&disk_ids_, disk_id, "disk id", why)) return false;
  if (topology_.IsDiskIdUsed(disk_id)) {
    *why = "disk id " + std::to_string(disk_id) + " is already used";
    return false;
  }
  return true;
}

// Stops at the first clash, so *why names one id even when several are wrong.
bool StagedIdCheck::CheckStaged(const TopologyStaging& staged, std::string* why) {
  for (const Root& root : staged.roots) {
    if (!CheckBucket(root.id, why)) return false;
  }
  for (const Rack& rack : staged.racks) {
    if (!CheckBucket(rack.id, why)) return false;
  }
  for (const Host& host : staged.hosts) {
    if (!CheckBucket(host.id, why)) return false;
  }
  for (const Disk& disk : staged.disks) {
    if (!CheckDisk(disk.id, disk.disk_id, why)) return false;
  }
  return true;
}

// Every refusal gives kTopoBucketExists, also that of an id 0; only *why tells them apart.
TopoErr CheckStagedIds(const Topology& topology, const TopologyStaging& staged, std::string* why) {
  StagedIdCheck check(topology, staged.roots.size() + staged.racks.size() + staged.hosts.size() +
                                    staged.disks.size());
  return check.CheckStaged(staged, why) ? kTopoOk : kTopoBucketExists;
}

// Parents go in before their children, because racks and hosts are added under the parent id they
// name. An id is noted only once its add succeeded, so Undo leaves a refused bucket alone.
TopoErr TopologyBuild::AddUpperLevels(const TopologyStaging& staged) {
  for (Root root : staged.roots) {
    const TopoErr r = topology_.AddRoot(root);
    if (r != kTopoOk) return r;
    roots_.push_back(root.id);
    highest_bucket_id_ = std::max(highest_bucket_id_, root.id);
  }
  for (const Rack& rack : staged.racks) {
    const TopoErr r = topology_.AddRack(rack.parent_id, rack.parent_type, rack);
    if (r != kTopoOk) return r;
    racks_.push_back(rack.id);
    highest_bucket_id_ = std::max(highest_bucket_id_, rack.id);
  }
  for (const Host& host : staged.hosts) {
    const TopoErr r = topology_.AddHost(host.parent_id, host.parent_type, host);
    if (r != kTopoOk) return r;
    hosts_.push_back(host.id);
    highest_bucket_id_ = std::max(highest_bucket_id_, host.id);
  }
  return kTopoOk;
}

TopoErr TopologyBuild::AddDisks(const std::vector<Disk>& disks, size_t expected) {
  // Reserves only while no disk has been noted. `expected` is therefore the total over all
  // batches: 2500 disks in batches of 1024 reserve 2500 at the first call.
  if (disks_.empty()) {
    disks_.reserve(expected);
    topology_.ReserveDisks(expected);
  }
  for (const Disk& disk : disks) {
    const TopoErr r = topology_.AddDisk(disk.parent_id, disk.parent_type, disk);
    // A disk whose id could not be mapped stays in the tree: taken out too.
    if (r == kTopoOk || r == kTopoDiskAlreadyMapped || r == kTopoDiskNotFound) {
      disks_.push_back(disk.id);
    }
    if (r != kTopoOk) {
      QN_LOG(error) << "failed to add a disk to topology.";
      return r;
    }
    highest_bucket_id_ = std::max(highest_bucket_id_, disk.id);
    highest_disk_id_ = std::max(highest_disk_id_, disk.disk_id);
  }
  return kTopoOk;
}

// Ids of 0, from an empty build, change nothing, as the allocator never moves down.
void TopologyBuild::Finish() {
  topology_.allocator().SetMaxBucketId(highest_bucket_id_);
  topology_.allocator().SetMaxDiskId(highest_disk_id_);
}

// Goes from disks up to roots, and backwards within each level, so children leave before their
// parents. Emptying the lists makes a second call do nothing.
void TopologyBuild::Undo() {
  for (auto it = disks_.rbegin(); it != disks_.rend(); ++it) topology_.RemoveDisk(*it);
  for (auto it = hosts_.rbegin(); it != hosts_.rend(); ++it) topology_.RemoveHost(*it);
  for (auto it = racks_.rbegin(); it != racks_.rend(); ++it) topology_.RemoveRack(*it);
  for (auto it = roots_.rbegin(); it != roots_.rend(); ++it) topology_.RemoveRoot(*it);
  roots_.clear();
  racks_.clear();
  hosts_.clear();
  disks_.clear();
}

// A failure leaves no added bucket behind and skips Finish, so the caller has nothing to take out.
TopoErr BuildTopology(Topology& topology, const TopologyStaging& staged) {
  TopologyBuild build(topology);
  TopoErr r = build.AddUpperLevels(staged);
  if (r == kTopoOk) r = build.AddDisks(staged.disks, staged.disks.size());
  if (r != kTopoOk) {
    build.Undo();
    return r;
  }
  build.Finish();
  return kTopoOk;
}

// Works from the staged lists alone, without notes of what was added, so it fits only a build that
// succeeded with these same lists. The id allocator keeps its raised maxima.
void UnbuildTopology(Topology& topology, const TopologyStaging& staged) {
  for (auto it = staged.disks.rbegin(); it != staged.disks.rend(); ++it) topology.RemoveDisk(it->id);
  for (auto it = staged.hosts.rbegin(); it != staged.hosts.rend(); ++it) topology.RemoveHost(it->id);
  for (auto it = staged.racks.rbegin(); it != staged.racks.rend(); ++it) topology.RemoveRack(it->id);
  for (auto it = staged.roots.rbegin(); it != staged.roots.rend(); ++it) topology.RemoveRoot(it->id);
}

}  // namespace dovex::orvo::store::qn
