#pragma once

// A topology for the placement tests and the placement benchmark: a bare
// tree (no store, no wrapper) whose disk manager and PG core are tables the
// caller fills, and the engine's env over them with a fixed seed.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "default_master_config.h"
#include "fake_disk_manager.h"
#include "store/master/quarnel/placement/choice_workspace_cache.h"
#include "store/master/quarnel/placement/placement_env.h"
#include "store/master/quarnel/placement/pool_pg_index.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn::testing {

// The PG core's vdisk index: the PG ids listed per vdisk.
class MemoryPoolPgIndex : public PoolPgIndex {
 public:
  void GetOnePoolPgidVecByVdiskId(uint32_t vdisk_id, uint8_t pool_id,
                                  std::vector<uint32_t>& pg_ids) const override;
  const ShardChangeLog& changes() const override { return changes_; }
  // As the PG core records a shard: the PG id appended to the vdisk's list.
  void Add(uint32_t vdisk_id, uint32_t pg_id) {
    pgs_[vdisk_id].push_back(pg_id);
    changes_.Listed(vdisk_id, pg_id);
  }
  // The first occurrence of the PG id leaves the vdisk's list.
  void Remove(uint32_t vdisk_id, uint32_t pg_id);

 private:
  std::unordered_map<uint32_t, std::vector<uint32_t>> pgs_;
  ShardChangeLog changes_;
};

using dovex::orvo::testing::UseDefaultMasterConfig;

class PlacementWorld {
 public:
  PlacementWorld();

  Topology& topo() { return *topology; }
  // The engine's env over this world, its draws seeded with `seed`; the
  // engines of one world share its workspace cache, as the master's do.
  PlacementEnv Env(uint64_t seed) const;

  // ---- building blocks, each under the write lock ----
  uint32_t AddRoot(BucketType child_type = kBucketRack,
                   ::store::PoolSLAType sla = ::store::TYPE_CAPACITY);
  uint32_t AddRack(uint32_t root_id);
  uint32_t AddHost(uint32_t parent_id, BucketType parent_type = kBucketRack);
  // A disk of `capacity_mib` with this status and utilisation; the disk
  // manager holds it in `state` (none when `has_record` is false). Returns its
  // disk id.
  uint32_t AddDisk(uint32_t host_id, int64_t capacity_mib, DiskStatus status = kDiskIn,
                   QNDiskState state = DiskUp, int32_t util = 0, bool has_record = true);
  // `racks` racks of `hosts_per_rack` hosts of `disks_per_host` IN, up disks
  // of `capacity_mib` each below a new root; returns the root's id.
  uint32_t AddRegularRoot(uint32_t racks, uint32_t hosts_per_rack, uint32_t disks_per_host,
                          int64_t capacity_mib);
  // Takes a host and its disks out of the tree.
  void RemoveHost(uint32_t host_id);

  // ---- lookups, each under the read lock ----
  // The id of the ancestor of `type` of the disk; 0 when none.
  uint32_t AncestorOf(uint32_t disk_id, BucketType type);
  // The disk ids at or below the bucket, breadth first.
  std::vector<uint32_t> DisksBelow(uint32_t bucket_id, BucketType type);

  std::shared_ptr<TopologyLinks> links;
  FakeDiskManager disks;
  MemoryPoolPgIndex pg_index;
  std::shared_ptr<Topology> topology;
  std::shared_ptr<ChoiceWorkspaceCache> workspaces;
};

}  // namespace dovex::orvo::store::qn::testing
