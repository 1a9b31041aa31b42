// Topology: adding and removing buckets, registering and attaching disks, and
// the service states of disks.
#include <algorithm>
#include <utility>

#include "orvo_log.h"
#include "quarnel.pb.h"
#include "store/disk_state.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {
namespace {

// What a rack or host adds to (or, negated, takes from) its ancestors.
BucketStatistic OneMoreBucket() {
  BucketStatistic delta;
  delta.bucket_count = 1;
  return delta;
}

// What an IN disk adds to its ancestors.
BucketStatistic InDiskDelta(const Disk& disk) {
  // Reads the figures the disk holds now, so taking a disk out cancels what was put in only while
  // ApplyDiskReport keeps the ancestors in step with each report. The disk counts both as a bucket
  // and as a disk.
  BucketStatistic delta;
  delta.capacity = disk.statistic.capacity;
  delta.available = disk.statistic.available;
  delta.util = disk.statistic.util;
  delta.bucket_count = 1;
  delta.disk_count = 1;
  return delta;
}

// Keeps the order of the remaining ids and does nothing when the id is absent.
void EraseFirst(std::vector<uint32_t>& ids, uint32_t id) {
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it != ids.end()) ids.erase(it);
}

}  // namespace

TopoErr Topology::AddRoot(Root& root) {
  if (roots_.count(root.id) != 0 || IsBucketIdUsed(root.id)) {
    QN_LOG(error) << "Root ID: " << root.id << " already exists!";
    return kTopoBucketExists;
  }
  // Runs before the emplace because the map stores a copy: what is set on the caller's root here
  // goes into the tree with it.
  ConfigDefaultPolicy(root);
  roots_.emplace(root.id, root);
  QN_LOG(debug) << "Succeed to create Root ID: " << root.id << ".";
  ++version_;
  return kTopoOk;
}

// Shared path for racks and hosts. The checks all come before the first write, so a refused child
// leaves the tree, the statistics and the version as they were.
template <class Kind>
TopoErr Topology::AddChild(std::unordered_map<uint32_t, Kind>& table, const char* kind_name,
                           uint32_t parent_id, BucketType parent_type, const Kind& child) {
  // kind_name is "Rack" or "Host"; the refusal texts use it in both cases.
  const BucketType level = Kind().type;
  Bucket* parent = GetBucketByIdNotSafe(parent_type, parent_id);
  if (parent == nullptr) {
    QN_LOG(error) << BucketType2Str(parent_type) << "ID: " << parent_id << " not found.";
    return kTopoParentNotFound;
  }
  // A parent accepts one kind of child. A root made with child type rack therefore refuses a host
  // placed directly under it.
  if (parent->child_type != level) {
    std::string lower = kind_name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    QN_LOG(error) << BucketType2Str(parent_type) << "ID: " << parent_id << " can not add a "
                  << lower << " as child.";
    return kTopoChildTypeMismatch;
  }
  // A parent id of 0 means not yet placed. A child that already names this same parent is accepted
  // too.
  if (child.parent_id != 0 && child.parent_id != parent_id) {
    QN_LOG(error) << kind_name << " ID: " << child.id << " already belongs to a parent bucket.";
    return kTopoChildHasParent;
  }
  if (IsBucketIdUsed(child.id)) {
    QN_LOG(error) << kind_name << " ID: " << child.id << " already exists.";
    return kTopoBucketExists;
  }
  // The parent link is written to the stored copy; the caller's child is left unchanged.
  Kind& stored = table.emplace(child.id, child).first->second;
  stored.parent_id = parent_id;
  stored.parent_type = parent_type;
  parent->children.push_back(child.id);
  // Starts at the parent, so a bucket's count covers what lies below it and not the bucket itself.
  UpdateBucketStatistic(parent, OneMoreBucket());
  ++version_;
  return kTopoOk;
}

TopoErr Topology::AddRack(uint32_t parent_id, BucketType parent_type, const Rack& rack) {
  return AddChild(racks_, "Rack", parent_id, parent_type, rack);
}

TopoErr Topology::AddHost(uint32_t parent_id, BucketType parent_type, const Host& host) {
  return AddChild(hosts_, "Host", parent_id, parent_type, host);
}

