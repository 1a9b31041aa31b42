// Topology: tables, lookups and the queries other subsystems make.
#include "store/master/quarnel/topology/topology.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "chunk_distribution_map.pb.h"
#include "orvo_log.h"
#include "store/master/quarnel/topology/topology_links.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {
namespace {


// The hash tables iterate in no particular order, so the pointers are sorted to make results
// repeatable. They point at the table's own entries, not at copies. The cast removes const because
// const lookups here hand out mutable buckets; writing through one needs the lock held
// exclusively.
template <class Table>
std::vector<Bucket*> ByAscendingId(const Table& table) {
  std::vector<Bucket*> out;
  out.reserve(table.size());
  for (const auto& entry : table) out.push_back(const_cast<Bucket*>(static_cast<const Bucket*>(&entry.second)));
  std::sort(out.begin(), out.end(), [](const Bucket* a, const Bucket* b) { return a->id < b->id; });
  return out;
}

}  // namespace

Topology::Topology(std::shared_ptr<BucketIdAllocator> allocator, const std::string& name,
                   std::shared_ptr<const TopologyLinks> links)
    : allocator_(std::move(allocator)),
      links_(links != nullptr ? std::move(links) : std::make_shared<const TopologyLinks>()) {
  info_.name = name;
}

uint32_t Topology::CountBuckets(BucketType type) const {
  switch (type) {
    case kBucketRoot:
      return static_cast<uint32_t>(roots_.size());
    case kBucketRegion:
      return static_cast<uint32_t>(regions_.size());
    case kBucketDataCenter:
      return static_cast<uint32_t>(datacenters_.size());
    case kBucketRoom:
      return static_cast<uint32_t>(rooms_.size());
    case kBucketRow:
      return static_cast<uint32_t>(rows_.size());
    case kBucketRack:
      return static_cast<uint32_t>(racks_.size());
    case kBucketHost:
      return static_cast<uint32_t>(hosts_.size());
    case kBucketDisk:
      return static_cast<uint32_t>(disks_.size());
    default:
      return 0;
  }
}

// Region, datacenter, room and row tables are left out because they stay empty. If one were ever
// filled, it would have to be added here and in HighestBucketIdInUse, or its ids would look free.
bool Topology::IsBucketIdUsed(uint32_t id) const {
  return roots_.count(id) != 0 || racks_.count(id) != 0 || hosts_.count(id) != 0 ||
         disks_.count(id) != 0 || unattached_bucket_ids_.count(id) != 0;
}

bool Topology::IsDiskIdUsed(uint32_t disk_id) const {
  return disk_index_.count(disk_id) != 0 || unattached_disks_.count(disk_id) != 0;
}

uint32_t Topology::HighestBucketIdInUse() const {
  uint32_t highest = 0;
  for (const auto& [id, root] : roots_) highest = std::max(highest, id);
  for (const auto& [id, rack] : racks_) highest = std::max(highest, id);
  for (const auto& [id, host] : hosts_) highest = std::max(highest, id);
  // disks_ is ordered by bucket id, so its last key is the highest; the hash tables above have to
  // be scanned in full.
  if (!disks_.empty()) highest = std::max(highest, disks_.rbegin()->first);
  for (uint32_t id : unattached_bucket_ids_) highest = std::max(highest, id);
  return highest;
}

// The roles are swapped compared with bucket ids: unattached_disks_ is ordered by disk id and
// gives its highest at once, while attached disks are ordered by bucket id, so their disk ids have
// to be scanned in the index.
uint32_t Topology::HighestDiskIdInUse() const {
  uint32_t highest = unattached_disks_.empty() ? 0 : unattached_disks_.rbegin()->first;
  for (const auto& [disk_id, bucket_id] : disk_index_) highest = std::max(highest, disk_id);
  return highest;
}

