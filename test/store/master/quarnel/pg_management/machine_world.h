// The recovery and migration machines over the PG registry's real
// neighbours (pg_world.h), with the PG command layer and the recovery
// bandwidth account faked: commands are recorded and ended by the test,
// bandwidth is admitted or refused as the test says and every charge kept.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pg_world.h"
#include "recording_pg_commands.h"
#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/migration_pg_fsm.h"
#include "store/master/quarnel/pg_management/recover_pg_fsm.h"
#include "store/master/quarnel/pg_management/recovery_throttle.h"
#include "store/master/quarnel/pg_management/rw_pg_fsm.h"

namespace dovex::orvo::testing {

// The bandwidth account: every call kept; charges per host id (and 0 for
// the cluster) so that a test sees what is still held.
class FakeThrottle : public store::qn::RecoveryThrottle {
 public:
  struct Call {
    bool apply;  // false: a return
    std::vector<uint32_t> src;
    std::vector<uint32_t> dst;
    uint64_t bw;
  };
  bool ThrottleApply(const std::vector<uint32_t>& src, const std::vector<uint32_t>& dst,
                     uint64_t bw) override {
    calls.push_back({true, src, dst, bw});
    if (!admit) return false;
    Charge(src, dst, int64_t(bw));
    return true;
  }
  void ThrottleReturn(const std::vector<uint32_t>& src, const std::vector<uint32_t>& dst,
                      uint64_t bw) override {
    calls.push_back({false, src, dst, bw});
    Charge(src, dst, -int64_t(bw));
  }
  // Bandwidth still held on the host (0: the cluster).
  int64_t Held(uint32_t host) { return held[host]; }

  bool admit = true;
  std::vector<Call> calls;
  std::map<uint32_t, int64_t> held;

 private:
  void Charge(const std::vector<uint32_t>& src, const std::vector<uint32_t>& dst, int64_t bw) {
    held[0] += bw;
    for (uint32_t host : src) held[host] += bw;
    for (uint32_t host : dst) held[host] += bw;
  }
};

// The two machines' actions for the life of the object; the slots are empty
// again afterwards, for the other tests of the program.
class InstalledMachineActions {
 public:
  InstalledMachineActions() {
    store::qn::InstallRecoverPGActions();
    store::qn::InstallMigrationPGActions();
  }
  ~InstalledMachineActions() {
    for (int32_t machine : {store::qn::kPGRecoverFSM, store::qn::kPGMigrationFSM}) {
      store::qn::FsmAction* actions = store::qn::PGStateActions(machine);
      for (uint32_t s = 0; s < store::qn::g_PG_desc[machine].state_cnt; ++s) actions[s] = nullptr;
    }
  }
};

// The read-write machine's actions for the life of the object.
class InstalledRWActions {
 public:
  InstalledRWActions() { store::qn::InstallRWPGActions(); }
  ~InstalledRWActions() {
    for (uint32_t s = 0; s < store::qn::kPGRWStateCnt; ++s) {
      store::qn::PGStateActions(store::qn::kPGRWFSM)[s] = nullptr;
    }
  }
};

class MachineWorld : public PGWorld {
 public:
  using QNEventType = store::qn::QNEventType;

  // `update_thread` as PGWorld's.
  explicit MachineWorld(store::qn::QuarnelUpdate* update_thread = nullptr)
      : PGWorld(update_thread) {
    pg().SetCommandLayer(&commands);
    pg().SetRecoveryThrottle(&throttle);
  }

  // A root of `hosts` x `disks_per_host` vdisks whose default policy is
  // `data`+`crc` erasure coding needing `min_authority` usable shards (or
  // the default 3-copy policy when data is 0), and one pool on it; returns
  // the pool's id.
  uint8_t AddPool(int hosts, int disks_per_host, uint8_t data = 0, uint8_t crc = 0,
                  uint8_t min_authority = 0) {
    const uint32_t root = AddRoot(hosts, disks_per_host);
    if (data != 0) {
      std::unique_lock<std::shared_mutex> lock(topo().rwlock());
      store::qn::StrategyInfo& level1 = topo().GetRootNotSafe(root)->config_strategy[0][1];
      level1.protect_policy = ::store::PROTECT_POLICY_EC;
      level1.data_num = data;
      level1.crc_num = crc;
      level1.min_authority_size = min_authority;
    }
    PoolCall call;
    pools.CreatePool({{"name", "p" + std::to_string(++pools_made_)},
                      {"topoid", std::to_string(root)}},
                     call.ctx());
    EXPECT_EQ(call.result(), "add pool success");
    return static_cast<uint8_t>(pools_made_);
  }

  store::qn::PGInfo& PG(uint32_t pg_id) {
    store::qn::PGInfo* found = pg().GetPGInfoByPGId(pg_id);
    EXPECT_NE(found, nullptr);
    return *found;
  }

