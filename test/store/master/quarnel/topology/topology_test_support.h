#pragma once

// A topology as the leader holds it, over an in-memory store, with a manual
// timer, an inline update thread, and the PG layer and the disk manager
// replaced by recorders.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "default_master_config.h"
#include "fake_disk_manager.h"
#include "inline_update_runner.h"
#include "manual_timer.h"
#include "memory_coordination_client.h"
#include "store/master/common/db_client.h"
#include "store/disk_state.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/env/answer_text.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_links.h"
#include "store/master/quarnel/topology/topology_save.h"
#include "store/master/quarnel/topology/topology_wrapper.h"
#include "store/master/quarnel/topology/tree_text.h"
#include "temp_path.h"

namespace dovex::orvo::store::qn::testing {

// One of the tree's tables written whole, as the console's slices write it
// when no bucket comes or goes between them; the caller holds the tree's lock.
inline std::string WholeTable(const Topology& tree, TreeText::Table table) {
  TreeText text(tree, table);
  while (!text.WriteSlice(SIZE_MAX)) {
  }
  return text.Take().ToString();
}

// The store as the leader reaches it: the process's store client over an
// in-memory key space that the test can read, write and make fail.
class TestStore {
 public:
  TestStore() : client_(std::make_shared<dovex::orvo::testing::MemoryCoordinationClient>()) {
    db_.SetClient(client_);
  }

  // From now on the synchronous writes after the next `n` fail, until Heal.
  void FailWritesAfter(int n) { db_.writes_left = n; }
  ClientIntf* client() { return &db_; }

  // The stored value of `key`; "" when absent.
  std::string Get(const std::string& key) {
    std::string value, error;
    EXPECT_TRUE(db_.LoadDataByKeyFromDB(key, &value, &error)) << error;
    return value;
  }
  void Put(const std::string& key, const std::string& value) {
    std::string error;
    EXPECT_TRUE(db_.SaveDataToDBSync(key, value, &error)) << error;
  }
  // Every call is refused from now on, until Heal.
  void Fail() { client_->FailCalls(common::coordinator::Error(9, "injected failure")); }
  // The next call takes effect and loses its answer.
  void LoseAnswers() {
    client_->LoseAnswers(common::coordinator::Error(4, "Deadline Exceeded"), 1);
  }
  // Every call gets no answer and changes nothing (a store that is away),
  // until Heal.
  void Unreachable() { client_->FailCalls(common::coordinator::Error(14, "connection refused")); }
  void Heal() {
    client_->Heal();
    db_.writes_left = -1;
  }
  // Goes up by one with every write.
  int64_t revision() const { return client_->revision(); }

 private:
  // The store client, with synchronous writes that can be made to fail.
  class FlakyDBClient : public DBClient {
   public:
    bool SaveDataToDBSync(std::string key, std::string value, std::string* error,
                          DBAnswer* answer = nullptr) override {
      if (writes_left == 0) {
        *error = "injected write failure";
        if (answer != nullptr) *answer = DBAnswer{0, -1, *error, 0, ""};
        return false;
      }
      if (writes_left > 0) --writes_left;
      return DBClient::SaveDataToDBSync(std::move(key), std::move(value), error, answer);
    }
    // A transaction counts as one write.
    RecordWriteResult SaveRecordsToDBSync(const RecordWrite& write) override {
      if (writes_left == 0) {
        RecordWriteResult failed;
        failed.code = -1;
        failed.error = "injected write failure";
        return failed;
      }
      if (writes_left > 0) --writes_left;
      return DBClient::SaveRecordsToDBSync(write);
    }
    int writes_left = -1;  // -1: no limit
  };

  std::shared_ptr<dovex::orvo::testing::MemoryCoordinationClient> client_;
  FlakyDBClient db_;
};

// The PG layer: records every vdisk event it receives.
class RecordingSink : public VdiskEventSink {
 public:
  void NotifyVdiskEvent(int32_t event, uint32_t vdisk_id) override {
    events.emplace_back(event, vdisk_id);
  }
  std::vector<std::pair<int32_t, uint32_t>> events;
};

// A started wrapper over `store` (one of its own when null), with the
// recorders registered.
class TopologyWorld {
 public:
  explicit TopologyWorld(TestStore* store = nullptr, const std::string& wwn = "wwn-1")
      : TopologyWorld(store, nullptr, wwn) {}
  // Over another store client (store() is then unused).
  explicit TopologyWorld(ClientIntf* client) : TopologyWorld(nullptr, client, "wwn-1") {}

