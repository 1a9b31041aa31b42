// The recovery and migration machines' whole roads through real event
// cycles: vdisk events and commands in, the machines' actions out, each
// step's state published in the pool's map before the next step's action.
// The commands are ended by the test as the agents would end them; every PG
// on the vdisk takes the same road, the one PG followed here among them.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "machine_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using std::chrono::milliseconds;

class MachineRoadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = world_.AddPool(4, 3);
    pg_ = &world_.PG(MakePGId(pool_, 0));
    v_ = world_.InitVdisks(*pg_);
  }
  // The PG as the pool's map holds it now.
  ::store::DBPGInfo Stored() {
    ::store::DBCDMapInfo map;
    EXPECT_TRUE(world_.maps.GetDBCDMapInfo(pool_, map));
    for (const ::store::DBPGInfo& pg : map.pgs_set()) {
      if (pg.pg_id() == pg_->pg_id) return pg;
    }
    ADD_FAILURE() << "PG not in the map";
    return {};
  }
  uint64_t Version() { return world_.maps.GetCDMapVerByPoolId(pool_); }
  // Ends every command sent so far with `ret`, as the agents would, and
  // lets the cycles run.
  void Agent(int ret) {
    for (size_t i : world_.commands.Unfinished()) world_.commands.Finish(i, false, ret);
    world_.Settle();
  }
  std::vector<PGCmdIdx> Kinds() { return world_.commands.KindsOf(pg_->pg_id); }

  MachineWorld world_;
  uint8_t pool_ = 0;
  PGInfo* pg_ = nullptr;
  std::vector<uint32_t> v_;
};

TEST_F(MachineRoadsTest, ADeadVdisksPGIsSealedGivenAReplacementBackfilledAndActiveAgain) {
  const uint32_t lost = v_[0];
  world_.disk_states.states[lost] = DiskDead;
  world_.pg().NotifyVdiskEvent(kTopoEventDead, lost);
  world_.timer.Advance(milliseconds(2000));  // the vdisk analysis
  uint64_t version = Version();
  world_.Settle();
  // Degraded, then sealing: the read-write machine reconstructs first.
  ASSERT_EQ(Kinds(), std::vector<PGCmdIdx>{kCmdSeal});
  EXPECT_EQ(pg_->pg_fsm_table[kPGRecoverFSM], R_SLG);
  EXPECT_EQ(pg_->pg_fsm_table[kPGRWFSM], RW_C);
  EXPECT_EQ(pg_->init_set.at(lost)->shard_fsm, ISS_DEAD);
  EXPECT_EQ(Stored().pg_fsm_table(kPGRecoverFSM), uint32_t(R_SLG));
  EXPECT_GT(Version(), version);

  version = Version();
  Agent(0);
  // Sealed on the two live shards, the dead position replaced, back-filling.
  ASSERT_EQ(Kinds(), (std::vector<PGCmdIdx>{kCmdSeal, kCmdBackfill}));
  EXPECT_EQ(pg_->pg_fsm_table[kPGRecoverFSM], R_BCF);
  for (uint32_t vdisk : {v_[1], v_[2]}) EXPECT_EQ(pg_->init_set.at(vdisk)->shard_fsm, ISS_UPSL);
  ASSERT_EQ(pg_->recovery_set.size(), 1u);
  const ShardInfo& replacement = *pg_->recovery_set.begin()->second;
  EXPECT_EQ(replacement.shard_pos, pg_->init_set.at(lost)->shard_pos);
  EXPECT_NE(world_.HostOf(replacement.vdisk_id), world_.HostOf(v_[1]));
  EXPECT_NE(world_.HostOf(replacement.vdisk_id), world_.HostOf(v_[2]));
  ::store::DBPGInfo stored = Stored();
  EXPECT_EQ(stored.pg_fsm_table(kPGRecoverFSM), uint32_t(R_BCF));
  ASSERT_EQ(stored.recovery_set_size(), 1);
  EXPECT_EQ(stored.recovery_set(0).vdisk_id(), replacement.vdisk_id);
  EXPECT_GT(Version(), version);
  // Every PG of the vdisk, placed in the same batch, has its own replacement
  // away from its live shards' hosts.
  for (const auto& [pg_id, pg] : world_.pg().GetAllPGsByPoolId(pool_)) {
    if (pg->init_set.count(lost) == 0) continue;
    ASSERT_EQ(pg->recovery_set.size(), 1u) << PGIDFormatter(pg_id);
    const uint32_t placed = pg->recovery_set.begin()->first;
    for (const auto& [vdisk, shard] : pg->init_set) {
      if (vdisk != lost) {
        EXPECT_NE(world_.HostOf(placed), world_.HostOf(vdisk));
      }
    }
  }

  Agent(0);
  // Back-filled: every position covered, active again, the new shard checked.
  EXPECT_EQ(Kinds(),
            (std::vector<PGCmdIdx>{kCmdSeal, kCmdBackfill, kCmdRecoverCheck}));
  EXPECT_EQ(pg_->pg_fsm_table[kPGRecoverFSM], R_ACT);
  EXPECT_EQ(pg_->recovery_set.begin()->second->shard_fsm, RSS_UPRD);
  EXPECT_EQ(Stored().recovery_set(0).shard_fsm(), uint32_t(RSS_UPRD));
  EXPECT_EQ(world_.throttle.Held(0), 0);
}

