// The PG registry over its real neighbours, in memory, for the benchmarks of
// the PG layer: a topology whose disk states come from a fake disk manager,
// pools and chunk distribution maps, the registry with fixed-seed placement
// and its event queue, all on the environment given (the store faked by the
// caller). One root with one rack; hosts of equal, up, IN vdisks (12 unless
// the shape says otherwise); an erasure-coded pool across hosts (EC 4+2
// unless the shape says otherwise) whose PGs are laid out evenly without
// placement.
//
//   EvenPoolCluster cluster(env);
//   if (!cluster.Init(&error)) ...
//   const auto hosts = cluster.AddHosts(0, 834);
//   PoolContext pool;
//   if (!cluster.AddPool(kPool, 65536, &pool)) ...
//   on the update thread: cluster.LayOutEvenly(pool, hosts);
//   ... and before the end, on the update thread: cluster.pgs->Clear();
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "chunk_distribution_map.pb.h"
#include "fake_disk_manager.h"
#include "master_etcd.pb.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/placement/placement_env.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"
#include "temp_path.h"

namespace dovex::orvo::bench {

// The hosts' vdisks and the pool's code: `data` + `crc` shards, each PG's on
// as many hosts, `data` of them enough to read. The default is the cluster's
// usual one (EvenPoolCluster::kDisksPerHost, kShards).
struct EvenPoolShape {
  uint32_t disks_per_host = 12;
  uint8_t data = 4;
  uint8_t crc = 2;
  uint32_t shards() const { return uint32_t{data} + crc; }
};

class EvenPoolCluster {
 public:
  static constexpr uint32_t kDisksPerHost = 12;
  static constexpr uint32_t kShards = 6;  // EC 4+2

  using Shape = EvenPoolShape;

  explicit EvenPoolCluster(const store::qn::MasterEnv& env, const Shape& shape = Shape())
      : env_(env), shape_(shape) {}
  EvenPoolCluster(const EvenPoolCluster&) = delete;
  EvenPoolCluster& operator=(const EvenPoolCluster&) = delete;

  // The topology with its root and rack, the registry and its neighbours;
  // false with *error when the topology cannot start.
  bool Init(std::string* error) {
    using namespace store::qn;
    TopologyWrapper::Setup topology_setup;
    topology_setup.env = env_;
    topology_setup.cluster_wwn = "bench";
    topology_setup.json_path = dir_.path() + "/topology.json";
    if (!topology.Init(topology_setup, error)) return false;
    topology.links().SetDiskLiveness(&disk_states);
    PGMgt::Setup pg_setup;
    pg_setup.env = env_;
    pg_setup.topology = topology.GetTopo();
    pg_setup.maps = &maps;
    pg_setup.pools = &pools;
    PlacementEnv placement;
    placement.topology = topology.GetTopo();
    placement.random_seed = 7;
    pg_setup.placement = placement;
    pgs = std::make_unique<PGMgt>(pg_setup);
    events = std::make_unique<PoolEventCollect>(env_, pgs.get());
    pgs->SetEventQueue(events.get());
    pools.SetLinks(&maps, pgs.get());
    maps.SetPGRegistry(pgs.get());
    maps.Init();

    Topology& topo = *topology.GetTopo();
    std::unique_lock<std::shared_mutex> lock(topo.rwlock());
    Root root("r1", topo.AllocateBucketId(), kBucketRack);
    root.topo_sla = ::store::TYPE_CAPACITY;
    topo.AddRoot(root);
    root_id = root.id;
    Rack rack("k1", topo.AllocateBucketId());
    topo.AddRack(root.id, kBucketRoot, rack);
    rack_id_ = rack.id;
    return true;
  }

