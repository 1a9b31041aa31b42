// Command results written back into PGs, and whether a PG has enough
// shards.
#include <gtest/gtest.h>

#include "pg_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;

// Each case pairs a command kind with a pointer to a PGInfo member, so one loop can check that a
// result with that cmd_idx lands in that slot. The task id is 100 plus the kind, which makes a
// record written to another kind's slot show the wrong number.
TEST(PGResultsTest, CommandRecordsGoToTheSlotOfTheirKind) {
  PGWorld world;
  PGInfo* pg = world.AddPG(2, 7, {1});
  const struct {
    uint32_t kind;
    PGCommandInfo PGInfo::*slot;
  } cases[] = {{kCmdSeal, &PGInfo::r_seal},           {kCmdRecover, &PGInfo::recover},
               {kCmdBackfill, &PGInfo::backfill},     {kCmdForceSeal, &PGInfo::f_seal},
               {kCmdMigrationSeal, &PGInfo::m_seal},  {kCmdMigration, &PGInfo::migration},
               {kCmdMigrationCheck, &PGInfo::migration_check},
               {kCmdRecoverCheck, &PGInfo::recover_check}};
  for (const auto& c : cases) {
    PGCommandInfo info;
    info.task_id = 100 + c.kind;
    info.cmd_idx = c.kind;
    info.valid = true;
    info.vdisk_set = {1, 2};
    world.pg().UpdatePGComandInfoInUpdate(pg->pg_id, info);
    EXPECT_EQ((pg->*c.slot).task_id, 100 + c.kind);
    EXPECT_EQ((pg->*c.slot).vdisk_set, (std::vector<uint32_t>{1, 2}));
  }
  world.pg().UpdatePGComandInfoInUpdate(MakePGId(2, 8), PGCommandInfo{});  // no such PG
}

TEST(PGResultsTest, ChunkMarksRiseOnlyUnderThePGsPoolVersion) {
  PGWorld world;
  PGInfo* pg = world.AddPG(2, 7, {1});
  pg->pool_ver = 4;
  // The first argument is the pool version the mark was taken under, and 4 matches pool_ver. The
  // mark goes to 0x30, stays there for 0x20, and ignores 0x90 although it is higher, because it
  // comes under version 5.
  world.pg().SetPGSealedChunkIdAsync(4, pg->pg_id, 0x30);
  world.pg().SetPGSealedChunkIdAsync(4, pg->pg_id, 0x20);  // never lowered
  world.pg().SetPGSealedChunkIdAsync(5, pg->pg_id, 0x90);  // another pool version
  EXPECT_EQ(pg->max_sealed_chunk, 0x30u);
  world.pg().SetShardMaxChunkIdAsync(4, pg->pg_id, 1, 0x11);
  world.pg().SetShardMaxChunkIdAsync(4, pg->pg_id, 9, 0x77);  // no shard there
  // An older version is refused like a newer one: 0x99 would raise the mark above 0x11 if it were
  // accepted.
  world.pg().SetShardMaxChunkIdAsync(3, pg->pg_id, 1, 0x99);
  EXPECT_EQ(pg->init_set.at(1)->max_chunk_id, 0x11u);
  world.pg().FreePGsMemoryByPoolId(2);
  // The id is built anew instead of being read through pg, whose PG was given up by the call
  // above.
  world.pg().SetPGSealedChunkIdAsync(4, MakePGId(2, 7), 0x40);  // gone: dropped
}

TEST(PGCopyTest, ACopyCarriesItsPoolsMapVersionAndItsOwnShards) {
  PGWorld world;
  world.AddRoot(4, 3);
  PoolCall call;
  world.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
  ASSERT_EQ(call.result(), "add pool success");
  PGInfo* pg = world.pg().GetPGInfoByPGId(MakePGId(1, 0));
  const SafePGInfo copy(*pg);
  EXPECT_EQ(copy.cdmap_ver, world.maps.GetCDMapVerByPoolId(1));
  const uint32_t vdisk = pg->init_set.begin()->first;
  // The live set holds pointers and the copy holds shards by value, so changing the live shard
  // after the copy must leave the copy's state at ISS_UPED.
  pg->init_set.at(vdisk)->shard_fsm = ISS_DOWN;
  EXPECT_EQ(copy.init_set.at(vdisk).shard_fsm, ISS_UPED);
  // The list starts with 99 in it, so the expected size of 4 counts that entry as well as the
  // vdisks added behind it.
  std::vector<uint32_t> auth{99};
  GetAuthVDiskidSet(copy, auth);
  EXPECT_EQ(auth.size(), 4u);
  // A PG whose pool has no map cannot be copied.
  PGInfo* mapless = world.AddPG(9, 0, {1});
  EXPECT_DEATH(SafePGInfo{*mapless}, "SafePGInfo");
}

TEST(SufficiencyTest, DistinctUsablePositionsAgainstTheLevelOneMinimum) {
  PGInfo pg;
  pg.pg_id = MakePGId(1, 0);
  // Positions 0 and 1 are up, 2 is sealed and 3 is down. Three positions are usable, one short of
  // the minimum of 4 set below, so the answer hinges on the recovery shard at position 3.
  const uint8_t states[] = {ISS_UPED, ISS_UPED, ISS_UPSL, ISS_DOWN};
  for (uint8_t pos = 0; pos < 4; ++pos) {
    pg.init_set.emplace(10 + pos, std::make_unique<ShardInfo>(10 + pos, pg.pg_id, 1, states[pos],
                                                              kInitShardFSM, pos, 0, 0));
  }
  ShardInfo& rebuilt = *pg.recovery_set.emplace(20, std::make_unique<ShardInfo>(
      20, pg.pg_id, 1, RSS_UPRD, kRecoveryShardFSM, 3, 0, 0)).first->second;
  PoolContext pool;
  pool.pool_id_ = 1;
  pool.pool_strategy_[0][1].min_authority_size = 4;
  EXPECT_TRUE(AreInitShardsEnough(&pg, &pool));  // 2 up + sealed 2 + rebuilt 3
  // A shard still in RSS_UPRG does not count, which leaves three positions against four.
  rebuilt.shard_fsm = RSS_UPRG;
  EXPECT_FALSE(AreInitShardsEnough(&pg, &pool));
  // A rebuilt shard on a position an up shard holds adds nothing.
  rebuilt.shard_fsm = RSS_UPRD;
  // Position 0 is already held by vdisk 10, so the distinct positions stay 0, 1 and 2.
  rebuilt.shard_pos = 0;
  EXPECT_FALSE(AreInitShardsEnough(&pg, &pool));
  // A gone pool, and a policy without level 1, are not enough.
  EXPECT_FALSE(AreInitShardsEnough(&pg, nullptr));
  pool.pool_strategy_[0].erase(1);
  // A minimum of 0 would be met by any PG, so the false result shows that level 2 does not stand
  // in for the missing level 1.
  pool.pool_strategy_[0][2].min_authority_size = 0;
  EXPECT_FALSE(AreInitShardsEnough(&pg, &pool));
}

}  // namespace
}  // namespace dovex::orvo::testing