// An agent that finds a chunk inconsistent answers so each time it is
// asked: the check goes out again only after qn_gen_pg_event_ms, and the PG
// heals once a check succeeds.
TEST_F(MachineRoadsTest, AFailedCheckIsAskedAgainAfterTheRetryDelayThenThePGHeals) {
  InstalledRWActions rw_actions;
  const uint32_t lost = v_[0];
  world_.disk_states.states[lost] = DiskDead;
  world_.pg().NotifyVdiskEvent(kTopoEventDead, lost);
  world_.timer.Advance(milliseconds(2000));
  world_.Settle();
  Agent(0);  // sealed
  ASSERT_EQ(pg_->recovery_set.size(), 1u);
  const ShardInfo replacement = *pg_->recovery_set.begin()->second;
  Agent(0);  // back-filled
  ASSERT_EQ(Kinds().back(), kCmdRecoverCheck);
  const auto checks = [this] {
    const std::vector<PGCmdIdx> kinds = Kinds();
    return std::count(kinds.begin(), kinds.end(), kCmdRecoverCheck);
  };

  Agent(4);  // an inconsistent chunk
  EXPECT_EQ(checks(), 1);
  world_.timer.Advance(milliseconds(60000));
  world_.Settle();
  EXPECT_EQ(checks(), 2);

  Agent(0);
  EXPECT_EQ(pg_->pg_fsm_table[kPGRecoverFSM], R_ACT);
  EXPECT_EQ(pg_->pg_fsm_table[kPGRWFSM], RW_W);
  EXPECT_TRUE(pg_->recovery_set.empty());
  ASSERT_EQ(pg_->init_set.count(replacement.vdisk_id), 1u);
  EXPECT_EQ(pg_->init_set.at(replacement.vdisk_id)->shard_pos, replacement.shard_pos);
  EXPECT_EQ(pg_->init_set.count(lost), 0u);
  EXPECT_EQ(checks(), 2);
}

TEST_F(MachineRoadsTest, AFailedBackfillPlacesAnotherReplacement) {
  const uint32_t lost = v_[0];
  world_.disk_states.states[lost] = DiskDead;
  world_.pg().NotifyVdiskEvent(kTopoEventDead, lost);
  world_.timer.Advance(milliseconds(2000));
  world_.Settle();
  Agent(0);  // sealed
  ASSERT_EQ(pg_->recovery_set.size(), 1u);
  const uint32_t first = pg_->recovery_set.begin()->first;
  Agent(6);  // the new vdisk is full
  // The failed shard is dead; after qn_gen_pg_event_ms the PG is sealed
  // again, whose action looks for another vdisk.
  EXPECT_EQ(pg_->recovery_set.at(first)->shard_fsm, RSS_DDRG);
  world_.timer.Advance(milliseconds(60000));
  world_.Settle();
  EXPECT_EQ(pg_->pg_fsm_table[kPGRecoverFSM], R_BCF);
  ASSERT_EQ(pg_->recovery_set.size(), 1u);
  EXPECT_NE(pg_->recovery_set.begin()->first, first);
  EXPECT_EQ(Kinds().back(), kCmdBackfill);
}

