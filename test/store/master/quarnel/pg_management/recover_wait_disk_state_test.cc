// The waiting-for-disk recovery state: replacement recovery shards for the
// dead positions of a 3-copy PG, placed by the real placement engine on a
// root of 4 hosts x 3 vdisks.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "machine_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using Events = std::vector<QNEventType>;

class WaitDiskStateTest : public OnePGMachineTest {
 protected:
  // The base fixture has to run first, as it provides the PG whose state is set here.
  void SetUp() override {
    OnePGMachineTest::SetUp();
    pg_->pg_fsm_table[kPGRecoverFSM] = R_WTD;
  }
  uint8_t Pos(size_t i) const { return pg_->init_set.at(v_[i])->shard_pos; }
  QNEventType Recover(int32_t event) const { return PGEvent(pg_->pg_id, kEventRecoverPG, event); }
  bool Indexed(uint32_t vdisk) {
    const std::vector<uint32_t>* pgs = world_.pg().GetPGIdsByVDiskID(vdisk);
    // A vdisk for which the index has no list counts as not holding the PG.
    return pgs != nullptr && std::count(pgs->begin(), pgs->end(), pg_->pg_id) > 0;
  }
  // The recovery shards at the position, by vdisk.
  std::vector<const ShardInfo*> AtPosition(uint8_t pos) {
    // The pointers still belong to the recovery set and are good only until their shards are
    // deleted.
    std::vector<const ShardInfo*> out;
    for (const auto& entry : pg_->recovery_set) {
      if (entry.second->shard_pos == pos) out.push_back(entry.second.get());
    }
    return out;
  }
};

TEST_F(WaitDiskStateTest, ACoveredDeadPositionNeedsNoVdisk) {
  world_.SetInit(*pg_, {ISS_DEAD, ISS_UPSL, ISS_UPSL});
  // RSS_DWRG is down but not dead. Such a shard may come back, so it still covers position 0 and
  // no second one is placed.
  world_.AddShard(*pg_, kRecoveryShardFSM, world_.FreeVdisk(*pg_), Pos(0), RSS_DWRG);
  WAIT_VDISKAction(pg_);
  EXPECT_EQ(world_.Take().internal, Events{Recover(RE_DSKR_ASSIGNED)});
  EXPECT_EQ(pg_->recovery_set.size(), 1u);
}

TEST_F(WaitDiskStateTest, ADeadPositionGetsANewShardInPlaceOfItsDeadRecoveryShard) {
  // A generation other than the usual starting values shows that the new shard takes both of its
  // generations from the PG.
  pg_->pg_gen = 5;
  world_.SetInit(*pg_, {ISS_DDSL, ISS_UPSL, ISS_DOWN});  // a down shard is not replaced
  const uint32_t dead_recovery = world_.FreeVdisk(*pg_);
  // Unlike a down recovery shard, a dead one does not cover its position: it is removed from the
  // set and from the vdisk index, and its vdisk is not chosen again.
  world_.AddShard(*pg_, kRecoveryShardFSM, dead_recovery, Pos(0), RSS_DDRD);
  LogCapture log;
  WAIT_VDISKAction(pg_);
  EXPECT_EQ(world_.Take().internal, Events{Recover(RE_DSKR_ASSIGNED)});
  EXPECT_EQ(pg_->ShardFind(int(dead_recovery)), nullptr);
  EXPECT_FALSE(Indexed(dead_recovery));
  ASSERT_EQ(pg_->recovery_set.size(), 1u);
  const ShardInfo& added = *pg_->recovery_set.begin()->second;
  EXPECT_EQ(added.shard_pos, Pos(0));
  EXPECT_EQ(added.shard_fsm, RSS_UPRG);
  EXPECT_EQ(added.shard_fsm_idx, kRecoveryShardFSM);
  EXPECT_EQ(added.pg_gen, 5u);
  EXPECT_EQ(added.shard_gen, 5u);
  EXPECT_EQ(added.max_chunk_id, 0u);
  EXPECT_EQ(pg_->init_set.count(added.vdisk_id), 0u);
  EXPECT_NE(added.vdisk_id, dead_recovery);
  EXPECT_TRUE(Indexed(added.vdisk_id));
  EXPECT_EQ(pg_->init_set.size(), 3u);  // the dead init shard stays
  // Exactly one choice of one vdisk is expected: position 0 needs a shard, and the down shard at
  // the third position must not add to the count.
  int choices = 0;
  for (const CapturedRecord& record : log.Records()) {
    if (record.message.find(", alloc new vdisk cnt: 1, same disk: 0.") != std::string::npos) {
      ++choices;
    }
  }
  EXPECT_EQ(choices, 1);
}