// Puts a disk under a parent whose child type is disk and enters it in the name and disk id
// lookups. Refusals up to the insertion change nothing; a failed mapping at the end is different.
TopoErr Topology::AddDisk(uint32_t parent_id, BucketType parent_type, const Disk& disk) {
  if (FindDisk(disk.name) != 0) {
    QN_LOG(error) << "Disk name: " << disk.name << " already exists.";
    return kTopoBucketExists;
  }
  Bucket* parent = GetBucketByIdNotSafe(parent_type, parent_id);
  if (parent == nullptr) {
    QN_LOG(error) << BucketType2Str(parent_type) << "ID: " << parent_id << " not found.";
    return kTopoParentNotFound;
  }
  if (parent->child_type != kBucketDisk) {
    QN_LOG(error) << BucketType2Str(parent_type) << "ID: " << parent_id
                  << " can not add a disk as child.";
    return kTopoChildTypeMismatch;
  }
  if (disk.parent_id != 0 && disk.parent_id != parent_id) {
    QN_LOG(error) << "Disk B-ID: " << disk.id << " already belongs to a parent bucket.";
    return kTopoChildHasParent;
  }
  // A disk still in the unattached table is refused as well, which is why AttachUnattachedDisk
  // takes it out of there before calling this.
  if (IsBucketIdUsed(disk.id) || unattached_disks_.count(disk.disk_id) != 0) {
    QN_LOG(error) << "Disk B-ID: " << disk.id << " already exists.";
    return kTopoBucketExists;
  }
  // Disks mostly come in ascending bucket id: the end is the likely place.
  Disk& stored = disks_.emplace_hint(disks_.end(), disk.id, disk)->second;
  stored.parent_id = parent_id;
  stored.parent_type = parent_type;
  disk_names_.emplace(stored.name, stored.disk_id);
  QN_LOG(info) << "add disk to topo: " << stored;
  parent->children.push_back(stored.id);
  // A disk in another state adds nothing here; InDisk adds its share when it comes into service.
  if (stored.status == kDiskIn) UpdateBucketStatistic(parent, InDiskDelta(stored));
  // Has to follow the insertion, since DiskMapToBucket looks the bucket up in disks_. On failure
  // the disk is already stored and listed under its parent; AttachUnattachedDisk undoes that with
  // RemoveDisk.
  const TopoErr mapped = DiskMapToBucket(stored.disk_id, stored.id);
  if (mapped == kTopoOk) ++version_;
  return mapped;
}

// The count is the number of disks still to come, added to the present size, so that loading many
// disks does not rehash these two tables repeatedly.
void Topology::ReserveDisks(size_t count) {
  disk_index_.reserve(disk_index_.size() + count);
  disk_names_.reserve(disk_names_.size() + count);
}

// Registers a disk outside the tree, so the version does not move. Bucket id, disk id and name
// must each be free. To put a disk back, its old entries must be gone first, as
// AttachUnattachedDisk arranges.
bool Topology::CreateDisk(const std::string& name, uint32_t bucket_id, uint32_t disk_id,
                          const std::string& addr, const std::string& qna_addr,
                          const std::string& hostname, std::string disk_type) {
  if (IsBucketIdUsed(bucket_id) || IsDiskIdUsed(disk_id) || disk_names_.count(name) != 0) {
    QN_LOG(error) << "Disk(" << disk_id << ") with bucket id " << bucket_id << " and uuid " << name
                  << " clashes with a known disk or bucket, not created.";
    return false;
  }
  Disk disk(name, bucket_id);
  disk.disk_id = disk_id;
  disk.addr = addr;
  disk.qna_addr = qna_addr;
  disk.hostname = hostname;
  disk.disk_type = std::move(disk_type);
  unattached_disks_.emplace(disk_id, std::move(disk));
  unattached_bucket_ids_.insert(bucket_id);
  disk_names_.emplace(name, disk_id);
  return true;
}

// An existing mapping is never replaced, and repeating the same pair is refused too. The bucket
// must already be in disks_.
TopoErr Topology::DiskMapToBucket(uint32_t disk_id, uint32_t bucket_id) {
  if (disk_index_.count(disk_id) != 0) {
    QN_LOG(info) << "Disk ID : " << disk_id << " already mapped to a bucket.";
    return kTopoDiskAlreadyMapped;
  }
  if (disks_.count(bucket_id) == 0) {
    QN_LOG(info) << "Bucket ID : " << bucket_id << " not found in disks map.";
    return kTopoDiskNotFound;
  }
  disk_index_[disk_id] = bucket_id;
  return kTopoOk;
}

// Erases the name only if it still belongs to this disk: when the name maps to disk 7, a call for
// disk 9 leaves it alone.
void Topology::EraseDiskName(const std::string& name, uint32_t disk_id) {
  auto it = disk_names_.find(name);
  if (it != disk_names_.end() && it->second == disk_id) disk_names_.erase(it);
}