TEST_F(MachineRoadsTest, AMigrationIsSealedCopiedCheckedAndCompleted) {
  const uint32_t target = world_.FreeVdiskBeside(*pg_, v_[0]);
  std::string message;
  ASSERT_TRUE(world_.pg().MigratePG(pg_->pg_id, v_[0], target, message)) << message;
  world_.Settle();
  ASSERT_EQ(Kinds(), std::vector<PGCmdIdx>{kCmdMigrationSeal});
  EXPECT_EQ(pg_->pg_fsm_table[kPGMigrationFSM], M_SLG);
  EXPECT_EQ(Stored().pg_fsm_table(kPGMigrationFSM), uint32_t(M_SLG));
  Agent(0);
  ASSERT_EQ(Kinds(),
            (std::vector<PGCmdIdx>{kCmdMigrationSeal, kCmdMigration}));
  EXPECT_EQ(pg_->pg_fsm_table[kPGMigrationFSM], M_WKG);
  Agent(0);
  // Migrated, checked, completed: the fast check goes out from M_CMP.
  EXPECT_EQ(Kinds(),
            (std::vector<PGCmdIdx>{kCmdMigrationSeal, kCmdMigration, kCmdMigrationCheck}));
  EXPECT_EQ(pg_->pg_fsm_table[kPGMigrationFSM], M_CMP);
  EXPECT_EQ(pg_->migration_set.at(target)->shard_fsm, MSS_UPCMP);
  EXPECT_EQ(Stored().migration_set(0).shard_fsm(), uint32_t(MSS_UPCMP));
  EXPECT_EQ(world_.throttle.Held(0), 0);
}

// A vdisk of a migrating PG dies while the migration seals. The recovery's
// seal replaces the migration seal, whose retry (every qn_gen_pg_event_ms)
// replaces in turn whatever recovery command runs then: the seal, or the
// back-fill when the seal was answered first. A replaced recovery command
// is sent again later, so the PG still ends active with its lost position
// back-filled.
struct UnderMigrationCase {
  const char* what;
  bool seal_answered_first;  // the back-fill runs when the retry comes
  int32_t replaced_in;       // the recovery state whose command is replaced
};

void RecoverUnderMigration(const UnderMigrationCase& c) {
  MachineWorld world;
  const uint8_t pool = world.AddPool(4, 3);
  PGInfo& pg = world.PG(MakePGId(pool, 0));
  const std::vector<uint32_t> v = world.InitVdisks(pg);
  world.Settle();
  world.commands.ReplaceUnfinished(true);
  const uint32_t target = world.FreeVdiskBeside(pg, v[0]);
  std::string message;
  ASSERT_TRUE(world.pg().MigratePG(pg.pg_id, v[0], target, message)) << message;
  world.Settle();
  ASSERT_EQ(world.commands.KindsOf(pg.pg_id), std::vector<PGCmdIdx>{kCmdMigrationSeal});

  const uint32_t lost = v[1];
  world.disk_states.states[lost] = DiskDead;
  world.pg().NotifyVdiskEvent(kTopoEventDead, lost);
  world.timer.Advance(milliseconds(2000));  // the vdisk analysis
  world.Settle();
  ASSERT_EQ(world.commands.KindsOf(pg.pg_id),
            (std::vector<PGCmdIdx>{kCmdMigrationSeal, kCmdSeal}));
  EXPECT_EQ(pg.pg_fsm_table[kPGRecoverFSM], R_SLG);
  if (c.seal_answered_first) {
    size_t seal = 0;  // the PG's latest command
    for (size_t i = 0; i < world.commands.size(); ++i) {
      if (world.commands.At(i).pg.pg_id == pg.pg_id) seal = i;
    }
    world.commands.Finish(seal, false, 0);
    world.Settle();
    EXPECT_EQ(world.commands.KindsOf(pg.pg_id).back(), kCmdBackfill);
  }
  EXPECT_EQ(pg.pg_fsm_table[kPGRecoverFSM], c.replaced_in);

  // The migration seal's retry replaces the running recovery command.
  world.timer.Advance(milliseconds(60000));
  world.Settle();
  EXPECT_EQ(world.commands.KindsOf(pg.pg_id).back(), kCmdMigrationSeal);

  // Agents that always succeed from now on.
  for (int round = 0; round < 10 && pg.pg_fsm_table[kPGRecoverFSM] != R_ACT; ++round) {
    ASSERT_TRUE(world.AnswerAsAgents()) << "round " << round;
    world.timer.Advance(milliseconds(60000));
    world.Settle();
  }
  ASSERT_TRUE(world.AnswerAsAgents());
  EXPECT_EQ(pg.pg_fsm_table[kPGRecoverFSM], R_ACT);
  EXPECT_EQ(pg.pg_fsm_table[kPGMigrationFSM], M_CMP);
  ASSERT_EQ(pg.recovery_set.size(), 1u);
  const ShardInfo& replacement = *pg.recovery_set.begin()->second;
  EXPECT_EQ(replacement.shard_pos, pg.init_set.at(lost)->shard_pos);
  EXPECT_EQ(replacement.shard_fsm, RSS_UPRD);
  EXPECT_EQ(world.throttle.Held(0), 0);
}

