// Stuck PGs pushed along by hand: the events of the force-up of an uncertain
// PG by its shards' disk states, and the danger force-up's rewrite of the
// shard sets with the force seal of an uncertain PG and what its completion
// queues.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "machine_world.h"
#include "store/master/quarnel/pg_management/pg_force_up.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using Events = std::vector<QNEventType>;

// Whether a captured record holds `text`.
bool Logged(LogCapture& log, const std::string& text) {
  for (const auto& record : log.Records()) {
    if (record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

class ForceUpTest : public OnePGMachineTest {
 protected:
  QNEventType Recover(int32_t event) const { return PGEvent(id(), kEventRecoverPG, event); }
  QNEventType Shard(uint32_t vdisk, uint32_t set, int32_t event) const {
    return ShardEvent(id(), vdisk, int32_t(set), event);
  }
};

TEST_F(ForceUpTest, AnUncertainPGsShardsOnUpDisksAreForcedUp) {
  const uint32_t up = world_.FreeVdisk(*pg_, 0), down = world_.FreeVdisk(*pg_, 1);
  world_.AddShard(*pg_, kRecoveryShardFSM, up, 0, RSS_DDRD);
  world_.AddShard(*pg_, kRecoveryShardFSM, down, 1, RSS_DDRD);
  world_.disk_states.states[down] = DiskDown;
  world_.disk_states.states[v_[1]] = DiskDead;
  world_.disk_states.states.erase(v_[2]);  // a disk the disk manager does not hold

  // Outside R_UCT nothing is queued.
  pg_->pg_fsm_table[kPGRecoverFSM] = R_SLG;
  ForceUpPG(*pg_);
  EXPECT_TRUE(world_.Take().external.empty());

  pg_->pg_fsm_table[kPGRecoverFSM] = R_UCT;
  LogCapture log;
  ForceUpPG(*pg_);
  EXPECT_EQ(world_.Take().external,
            (Events{Shard(up, kRecoveryShardFSM, RSE_FU), Shard(v_[0], kInitShardFSM, ISE_FU),
                    Recover(RE_UP)}));
  EXPECT_TRUE(Logged(log, ", vdisk_id(" + std::to_string(v_[2]) + ") is not exist."));
}

TEST_F(ForceUpTest, DangerForceUpKeepsOnlyFinishedShardsAndPutsWaitingOnesUp) {
  const uint32_t building = world_.FreeVdisk(*pg_, 0), built = world_.FreeVdisk(*pg_, 1);
  const uint32_t moving = world_.FreeVdisk(*pg_, 2), moved = world_.FreeVdisk(*pg_, 3);
  world_.AddShard(*pg_, kRecoveryShardFSM, building, 0, RSS_UPRG);
  world_.AddShard(*pg_, kRecoveryShardFSM, built, 0, RSS_UPRD);
  world_.AddShard(*pg_, kMigrationShardFSM, moving, 1, MSS_DWMGR);
  world_.AddShard(*pg_, kMigrationShardFSM, moved, 2, MSS_UPCMP);
  world_.SetInit(*pg_, {ISS_UPIG, ISS_UPCK, ISS_DOWN});
  pg_->pg_fsm_table[kPGRecoverFSM] = R_SLD;

  DangerForceUpPG(*pg_);
  EXPECT_EQ(pg_->recovery_set.size(), 1u);
  EXPECT_EQ(pg_->recovery_set.count(built), 1u);
  EXPECT_EQ(pg_->migration_set.size(), 1u);
  EXPECT_EQ(pg_->migration_set.count(moved), 1u);
  std::vector<uint32_t> listed;
  world_.pg().GetPgidVecByVdiskId(building, listed);
  world_.pg().GetPgidVecByVdiskId(moving, listed);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), id()), 0);
  EXPECT_EQ(pg_->init_set.at(v_[0])->shard_fsm, ISS_UPED);
  EXPECT_EQ(pg_->init_set.at(v_[1])->shard_fsm, ISS_UPED);
  EXPECT_EQ(pg_->init_set.at(v_[2])->shard_fsm, ISS_DOWN);
  // Not uncertain: no force seal; nothing queued either.
  EXPECT_EQ(world_.commands.size(), 0u);
  EXPECT_TRUE(world_.Take().external.empty());
}

TEST_F(ForceUpTest, AnUncertainPGIsForceSealedAsItNowIs) {
  world_.SetInit(*pg_, {ISS_UPED, ISS_UPCK, ISS_DOWN});
  pg_->pg_fsm_table[kPGRecoverFSM] = R_UCT;
  DangerForceUpPG(*pg_);
  ASSERT_EQ(world_.commands.Kinds(), std::vector<PGCmdIdx>{kCmdForceSeal});
  const SafePGInfo& sent = world_.commands.At(0).pg;
  EXPECT_EQ(sent.init_set.at(v_[1]).shard_fsm, ISS_UPED);

  // The completion: ISE_SS for the shards the copy held up, then RE_FCSS.
  LogCapture log;
  world_.commands.Finish(0, false, 0);
  EXPECT_EQ(world_.Take().external,
            (Events{Shard(v_[0], kInitShardFSM, ISE_SS), Shard(v_[1], kInitShardFSM, ISE_SS),
                    Recover(RE_FCSS)}));
  EXPECT_TRUE(Logged(log, ", is_discard(0) recovery finished and return throttle."));

  // A failed seal is reported after the event delay, and so is a replaced
  // one while the PG still waits for it; once the PG left R_UCT, a replaced
  // one never.
  DangerForceUpPG(*pg_);
  world_.commands.Finish(1, false, 2);
  EXPECT_TRUE(world_.Take().external.empty());
  EXPECT_EQ(world_.Delayed(), Events{Recover(RE_FCSF)});
  DangerForceUpPG(*pg_);
  world_.commands.Finish(2, true, 2);
  EXPECT_EQ(world_.Delayed(), Events{Recover(RE_FCSF)});
  DangerForceUpPG(*pg_);
  pg_->pg_fsm_table[kPGRecoverFSM] = R_SLD;
  world_.commands.Finish(3, true, 3);
  EXPECT_TRUE(world_.Delayed().empty());
  pg_->pg_fsm_table[kPGRecoverFSM] = R_UCT;

  // Without a command layer the seal fails at once.
  world_.pg().SetCommandLayer(nullptr);
  DangerForceUpPG(*pg_);
  EXPECT_EQ(world_.Delayed(), Events{Recover(RE_FCSF)});
}

}  // namespace
}  // namespace dovex::orvo::testing