void Topology::RemoveFromUnusedSetByDiskID(uint32_t disk_id) {
  auto it = unattached_disks_.find(disk_id);
  if (it == unattached_disks_.end()) return;
  // The bucket id and name are read from the entry, so both lookups are cleaned before the entry
  // itself is erased.
  unattached_bucket_ids_.erase(it->second.id);
  EraseDiskName(it->second.name, disk_id);
  unattached_disks_.erase(it);
  registrants_.Remove(disk_id);
}

// Removes an empty rack, host or root. Children must be removed first, which keeps their parent
// links from pointing at a bucket that is gone.
template <class Kind>
TopoErr Topology::RemoveBucket(std::unordered_map<uint32_t, Kind>& table, const char* kind_name,
                               TopoErr not_found, uint32_t id) {
  auto it = table.find(id);
  if (it == table.end()) {
    QN_LOG(error) << kind_name << " ID: " << id << " not found.";
    return not_found;
  }
  Bucket& bucket = it->second;
  if (!bucket.children.empty()) {
    QN_LOG(error) << kind_name << " ID: " << id << " still has valid children.";
    return kTopoBucketHasChildren;
  }
  // A root has no parent to update. For the others the parent loses the child id, and each
  // ancestor's bucket count drops by one.
  if (bucket.type != kBucketRoot) {
    if (Bucket* parent = GetBucketByIdNotSafe(bucket.parent_type, bucket.parent_id)) {
      EraseFirst(parent->children, id);
      UpdateBucketStatistic(parent, OneMoreBucket().Negated());
    }
  }
  table.erase(it);
  ++version_;
  return kTopoOk;
}

TopoErr Topology::RemoveRoot(uint32_t id) {
  return RemoveBucket(roots_, "Root", kTopoRootNotFound, id);
}

TopoErr Topology::RemoveRack(uint32_t id) {
  return RemoveBucket(racks_, "Rack", kTopoRackNotFound, id);
}

TopoErr Topology::RemoveHost(uint32_t id) {
  return RemoveBucket(hosts_, "Host", kTopoHostNotFound, id);
}

// Reverses AddDisk and also cleans up after one that failed at the mapping step, so the lookups
// are cleared only where they refer to this disk.
TopoErr Topology::RemoveDisk(uint32_t bucket_id) {
  auto it = disks_.find(bucket_id);
  if (it == disks_.end()) {
    QN_LOG(error) << "Disk with BucketID: " << bucket_id << " not found.";
    return kTopoDiskNotFound;
  }
  Disk& disk = it->second;
  if (Bucket* parent = GetBucketByIdNotSafe(disk.parent_type, disk.parent_id)) {
    EraseFirst(parent->children, bucket_id);
    // Only an IN disk was counted above; subtracting for another state would take its share off
    // twice.
    if (disk.status == kDiskIn) UpdateBucketStatistic(parent, InDiskDelta(disk).Negated());
  }
  auto index = disk_index_.find(disk.disk_id);
  // When the disk id was already mapped to another bucket, that mapping belongs to the other disk
  // and stays.
  if (index != disk_index_.end() && index->second == bucket_id) disk_index_.erase(index);
  EraseDiskName(disk.name, disk.disk_id);
  checked_records_.Forget(disk.disk_id);
  // Comes last because `disk` refers into this entry and is used up to here.
  disks_.erase(it);
  ++version_;
  return kTopoOk;
}

// Finds a disk in the tree by disk id; one that is only registered as unattached is not in disks_
// and gives null. The pointer refers into disks_ and must not be used after the disk is removed.
Disk* Topology::DiskForStatusChange(uint32_t disk_id) {
  const uint32_t bucket_id = GetBucketIdByDiskId(disk_id);
  auto it = disks_.find(bucket_id);
  if (it == disks_.end()) {
    QN_LOG(error) << "Disk with BucketID: " << bucket_id << " not found.";
    return nullptr;
  }
  return &it->second;
}

TopoErr Topology::InDisk(uint32_t disk_id) {
  Disk* disk = DiskForStatusChange(disk_id);
  if (disk == nullptr) return kTopoDiskNotFound;
  // Stops a repeated call from adding the disk's share a second time or queueing another event.
  if (disk->status == kDiskIn) return kTopoOk;
  // Adds the latest figures: ApplyDiskReport goes on updating the disk's own statistic while it is
  // out of service.
  UpdateBucketStatistic(GetBucketByIdNotSafe(disk->parent_type, disk->parent_id),
                        InDiskDelta(*disk));
  QueueVdiskEvent(kTopoEventUp, disk->disk_id);
  disk->status = kDiskIn;
  disk_changes_.Changed(disk_id);
  return kTopoOk;
}

