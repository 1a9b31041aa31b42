// The event cycle over real pools and maps: batches move machines, the
// changed pools' maps are published, actions run once every publication of
// the batch completed, and the maps are published again.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pg_world.h"
#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using std::chrono::milliseconds;

// Records the runs of one PG machine state's action while it lives.
class ActionProbe {
 public:
  ActionProbe(int32_t machine, int32_t state)
      : slot_(PGStateActions(machine)[state]) {
    slot_ = [this](void* pg) { ran.push_back(static_cast<PGInfo*>(pg)->pg_id); };
  }
  ~ActionProbe() { slot_ = nullptr; }
  std::vector<uint32_t> ran;

 private:
  FsmAction& slot_;
};

class EventCycleTest : public ::testing::Test {
 protected:
  void SetUp() override { world_.AddRoot(4, 3); }

  // Creates pool `name` (id in creation order) on the root; its PGs.
  void CreatePool(const std::string& name) {
    PoolCall call;
    world_.pools.CreatePool({{"name", name}, {"SLA_type", "LevelCapacity"}}, call.ctx());
    ASSERT_EQ(call.result(), "add pool success");
  }
  uint64_t MapVersion(uint8_t pool) { return world_.maps.GetCDMapVerByPoolId(pool); }
  uint8_t State(uint32_t pg_id, int32_t machine) {
    return world_.pg().GetPGInfoByPGId(pg_id)->pg_fsm_table[machine];
  }
  // Lets the event check fire once.
  void Tick() { world_.timer.Advance(milliseconds(10)); }

  PGWorld world_;
};

TEST_F(EventCycleTest, ABatchMovesItsMachinesThenRunsActionsAfterBothPublications) {
  CreatePool("p1");
  CreatePool("p2");
  ActionProbe degraded(kPGRecoverFSM, R_DGR);
  const uint64_t v1 = MapVersion(1), v2 = MapVersion(2);
  world_.store.Hold(true);
  // Pool 2's event first: the maps are still published in pool order.
  world_.queue().PoolPGExternEventNotify(MakePGId(2, 0), kEventRecoverPG, RE_DOWN);
  world_.queue().PoolPGExternEventNotify(MakePGId(1, 3), kEventRecoverPG, RE_DEAD);
  world_.queue().PoolPGExternEventNotify(MakePGId(1, 3), kEventRWPG, RWE_RS);  // waits a pass
  Tick();
  EXPECT_EQ(State(MakePGId(2, 0), kPGRecoverFSM), R_DGR);
  EXPECT_EQ(State(MakePGId(1, 3), kPGRecoverFSM), R_DGR);
  EXPECT_EQ(State(MakePGId(1, 3), kPGRWFSM), RW_W);
  ASSERT_EQ(world_.store.Pending(), (std::vector<std::string>{"/qn/cdmap/1", "/qn/cdmap/2"}));
  world_.store.Complete(0);
  EXPECT_TRUE(degraded.ran.empty());  // pool 2's write is still out
  world_.store.Complete(0);
  // In batch order, then the same maps again.
  EXPECT_EQ(degraded.ran, (std::vector<uint32_t>{MakePGId(2, 0), MakePGId(1, 3)}));
  EXPECT_EQ(world_.pg().GetPGInfoByPGId(MakePGId(1, 3))->epoch, 2u);
  EXPECT_EQ(MapVersion(1), v1 + 1);
  EXPECT_EQ(MapVersion(2), v2 + 1);
  world_.store.CompleteAll();  // the second publications: the maps did not change
  EXPECT_TRUE(world_.store.Pending().empty());
  world_.store.Hold(false);
  // After the pause the chain's next cycle takes nothing; the waiting
  // external event moves at the next check.
  world_.timer.Advance(milliseconds(30));
  EXPECT_EQ(State(MakePGId(1, 3), kPGRWFSM), RW_R);
}

TEST_F(EventCycleTest, ShardEventsAloneNeitherPublishNorRunActions) {
  CreatePool("p1");
  const PGInfo* pg = world_.pg().GetPGInfoByPGId(MakePGId(1, 0));
  const uint32_t vdisk = pg->init_set.begin()->first;
  const uint64_t version = MapVersion(1);
  world_.queue().PoolShardExternEventNotify(pg->pg_id, vdisk, kEventInitShard, ISE_DW);
  Tick();
  EXPECT_EQ(pg->init_set.at(vdisk)->shard_fsm, ISS_DOWN);
  EXPECT_EQ(MapVersion(1), version);
  EXPECT_TRUE(world_.pg().running_event());
}

TEST_F(EventCycleTest, AnEmptyTickEndsTheChain) {
  world_.pg().FsmRunExternalEvent();
  EXPECT_FALSE(world_.pg().running_event());
}