// Both shards are chosen in one run of the action, and each must land on its own position rather
// than both on the first.
TEST_F(WaitDiskStateTest, TwoDeadPositionsGetOneShardEach) {
  world_.SetInit(*pg_, {ISS_DEAD, ISS_DEAD, ISS_UPSL});
  WAIT_VDISKAction(pg_);
  EXPECT_EQ(world_.Take().internal, Events{Recover(RE_DSKR_ASSIGNED)});
  EXPECT_EQ(AtPosition(Pos(0)).size(), 1u);
  EXPECT_EQ(AtPosition(Pos(1)).size(), 1u);
  EXPECT_EQ(pg_->recovery_set.size(), 2u);
}

TEST_F(WaitDiskStateTest, TooFewVdisksAssignNothingAndLookAgainLater) {
  world_.SetInit(*pg_, {ISS_DEAD, ISS_DEAD, ISS_UPSL});
  // One vdisk left outside the PG.
  for (size_t n = 1; n < world_.vdisks.size() - 3; ++n) {
    // With 12 vdisks and 3 of them in the PG, n runs from 1 to 8. That takes out eight of the nine
    // free vdisks and leaves the one at index 0.
    world_.SetStatus(world_.FreeVdisk(*pg_, n), kDiskOut);
  }
  WAIT_VDISKAction(pg_);
  EXPECT_TRUE(world_.Take().internal.empty());
  // One vdisk would do for one of the two dead positions, but the assignment is all or nothing, so
  // neither gets a shard. RE_DSKF then comes after a delay instead of RE_DSKR_ASSIGNED.
  EXPECT_TRUE(pg_->recovery_set.empty());
  EXPECT_EQ(world_.Delayed(), Events{Recover(RE_DSKF)});
}

// Placement never offers a vdisk of the PG; were it to, the choice is
// refused rather than putting two shards of the PG on one vdisk.
TEST(ReplacementChoiceTest, AVdiskOfThePGOrAVdiskTwiceIsRefused) {
  // Built by hand with vdisks 1 and 2 in the init set, 3 in the recovery set and 4 in the
  // migration set, so that a clash with each set can be tried.
  PGInfo pg;
  pg.pg_id = MakePGId(1, 0);
  pg.init_set.emplace(1, std::make_unique<ShardInfo>(1, pg.pg_id, 1, ISS_UPSL, 0, 0, 0, 0));
  pg.init_set.emplace(2, std::make_unique<ShardInfo>(2, pg.pg_id, 1, ISS_DEAD, 0, 1, 0, 0));
  pg.recovery_set.emplace(3, std::make_unique<ShardInfo>(3, pg.pg_id, 1, RSS_UPRG, 1, 1, 0, 0));
  pg.migration_set.emplace(4, std::make_unique<ShardInfo>(4, pg.pg_id, 1, MSS_UPMGR, 2, 0, 0, 0));
  // An empty choice passes, as it clashes with nothing. {7, 2} fails although the init shard on 2
  // is dead, and {8, 9, 8} fails although its equal ids are not neighbours.
  const std::pair<std::vector<uint32_t>, bool> cases[] = {
      {{}, true},      {{7}, true},  {{7, 8}, true}, {{1}, false},    {{7, 2}, false},
      {{3, 7}, false}, {{4}, false}, {{7, 7}, false}, {{8, 9, 8}, false},
  };
  for (const auto& [chosen, usable] : cases) {
    EXPECT_EQ(ReplacementChoiceUsable(pg, chosen), usable) << ::testing::PrintToString(chosen);
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