 private:
  TopologyWorld(TestStore* store, ClientIntf* client, const std::string& wwn)
      : store_(store != nullptr ? store : &own_store_) {
    dovex::orvo::testing::UseDefaultMasterConfig();
    TopologyWrapper::Setup setup;
    setup.env = MasterEnv{&timer, &update, client != nullptr ? client : store_->client()};
    setup.cluster_wwn = wwn;
    setup.json_path = json_dir_.path() + "/topology.json";
    wrapper.links().SetVdiskEventSink(&sink);
    wrapper.links().SetDiskLiveness(&disks);
    std::string error;
    started_ = wrapper.Init(setup, &error);
    init_error_ = error;
  }

 public:

  bool started() const { return started_; }
  const std::string& init_error() const { return init_error_; }
  Topology& topo() { return *wrapper.GetTopo(); }
  TopologySave& saver() { return *wrapper.GetSaver(); }
  TestStore& store() { return *store_; }
  const std::string& json_dir() const { return json_dir_.path(); }

  // ---- building blocks, each under the write lock ----
  uint32_t AddRoot(const std::string& name, BucketType child_type = kBucketRack) {
    std::unique_lock<std::shared_mutex> lock(topo().rwlock());
    Root root(name, topo().AllocateBucketId(), child_type);
    EXPECT_EQ(topo().AddRoot(root), kTopoOk);
    return root.id;
  }
  uint32_t AddRack(const std::string& name, uint32_t root_id) {
    std::unique_lock<std::shared_mutex> lock(topo().rwlock());
    Rack rack(name, topo().AllocateBucketId());
    EXPECT_EQ(topo().AddRack(root_id, kBucketRoot, rack), kTopoOk);
    return rack.id;
  }
  uint32_t AddHost(const std::string& name, uint32_t parent_id,
                   BucketType parent_type = kBucketRack, const std::string& addr = "127.0.0.1:1") {
    std::unique_lock<std::shared_mutex> lock(topo().rwlock());
    Host host(name, topo().AllocateBucketId());
    host.ip_addr = addr;
    EXPECT_EQ(topo().AddHost(parent_id, parent_type, host), kTopoOk);
    return host.id;
  }
  // An attached disk; returns its disk id.
  uint32_t AddDisk(const std::string& uuid, uint32_t host_id, DiskStatus status = kDiskIn,
                   int64_t capacity_mib = 0, int64_t available_mib = 0) {
    std::unique_lock<std::shared_mutex> lock(topo().rwlock());
    Disk disk(uuid, topo().AllocateBucketId());
    disk.disk_id = topo().AllocateDiskId();
    disk.addr = "127.0.0.2:" + std::to_string(disk.disk_id);
    disk.qna_addr = "127.0.0.3:9000";
    disk.status = status;
    disk.statistic.capacity = capacity_mib;
    disk.statistic.available = available_mib;
    disk.statistic.available_pct = AvailablePercent(available_mib, capacity_mib);
    EXPECT_EQ(topo().AddDisk(host_id, kBucketHost, disk), kTopoOk);
    return disk.disk_id;
  }
  // A registered, unattached vdisk (by an operator, whom no registration
  // bound holds back); returns its disk id.
  uint32_t Register(const std::string& uuid, const std::string& agent = "127.0.0.3:9000",
                    const std::string& hostname = "") {
    std::unique_lock<std::shared_mutex> lock(topo().rwlock());
    const int64_t disk_id = wrapper.RegisterVdisk(uuid, "127.0.0.2:7000", agent, 0, 0, hostname,
                                                  TopologyWrapper::Registrar::Operator());
    EXPECT_GT(disk_id, 0);
    return static_cast<uint32_t>(disk_id);
  }
  const Bucket& Get(BucketType type, uint32_t id) {
    std::shared_lock<std::shared_mutex> lock(topo().rwlock());
    const Bucket* bucket = topo().GetBucketByIdNotSafe(type, id);
    EXPECT_NE(bucket, nullptr) << BucketType2Str(type) << " " << id;
    static const Bucket kNone;
    return bucket != nullptr ? *bucket : kNone;
  }
  std::string Dump() {
    std::shared_lock<std::shared_mutex> lock(topo().rwlock());
    return WholeTable(topo(), TreeText::Table::kTree);
  }
  // The JSON document of the tree (also written to the JSON file).
  std::string Json() {
    std::shared_lock<std::shared_mutex> lock(topo().rwlock());
    std::string out;
    saver().SaveTopologyJson(&out);
    return out;
  }

  dovex::orvo::testing::ManualTimer timer;
  dovex::orvo::testing::InlineUpdateRunner update;
  RecordingSink sink;
  FakeDiskManager disks;
  TopologyWrapper wrapper;

 private:
  TestStore own_store_;
  TestStore* store_;
  dovex::orvo::testing::TempDir json_dir_{"topology_json"};
  bool started_ = false;
  std::string init_error_;
};

}  // namespace dovex::orvo::store::qn::testing
