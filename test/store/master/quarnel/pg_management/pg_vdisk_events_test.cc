// Vdisk events: the intake's collection window and the analysis, which
// queues shard and PG events from each vdisk's condition when it runs.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "pg_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using std::chrono::milliseconds;

// The tests pass machines as plain numbers. For shard events 0 goes with the init set, 1 with the
// recovery set and 2 with the migration set; for PG events 3 is the recovery machine and 5 the
// migration machine.
QNEventType Shard(uint32_t pg, uint32_t vdisk, int32_t machine, int32_t event) {
  return QNEventType::ShardEvent(pg, vdisk, machine, event);
}
// A PG event raised by the vdisk's condition.
QNEventType PG(uint32_t pg, int32_t machine, int32_t event, uint32_t vdisk) {
  return QNEventType::PGEvent(pg, machine, event, vdisk);
}

// One PG has a shard in each of its three sets: vdisks 1 to 3 are init shards, 4 is a recovery
// shard and 5 a migration shard. Vdisk 6 belongs to no PG, which gives the tests a vdisk whose
// events concern nobody.
class VdiskEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.AddRoot(2, 3);  // vdisks 1..6
    pg_ = world_.AddPG(1, 0, {1, 2, 3});
    pg_->recovery_set.emplace(4, std::make_unique<ShardInfo>(4, pg_->pg_id, 1, RSS_UPRG,
                                                             kRecoveryShardFSM, 0, 0, 0));
    // A shard placed straight into a set is not yet listed under its vdisk, so the vdisk has to be
    // tied to the PG by hand for its events to find the PG. The same goes for vdisk 5 below.
    world_.pg().InsertVDiskIDPGID(4, pg_->pg_id);
    pg_->migration_set.emplace(5, std::make_unique<ShardInfo>(5, pg_->pg_id, 1, MSS_UPCMP,
                                                              kMigrationShardFSM, 1, 0, 0));
    world_.pg().InsertVDiskIDPGID(5, pg_->pg_id);
  }

  // Notifies the vdisk and lets the collection window pass.
  std::vector<QNEventType> Analyse(uint32_t vdisk) {
    // The notice says down whatever the vdisk's real condition is. Cases that expect up or dead
    // events still pass, since the analysis looks at the condition itself and not at the kind of
    // notice.
    world_.pg().NotifyVdiskEvent(kTopoEventDown, vdisk);
    world_.timer.Advance(milliseconds(2000));
    return world_.queue().ExternalEvents();
  }

  PGWorld world_;
  PGInfo* pg_ = nullptr;
};

TEST_F(VdiskEventsTest, ADownVdiskOfAnInitShardQueuesTheShardThenThePGEvent) {
  world_.disk_states.states[1] = DiskDown;
  world_.pg().NotifyVdiskEvent(kTopoEventDown, 1);
  // One millisecond short of the 2000 ms window, so nothing may be queued yet; the next
  // millisecond closes it.
  world_.timer.Advance(milliseconds(1999));
  EXPECT_TRUE(world_.queue().ExternalEvents().empty());  // still collecting
  world_.timer.Advance(milliseconds(1));
  EXPECT_EQ(world_.queue().ExternalEvents(),
            (std::vector<QNEventType>{Shard(pg_->pg_id, 1, 0, ISE_DW),
                                      PG(pg_->pg_id, 3, RE_DOWN, 1)}));
}