  // Sets the states of the PG's init shards, in ascending vdisk order.
  void SetInit(store::qn::PGInfo& pg, const std::vector<int32_t>& states) {
    EXPECT_EQ(states.size(), pg.init_set.size());
    size_t i = 0;
    for (auto& entry : pg.init_set) {
      if (i < states.size()) entry.second->shard_fsm = uint8_t(states[i++]);
    }
  }
  // The PG's init vdisks, ascending.
  std::vector<uint32_t> InitVdisks(const store::qn::PGInfo& pg) {
    std::vector<uint32_t> out;
    for (const auto& entry : pg.init_set) out.push_back(entry.first);
    return out;
  }
  // Adds a shard of set `set` (1 recovery, 2 migration) on `vdisk` at
  // position `pos` in `state`, recorded in the vdisk index.
  store::qn::ShardInfo& AddShard(store::qn::PGInfo& pg, uint32_t set, uint32_t vdisk, uint8_t pos,
                                 int32_t state) {
    auto shard = std::make_unique<store::qn::ShardInfo>(vdisk, pg.pg_id, uint32_t(pg.pg_gen),
                                                        uint8_t(state), uint8_t(set), pos,
                                                        pg.cur_protect_idx, 0);
    store::qn::ShardInfo& added = *shard;
    pg.ShardSet(set)->emplace(vdisk, std::move(shard));
    this->pg().InsertVDiskIDPGID(vdisk, pg.pg_id);
    return added;
  }
  // The n-th vdisk (0 first) that holds no shard of the PG.
  uint32_t FreeVdisk(const store::qn::PGInfo& pg, size_t n = 0) {
    for (uint32_t vdisk : vdisks) {
      if (pg.ShardFind(int(vdisk)) == nullptr && n-- == 0) return vdisk;
    }
    ADD_FAILURE() << "no free vdisk";
    return 0;
  }

  // The id of the Host bucket above the vdisk.
  uint32_t HostOf(uint32_t vdisk) {
    std::shared_lock<std::shared_mutex> lock(topo().rwlock());
    store::qn::Disk* disk = topo().GetBucketByDiskIdNotSafe(vdisk);
    EXPECT_NE(disk, nullptr);
    if (disk == nullptr) return 0;
    return topo().GetAncestorsBucketByTypeNotSafe(store::qn::kBucketHost, disk)->id;
  }
  // A vdisk on the host of `vdisk` that holds no shard of the PG.
  uint32_t FreeVdiskBeside(const store::qn::PGInfo& pg, uint32_t vdisk) {
    for (uint32_t other : vdisks) {
      if (pg.ShardFind(int(other)) == nullptr && HostOf(other) == HostOf(vdisk)) return other;
    }
    ADD_FAILURE() << "no free vdisk beside " << vdisk;
    return 0;
  }

  // Both queues' events so far, taken out of the queues.
  struct Queued {
    std::vector<QNEventType> internal;
    std::vector<QNEventType> external;
  };
  Queued Take() {
    Queued taken{queue().InternalEvents(), queue().ExternalEvents()};
    queue().PoolEventCollectInit();
    return taken;
  }
  // The events that arrive qn_gen_pg_event_ms (default 60000) after now,
  // with nothing else queued meanwhile.
  std::vector<QNEventType> Delayed() {
    Take();
    timer.Advance(std::chrono::milliseconds(60000));
    return Take().external;
  }

  // Runs event cycles until no event is left and no cycle runs: events in,
  // maps published, actions run, the events they raise in later cycles.
  void Settle() {
    for (int i = 0; i < 1000; ++i) {
      timer.Advance(std::chrono::milliseconds(10));
      if (queue().PoolIsInternalEventSize() == 0 && queue().PoolExternalEventSize() == 0 &&
          !pg().running_event()) {
        return;
      }
    }
    ADD_FAILURE() << "the event cycles did not settle";
  }

  // Ends every command sent, as agents that always succeed would, until the
  // event cycles have nothing left to do; false when they never settle.
  bool AnswerAsAgents() {
    for (int round = 0; round < 100; ++round) {
      Settle();
      const std::vector<size_t> open = commands.Unfinished();
      if (open.empty()) return true;
      for (size_t i : open) {
        // A command replaced meanwhile has had its end.
        if (!commands.At(i).finished) commands.Finish(i, false, 0);
      }
    }
    return false;
  }

  // The next leader: loads what the store holds and restarts its PGs; the
  // last leader's commands are forgotten, none of the new one's sent yet.
  void TakeOver() {
    pg().Clear();
    commands.Clear();
    ASSERT_TRUE(maps.Init());
    ASSERT_TRUE(pg().Init());
    update.Submit([this] { pg().DoActionAfterInit(); });
  }

  InstalledMachineActions actions;
  RecordingPGCommands commands;
  FakeThrottle throttle;

 private:
  int pools_made_ = 0;
};

inline store::qn::QNEventType PGEvent(uint32_t pg, int32_t machine, int32_t event) {
  return store::qn::QNEventType::PGEvent(pg, machine, event);
}
inline store::qn::QNEventType ShardEvent(uint32_t pg, uint32_t vdisk, int32_t machine,
                                         int32_t event) {
  return store::qn::QNEventType::ShardEvent(pg, vdisk, machine, event);
}

// The machine tests' usual start: PG pool.0 of a pool of 3 copies over 4
// hosts, its init vdisks ascending, and the events its creation queued
// taken.
class OnePGMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = world_.AddPool(4, 3);
    pg_ = &world_.PG(store::qn::MakePGId(pool_, 0));
    v_ = world_.InitVdisks(*pg_);
    world_.Take();
  }
  uint32_t id() const { return pg_->pg_id; }

  MachineWorld world_;
  uint8_t pool_ = 0;
  store::qn::PGInfo* pg_ = nullptr;
  std::vector<uint32_t> v_;  // the init vdisks, ascending
};

}  // namespace dovex::orvo::testing
