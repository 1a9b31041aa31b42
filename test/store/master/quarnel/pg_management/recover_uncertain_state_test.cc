// The uncertain recovery state of a 4+2 erasure-coded PG (4 usable shards
// needed): declared sealed, force-sealed or left waiting by its sealed
// positions and up shards; unfinished recovery and migration shards pruned.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "master_etcd.pb.h"

#include "machine_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using Events = std::vector<QNEventType>;

class UncertainStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = world_.AddPool(6, 2, 4, 2, 4);
    pg_ = &world_.PG(MakePGId(pool_, 0));
    ASSERT_EQ(pg_->init_set.size(), 6u);
    v_ = world_.InitVdisks(*pg_);
    pg_->pg_fsm_table[kPGRecoverFSM] = R_UCT;
    world_.Take();
  }
  uint8_t Pos(size_t i) const { return pg_->init_set.at(v_[i])->shard_pos; }
  QNEventType Recover(int32_t event) const { return PGEvent(pg_->pg_id, kEventRecoverPG, event); }
  QNEventType RW(int32_t event) const { return PGEvent(pg_->pg_id, kEventRWPG, event); }
  // Whether the vdisk index lists the PG on the vdisk.
  bool Indexed(uint32_t vdisk) {
    const std::vector<uint32_t>* pgs = world_.pg().GetPGIdsByVDiskID(vdisk);
    return pgs != nullptr && std::count(pgs->begin(), pgs->end(), pg_->pg_id) > 0;
  }

  MachineWorld world_;
  uint8_t pool_ = 0;
  PGInfo* pg_ = nullptr;
  std::vector<uint32_t> v_;
};

