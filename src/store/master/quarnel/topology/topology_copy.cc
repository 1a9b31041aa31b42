/*
 * Copies a tree over several calls: the first slice takes everything but the disks at once, and
 * each slice then walks the disks in bucket id order, resuming at next_disk_. Disk states go into
 * a map that the copy's own links read, so its lookups don't reach the live disk manager. A
 * version change between slices discards the partial copy.
 */
#include "store/master/quarnel/topology/topology_copy.h"

#include <utility>

namespace dovex::orvo::store::qn {

bool TopologyCopy::States::FindDiskState(uint32_t disk_id, QNDiskState* state) const {
  const auto it = states.find(disk_id);
  if (it == states.end()) return false;
  *state = it->second;
  return true;
}

TopologyCopy::TopologyCopy(const Topology& source) : source_(source) {}

void TopologyCopy::Begin() {
  version_ = source_.version_;
  version_sets_ = source_.version_sets_;
  states_.states.clear();
  auto links = std::make_shared<TopologyLinks>();
  // The copied tree finds disk states through this member, so it must not be read once the
  // TopologyCopy is gone.
  links->SetDiskLiveness(&states_);
  copy_ = std::make_unique<Topology>(std::make_shared<BucketIdAllocator>(), source_.info_.name,
                                     std::move(links));
  Topology& copy = *copy_;
  copy.roots_ = source_.roots_;
  copy.regions_ = source_.regions_;
  copy.datacenters_ = source_.datacenters_;
  copy.rooms_ = source_.rooms_;
  copy.rows_ = source_.rows_;
  copy.racks_ = source_.racks_;
  copy.hosts_ = source_.hosts_;
  copy.unattached_disks_ = source_.unattached_disks_;
  copy.unattached_bucket_ids_ = source_.unattached_bucket_ids_;
  copy.info_ = source_.info_;
  copy.version_ = source_.version_;
  copy.version_sets_ = source_.version_sets_;
  copy.disk_index_.reserve(source_.disk_index_.size());
  states_.states.reserve(source_.disks_.size());
  next_disk_ = 0;
  begun_ = true;
}

bool TopologyCopy::CopySlice(size_t max_disks) {
  if (whole_) return true;
  if (begun_ && (source_.version_ != version_ || source_.version_sets_ != version_sets_)) {
    ++restarts_;
    begun_ = false;
  }
  if (!begun_) Begin();
  Topology& copy = *copy_;
  // With ids 1 to 25 and max_disks 10, slices start at 0, 11 and 21, and the third returns true. A
  // max_disks of 0 would never finish a source that has disks.
  auto it = source_.disks_.lower_bound(next_disk_);
  for (size_t n = 0; it != source_.disks_.end() && n < max_disks; ++it, ++n) {
    const Disk& disk = it->second;
    copy.disks_.emplace_hint(copy.disks_.end(), it->first, disk);
    copy.disk_index_.emplace(disk.disk_id, it->first);
    QNDiskState state;
    // A disk without a state gets no entry, so the copy's lookup fails for it too.
    if (source_.links()->FindDiskState(disk.disk_id, &state)) {
      states_.states.emplace(disk.disk_id, state);
    }
  }
  if (it != source_.disks_.end()) {
    next_disk_ = it->first;
    return false;
  }
  copy.allocator_->SetMaxBucketId(source_.allocator_->GetMaxBucketId());
  copy.allocator_->SetMaxDiskId(source_.allocator_->GetMaxDiskId());
  whole_ = true;
  return true;
}

}  // namespace dovex::orvo::store::qn
