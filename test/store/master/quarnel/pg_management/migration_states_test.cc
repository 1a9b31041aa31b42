// The migration machine's states on a 3-copy PG: sealing for the migration,
// copying to the migration shards within the recovery bandwidth, checking,
// and the completed state's fast check, with each command's outcomes.
#include <vector>

#include <gtest/gtest.h>

#include "machine_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using Events = std::vector<QNEventType>;
using Hosts = std::vector<uint32_t>;

// Each test puts the PG into a state by hand, by writing its state table and its init and
// migration shards, then calls one action directly. It reads back what the action left: events in
// the external, internal or delayed queue, commands sent, and bandwidth asked of the throttle.
// Nothing here runs the queued events, so a state set once holds until the test changes it, and a
// command's completion is played by Finish with the command's index.
class MigrationStatesTest : public OnePGMachineTest {
 protected:
  uint8_t Pos(size_t i) const { return pg_->init_set.at(v_[i])->shard_pos; }
  QNEventType Migration(int32_t event) const { return PGEvent(id(), kEventMigrationPG, event); }
  QNEventType RW(int32_t event) const { return PGEvent(id(), kEventRWPG, event); }
  QNEventType MShard(uint32_t vdisk, int32_t event) const {
    return ShardEvent(id(), vdisk, kEventMigrationShard, event);
  }
  // Replaces the migration set with one shard per state, moving init
  // positions 0, 1, ... in turn; their vdisks, ascending.
  std::vector<uint32_t> Migrating(const std::vector<int32_t>& states) {
    // The ids are copied out first because ShardDelete changes migration_set, and deleting inside
    // the loop over it would invalidate the loop's iterator.
    std::vector<uint32_t> old;
    for (const auto& entry : pg_->migration_set) old.push_back(entry.first);
    for (uint32_t vdisk : old) pg_->ShardDelete(kMigrationShardFSM, vdisk);
    for (size_t i = 0; i < states.size(); ++i) {
      // Shard i takes the position of init shard i, so `states` can't be longer than the init set:
      // two states move positions 0 and 1. Each shard is added before the next free vdisk is asked
      // for, so the two don't collide.
      world_.AddShard(*pg_, kMigrationShardFSM, world_.FreeVdisk(*pg_), Pos(i), states[i]);
    }
    std::vector<uint32_t> vdisks;
    for (const auto& entry : pg_->migration_set) vdisks.push_back(entry.first);
    return vdisks;
  }
};

TEST_F(MigrationStatesTest, WorkingWithNothingToCopyReturnsAtOnce) {
  // A dead shard is enough to return: the first two cases still have an MSS_UPMGR shard and all
  // sources up. The third has sources but no MSS_UPMGR shard, and the last has one to copy but no
  // init shard in ISS_UPED or ISS_UPSL to copy from.
  struct Case {
    const char* name;
    std::vector<int32_t> init;
    std::vector<int32_t> migration;
  } cases[] = {
      {"a dead migration shard", {ISS_UPED, ISS_UPED, ISS_UPED}, {MSS_UPMGR, MSS_DDMGR}},
      {"a dead migrated shard", {ISS_UPED, ISS_UPED, ISS_UPED}, {MSS_DDCMP, MSS_UPMGR}},
      {"nothing up to migrate", {ISS_UPED, ISS_UPED, ISS_UPED}, {MSS_UPCMP, MSS_DWMGR, MSS_DWCMP}},
      {"no source", {ISS_DOWN, ISS_UPIG, ISS_UPCK}, {MSS_UPMGR}},
  };
  pg_->pg_fsm_table[kPGMigrationFSM] = M_WKG;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.SetInit(*pg_, c.init);
    Migrating(c.migration);
    MIGRATION_WORKINGAction(pg_);
    EXPECT_EQ(world_.Take().external, Events{Migration(ME_RET)});
    // A charge made here would have no command whose completion could give it back.
    EXPECT_TRUE(world_.throttle.calls.empty());
    EXPECT_EQ(world_.commands.size(), 0u);
  }
}