Bucket* Topology::GetBucketByIdNotSafe(BucketType type, uint32_t id) const {
  // Id 0 means "none" throughout, so it returns before the log line. GetBucketByDiskIdNotSafe
  // depends on this: an unknown disk id maps to bucket id 0 and ends here as null.
  if (id == 0) return nullptr;
  Bucket* found = nullptr;
  switch (type) {
    case kBucketRoot:
      if (auto it = roots_.find(id); it != roots_.end()) found = const_cast<Root*>(&it->second);
      break;
    case kBucketRegion:
      if (auto it = regions_.find(id); it != regions_.end()) found = const_cast<Region*>(&it->second);
      break;
    case kBucketDataCenter:
      if (auto it = datacenters_.find(id); it != datacenters_.end()) {
        found = const_cast<Datacenter*>(&it->second);
      }
      break;
    case kBucketRoom:
      if (auto it = rooms_.find(id); it != rooms_.end()) found = const_cast<Room*>(&it->second);
      break;
    case kBucketRow:
      if (auto it = rows_.find(id); it != rows_.end()) found = const_cast<Row*>(&it->second);
      break;
    case kBucketRack:
      if (auto it = racks_.find(id); it != racks_.end()) found = const_cast<Rack*>(&it->second);
      break;
    case kBucketHost:
      if (auto it = hosts_.find(id); it != hosts_.end()) found = const_cast<Host*>(&it->second);
      break;
    case kBucketDisk:
      if (auto it = disks_.find(id); it != disks_.end()) found = const_cast<Disk*>(&it->second);
      break;
    default:
      break;
  }
  if (found == nullptr) QN_LOG(info) << "Failed to find bucket " << id;
  return found;
}

// Unlike GetBucketByIdNotSafe, a miss is not logged, so callers can probe for a root quietly.
Root* Topology::GetRootNotSafe(uint32_t root_id) const {
  auto it = roots_.find(root_id);
  return it == roots_.end() ? nullptr : const_cast<Root*>(&it->second);
}

Disk* Topology::GetBucketByDiskIdNotSafe(uint32_t disk_id) const {
  QN_LOG(debug) << "start Param disk_id: " << disk_id;
  const uint32_t bucket_id = GetBucketIdByDiskId(disk_id);
  QN_LOG(debug) << "Find bucket id: " << bucket_id << " by disk id: " << disk_id;
  // The downcast holds because a lookup with kBucketDisk searches disks_ alone; a null result
  // stays null.
  return static_cast<Disk*>(GetBucketByIdNotSafe(kBucketDisk, bucket_id));
}

// Climbs one parent link at a time and ends at the first bucket of the wanted type. A parent id of
// 0 or a parent missing from its table gives null, which ends the loop. There is no guard against
// a cycle, so parent links must lead upwards.
Bucket* Topology::GetAncestorsBucketByTypeNotSafe(BucketType type, Bucket* bucket) const {
  while (bucket != nullptr && bucket->type != type) {
    bucket = GetBucketByIdNotSafe(bucket->parent_type, bucket->parent_id);
  }
  return bucket;
}

uint32_t Topology::GetBucketIdByDiskId(uint32_t disk_id) const {
  auto it = disk_index_.find(disk_id);
  return it == disk_index_.end() ? 0 : it->second;
}

const Disk* Topology::FindDiskById(uint32_t disk_id) const {
  // The unattached table is keyed by disk id and needs one lookup. An attached disk takes two
  // steps: the index gives its bucket id, which is the key in disks_.
  if (auto it = unattached_disks_.find(disk_id); it != unattached_disks_.end()) {
    return &it->second;
  }
  if (auto it = disk_index_.find(disk_id); it != disk_index_.end()) {
    if (auto disk = disks_.find(it->second); disk != disks_.end()) return &disk->second;
  }
  return nullptr;
}

std::string Topology::GetDiskUUID(uint32_t disk_id) const {
  const Disk* disk = FindDiskById(disk_id);
  return disk != nullptr ? disk->name : "";
}

uint32_t Topology::FindDisk(const std::string& name) const {
  auto it = disk_names_.find(name);
  if (it == disk_names_.end()) return 0;
  QN_LOG(debug) << "Disk " << name << " already exists.";
  return it->second;
}

bool Topology::FindDisk(uint32_t bucket_id) const {
  return disks_.count(bucket_id) != 0 || unattached_bucket_ids_.count(bucket_id) != 0;
}