TopoErr Topology::OutDisk(uint32_t disk_id) {
  Disk* disk = DiskForStatusChange(disk_id);
  if (disk == nullptr) return kTopoDiskNotFound;
  if (disk->status == kDiskOut) return kTopoOk;
  // A disk under maintenance lost its share in MaintainDisk already, so going from there to OUT
  // subtracts nothing.
  if (disk->status == kDiskIn) {
    UpdateBucketStatistic(GetBucketByIdNotSafe(disk->parent_type, disk->parent_id),
                          InDiskDelta(*disk).Negated());
  }
  disk->status = kDiskOut;
  disk_changes_.Changed(disk_id);
  return kTopoOk;
}

// Sets a status directly, without the checks of MaintainDisk and without queueing a vdisk event.
// The pairs returned by InAllDisks have the form it takes.
TopoErr Topology::RestoreDiskStatus(uint32_t disk_id, DiskStatus status) {
  Disk* disk = DiskForStatusChange(disk_id);
  if (disk == nullptr) return kTopoDiskNotFound;
  // The sums change only when the disk enters or leaves IN. From OUT to MAINTAIN both sides are
  // false and nothing moves; from IN to OUT the share is subtracted.
  if ((disk->status == kDiskIn) != (status == kDiskIn)) {
    const BucketStatistic delta = InDiskDelta(*disk);
    UpdateBucketStatistic(GetBucketByIdNotSafe(disk->parent_type, disk->parent_id),
                          status == kDiskIn ? delta : delta.Negated());
  }
  disk->status = status;
  disk_changes_.Changed(disk_id);
  return kTopoOk;
}

TopoErr Topology::MaintainDisk(uint32_t disk_id) {
  Disk* disk = DiskForStatusChange(disk_id);
  if (disk == nullptr) return kTopoDiskNotFound;
  if (disk->status == kDiskMaintain) return kTopoOk;
  // An OUT disk cannot go straight to maintenance, while one already under maintenance counts as
  // success.
  if (disk->status == kDiskOut) {
    QN_LOG(error) << "Disk has already been OUT: " << disk_id;
    return kTopoDiskAlreadyOut;
  }
  QNDiskState state;
  // A disk with no recorded state passes; only a recorded state other than DiskUp blocks the
  // change.
  if (links_->FindDiskState(disk_id, &state) && state != DiskUp) {
    QN_LOG(error) << "Disk is not normal: " << disk_id;
    return kTopoDiskAlreadyDead;
  }
  // The returns above have dealt with MAINTAIN and OUT, so the share comes off without a further
  // status test.
  UpdateBucketStatistic(GetBucketByIdNotSafe(disk->parent_type, disk->parent_id),
                        InDiskDelta(*disk).Negated());
  disk->status = kDiskMaintain;
  disk_changes_.Changed(disk_id);
  QueueVdiskEvent(kTopoEventDown, disk_id);
  return kTopoOk;
}

// Brings the disks of the tree into service and returns the ones that were not IN, with their
// earlier status. They are collected first because InDisk overwrites the status.
std::vector<std::pair<uint32_t, DiskStatus>> Topology::InAllDisks() {
  std::vector<std::pair<uint32_t, DiskStatus>> changed;
  for (const auto& entry : disks_) {
    if (entry.second.status != kDiskIn) changed.emplace_back(entry.second.disk_id, entry.second.status);
  }
  for (const auto& [disk_id, before] : changed) InDisk(disk_id);
  return changed;
}

void Topology::SetDiskAttrNotSafe(uint32_t disk_id, const std::string& hostname,
                                  ::store::DiskType type) {
  // Without a host name the disk type is left unchanged as well.
  if (hostname.empty()) return;
  Disk* disk = nullptr;
  // A disk is looked for among the unattached ones first, then in the tree through its disk id
  // mapping. An unknown id is ignored without a log line.
  if (auto it = unattached_disks_.find(disk_id); it != unattached_disks_.end()) {
    disk = &it->second;
  } else if (auto index = disk_index_.find(disk_id); index != disk_index_.end()) {
    if (auto it = disks_.find(index->second); it != disks_.end()) disk = &it->second;
  }
  if (disk != nullptr) SetDiskAttr(*disk, hostname, type);
}

void Topology::SetDiskAttr(Disk& disk, const std::string& hostname, ::store::DiskType type) {
  if (hostname.empty()) return;
  const std::string type_text = DiskTypeToStr(type);
  // An unrecognised type is logged but still stored, as the text "none".
  if (type_text == "none") {
    QN_LOG(debug) << "not find disk type, diskid=" << disk.disk_id << ", disk_type=" << type;
  }
  disk.hostname = hostname;
  disk.disk_type = type_text;
  QN_LOG(debug) << "modify disk type, diskid=" << disk.disk_id << ", disk_type=" << type;
}

}  // namespace dovex::orvo::store::qn
