// The balance pass over the PG registry as the leader holds it (PGWorld: a
// topology whose disk states come from a fake disk manager, pools and maps on
// a store that completes at once, a manual timer and an inline update
// thread), with the recovery, migration and read-write machines acting and a
// recorded PG command layer the test answers as the agents would
// (MachineWorld), fixed-seed placement, and the building blocks its tests
// share: hosts added to a root, strategies, pools, and the look-ups that
// judge a placement.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "log_test_support.h"
#include "machine_world.h"
#include "store/master/quarnel/balance/balance_policy.h"
#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/rw_pg_fsm.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/topology/bucket.h"

namespace dovex::orvo::testing {

// Some record captured so far holds `text`.
inline bool Logged(LogCapture& capture, const std::string& text) {
  for (const CapturedRecord& record : capture.Records()) {
    if (record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

class BalanceWorld : public MachineWorld {
 public:
  BalanceWorld() {
    // The choices' debug lines are many; the tests read info lines and above.
    Logger::SetCoreSeverityLvl(logger::info);
    store::qn::BalancePolicy::Setup setup;
    setup.env = env();
    setup.pgs = pgs.get();
    setup.pools = &pools;
    setup.topology = topology.GetTopo();
    store::qn::PlacementEnv placement;
    placement.topology = topology.GetTopo();
    placement.random_seed = 11;
    setup.placement = placement;
    balance = std::make_unique<store::qn::BalancePolicy>(setup);
  }

  // The rack of the first root (PGWorld::AddRoot makes one rack per root).
  uint32_t RackOf(uint32_t root_id) {
    std::shared_lock<std::shared_mutex> lock(topo().rwlock());
    return topo().GetBucketByIdNotSafe(store::qn::kBucketRoot, root_id)->children.front();
  }

  // A host of `disks` IN, up vdisks of `capacity` MiB below the rack; their
  // disk ids in order.
  std::vector<uint32_t> AddHost(uint32_t rack_id, int disks, int64_t capacity = 1000) {
    std::unique_lock<std::shared_mutex> lock(topo().rwlock());
    store::qn::Host host("hx" + std::to_string(++hosts_), topo().AllocateBucketId());
    host.ip_addr = "127.0.0.1:" + std::to_string(2000 + hosts_);
    EXPECT_EQ(topo().AddHost(rack_id, store::qn::kBucketRack, host), store::qn::kTopoOk);
    std::vector<uint32_t> added;
    for (int d = 0; d < disks; ++d) {
      store::qn::Disk disk(host.name + "-" + std::to_string(d), topo().AllocateBucketId());
      disk.disk_id = topo().AllocateDiskId();
      disk.addr = "127.0.0.2:" + std::to_string(7000 + disk.disk_id);
      disk.qna_addr = "127.0.0.3:9000";
      disk.status = store::qn::kDiskIn;
      disk.statistic.capacity = capacity;
      disk.statistic.available = capacity;
      EXPECT_EQ(topo().AddDisk(host.id, store::qn::kBucketHost, disk), store::qn::kTopoOk);
      disk_states.states[disk.disk_id] = store::qn::DiskUp;
      vdisks.push_back(disk.disk_id);
      added.push_back(disk.disk_id);
    }
    return added;
  }

  // Level 1 of group 0 of the root becomes `strategy` (new pools take it).
  void SetStrategy(uint32_t root_id, const store::qn::StrategyInfo& strategy) {
    std::unique_lock<std::shared_mutex> lock(topo().rwlock());
    auto* root = static_cast<store::qn::Root*>(
        topo().GetBucketByIdNotSafe(store::qn::kBucketRoot, root_id));
    root->config_strategy[0] = {{1, strategy}};
  }

  // Creates pool `name` on the root; its id.
  uint8_t CreatePool(const std::string& name, uint32_t root_id) {
    PoolCall call;
    pools.CreatePool({{"name", name}, {"topoid", std::to_string(root_id)}}, call.ctx());
    EXPECT_EQ(call.result(), "add pool success");
    return pools.IsExistPool(name);
  }

  // The host (or `type`) bucket id of a vdisk; 0 when none.
  uint32_t DomainOf(uint32_t vdisk, store::qn::BucketType type = store::qn::kBucketHost) {
    std::shared_lock<std::shared_mutex> lock(topo().rwlock());
    store::qn::Bucket* disk = topo().GetBucketByDiskIdNotSafe(vdisk);
    if (disk == nullptr) return 0;
    store::qn::Bucket* domain = topo().GetAncestorsBucketByTypeNotSafe(type, disk);
    return domain == nullptr ? 0 : domain->id;
  }

  // The vdisks of the PG's init set, ascending.
  std::vector<uint32_t> InitSet(uint32_t pg_id) {
    std::vector<uint32_t> out;
    pg().GetInitSetByPgid(pg_id, out);
    return out;
  }

  // The PGs of the pool with more than one shard (any set) in one host.
  std::vector<uint32_t> PGsSharingAHost(uint8_t pool_id) {
    std::vector<uint32_t> crowded;
    for (const auto& [pg_id, pg] : pg().GetAllPGsByPoolId(pool_id)) {
      std::map<uint32_t, int> per_host;
      bool shared = false;
      for (const auto* set : {&pg->init_set, &pg->recovery_set, &pg->migration_set}) {
        for (const auto& [vdisk, shard] : *set) shared |= ++per_host[DomainOf(vdisk)] > 1;
      }
      if (shared) crowded.push_back(pg_id);
    }
    return crowded;
  }

  // The root of the pool.
  uint32_t RootOf(uint8_t pool_id) {
    store::qn::PoolContext pool;
    EXPECT_TRUE(pools.GetPoolContextByPoolId(pool_id, &pool));
    return static_cast<uint32_t>(pool.topo_id_);
  }

  // A migrated shard joins the init set through its reconstruction.
  InstalledRWActions rw_actions;
  std::unique_ptr<store::qn::BalancePolicy> balance;

 private:
  int hosts_ = 0;
};

}  // namespace dovex::orvo::testing