bool Topology::IfBucketNameExist(const std::string& name) const {
  // The one-element set holds a view of `name`, which outlives the call, so no string is copied
  // for the set.
  return !TakenBucketNames({name}).empty();
}

bool Topology::IsRootRackOrHostName(const std::string& name) const {
  std::unordered_set<std::string_view> taken;
  AddTakenRootRackOrHostNames({name}, &taken);
  return !taken.empty();
}

// One pass over the three tables serves any number of names, since each bucket's name is looked up
// in the set. That is cheaper than scanning the tables again for each name.
void Topology::AddTakenRootRackOrHostNames(const std::unordered_set<std::string_view>& names,
                                           std::unordered_set<std::string_view>* taken) const {
  const auto scan_buckets = [&names, taken](const auto& table) {
    for (const auto& entry : table) {
      const auto it = names.find(entry.second.name);
      // Inserts the caller's view, not one of the bucket's own name, so the result does not depend
      // on the bucket staying in the tree.
      if (it != names.end()) taken->insert(*it);
    }
  };
  scan_buckets(roots_);
  scan_buckets(racks_);
  scan_buckets(hosts_);
}

// The returned views refer to the same characters as those in `names`, so the strings behind them
// must outlive the result.
std::unordered_set<std::string_view> Topology::TakenBucketNames(
    const std::unordered_set<std::string_view>& names) const {
  std::unordered_set<std::string_view> taken;
  const auto scan = [&names, &taken](const auto& table) {
    for (const auto& entry : table) {
      const auto it = names.find(entry.first);
      if (it != names.end()) taken.insert(*it);
    }
  };
  AddTakenRootRackOrHostNames(names, &taken);
  // The disks from the smaller side: a few names against many disks, or an
  // import of many disks into a tree of few.
  if (disk_names_.size() <= names.size()) {
    scan(disk_names_);
  } else {
    for (const std::string_view name : names) {
      // disk_names_ is keyed by std::string and cannot be searched with a view, hence the
      // temporary string for each name.
      if (disk_names_.count(std::string(name)) != 0) taken.insert(name);
    }
  }
  return taken;
}

std::vector<Bucket*> Topology::GetAllBucketsOfType(BucketType type) const {
  std::vector<Bucket*> out;
  switch (type) {
    case kBucketRoot:
      out = ByAscendingId(roots_);
      break;
    case kBucketRegion:
      out = ByAscendingId(regions_);
      break;
    case kBucketDataCenter:
      out = ByAscendingId(datacenters_);
      break;
    case kBucketRoom:
      out = ByAscendingId(rooms_);
      break;
    case kBucketRow:
      out = ByAscendingId(rows_);
      break;
    case kBucketRack:
      out = ByAscendingId(racks_);
      break;
    case kBucketHost:
      out = ByAscendingId(hosts_);
      break;
    case kBucketDisk:
      out.reserve(disks_.size());
      // No sort is needed: disks_ is already ordered by bucket id.
      for (const auto& entry : disks_) out.push_back(const_cast<Disk*>(&entry.second));
      break;
    default:
      break;
  }
  if (out.empty()) QN_LOG(info) << "No root found in current topology.";
  return out;
}

// A queue gives the level-by-level order: a bucket's children go behind everything already
// waiting. No record of visited buckets is kept, so a bucket listed under two parents would be
// passed to fn twice.
void Topology::TopoTraversalNotSafe(uint32_t id, BucketType type,
                                    const std::function<void(Bucket*)>& fn) const {
  Bucket* start = GetBucketByIdNotSafe(type, id);
  if (start == nullptr) return;
  std::deque<Bucket*> queue{start};
  while (!queue.empty()) {
    Bucket* bucket = queue.front();
    queue.pop_front();
    fn(bucket);
    // Disks are the leaves, so their child list is not consulted.
    if (bucket->type == kBucketDisk) continue;
    // The child list is read after fn has returned, so fn must not have removed this bucket.
    // Children are looked up by id in the table named by child_type, and a stale id is logged and
    // skipped.
    for (uint32_t child_id : bucket->children) {
      if (Bucket* child = GetBucketByIdNotSafe(bucket->child_type, child_id)) {
        queue.push_back(child);
      }
    }
  }
}