TEST_F(VdiskEventsTest, EventsFollowTheVdisksConditionAndItsSet) {
  const uint32_t p = MakePGId(1, 0);
  struct Case {
    const char* name;
    uint32_t vdisk;
    // Set only when known is true; otherwise the disk manager has no entry for the vdisk, which
    // the analysis treats as dead.
    QNDiskState state;      // in the disk manager
    bool known;             // the disk manager has the disk
    DiskStatus status;      // in the topology
    // The expected events in queue order, the shard's before its PG's. An empty list means that
    // the condition calls for no event.
    std::vector<QNEventType> queued;
  } cases[] = {
      {"init down", 2, DiskDown, true, kDiskIn, {Shard(p, 2, 0, ISE_DW), PG(p, 3, RE_DOWN, 2)}},
      {"init up", 2, DiskUp, true, kDiskIn, {Shard(p, 2, 0, ISE_UP), PG(p, 3, RE_UP, 2)}},
      {"init dead", 2, DiskDead, true, kDiskIn, {Shard(p, 2, 0, ISE_DD), PG(p, 3, RE_DEAD, 2)}},
      {"init persisting", 2, PersistingForUp, true, kDiskIn, {}},
      {"init unknown to the disk manager", 2, DiskUp, false, kDiskIn,
       {Shard(p, 2, 0, ISE_DD), PG(p, 3, RE_DEAD, 2)}},
      {"init out", 2, DiskUp, true, kDiskOut, {Shard(p, 2, 0, ISE_DD), PG(p, 3, RE_DEAD, 2)}},
      {"init maintained while up", 2, DiskUp, true, kDiskMaintain,
       {Shard(p, 2, 0, ISE_DW), PG(p, 3, RE_DOWN, 2)}},
      {"recovery down", 4, DiskDown, true, kDiskIn,
       {Shard(p, 4, 1, RSE_DW), PG(p, 3, RE_DOWN, 4)}},
      {"recovery up", 4, DiskUp, true, kDiskIn, {Shard(p, 4, 1, RSE_UP), PG(p, 3, RE_UP, 4)}},
      {"migration down: no PG event", 5, DiskDown, true, kDiskIn, {Shard(p, 5, 2, MSE_DW)}},
      {"migration up", 5, DiskUp, true, kDiskIn, {Shard(p, 5, 2, MSE_UP), PG(p, 5, ME_UP, 5)}},
      {"migration dead", 5, DiskDead, true, kDiskIn,
       {Shard(p, 5, 2, MSE_DD), PG(p, 5, ME_DEAD, 5)}},
      {"migration maintained while up", 5, DiskUp, true, kDiskMaintain, {Shard(p, 5, 2, MSE_DW)}},
      {"vdisk of no PG", 6, DiskDown, true, kDiskIn, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one world, so events left from the case before would show up in this one's
    // comparison.
    world_.queue().PoolEventCollectInit();
    // The old entry goes first, so that a case with known false really finds no disk state, not
    // the one AddRoot or an earlier case left.
    world_.disk_states.states.erase(c.vdisk);
    if (c.known) world_.disk_states.states[c.vdisk] = c.state;
    world_.SetStatus(c.vdisk, c.status);
    EXPECT_EQ(Analyse(c.vdisk), c.queued);
    world_.SetStatus(c.vdisk, kDiskIn);
  }
}

TEST_F(VdiskEventsTest, MaintenanceTakesDownOnlyShardsThatAreUp) {
  // The disk itself stays up in this test and only the shard's state changes. In ISS_UPCK
  // maintenance queues nothing, while a sealed shard, ISS_UPSL, counts as up and is taken down.
  pg_->init_set.at(3)->shard_fsm = ISS_UPCK;
  world_.SetStatus(3, kDiskMaintain);
  EXPECT_TRUE(Analyse(3).empty());
  pg_->init_set.at(3)->shard_fsm = ISS_UPSL;
  EXPECT_EQ(Analyse(3), (std::vector<QNEventType>{Shard(pg_->pg_id, 3, 0, ISE_DW),
                                                  PG(pg_->pg_id, 3, RE_DOWN, 3)}));
}

TEST_F(VdiskEventsTest, AVdiskBothInitAndRecoveryQueuesBothRows) {
  // Vdisk 1 is already tied to this PG through its init shard, so it is not registered again. One
  // listing is enough for the analysis to cover both sets, and the PG's RE_DEAD is queued once for
  // each set, not merged.
  pg_->recovery_set.emplace(1, std::make_unique<ShardInfo>(1, pg_->pg_id, 1, RSS_UPRG,
                                                           kRecoveryShardFSM, 0, 0, 0));
  world_.disk_states.states[1] = DiskDead;
  EXPECT_EQ(Analyse(1),
            (std::vector<QNEventType>{
                Shard(pg_->pg_id, 1, 0, ISE_DD), PG(pg_->pg_id, 3, RE_DEAD, 1),
                Shard(pg_->pg_id, 1, 1, RSE_DD), PG(pg_->pg_id, 3, RE_DEAD, 1)}));
}

TEST_F(VdiskEventsTest, NoticesWithinTheWindowCollapseIntoTheLatestCondition) {
  world_.disk_states.states[1] = DiskDown;
  world_.pg().NotifyVdiskEvent(kTopoEventDown, 1);
  world_.timer.Advance(milliseconds(500));
  // The disk is back up 500 ms into the window. The condition is read when the window closes, so
  // the earlier down leaves no ISE_DW behind.
  world_.disk_states.states[1] = DiskUp;
  world_.pg().NotifyVdiskEvent(kTopoEventUp, 1);
  world_.pg().NotifyVdiskEvent(kTopoEventUp, 2);
  EXPECT_EQ(world_.timer.pending(), 1u);  // one window for all
  // The window runs from the first notice: 500 ms plus 1500 ms makes 2000 ms, and the later
  // notices do not extend it.
  world_.timer.Advance(milliseconds(1500));
  const uint32_t p = pg_->pg_id;
  const std::vector<QNEventType> queued = world_.queue().ExternalEvents();
  // Each vdisk once, from its condition now (both up); their order is the
  // batch's own.
  ASSERT_EQ(queued.size(), 4u);
  for (const QNEventType& e : queued) {
    EXPECT_TRUE(e == Shard(p, 1, 0, ISE_UP) || e == Shard(p, 2, 0, ISE_UP) ||
                e == PG(p, 3, RE_UP, 1) || e == PG(p, 3, RE_UP, 2))
        << e;
  }
}

TEST_F(VdiskEventsTest, AnalysisWaitsWhileInternalEventsAreQueued) {
  // This internal event is never handled in the test, so the analysis finds it still queued when
  // the window closes and puts itself off.
  world_.queue().PoolPGInterEventNotify(pg_->pg_id, kEventRWPG, RWE_RS);
  world_.disk_states.states[1] = DiskDown;
  world_.pg().NotifyVdiskEvent(kTopoEventDown, 1);
  world_.timer.Advance(milliseconds(2000));
  EXPECT_TRUE(world_.queue().ExternalEvents().empty());
  // The vdisk is kept, not dropped, so its notice is not lost while the analysis is held back.
  EXPECT_EQ(world_.pg().vdisk_events_waiting(), 1u);  // still waiting for its analysis
}

}  // namespace
}  // namespace dovex::orvo::testing