TEST_F(EventCycleTest, ABatchSizeOfZeroTakesOneEventAtATime) {
  CreatePool("p1");
  SetOptionUnchecked(&common::Configs::qn_max_handling_pg_cnt, 0ul);
  world_.queue().PoolPGInterEventNotify(MakePGId(1, 0), kEventRecoverPG, RE_DOWN);
  world_.queue().PoolPGInterEventNotify(MakePGId(1, 1), kEventRecoverPG, RE_DOWN);
  world_.pg().FsmRunImmediateEvent();
  EXPECT_EQ(State(MakePGId(1, 0), kPGRecoverFSM), R_DGR);
  EXPECT_EQ(State(MakePGId(1, 1), kPGRecoverFSM), R_ACT);
  world_.timer.Advance(milliseconds(10));  // the chain's next cycle after its pause
  EXPECT_EQ(State(MakePGId(1, 1), kPGRecoverFSM), R_DGR);
  SetOption("qn_max_handling_pg_cnt", "65536");
}

TEST_F(EventCycleTest, AnActionOfAPoolDeletedMeanwhileDoesNotRun) {
  CreatePool("p1");
  ActionProbe degraded(kPGRecoverFSM, R_DGR);
  world_.store.Hold(true);
  world_.queue().PoolPGExternEventNotify(MakePGId(1, 0), kEventRecoverPG, RE_DOWN);
  Tick();
  ASSERT_EQ(world_.store.Pending().size(), 1u);
  // The pool is deleted while its map is being written.
  PoolCall call;
  world_.pools.DeletePool({{"name", "p1"}, {"are_you_sure", "yes"}}, call.ctx());
  ASSERT_EQ(world_.store.Pending().size(), 2u);
  world_.store.Complete(1);  // the pool list: the pool and its PGs go
  world_.store.Complete(0);  // the map write: the actions' turn
  EXPECT_TRUE(degraded.ran.empty());
  world_.store.Hold(false);
  world_.store.CompleteAll();  // the map's removal, which the answer waits for
  EXPECT_EQ(call.result(), "delete pool success");
}

// A map that outgrows what the store takes never ends the leader: the pool
// keeps serving its last stored map, the moves of that pool wait, and the
// other pools go on.
TEST_F(EventCycleTest, APoolWhoseMapTheStoreRefusesHoldsItsMoves) {
  CreatePool("p1");
  CreatePool("p2");
  ActionProbe degraded(kPGRecoverFSM, R_DGR);
  const std::string stored = world_.store.Get("/qn/cdmap/1");
  const uint64_t v1 = MapVersion(1), v2 = MapVersion(2);
  world_.store.RefuseLargerThan(stored.size());  // pool 1's map cannot grow
  PGInfo* pg = world_.pg().GetPGInfoByPGId(MakePGId(1, 0));
  pg->recovery_set.emplace(12, std::make_unique<ShardInfo>(12, pg->pg_id, 1, RSS_UPRG,
                                                           kRecoveryShardFSM, 0, 0, 0));
  world_.pg().InsertVDiskIDPGID(12, pg->pg_id);
  world_.queue().PoolPGExternEventNotify(MakePGId(1, 0), kEventRecoverPG, RE_DOWN);
  world_.queue().PoolPGExternEventNotify(MakePGId(2, 0), kEventRecoverPG, RE_DOWN);
  Tick();
  EXPECT_EQ(degraded.ran, std::vector<uint32_t>{MakePGId(2, 0)});
  EXPECT_TRUE(world_.store.Get("/qn/cdmap/1") == stored);
  EXPECT_EQ(world_.maps.GetInstalledCDMapVerByPoolId(1), v1);
  // The versions never written stay spent: commands may carry them.
  const uint64_t spent = MapVersion(1);
  EXPECT_GT(spent, v1);
  EXPECT_EQ(MapVersion(2), v2 + 1);
  EXPECT_TRUE(world_.maps.MapRefusedAsTooLarge(1));
  // Once the store takes the map, the pool's next publication writes it.
  world_.store.RefuseLargerThan(0);
  world_.queue().PoolPGExternEventNotify(MakePGId(1, 1), kEventRecoverPG, RE_DOWN);
  world_.timer.Advance(milliseconds(30));
  EXPECT_FALSE(world_.maps.MapRefusedAsTooLarge(1));
  EXPECT_EQ(world_.maps.GetInstalledCDMapVerByPoolId(1), spent + 1);
  EXPECT_EQ(world_.pg().GetPGInfoByPGId(MakePGId(1, 1))->pg_fsm_table[kPGRecoverFSM], R_DGR);
}

}  // namespace
}  // namespace dovex::orvo::testing