bool Topology::IsDiskIDInCurBucketNotSafe(uint32_t disk_id, Bucket* bucket) const {
  if (bucket == nullptr) return false;
  bool found = false;
  // The traversal has no way to stop early, so the whole subtree is walked even after a match; the
  // cost grows with the bucket's size, not with the disk's position.
  TopoTraversalNotSafe(bucket->id, bucket->type, [&](Bucket* visited) {
    if (visited->type == kBucketDisk && static_cast<Disk*>(visited)->disk_id == disk_id) {
      found = true;
    }
  });
  return found;
}

Disk Topology::GetUnusedVdisk(uint32_t disk_id) const {
  auto it = unattached_disks_.find(disk_id);
  return it == unattached_disks_.end() ? Disk() : it->second;
}

uint32_t Topology::GetUnusedHostn() const {
  std::set<std::string> agents;
  // The set drops repeats: three disks on two different addresses count as 2.
  for (const auto& entry : unattached_disks_) agents.insert(entry.second.qna_addr);
  return static_cast<uint32_t>(agents.size());
}

std::vector<uint32_t> Topology::UnattachedDiskIds() const {
  std::vector<uint32_t> ids;
  ids.reserve(unattached_disks_.size());
  for (const auto& entry : unattached_disks_) ids.push_back(entry.first);
  return ids;
}

// Rewrites the shared info_ and returns a reference to it, so the call is a change as far as
// locking goes, and the next call overwrites what an earlier caller still refers to.
const TopologyInfo& Topology::GetTopologyInfoNotSafe() {
  info_.disk_count = static_cast<uint32_t>(disks_.size());
  info_.in_disk_count = 0;
  info_.maintain_disk_count = 0;
  info_.disk_ids.clear();
  for (const auto& [bucket_id, disk] : disks_) {
    if (disk.status == kDiskIn) ++info_.in_disk_count;
    if (disk.status == kDiskMaintain) ++info_.maintain_disk_count;
    // Maintained disks stay in the id list and OUT disks do not. With two IN, one MAINTAIN and one
    // OUT disk, disk_count is 4 and disk_ids has 3 entries.
    if (disk.status != kDiskOut) info_.disk_ids.push_back(disk.disk_id);
  }
  // Summing the roots is enough because a root's statistic already includes the disks below it.
  // These totals keep the stored unit, whereas GetAllTopoCapacityBySafe converts to bytes.
  info_.capacity = 0;
  info_.available = 0;
  for (const auto& [id, root] : roots_) {
    info_.capacity += static_cast<uint64_t>(root.statistic.capacity);
    info_.available += static_cast<uint64_t>(root.statistic.available);
  }
  return info_;
}

uint32_t Topology::GetVdiskCntByTopoId(uint32_t root_id) const {
  // Taken once here, and the ...NotSafe helper then runs under it. Calling another lock-taking
  // lookup from inside would lock the mutex twice on one thread, which is undefined for
  // std::shared_mutex.
  std::shared_lock<std::shared_mutex> lock(rwlock_);
  uint32_t count = 0;
  TopoTraversalNotSafe(root_id, kBucketRoot, [&count](Bucket* bucket) {
    if (bucket->type == kBucketDisk) ++count;
  });
  return count;
}

uint32_t Topology::GetTopoIdByDisk(uint32_t disk_id) const {
  std::shared_lock<std::shared_mutex> lock(rwlock_);
  Disk* disk = GetBucketByDiskIdNotSafe(disk_id);
  // An OUT disk can still sit in the tree, yet it is answered as if it had no root.
  if (disk == nullptr || disk->status == kDiskOut) return kTopoNotFoundId;
  Bucket* root = GetAncestorsBucketByTypeNotSafe(kBucketRoot, disk);
  return root == nullptr ? kTopoNotFoundId : root->id;
}

::store::PoolSLAType Topology::GetTopologySLAByTopoId(uint32_t root_id) const {
  std::shared_lock<std::shared_mutex> lock(rwlock_);
  const Root* root = GetRootNotSafe(root_id);
  return root == nullptr ? ::store::TYPE_CAPACITY : root->topo_sla;
}

