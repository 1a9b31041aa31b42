// An operator's PG migration: its checks in their order, and what an
// accepted request adds.
#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pg_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;

// Each test starts from one PG, 2.5, with init shards on vdisks 1, 4 and 7 and a recovery shard on
// vdisk 2 at position 1, the position that vdisk 4 holds. Vdisks 3, 5, 6, 8 and 9 hold no shard of
// it, so a test can make one of them unfit and ask for a move there. Refused requests are judged
// by their message, accepted ones by the shards, index entries and events they leave.
class PGMigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.AddRoot(3, 3);  // vdisks 1..9
    pg_ = world_.AddPG(2, 5, {1, 4, 7});
    pg_->recovery_set.emplace(2, std::make_unique<ShardInfo>(2, pg_->pg_id, 1, RSS_UPRG,
                                                             kRecoveryShardFSM, 1, 0, 0));
  }
  // The message is seeded so that a refusal which wrote no text would show as "untouched" in the
  // comparison.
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
  // Vdisk 5 now has no disk state at all, which has to be refused with the same text as vdisk 6,
  // whose state is down.
  world_.disk_states.states.erase(5);
  const struct {
    // Source to destination. Being the key, a source can appear once, while two sources may name
    // the same destination, as the last case does with 4 taking the 3 already claimed by 1.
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
  // Some pairs break two rules to fix the order: in {3, 6} the source holds no shard and the
  // destination is down, and the source is what gets reported.
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.pairs, c.pg_id), c.message);
  pg_->pg_fsm_table[kPGRWFSM] = RW_R;
  // The pair 1 to 3 breaks no other rule here, so the read-write state alone explains the refusal.
  EXPECT_EQ(Refusal({{1, 3}}), "pg_id(2.5) is not read-write state, can't migrate.");
}

TEST_F(PGMigrateTest, ARefusedPairLeavesThePGAsItWas) {
  // The first pair is valid, the second is not: nothing is added.
  world_.disk_states.states[6] = DiskDown;
  EXPECT_EQ(Refusal({{1, 3}, {4, 6}}), "dst_vdisk_id(6) is not up, please check");
  EXPECT_TRUE(pg_->migration_set.empty());
  // Null means that the index has no list for vdisk 3, so the valid first pair left no entry
  // behind either.
  EXPECT_EQ(world_.pg().GetPGIdsByVDiskID(3), nullptr);
  EXPECT_TRUE(world_.queue().ExternalEvents().empty());
}

TEST_F(PGMigrateTest, AnAcceptedRequestAddsMigrationShardsAndStartsTheMachine) {
  // Distinctive values, so that the new shard's generation and protect index can be seen to come
  // from the PG.
  pg_->pg_gen = 6;
  pg_->cur_protect_idx = 2;
  std::string message = "untouched";
  // A source holding only a recovery shard is a source too.
  EXPECT_TRUE(world_.pg().MigratePGMultipleDisks(pg_->pg_id, {{4, 3}, {2, 6}}, message));
  // An accepted request leaves the caller's message alone; only the return value tells success.
  EXPECT_EQ(message, "untouched");
  const ShardInfo* moved = world_.pg().GetShardInfoById(pg_->pg_id, 3);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->shard_fsm, MSS_UPMGR);
  EXPECT_EQ(moved->shard_fsm_idx, kMigrationShardFSM);
  // Position 1 is that of the source, vdisk 4: the migration shard stands in for the shard it will
  // replace.
  EXPECT_EQ(moved->shard_pos, 1u);
  EXPECT_EQ(moved->pg_gen, 6u);
  EXPECT_EQ(moved->protect_idx, 2u);
  EXPECT_EQ(*world_.pg().GetPGIdsByVDiskID(6), std::vector<uint32_t>{pg_->pg_id});
  // One event for the whole request, although it added two shards.
  EXPECT_EQ(world_.queue().ExternalEvents(),
            std::vector<QNEventType>{QNEventType::PGEvent(pg_->pg_id, kEventMigrationPG, ME_STAT)});
}

// An operator's move keeps to the pool's placement, as the balance pass's
// moves do: a disk under another root, or one too full to take a new shard,
// is refused before anything is added or queued, so nothing reaches an agent.
TEST(PGMigratePlacementTest, ADestinationThePlacementCannotChooseIsRefused) {
  PGWorld world;
  const uint32_t root = world.AddRoot(4, 3);  // vdisks 1..12
  world.AddRoot(4, 3);                        // vdisks 13..24
  PoolCall call;
  world.pools.CreatePool({{"name", "p1"}, {"topoid", std::to_string(root)}}, call.ctx());
  ASSERT_EQ(call.result(), "add pool success");
  const PGInfo* pg = world.pg().GetPGInfoByPGId(MakePGId(1, 0));
  ASSERT_NE(pg, nullptr);
  const uint32_t source = pg->init_set.begin()->first;
  // A disk beside the source, on the host the source leaves.
  const uint32_t beside = source % 3 == 0 ? source - 1 : source + 1;
  // Hosts hold three consecutive vdisks, so source 3 gives 2 and source 4 gives 5. The neighbour
  // must be free of this PG, or the request would be refused for that instead.
  ASSERT_EQ(pg->ShardFind(static_cast<int>(beside)), nullptr);
  const auto set_util = [&world](uint32_t vdisk, int32_t util) {
    // The bucket lookup does no locking of its own, so the exclusive lock covers the lookup, the
    // write and the change note together.
    std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
    world.topo().GetBucketByDiskIdNotSafe(vdisk)->statistic.util = util;
    world.topo().NoteDiskChange();
  };
  set_util(beside, 99);
  // Creating the pool may have queued events already, so later checks compare against this count
  // instead of zero.
  const size_t queued = world.queue().ExternalEvents().size();
  const struct {
    uint32_t destination;
    std::string message;
  } cases[] = {
      {13, "the pool's placement refuses the move: vdisk 13 is not below root 1, please check"},
      {beside, "the pool's placement refuses the move: vdisk " + std::to_string(beside) +
                   " may not take a shard: it is 99% used, above the 98% "
                   "(cs_datadisk_recov_full_pct) that takes new shards, please check"},
  };
  for (const auto& c : cases) {
    std::string message = "untouched";
    EXPECT_FALSE(world.pg().MigratePG(pg->pg_id, source, c.destination, message));
    EXPECT_EQ(message, c.message);
    EXPECT_TRUE(pg->migration_set.empty());
    const std::vector<uint32_t>* listed = world.pg().GetPGIdsByVDiskID(c.destination);
    // Other PGs of the pool may be listed on the destination, so only this PG's id is searched
    // for.
    EXPECT_TRUE(listed == nullptr ||
                std::find(listed->begin(), listed->end(), pg->pg_id) == listed->end());
    EXPECT_EQ(world.queue().ExternalEvents().size(), queued);
  }
  std::string message = "untouched";
  // Below the threshold the same disk takes the shard.
  set_util(beside, 98);
  // The limit is inclusive: 98 is accepted where 99 was refused.
  EXPECT_TRUE(world.pg().MigratePG(pg->pg_id, source, beside, message)) << message;
  EXPECT_EQ(pg->migration_set.count(beside), 1u);
  EXPECT_EQ(world.queue().ExternalEvents().size(), queued + 1);
}

}  // namespace
}  // namespace dovex::orvo::testing
