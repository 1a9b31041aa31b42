// An operator's PG migration: its checks in their order, and what an
// accepted request adds.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "pg_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;

class PGMigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.AddRoot(3, 3);  // vdisks 1..9
    pg_ = world_.AddPG(2, 5, {1, 4, 7});
    pg_->recovery_set.emplace(2, std::make_unique<ShardInfo>(2, pg_->pg_id, 1, RSS_UPRG,
                                                             kRecoveryShardFSM, 1, 0, 0));
  }
  std::string Refusal(std::map<uint32_t, uint32_t> pairs, uint32_t pg_id = MakePGId(2, 5)) {
    std::string message = "untouched";
    EXPECT_FALSE(world_.pg().MigratePGMultipleDisks(pg_id, pairs, message));
    return message;
  }

  PGWorld world_;
  PGInfo* pg_ = nullptr;
};

TEST_F(PGMigrateTest, ChecksInOrder) {
  world_.SetStatus(8, kDiskOut);
  world_.SetStatus(9, kDiskMaintain);
  world_.disk_states.states[6] = DiskDown;
  world_.disk_states.states.erase(5);
  const struct {
    std::map<uint32_t, uint32_t> pairs;
    uint32_t pg_id;
    const char* message;
  } cases[] = {
      {{{1, 3}}, MakePGId(2, 6), "pg_id(2.6) don't exist, please check."},
      {{{3, 6}}, MakePGId(2, 5), "src_vdisk_id(3) don't exist in the pg, please check"},
      {{{7, 7}}, MakePGId(2, 5), "dst_vdisk_id(7) exist in the pg, please check"},
      {{{1, 2}}, MakePGId(2, 5), "dst_vdisk_id(2) exist in the pg, please check"},
      {{{1, 8}}, MakePGId(2, 5), "dst_vdisk_id(8) is not in this cluster, please check"},
      {{{1, 9}}, MakePGId(2, 5), "dst_vdisk_id(9) is not in this cluster, please check"},
      {{{1, 99}}, MakePGId(2, 5), "dst_vdisk_id(99) is not in this cluster, please check"},
      {{{1, 6}}, MakePGId(2, 5), "dst_vdisk_id(6) is not up, please check"},
      {{{1, 5}}, MakePGId(2, 5), "dst_vdisk_id(5) is not up, please check"},
      {{{1, 3}, {4, 3}}, MakePGId(2, 5), "dst_vdisk_id(3) exist in the pg, please check"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.pairs, c.pg_id), c.message);
  pg_->pg_fsm_table[kPGRWFSM] = RW_R;
  EXPECT_EQ(Refusal({{1, 3}}), "pg_id(2.5) is not read-write state, can't migrate.");
}

TEST_F(PGMigrateTest, ARefusedPairLeavesThePGAsItWas) {
  // The first pair is valid, the second is not: nothing is added.
  world_.disk_states.states[6] = DiskDown;
  EXPECT_EQ(Refusal({{1, 3}, {4, 6}}), "dst_vdisk_id(6) is not up, please check");
  EXPECT_TRUE(pg_->migration_set.empty());
  EXPECT_EQ(world_.pg().GetPGIdsByVDiskID(3), nullptr);
  EXPECT_TRUE(world_.queue().ExternalEvents().empty());
}

TEST_F(PGMigrateTest, AnAcceptedRequestAddsMigrationShardsAndStartsTheMachine) {
  pg_->pg_gen = 6;
  pg_->cur_protect_idx = 2;
  std::string message = "untouched";
  // A source holding only a recovery shard is a source too.
  EXPECT_TRUE(world_.pg().MigratePGMultipleDisks(pg_->pg_id, {{4, 3}, {2, 6}}, message));
  EXPECT_EQ(message, "untouched");
  const ShardInfo* moved = world_.pg().GetShardInfoById(pg_->pg_id, 3);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->shard_fsm, MSS_UPMGR);
  EXPECT_EQ(moved->shard_fsm_idx, kMigrationShardFSM);
  EXPECT_EQ(moved->shard_pos, 1u);
  EXPECT_EQ(moved->pg_gen, 6u);
  EXPECT_EQ(moved->protect_idx, 2u);
  EXPECT_EQ(*world_.pg().GetPGIdsByVDiskID(6), std::vector<uint32_t>{pg_->pg_id});
  EXPECT_EQ(world_.queue().ExternalEvents(),
            std::vector<QNEventType>{QNEventType::PGEvent(pg_->pg_id, kEventMigrationPG, ME_STAT)});
}

}  // namespace
}  // namespace dovex::orvo::testing