// Tells a missing root apart from one at capacity level, which GetTopologySLAByTopoId answers with
// the same value.
bool Topology::GetSLAWithRoot(uint32_t root_id, ::store::PoolSLAType* sla) const {
  std::shared_lock<std::shared_mutex> lock(rwlock_);
  const Root* root = GetRootNotSafe(root_id);
  if (root == nullptr) return false;
  *sla = root->topo_sla;
  return true;
}

uint32_t Topology::GetRootWithSLA(::store::PoolSLAType sla) const {
  std::shared_lock<std::shared_mutex> lock(rwlock_);
  const Root* best = nullptr;
  // Roots in ascending id; the first of equal capacities wins.
  for (Bucket* bucket : ByAscendingId(roots_)) {
    const Root* root = static_cast<const Root*>(bucket);
    if (root->topo_sla != sla) continue;
    // The null test lets the first matching root in whatever its free space, so a full root is
    // still returned when no better one exists. The strict comparison keeps the lower id on a tie:
    // with 500, 500 and 400 available on roots 1, 2 and 3, root 1 wins.
    if (best == nullptr || root->statistic.available > best->statistic.available) best = root;
  }
  if (best == nullptr) {
    QN_LOG(warning) << "Topology with Level " << TopoSla2Str(sla) << " not found";
    return kTopoNotFoundId;
  }
  return best->id;
}

bool Topology::GetQuarnelAgentAddrByVdiskId(uint32_t disk_id, std::string* addr) const {
  std::shared_lock<std::shared_mutex> lock(rwlock_);
  // Reads the tables directly instead of going through GetBucketByDiskIdNotSafe, so a lookup
  // writes no log lines.
  auto index = disk_index_.find(disk_id);
  if (index == disk_index_.end()) return false;
  auto disk = disks_.find(index->second);
  if (disk == disks_.end()) return false;
  *addr = disk->second.qna_addr;
  return true;
}

void Topology::GetAllTopoCapacityBySafe(uint64_t* capacity, uint64_t* available) const {
  std::shared_lock<std::shared_mutex> lock(rwlock_);
  uint64_t total = 0;
  uint64_t free = 0;
  for (const auto& [id, root] : roots_) {
    // The cast comes before the multiplication so that the product is computed in 64 bits: 1048576
    // MiB becomes 1099511627776 bytes, far beyond 32 bits.
    total += static_cast<uint64_t>(root.statistic.capacity) * kBytesPerMiB;
    free += static_cast<uint64_t>(root.statistic.available) * kBytesPerMiB;
  }
  *capacity = total;
  *available = free;
}

bool Topology::GetSingleTopoCapacityBySafe(uint32_t root_id, uint64_t* capacity,
                                           uint64_t* available) const {
  std::shared_lock<std::shared_mutex> lock(rwlock_);
  const Root* root = GetRootNotSafe(root_id);
  // Both outputs are left as they were when the root is missing.
  if (root == nullptr) return false;
  *capacity = static_cast<uint64_t>(root->statistic.capacity) * kBytesPerMiB;
  *available = static_cast<uint64_t>(root->statistic.available) * kBytesPerMiB;
  return true;
}

void Topology::QueueVdiskEvent(TopoEvent event, uint32_t disk_id) {
  // While events are held they are collected in order and nothing reaches links_, so a change that
  // is later undone can be forgotten without anyone having been told.
  if (holding_events_) {
    held_events_.emplace_back(event, disk_id);
    return;
  }
  links_->QueueVdiskEvent(event, disk_id);
}

void Topology::ReleaseVdiskEvents(bool queue) {
  // The flag is cleared and the list emptied whether the events are queued or dropped; otherwise
  // events of an undone change would come out with the next release.
  holding_events_ = false;
  std::vector<std::pair<TopoEvent, uint32_t>> held;
  // Swapping into a local list leaves held_events_ empty before the first event goes out, and the
  // local copy is discarded on return when `queue` is false.
  held.swap(held_events_);
  if (!queue) return;
  for (const auto& [event, disk_id] : held) links_->QueueVdiskEvent(event, disk_id);
}

}  // namespace dovex::orvo::store::qn
