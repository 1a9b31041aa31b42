#include "store/master/quarnel/topology/topology_staging.h"

#include <algorithm>
#include <unordered_set>

#include "orvo_log.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {
namespace {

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
  if (!seen->insert(id).second) {
    *why = std::string(what) + " " + std::to_string(id) + " is used twice";
    return false;
  }
  return true;
}

}  // namespace

void TopologyStaging::Clear() {
  roots.clear();
  racks.clear();
  hosts.clear();
  disks.clear();
}

uint32_t TopologyStaging::HighestBucketId() const {
  return std::max({HighestId(roots), HighestId(racks), HighestId(hosts), HighestId(disks)});
}

uint32_t TopologyStaging::HighestDiskId() const {
  uint32_t highest = 0;
  for (const Disk& disk : disks) highest = std::max(highest, disk.disk_id);
  return highest;
}

TopoErr CheckStagedIds(const Topology& topology, const TopologyStaging& staged, std::string* why) {
  std::unordered_set<uint32_t> bucket_ids;
  std::unordered_set<uint32_t> disk_ids;
  bucket_ids.reserve(staged.roots.size() + staged.racks.size() + staged.hosts.size() +
                     staged.disks.size());
  disk_ids.reserve(staged.disks.size());
  const auto check_bucket = [&](const Bucket& bucket) {
    if (!Unique(&bucket_ids, bucket.id, "bucket id", why)) return false;
    if (topology.IsBucketIdUsed(bucket.id)) {
      *why = "bucket id " + std::to_string(bucket.id) + " is already used";
      return false;
    }
    return true;
  };
  for (const Root& root : staged.roots) {
    if (!check_bucket(root)) return kTopoBucketExists;
  }
  for (const Rack& rack : staged.racks) {
    if (!check_bucket(rack)) return kTopoBucketExists;
  }
  for (const Host& host : staged.hosts) {
    if (!check_bucket(host)) return kTopoBucketExists;
  }
  for (const Disk& disk : staged.disks) {
    if (!check_bucket(disk)) return kTopoBucketExists;
    if (!Unique(&disk_ids, disk.disk_id, "disk id", why)) return kTopoBucketExists;
    if (topology.IsDiskIdUsed(disk.disk_id)) {
      *why = "disk id " + std::to_string(disk.disk_id) + " is already used";
      return kTopoBucketExists;
    }
  }
  return kTopoOk;
}

TopoErr BuildTopology(Topology& topology, const TopologyStaging& staged) {
  std::vector<uint32_t> roots, racks, hosts, disks;  // what this call added
  const auto undo = [&] {
    for (auto it = disks.rbegin(); it != disks.rend(); ++it) topology.RemoveDisk(*it);
    for (auto it = hosts.rbegin(); it != hosts.rend(); ++it) topology.RemoveHost(*it);
    for (auto it = racks.rbegin(); it != racks.rend(); ++it) topology.RemoveRack(*it);
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) topology.RemoveRoot(*it);
  };
  for (Root root : staged.roots) {
    const TopoErr r = topology.AddRoot(root);
    if (r != kTopoOk) return undo(), r;
    roots.push_back(root.id);
  }
  for (const Rack& rack : staged.racks) {
    const TopoErr r = topology.AddRack(rack.parent_id, rack.parent_type, rack);
    if (r != kTopoOk) return undo(), r;
    racks.push_back(rack.id);
  }
  for (const Host& host : staged.hosts) {
    const TopoErr r = topology.AddHost(host.parent_id, host.parent_type, host);
    if (r != kTopoOk) return undo(), r;
    hosts.push_back(host.id);
  }
  topology.ReserveDisks(staged.disks.size());
  for (const Disk& disk : staged.disks) {
    const TopoErr r = topology.AddDisk(disk.parent_id, disk.parent_type, disk);
    if (r == kTopoDiskAlreadyMapped || r == kTopoDiskNotFound) disks.push_back(disk.id);
    if (r != kTopoOk) {
      QN_LOG(error) << "failed to add a disk to topology.";
      return undo(), r;
    }
    disks.push_back(disk.id);
  }
  topology.allocator().SetMaxBucketId(staged.HighestBucketId());
  topology.allocator().SetMaxDiskId(staged.HighestDiskId());
  return kTopoOk;
}

void UnbuildTopology(Topology& topology, const TopologyStaging& staged) {
  for (auto it = staged.disks.rbegin(); it != staged.disks.rend(); ++it) topology.RemoveDisk(it->id);
  for (auto it = staged.hosts.rbegin(); it != staged.hosts.rend(); ++it) topology.RemoveHost(it->id);
  for (auto it = staged.racks.rbegin(); it != staged.racks.rend(); ++it) topology.RemoveRack(it->id);
  for (auto it = staged.roots.rbegin(); it != staged.roots.rend(); ++it) topology.RemoveRoot(it->id);
}

}  // namespace dovex::orvo::store::qn
