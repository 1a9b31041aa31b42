/*
 * Builds small storage topologies in memory for placement tests, with a list of pgs per vdisk and
 * a liveness record per disk beside the tree. The Add methods grow a tree from root to disk, each
 * under the exclusive topology lock, and Env hands the result to the code under test. A set-up
 * step the topology refuses aborts the process, so a test never runs on a half-built tree.
 */
#include "placement_world.h"

#include <stdlib.h>

#include <algorithm>
#include <shared_mutex>

namespace dovex::orvo::store::qn::testing {

// The top 8 bits of a pg id are its pool: 0x03000011 >> 24 gives 3. Matches are appended to
// pg_ids, which is not cleared first, and an unknown vdisk adds nothing.
void MemoryPoolPgIndex::GetOnePoolPgidVecByVdiskId(uint32_t vdisk_id, uint8_t pool_id,
                                                   std::vector<uint32_t>& pg_ids) const {
  auto it = pgs_.find(vdisk_id);
  if (it == pgs_.end()) return;
  for (uint32_t pg_id : it->second) {
    if ((pg_id >> 24) == pool_id) pg_ids.push_back(pg_id);
  }
}

void MemoryPoolPgIndex::Remove(uint32_t vdisk_id, uint32_t pg_id) {
  auto it = pgs_.find(vdisk_id);
  if (it == pgs_.end()) return;
  auto found = std::find(it->second.begin(), it->second.end(), pg_id);
  if (found == it->second.end()) return;
  it->second.erase(found);
  // Reported only when an entry was really erased; an unknown vdisk or pg returns earlier.
  changes_.Unlisted(vdisk_id, pg_id);
}

PlacementWorld::PlacementWorld()
    : links(std::make_shared<TopologyLinks>()), workspaces(std::make_shared<ChoiceWorkspaceCache>()) {
  // A bare tree reads the master's options; a world without them is no world.
  if (!UseDefaultMasterConfig()) ::abort();
  // Set before the Topology is built on these links. They receive the address of the disks member,
  // so the world has to outlive their use of it.
  links->SetDiskLiveness(&disks);
  topology = std::make_shared<Topology>(std::make_shared<BucketIdAllocator>(), "placement", links);
}

PlacementEnv PlacementWorld::Env(uint64_t seed) const {
  PlacementEnv env;
  env.topology = topology;
  // A plain pointer into this world, unlike the shared topology and workspaces, so the world must
  // outlive the environment.
  env.pg_index = &pg_index;
  env.random_seed = seed;
  env.workspaces = workspaces;
  return env;
}

uint32_t PlacementWorld::AddRoot(BucketType child_type, ::store::PoolSLAType sla) {
  std::unique_lock<std::shared_mutex> lock(topo().rwlock());
  Root root("root", topo().AllocateBucketId(), child_type);
  // The bucket id makes the name unique within the tree.
  root.name += std::to_string(root.id);
  root.topo_sla = sla;
  if (topo().AddRoot(root) != kTopoOk) ::abort();
  return root.id;
}

uint32_t PlacementWorld::AddRack(uint32_t root_id) {
  std::unique_lock<std::shared_mutex> lock(topo().rwlock());
  const uint32_t id = topo().AllocateBucketId();
  if (topo().AddRack(root_id, kBucketRoot, Rack("rack" + std::to_string(id), id)) != kTopoOk) {
    ::abort();
  }
  return id;
}

uint32_t PlacementWorld::AddHost(uint32_t parent_id, BucketType parent_type) {
  std::unique_lock<std::shared_mutex> lock(topo().rwlock());
  Host host("host", topo().AllocateBucketId());
  host.name += std::to_string(host.id);
  host.ip_addr = "127.0.0.1";
  if (topo().AddHost(parent_id, parent_type, host) != kTopoOk) ::abort();
  return host.id;
}

// Returns the disk id, which is separate from the disk's bucket id in the tree. AncestorOf takes
// this id, whereas RemoveHost and DisksBelow take bucket ids.
uint32_t PlacementWorld::AddDisk(uint32_t host_id, int64_t capacity_mib, DiskStatus status,
                                 QNDiskState state, int32_t util, bool has_record) {
  std::unique_lock<std::shared_mutex> lock(topo().rwlock());
  Disk disk("disk", topo().AllocateBucketId());
  disk.disk_id = topo().AllocateDiskId();
  disk.name += std::to_string(disk.disk_id);
  disk.addr = "127.0.0.2:" + std::to_string(disk.disk_id);
  disk.qna_addr = "127.0.0.3:9000";
  disk.status = status;
  disk.statistic.capacity = capacity_mib;
  disk.statistic.available = capacity_mib;
  disk.statistic.util = util;
  if (topo().AddDisk(host_id, kBucketHost, disk) != kTopoOk) ::abort();
  // Without a record the disk is in the tree but has no entry in disks.states, which lets a test
  // cover a disk of unknown state.
  if (has_record) disks.states[disk.disk_id] = state;
  return disk.disk_id;
}

// Every rack and host gets the same number of children: 2 racks, 3 hosts and 4 disks make 2 * 3 *
// 4 = 24 disks. Each Add call takes the lock itself, so it must not be held here.
uint32_t PlacementWorld::AddRegularRoot(uint32_t racks, uint32_t hosts_per_rack,
                                        uint32_t disks_per_host, int64_t capacity_mib) {
  const uint32_t root = AddRoot();
  for (uint32_t r = 0; r < racks; ++r) {
    const uint32_t rack = AddRack(root);
    for (uint32_t h = 0; h < hosts_per_rack; ++h) {
      const uint32_t host = AddHost(rack);
      for (uint32_t d = 0; d < disks_per_host; ++d) AddDisk(host, capacity_mib);
    }
  }
  return root;
}

void PlacementWorld::RemoveHost(uint32_t host_id) {
  std::unique_lock<std::shared_mutex> lock(topo().rwlock());
  Bucket* host = topo().GetBucketByIdNotSafe(kBucketHost, host_id);
  if (host == nullptr) ::abort();
  // Copied because the loop removes these children from the tree while going through them.
  const std::vector<uint32_t> children = host->children;
  for (uint32_t bucket_id : children) {
    auto* disk = static_cast<Disk*>(topo().GetBucketByIdNotSafe(kBucketDisk, bucket_id));
    if (disk == nullptr) continue;
    // The state record and the disk id are dealt with before RemoveDisk, after which the disk
    // pointer must not be used.
    disks.states.erase(disk->disk_id);
    topo().OutDisk(disk->disk_id);
    if (topo().RemoveDisk(bucket_id) != kTopoOk) ::abort();
  }
  if (topo().RemoveHost(host_id) != kTopoOk) ::abort();
}

// Returns the ancestor's bucket id, or 0 when there is none. The NotSafe calls leave locking to
// the caller; a shared lock is enough for reading.
uint32_t PlacementWorld::AncestorOf(uint32_t disk_id, BucketType type) {
  std::shared_lock<std::shared_mutex> lock(topo().rwlock());
  Bucket* ancestor =
      topo().GetAncestorsBucketByTypeNotSafe(type, topo().GetBucketByDiskIdNotSafe(disk_id));
  return ancestor == nullptr ? 0 : ancestor->id;
}

// Takes a bucket id but returns disk ids, in the order of the traversal; buckets of other types
// are passed over.
std::vector<uint32_t> PlacementWorld::DisksBelow(uint32_t bucket_id, BucketType type) {
  std::shared_lock<std::shared_mutex> lock(topo().rwlock());
  std::vector<uint32_t> ids;
  topo().TopoTraversalNotSafe(bucket_id, type, [&ids](Bucket* bucket) {
    if (bucket->type == kBucketDisk) ids.push_back(static_cast<Disk*>(bucket)->disk_id);
  });
  return ids;
}

}  // namespace dovex::orvo::store::qn::testing