TEST_F(MigrationStatesTest, WorkingChargesTheMigrationsHostsAndSendsIt) {
  pg_->pg_fsm_table[kPGMigrationFSM] = M_WKG;
  // Position 1 is down, so only the hosts of positions 0 and 2 are charged as sources; likewise
  // only the migration shard that is up is charged as a destination.
  world_.SetInit(*pg_, {ISS_UPSL, ISS_DOWN, ISS_UPED});
  const std::vector<uint32_t> m = Migrating({MSS_UPMGR, MSS_DWMGR});
  // Migrating returns vdisks in ascending order, not in the order of the states, so the shard that
  // is up has to be looked up.
  const uint32_t up = pg_->migration_set.at(m[0])->shard_fsm == MSS_UPMGR ? m[0] : m[1];
  MIGRATION_WORKINGAction(pg_);
  ASSERT_EQ(world_.throttle.calls.size(), 1u);
  EXPECT_EQ(world_.throttle.calls[0].src, (Hosts{world_.HostOf(v_[0]), world_.HostOf(v_[2])}));
  EXPECT_EQ(world_.throttle.calls[0].dst, Hosts{world_.HostOf(up)});
  EXPECT_EQ(world_.throttle.calls[0].bw, 64u);
  EXPECT_EQ(world_.commands.Kinds(), std::vector<PGCmdIdx>{kCmdMigration});
  EXPECT_TRUE(world_.Take().external.empty());
}

TEST_F(MigrationStatesTest, WorkingRefusedReturnsLater) {
  world_.throttle.admit = false;
  pg_->pg_fsm_table[kPGMigrationFSM] = M_WKG;
  Migrating({MSS_UPMGR});
  MIGRATION_WORKINGAction(pg_);
  EXPECT_EQ(world_.commands.size(), 0u);
  // The event is delayed, unlike the immediate ME_RET when there is nothing to copy: an immediate
  // one would ask again while the throttle still refuses.
  EXPECT_EQ(world_.Delayed(), Events{Migration(ME_RET)});
}

TEST_F(MigrationStatesTest, MigrationOutcomes) {
  struct Case {
    const char* name;
    bool is_discard;
    int ret;
    bool regenerated;
    bool succeeded;
  } cases[] = {
      {"success", false, 0, false, true},
      {"failure", false, 2, false, false},
      {"replaced", true, 3, false, false},
      {"older generation", false, 0, true, false},
  };
  pg_->pg_fsm_table[kPGMigrationFSM] = M_WKG;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that this case's command has index 0 and the two throttle calls
    // counted below are its own.
    world_.commands.Clear();
    world_.throttle.calls.clear();
    // The command goes out with generation 1; the last case then raises the PG to 2, which fails a
    // command that itself returned 0.
    pg_->pg_gen = 1;
    const std::vector<uint32_t> m = Migrating({MSS_UPMGR, MSS_UPMGR});
    MIGRATION_WORKINGAction(pg_);
    ASSERT_EQ(world_.commands.size(), 1u);
    world_.Take();
    // Meanwhile one shard went down, and one more shard was migrated.
    pg_->migration_set.at(m[1])->shard_fsm = MSS_DWMGR;
    const uint32_t extra = world_.FreeVdisk(*pg_);
    world_.AddShard(*pg_, kMigrationShardFSM, extra, Pos(2), MSS_UPCMP);
    if (c.regenerated) pg_->pg_gen = 2;
    world_.commands.Finish(0, c.is_discard, c.ret);
    // One call charges the bandwidth and one gives it back, whatever the outcome.
    EXPECT_EQ(world_.throttle.calls.size(), 2u);
    EXPECT_EQ(world_.throttle.Held(0), 0);
    // On success m[1] gets MSE_MS although it is down by now, and the extra shard gets nothing:
    // three events. On failure the extra shard is dropped with the other two: four events.
    Events expected;
    if (c.succeeded) {
      // The shards that were migrating when the command went out.
      expected = {MShard(m[0], MSE_MS), MShard(m[1], MSE_MS), Migration(ME_RET)};
    } else {
      // Every shard of the set as it is now.
      for (const auto& entry : pg_->migration_set) expected.push_back(MShard(entry.first, MSE_DD));
      expected.push_back(Migration(ME_RET));
    }
    EXPECT_EQ(world_.Take().external, expected);
  }
}

