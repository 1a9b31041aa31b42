// Pools and chunk distribution maps as the leader holds them, over a store
// whose writes the test completes (HeldStore), a manual timer, an inline
// update thread, a topology of one root and a fake PG registry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/stubs/callback.h>

#include "chunk_distribution_map.pb.h"
#include "default_master_config.h"
#include "fake_pg_registry.h"
#include "held_store.h"
#include "inline_update_runner.h"
#include "manual_timer.h"
#include "orvoconsole.pb.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/env/rpc_context.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"
#include "temp_path.h"

namespace dovex::orvo::testing {

// The master's options at their defaults, once per test program; `key=value`
// changes on top (they stay for the rest of the program).
inline void SetOption(const std::string& key, const std::string& value) {
  UseDefaultMasterConfig();
  if (key.empty()) return;
  std::string error;
  EXPECT_TRUE(store::MasterConfig::GetInstance().ConfigSetValue(key, value, &error)) << error;
}

// Sets an option to a value that its range refuses by name, as only code
// can: for tests of what the master makes of such a value, or that need one
// (a store limit below a small pool's map).
template <class T>
void SetOptionUnchecked(T common::Configs::*member, T value) {
  UseDefaultMasterConfig();
  store::MasterConfig::GetInstance().Set(member, value);
}

// Sets an option as SetOption does for the life of the object, then puts
// back the value it had.
class ScopedOption {
 public:
  ScopedOption(std::string key, const std::string& value) : key_(std::move(key)) {
    UseDefaultMasterConfig();
    EXPECT_TRUE(store::MasterConfig::GetInstance().ConfigGetValue(key_, &was_)) << key_;
    SetOption(key_, value);
  }
  ~ScopedOption() { SetOption(key_, was_); }
  ScopedOption(const ScopedOption&) = delete;
  ScopedOption& operator=(const ScopedOption&) = delete;

 private:
  const std::string key_;
  std::string was_;
};

// One console call answered by a manager: the answer and how often the call
// was completed.
class PoolCall : public google::protobuf::Closure {
 public:
  PoolCall()
      : ctx_(std::make_shared<store::RpcContext>(&request_, &response_, this, &RunDone)) {}
  PoolCall(const PoolCall&) = delete;
  PoolCall& operator=(const PoolCall&) = delete;

  const std::shared_ptr<store::RpcContext>& ctx() const { return ctx_; }
  const std::string& result() const { return response_.result(); }
  int completions() const { return completions_; }
  void Run() override { ++completions_; }

 private:
  static void RunDone(std::shared_ptr<store::RpcContext> ctx) { ctx->done->Run(); }

  ::console::CommandRequest request_;
  ::console::CommandResponse response_;
  int completions_ = 0;
  std::shared_ptr<store::RpcContext> ctx_;
};

class PoolWorld {
 public:
  PoolWorld() {
    SetOption("", "");
    store::qn::TopologyWrapper::Setup setup;
    setup.env = env();
    setup.cluster_wwn = "wwn-1";
    setup.json_path = dir_.path() + "/topology.json";
    std::string error;
    EXPECT_TRUE(topology.Init(setup, &error)) << error;
    pools.SetLinks(&maps, &pgs);
    maps.SetPGRegistry(&pgs);
    EXPECT_TRUE(maps.Init());
  }

  store::qn::MasterEnv env() { return store::qn::MasterEnv{&timer, &update, &store}; }
  store::qn::Topology& topo() { return *topology.GetTopo(); }

  // A root of `sla` with one rack and host and `disks` IN vdisks of 1000 MiB
  // (333 available), disk ids from 1; returns the root's id. With the default
  // options a pool on it of the default strategy (3 shards) gets 4 PGs per
  // vdisk, out of 65536.
  uint32_t AddRoot(int disks, ::store::PoolSLAType sla = ::store::TYPE_CAPACITY) {
    std::unique_lock<std::shared_mutex> lock(topo().rwlock());
    store::qn::Root root("r" + std::to_string(++roots_), topo().AllocateBucketId(),
                         store::qn::kBucketRack);
    root.topo_sla = sla;
    EXPECT_EQ(topo().AddRoot(root), store::qn::kTopoOk);
    store::qn::Rack rack("k" + std::to_string(roots_), topo().AllocateBucketId());
    EXPECT_EQ(topo().AddRack(root.id, store::qn::kBucketRoot, rack), store::qn::kTopoOk);
    store::qn::Host host("h" + std::to_string(roots_), topo().AllocateBucketId());
    host.ip_addr = "127.0.0.1:1";
    EXPECT_EQ(topo().AddHost(rack.id, store::qn::kBucketRack, host), store::qn::kTopoOk);
    for (int i = 0; i < disks; ++i) {
      store::qn::Disk disk("d" + std::to_string(roots_) + "-" + std::to_string(i),
                           topo().AllocateBucketId());
      disk.disk_id = topo().AllocateDiskId();
      disk.addr = "127.0.0.2:" + std::to_string(7000 + disk.disk_id);
      disk.qna_addr = "127.0.0.3:9000";
      disk.status = store::qn::kDiskIn;
      disk.statistic.capacity = 1000;
      disk.statistic.available = 333;
      EXPECT_EQ(topo().AddDisk(host.id, store::qn::kBucketHost, disk), store::qn::kTopoOk);
      vdisks_.push_back(disk.disk_id);
    }
    pgs.SetPlacement(vdisks_, 3);
    return root.id;
  }

  HeldStore store;
  ManualTimer timer;
  InlineUpdateRunner update;
  store::qn::TopologyWrapper topology;
  store::qn::PoolManager pools{store::qn::PoolManager::Setup{env(), &topology}};
  store::qn::DiskManager disks{env(), &topology};
  store::qn::CDMapMgt maps{store::qn::CDMapMgt::Setup{env(), &topology, &pools, &disks}};
  FakePGRegistry pgs{&maps, &update};

 private:
  TempDir dir_{"pool_world"};
  int roots_ = 0;
  std::vector<uint32_t> vdisks_;
};

}  // namespace dovex::orvo::testing