  // Adds `count` hosts (named from `first` on) of the shape's up, IN vdisks
  // of 1000 MiB; their vdisk ids, by host.
  std::vector<std::vector<uint32_t>> AddHosts(uint32_t first, uint32_t count) {
    using namespace store::qn;
    Topology& topo = *topology.GetTopo();
    std::vector<std::vector<uint32_t>> added(count);
    std::unique_lock<std::shared_mutex> lock(topo.rwlock());
    for (uint32_t h = 0; h < count; ++h) {
      Host host("h" + std::to_string(first + h), topo.AllocateBucketId());
      host.ip_addr = "127.0.0.1:1";
      topo.AddHost(rack_id_, kBucketRack, host);
      for (uint32_t d = 0; d < shape_.disks_per_host; ++d) {
        Disk disk(host.name + "-" + std::to_string(d), topo.AllocateBucketId());
        disk.disk_id = topo.AllocateDiskId();
        disk.addr = "127.0.0.2:7000";
        disk.qna_addr = "127.0.0.3:9000";
        disk.status = kDiskIn;
        disk.statistic.capacity = 1000;
        disk.statistic.available = 900;
        topo.AddDisk(host.id, kBucketHost, disk);
        disk_states.states[disk.disk_id] = DiskUp;
        added[h].push_back(disk.disk_id);
      }
    }
    return added;
  }

  // The record of pool `pool_id` with `pg_cnt` PGs of the shape's code across
  // hosts on the root, in the pool list; false when the list refuses it.
  bool AddPool(uint8_t pool_id, uint32_t pg_cnt, store::qn::PoolContext* pool) {
    using namespace store::qn;
    pool->pool_id_ = pool_id;
    pool->name_ = "bench";
    pool->total_pg_cnt_ = pg_cnt;
    pool->available_pg_cnt_ = pg_cnt;
    pool->version_ = 1;
    pool->chunk_size_ = kPoolChunkSize;
    pool->topo_id_ = static_cast<int32_t>(root_id);
    StrategyInfo ec = DefaultStrategy();
    ec.protect_policy = ::store::PROTECT_POLICY_EC;
    ec.data_num = shape_.data;
    ec.crc_num = shape_.crc;
    ec.min_authority_size = shape_.data;
    pool->pool_strategy_[0][1] = ec;
    std::string pool_list;
    ::master_etcd::PoolInfoList list;
    if (pools.EncodePoolInfo(pool, pool_id, &pool_list) != 0 ||
        !list.ParseFromString(pool_list)) {
      return false;
    }
    pools.InstallPoolList(list);
    return true;
  }

  // The pool's PGs in the registry, without placement: shard k of PG i on
  // host (i + k * hosts / shards) and disk (i / hosts) of it. On the update
  // thread.
  void LayOutEvenly(const store::qn::PoolContext& pool,
                    const std::vector<std::vector<uint32_t>>& host_disks) {
    using namespace store::qn;
    const auto hosts = static_cast<uint32_t>(host_disks.size());
    const uint32_t shards = shape_.shards();
    const uint32_t stride = hosts / shards;
    for (uint32_t i = 0; i < pool.total_pg_cnt_; ++i) {
      auto pg = pgs->NewPGInfo();
      pg->pg_id = MakePGId(pool.pool_id_, i);
      pg->pg_gen = 1;
      pg->epoch = 1;
      pg->pool_ver = 1;
      for (uint32_t k = 0; k < shards; ++k) {
        const uint32_t vdisk =
            host_disks[(i + k * stride) % hosts][(i / hosts) % shape_.disks_per_host];
        pg->init_set.emplace(vdisk, std::make_unique<ShardInfo>(vdisk, pg->pg_id, 1, ISS_UPED,
                                                                kInitShardFSM, k, 0, 0));
        pgs->InsertVDiskIDPGID(vdisk, pg->pg_id);
      }
      pgs->InsertPG(&pg);
    }
  }

 private:
  store::qn::MasterEnv env_;
  const Shape shape_;
  testing::TempDir dir_{"even_pool_cluster"};
  uint32_t rack_id_ = 0;

 public:
  store::qn::TopologyWrapper topology;
  store::qn::testing::FakeDiskManager disk_states;
  store::qn::PoolManager pools{store::qn::PoolManager::Setup{env_, &topology}};
  store::qn::DiskManager disks{env_, &topology};
  store::qn::CDMapMgt maps{store::qn::CDMapMgt::Setup{env_, &topology, &pools, &disks}};
  std::unique_ptr<store::qn::PGMgt> pgs;
  std::unique_ptr<store::qn::PoolEventCollect> events;
  uint32_t root_id = 0;
};

}  // namespace dovex::orvo::bench