TEST_F(UncertainStateTest, SealedPositionsAndUpShardsDecide) {
  struct Case {
    const char* name;
    std::vector<int32_t> init;
    Events internal;
    bool force_seal;
  } cases[] = {
      {"4 sealed: sealed without a command, nothing up",
       {ISS_UPSL, ISS_UPSL, ISS_UPSL, ISS_UPSL, ISS_DOWN, ISS_DDSL},
       {RW(RWE_BSL), Recover(RE_FCSS)},
       false},
      {"3 sealed and 3 up: force seal",
       {ISS_UPSL, ISS_UPSL, ISS_UPSL, ISS_UPED, ISS_UPIG, ISS_UPCK},
       {RW(RWE_BSL)},
       true},
      {"3 sealed and 2 up: wait",
       {ISS_UPSL, ISS_UPSL, ISS_UPSL, ISS_UPED, ISS_UPIG, ISS_DOWN},
       {RW(RWE_BSL)},
       false},
      {"sealed-and-down shards count nowhere",
       {ISS_UPSL, ISS_UPSL, ISS_UPSL, ISS_DWSL, ISS_DDSL, ISS_UPED},
       {RW(RWE_BSL)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.commands.Clear();
    world_.SetInit(*pg_, c.init);
    UNCERTAINAction(pg_);
    EXPECT_EQ(world_.Take().internal, c.internal);
    EXPECT_EQ(world_.commands.Kinds(),
              c.force_seal ? std::vector<PGCmdIdx>{kCmdForceSeal} : std::vector<PGCmdIdx>{});
  }
}

TEST_F(UncertainStateTest, AForceSealGoesOutOnZeroedChunkIdsThatStay) {
  world_.SetInit(*pg_, {ISS_UPSL, ISS_UPSL, ISS_UPSL, ISS_UPED, ISS_UPED, ISS_UPED});
  pg_->max_sealed_chunk = 0x1f;
  for (auto& entry : pg_->init_set) entry.second->max_chunk_id = 40;
  UNCERTAINAction(pg_);
  ASSERT_EQ(world_.commands.Kinds(), std::vector<PGCmdIdx>{kCmdForceSeal});
  const SafePGInfo sent = world_.commands.At(0).pg;
  EXPECT_EQ(sent.msc, 0u);
  for (const auto& entry : sent.init_set) EXPECT_EQ(entry.second.max_chunk_id, 0u);
  EXPECT_EQ(pg_->max_sealed_chunk, 0u);
  for (const auto& entry : pg_->init_set) EXPECT_EQ(entry.second->max_chunk_id, 0u);
}

TEST_F(UncertainStateTest, OnlyFinishedRecoveryAndMigrationShardsStayAndCountOncePerPosition) {
  world_.SetInit(*pg_, {ISS_UPSL, ISS_UPSL, ISS_DOWN, ISS_DOWN, ISS_DOWN, ISS_DOWN});
  const uint32_t r_same = world_.FreeVdisk(*pg_, 0), r_new = world_.FreeVdisk(*pg_, 1),
                 r_running = world_.FreeVdisk(*pg_, 2), m_done = world_.FreeVdisk(*pg_, 3),
                 m_running = world_.FreeVdisk(*pg_, 4);
  world_.AddShard(*pg_, kRecoveryShardFSM, r_same, Pos(0), RSS_UPRD);  // with a sealed init
  world_.AddShard(*pg_, kRecoveryShardFSM, r_new, Pos(2), RSS_UPRD);
  world_.AddShard(*pg_, kRecoveryShardFSM, r_running, Pos(3), RSS_DWRD);
  world_.AddShard(*pg_, kMigrationShardFSM, m_done, Pos(4), MSS_UPCMP);
  world_.AddShard(*pg_, kMigrationShardFSM, m_running, Pos(5), MSS_UPMGR);
  UNCERTAINAction(pg_);
  // Positions 0, 1, 2 and 4 sealed: four, the data is whole.
  EXPECT_EQ(world_.Take().internal, (Events{RW(RWE_BSL), Recover(RE_FCSS)}));
  EXPECT_EQ(pg_->recovery_set.size(), 2u);
  EXPECT_EQ(pg_->migration_set.size(), 1u);
  EXPECT_EQ(pg_->ShardFind(int(r_running)), nullptr);
  EXPECT_EQ(pg_->ShardFind(int(m_running)), nullptr);
  EXPECT_FALSE(Indexed(r_running));
  EXPECT_FALSE(Indexed(m_running));
  EXPECT_TRUE(Indexed(m_done));
}

// A recovery shard on a vdisk that also holds an init shard of the PG: the
// pruning removes the recovery shard and leaves the init shard.
TEST_F(UncertainStateTest, APrunedShardLeavesTheSet) {
  world_.SetInit(*pg_, {ISS_UPSL, ISS_UPSL, ISS_UPSL, ISS_UPED, ISS_UPED, ISS_DOWN});
  world_.AddShard(*pg_, kRecoveryShardFSM, v_[5], Pos(5), RSS_UPRG);
  UNCERTAINAction(pg_);
  EXPECT_TRUE(pg_->recovery_set.empty());
  ASSERT_EQ(pg_->init_set.count(v_[5]), 1u);
  EXPECT_EQ(pg_->init_set.at(v_[5])->shard_fsm, ISS_DOWN);
  EXPECT_TRUE(Indexed(v_[5]));
}

// A pool whose policy lost its level-1 strategy says nothing of how many
// positions make the data whole: the PG is neither declared sealed nor
// force-sealed.
TEST_F(UncertainStateTest, WithoutAStrategyNothingIsSealed) {
  PoolContext pool;
  ASSERT_TRUE(world_.pools.GetPoolContextByPoolId(pool_, &pool));
  pool.pool_strategy_[pool.policy_number_].erase(1);
  std::string stored;
  ASSERT_EQ(world_.pools.EncodePoolInfo(&pool, pool_, &stored), 0);
  ::master_etcd::PoolInfoList installed;
  ASSERT_TRUE(installed.ParseFromString(stored));
  world_.pools.InstallPoolList(installed);
  for (const std::vector<int32_t>& init :
       {std::vector<int32_t>{ISS_DOWN, ISS_DOWN, ISS_DOWN, ISS_DOWN, ISS_DOWN, ISS_DOWN},
        std::vector<int32_t>{ISS_UPED, ISS_UPED, ISS_UPED, ISS_UPED, ISS_UPED, ISS_UPED}}) {
    world_.SetInit(*pg_, init);
    UNCERTAINAction(pg_);
    EXPECT_EQ(world_.Take().internal, Events{RW(RWE_BSL)});
    EXPECT_EQ(world_.commands.size(), 0u);
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