TEST_F(MigrationStatesTest, SealingWaitsForReconstructionThenSeals) {
  pg_->pg_fsm_table[kPGMigrationFSM] = M_SLG;
  Migrating({MSS_UPMGR});
  // The PG's 12 and the shards' 5 differ from each other and from 0, so the checks below show that
  // neither is carried over: the command has msc 0 and the shards keep 5.
  pg_->max_sealed_chunk = 12;
  for (auto& entry : pg_->init_set) entry.second->max_chunk_id = 5;
  MIGRATION_SEALINGAction(pg_);
  EXPECT_EQ(world_.Take().internal, (Events{RW(RWE_MS), Migration(ME_SELF)}));
  EXPECT_EQ(world_.commands.size(), 0u);

  // Until the read-write machine is in RW_C the action only asks it again and requeues itself; now
  // it sends the seal.
  pg_->pg_fsm_table[kPGRWFSM] = RW_C;
  MIGRATION_SEALINGAction(pg_);
  EXPECT_EQ(world_.Take().internal, Events{RW(RWE_MS)});
  ASSERT_EQ(world_.commands.Kinds(), std::vector<PGCmdIdx>{kCmdMigrationSeal});
  EXPECT_EQ(world_.commands.At(0).pg.msc, 0u);
  for (const auto& entry : pg_->init_set) EXPECT_EQ(entry.second->max_chunk_id, 5u);

  // With no init shard left in ISS_UPED or ISS_UPSL, the migration ends with ME_CMP instead of
  // sealing.
  world_.SetInit(*pg_, {ISS_DOWN, ISS_DEAD, ISS_UPIG});
  MIGRATION_SEALINGAction(pg_);
  EXPECT_EQ(world_.Take().internal, (Events{RW(RWE_MS), Migration(ME_CMP)}));
}

TEST_F(MigrationStatesTest, SealCompletionOutcomes) {
  pg_->pg_fsm_table[kPGRWFSM] = RW_C;
  world_.SetInit(*pg_, {ISS_UPED, ISS_UPSL, ISS_UPED});
  const std::vector<uint32_t> m = Migrating({MSS_UPMGR});
  // Four seals are in flight, one for each outcome below.
  for (int run = 0; run < 4; ++run) MIGRATION_SEALINGAction(pg_);
  world_.Take();
  world_.commands.Finish(0, false, 0);
  // Only the two ISS_UPED shards get ISE_SS; the one in ISS_UPSL gets no event.
  EXPECT_EQ(world_.Take().external,
            (Events{ShardEvent(id(), v_[0], kEventInitShard, ISE_SS),
                    ShardEvent(id(), v_[2], kEventInitShard, ISE_SS), Migration(ME_SELS)}));
  world_.commands.Finish(1, false, 2);
  EXPECT_EQ(world_.Take().external, Events{MShard(m[0], MSE_DD)});
  EXPECT_EQ(world_.Delayed(), Events{Migration(ME_SELF)});
  world_.commands.Finish(2, true, 3);  // replaced: a failure too
  EXPECT_EQ(world_.Take().external, Events{MShard(m[0], MSE_DD)});
  EXPECT_EQ(world_.Delayed(), Events{Migration(ME_SELF)});
  // The seal returns 0, but it was sent under the generation before this one, so it counts as a
  // failure.
  pg_->pg_gen += 1;
  world_.commands.Finish(3, false, 0);
  EXPECT_EQ(world_.Take().external, Events{MShard(m[0], MSE_DD)});
  EXPECT_EQ(world_.Delayed(), Events{Migration(ME_SELF)});
}