TEST(MachineRoadsUnderMigrationTest, APGWhoseVdiskDiesDuringAMigrationIsStillRecovered) {
  const UnderMigrationCase cases[] = {
      {"sealing", false, R_SLG},
      {"back-filling", true, R_BCF},
  };
  for (const UnderMigrationCase& c : cases) {
    SCOPED_TRACE(c.what);
    RecoverUnderMigration(c);
  }
}

// The verdict on the vdisk of a recovered shard comes just as the shard's
// check passes: the vdisk's analysis queues the recovery shard's events, and
// the reconstruction folds the shard into the init set before they are
// admitted. The init shard now on that vdisk takes the verdict, so that the
// PG that the vdisk's PG event degraded heals once the vdisk has died.
struct VerdictOnAFoldedShardCase {
  const char* what;
  QNDiskState verdict;               // on the recovered shard's vdisk
  int32_t shard_event;               // the recovery shard's event the analysis queues
  std::vector<int32_t> init_states;  // the init shard's states that take the verdict
  bool dies_later;                   // a dead verdict follows
};

void HealAfterAVerdictOnAFoldedShard(const VerdictOnAFoldedShardCase& c) {
  MachineWorld world;
  InstalledRWActions rw_actions;
  const uint8_t pool = world.AddPool(4, 3);
  PGInfo& pg = world.PG(MakePGId(pool, 0));
  const auto verdict = [&](uint32_t vdisk, QNDiskState state) {
    world.disk_states.states[vdisk] = state;
    world.pg().NotifyVdiskEvent(kTopoEventDead, vdisk);
  };
  const auto answer = [&] {
    for (size_t i : world.commands.Unfinished()) world.commands.Finish(i, false, 0);
  };
  const uint32_t lost = world.InitVdisks(pg)[0];
  verdict(lost, DiskDead);
  world.timer.Advance(milliseconds(2000));
  world.Settle();
  answer();  // sealed
  world.Settle();
  answer();  // back-filled
  world.Settle();
  ASSERT_EQ(world.commands.KindsOf(pg.pg_id).back(), kCmdRecoverCheck);
  ASSERT_EQ(pg.recovery_set.size(), 1u);
  const uint32_t fresh = pg.recovery_set.begin()->first;

  // The check passes 1 ms before the vdisk's analysis falls due.
  verdict(fresh, c.verdict);
  world.timer.Advance(milliseconds(1999));
  answer();
  world.timer.Advance(milliseconds(1));
  const std::vector<QNEventType> queued = world.queue().ExternalEvents();
  const auto place = [&](const QNEventType& event) {
    return std::find(queued.begin(), queued.end(), event) - queued.begin();
  };
  const QNEventType shard_event = ShardEvent(pg.pg_id, fresh, kEventRecoveryShard, c.shard_event);
  ASSERT_LT(place(shard_event), ptrdiff_t(queued.size()));
  ASSERT_LT(place(PGEvent(pg.pg_id, kEventRWPG, RWE_RC)), place(shard_event));
  world.Settle();
  ASSERT_EQ(pg.init_set.count(fresh), 1u);
  const int32_t told = pg.init_set.at(fresh)->shard_fsm;
  EXPECT_EQ(std::count(c.init_states.begin(), c.init_states.end(), told), 1) << "state " << told;

  if (c.dies_later) {
    verdict(fresh, DiskDead);
    world.timer.Advance(milliseconds(2000));
  }
  EXPECT_TRUE(world.AnswerAsAgents());
  EXPECT_EQ(pg.pg_fsm_table[kPGRWFSM], RW_W);
  EXPECT_EQ(pg.pg_fsm_table[kPGRecoverFSM], R_ACT);
  EXPECT_EQ(pg.init_set.size(), 3u);
  EXPECT_EQ(pg.init_set.count(lost), 0u);
  EXPECT_EQ(pg.init_set.count(fresh), 0u);
  for (const auto& [vdisk, shard] : pg.init_set) EXPECT_EQ(shard->shard_fsm, ISS_UPED) << vdisk;
  EXPECT_TRUE(pg.recovery_set.empty());
}

TEST(MachineRoadsFoldTest, AVerdictOnARecoveredShardFoldedMeanwhileReachesItsInitShard) {
  const VerdictOnAFoldedShardCase cases[] = {
      {"dead", DiskDead, RSE_DD, {ISS_DDSL, ISS_DEAD}, false},
      {"down, dead later", DiskDown, RSE_DW, {ISS_DWSL, ISS_DOWN}, true},
  };
  for (const VerdictOnAFoldedShardCase& c : cases) {
    SCOPED_TRACE(c.what);
    HealAfterAVerdictOnAFoldedShard(c);
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
