/*
 * Records the disks, version and highest bucket id of a topology, and later edits the tree back to
 * that state. The constructor copies what it needs by value, so Apply does not rely on buckets the
 * build has changed since. Buckets made by the build are recognised by id alone, which requires
 * new ids to be greater than the noted maximum.
 */
#include "store/master/quarnel/topology/autobuild_undo.h"

#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {
namespace {

// Ids of the buckets of `type` above `max_id`.
std::vector<uint32_t> BucketsAbove(const Topology& topology, BucketType type, uint32_t max_id) {
  std::vector<uint32_t> ids;
  if (topology.CountBuckets(type) == 0) return ids;
  for (const Bucket* bucket : topology.GetAllBucketsOfType(type)) {
    if (bucket->id > max_id) ids.push_back(bucket->id);
  }
  return ids;
}

}  // namespace

AutoBuildUndo::AutoBuildUndo(const Topology& topology)
    : version_(topology.version()), max_bucket_id_(topology.allocator().GetMaxBucketId()) {
  if (topology.CountBuckets(kBucketDisk) != 0) {
    for (const Bucket* bucket : topology.GetAllBucketsOfType(kBucketDisk)) {
      const Disk& disk = *static_cast<const Disk*>(bucket);
      attached_.emplace(disk.disk_id, disk.status);
    }
  }
  for (uint32_t disk_id : topology.UnattachedDiskIds()) {
    waiting_.push_back(topology.GetUnusedVdisk(disk_id));
  }
}

void AutoBuildUndo::Apply(Topology& topology) const {
  for (const Disk& disk : waiting_) {
    const Disk* placed = topology.GetBucketByDiskIdNotSafe(disk.disk_id);
    // A disk that is still unattached was not placed, so there is nothing to take back.
    if (placed == nullptr) continue;
    topology.RemoveDisk(placed->id);
    topology.CreateDisk(disk.name, disk.id, disk.disk_id, disk.addr, disk.qna_addr, disk.hostname,
                        disk.disk_type);
  }
  for (const auto& [disk_id, status] : attached_) topology.RestoreDiskStatus(disk_id, status);
  // Works upwards from hosts to roots, so children go before their parents. BucketsAbove collects
  // the ids first, so no table is changed while it is being walked.
  for (uint32_t id : BucketsAbove(topology, kBucketHost, max_bucket_id_)) topology.RemoveHost(id);
  for (uint32_t id : BucketsAbove(topology, kBucketRack, max_bucket_id_)) topology.RemoveRack(id);
  for (uint32_t id : BucketsAbove(topology, kBucketRoot, max_bucket_id_)) topology.RemoveRoot(id);
  topology.set_version(version_);
}

}  // namespace dovex::orvo::store::qn