TEST_F(MigrationStatesTest, CheckingEndsOrWorksAgain) {
  constexpr int32_t kWaits = -1;
  // An MSS_UPMGR shard means ME_REDO even beside a down one; down shards without it wait, and dead
  // ones hold nothing up. Too few init shards outweigh this: the last case ends with ME_CMP though
  // its only migration shard is down.
  struct Case {
    const char* name;
    std::vector<int32_t> init;
    std::vector<int32_t> migration;
    int32_t event;  // kWaits: none
  } cases[] = {
      {"no migration shard", {ISS_UPED, ISS_UPED, ISS_UPED}, {}, ME_CMP},
      {"all migrated", {ISS_UPED, ISS_UPED, ISS_UPED}, {MSS_UPCMP, MSS_UPCMP}, ME_CMP},
      {"migrated or dead", {ISS_UPED, ISS_UPED, ISS_UPED}, {MSS_UPCMP, MSS_DDMGR, MSS_DDCMP},
       ME_CMP},
      {"one still to copy", {ISS_UPED, ISS_UPED, ISS_UPED}, {MSS_UPCMP, MSS_UPMGR}, ME_REDO},
      {"the shards left down wait for their vdisks", {ISS_UPED, ISS_DOWN, ISS_UPED},
       {MSS_DWCMP, MSS_UPCMP, MSS_DWMGR}, kWaits},
      {"one down beside one still to copy", {ISS_UPED, ISS_UPED, ISS_UPED},
       {MSS_DWCMP, MSS_UPMGR}, ME_REDO},
      {"one still to copy, too few shards", {ISS_DOWN, ISS_DEAD, ISS_UPIG}, {MSS_DWMGR}, ME_CMP},
  };
  pg_->pg_fsm_table[kPGMigrationFSM] = M_CHK;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.SetInit(*pg_, c.init);
    Migrating(c.migration);
    MIGRATION_CHECKAction(pg_);
    EXPECT_EQ(world_.Take().internal, c.event == kWaits ? Events{} : Events{Migration(c.event)});
  }
}

TEST_F(MigrationStatesTest, CompletedChecksOnlyAWholeMigration) {
  MIGRATION_COMPLETEDAction(pg_);  // a PG that never migrated
  MachineWorld::Queued queued = world_.Take();
  EXPECT_EQ(queued.internal, Events{RW(RWE_MC)});
  EXPECT_TRUE(queued.external.empty());

  // One migrated shard down is enough to skip the check: both shards are dropped, and RWE_MC goes
  // out at once.
  const std::vector<uint32_t> m = Migrating({MSS_UPCMP, MSS_DWCMP});
  MIGRATION_COMPLETEDAction(pg_);
  queued = world_.Take();
  EXPECT_EQ(queued.external, (Events{MShard(m[0], MSE_DD), MShard(m[1], MSE_DD)}));
  EXPECT_EQ(queued.internal, Events{RW(RWE_MC)});
  EXPECT_EQ(world_.commands.size(), 0u);

  Migrating({MSS_UPCMP, MSS_UPCMP});
  MIGRATION_COMPLETEDAction(pg_);
  EXPECT_EQ(world_.commands.Kinds(), std::vector<PGCmdIdx>{kCmdMigrationCheck});
  // RWE_MC is held back until the check completes.
  EXPECT_TRUE(world_.Take().internal.empty());
}

TEST_F(MigrationStatesTest, CheckCompletionOutcomes) {
  const std::vector<uint32_t> m = Migrating({MSS_UPCMP, MSS_UPCMP});
  // Of the four checks sent, only the last has no run of the action after it, so it is the one
  // finished as the success.
  for (int run = 0; run < 4; ++run) MIGRATION_COMPLETEDAction(pg_);
  world_.Take();
  const Events dead{MShard(m[0], MSE_DD), MShard(m[1], MSE_DD)};
  world_.commands.Finish(3, false, 0);
  EXPECT_EQ(world_.Take().external, Events{RW(RWE_MC)});
  world_.commands.Finish(2, false, 4);  // an inconsistent chunk
  // A failed check drops both shards but still sends RWE_MC last, so the read-write machine hears
  // of the end either way.
  Events failed = dead;
  failed.push_back(RW(RWE_MC));
  EXPECT_EQ(world_.Take().external, failed);
  world_.commands.Finish(1, true, 3);
  EXPECT_EQ(world_.Take().external, failed);
  pg_->epoch += 1;  // an action ran since the check was sent
  world_.commands.Finish(0, false, 0);
  EXPECT_EQ(world_.Take().external, failed);
}

}  // namespace
}  // namespace dovex::orvo::testing
