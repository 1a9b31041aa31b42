// The census of a balance pass and the helpers its steps share: expected
// shard counts in hundredths, which disks are counted, the pool rotation,
// the PG-status gate, host counts for folding pools, and the texts.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "balance_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;

DiskPGInfo CensusDisk(uint32_t disk_id, uint64_t capacity, size_t shards) {
  DiskPGInfo disk;
  disk.disk_id = disk_id;
  disk.capacity = capacity;
  for (size_t i = 0; i < shards; ++i) disk.pg_list.push_back(MakePGId(1, static_cast<uint32_t>(i)));
  return disk;
}

TEST(BalanceCensusTest, ExpectedCountsFollowTheCapacityShareInHundredths) {
  BalanceWorld world;
  BalancePolicy& balance = *world.balance;
  // 128 PGs of 3 shards on disks of 1000, 1000 and 2000 MB.
  balance.pool_strategy_infos()[1] = PoolStrategyInfo{3, 128, 1, kBucketHost, 0};
  balance.disk_pg_infos()[1] = {CensusDisk(7, 1000, 100), CensusDisk(8, 1000, 96),
                                CensusDisk(9, 2000, 188)};
  EXPECT_EQ(balance.TotalPgs(1), 384u);
  EXPECT_EQ(balance.TotalCapatity(1), 4000u);
  ASSERT_TRUE(balance.CalculateDiskExpectPgs());
  const std::vector<DiskPGInfo>& disks = balance.disk_pg_infos()[1];
  ASSERT_EQ(disks.size(), 3u);
  // Largest diff first.
  EXPECT_EQ(disks[0].disk_id, 7u);
  EXPECT_EQ(disks[0].expect_pgs, 9600);
  EXPECT_EQ(disks[0].actual_pgs, 10000);
  EXPECT_EQ(disks[0].diff, 400);
  EXPECT_EQ(disks[1].disk_id, 8u);
  EXPECT_EQ(disks[1].expect_pgs, 9600);
  EXPECT_EQ(disks[1].diff, 0);
  EXPECT_EQ(disks[2].disk_id, 9u);
  EXPECT_EQ(disks[2].expect_pgs, 19200);
  EXPECT_EQ(disks[2].diff, -400);

  // Rounding is down; a disk without shards is minus its share.
  balance.pool_strategy_infos()[1] = PoolStrategyInfo{3, 1, 1, kBucketHost, 0};
  balance.disk_pg_infos()[1] = {CensusDisk(7, 1000, 0), CensusDisk(8, 1000, 0),
                                CensusDisk(9, 1000, 0)};
  ASSERT_TRUE(balance.CalculateDiskExpectPgs());
  for (const DiskPGInfo& disk : balance.disk_pg_infos()[1]) {
    EXPECT_EQ(disk.expect_pgs, 100);
    EXPECT_EQ(disk.diff, -100);
  }
  balance.pool_strategy_infos()[1] = PoolStrategyInfo{3, 1, 1, kBucketHost, 0};
  balance.disk_pg_infos()[1] = {CensusDisk(7, 1000, 0), CensusDisk(8, 2000, 0)};
  ASSERT_TRUE(balance.CalculateDiskExpectPgs());
  EXPECT_EQ(balance.disk_pg_infos()[1][0].expect_pgs, 100);  // 300 * 1000 / 3000
  EXPECT_EQ(balance.disk_pg_infos()[1][1].expect_pgs, 200);

  // No capacity, no census.
  balance.disk_pg_infos()[1] = {CensusDisk(7, 0, 3)};
  EXPECT_FALSE(balance.CalculateDiskExpectPgs());
}

class BalanceCensusWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = world_.AddRoot(4, 3);  // vdisks 1..12, 3 per host
    pool_ = world_.CreatePool("p1", root_);
    balance().SetPoolInfomation();
    balance().set_cur_pool_id(pool_);
  }
  void TearDown() override { SetOption("qn_choice_disk_debug", "false"); }
  BalancePolicy& balance() { return *world_.balance; }
  std::vector<uint32_t> CensusDisks() {
    std::vector<uint32_t> ids;
    for (const DiskPGInfo& disk : balance().disk_pg_infos()[pool_]) ids.push_back(disk.disk_id);
    return ids;
  }

  BalanceWorld world_;
  uint32_t root_ = 0;
  uint8_t pool_ = 0;
};

TEST_F(BalanceCensusWorldTest, TheStrategyTableSumsUpEveryPool) {
  const PoolStrategyInfo& info = balance().pool_strategy_infos().at(pool_);
  EXPECT_EQ(info.shard_num, 3);
  EXPECT_EQ(info.pg_num, 48u);  // 12 vdisks x 12 / 3 shards
  EXPECT_EQ(info.topoid, root_);
  EXPECT_EQ(info.fault_domain, kBucketHost);
  EXPECT_EQ(info.folding, 0);
}

TEST_F(BalanceCensusWorldTest, EligibleDisksWithTheirPGsInWalkOrder) {
  ASSERT_TRUE(balance().SetDiskPGInfo());
  EXPECT_EQ(CensusDisks(), world_.vdisks);
  for (const DiskPGInfo& disk : balance().disk_pg_infos()[pool_]) {
    EXPECT_EQ(disk.capacity, 1000u);
    const std::vector<uint32_t>* listed = world_.pg().GetPGIdsByVDiskID(disk.disk_id);
    EXPECT_EQ(disk.pg_list, listed == nullptr ? std::vector<uint32_t>() : *listed);
  }
}

TEST_F(BalanceCensusWorldTest, DeadOutAndMaintainedDisksAreLeftOutUnlessDebugging) {
  world_.disk_states.states[2] = DiskDead;
  world_.SetStatus(5, kDiskOut);
  world_.SetStatus(6, kDiskMaintain);
  world_.disk_states.states.erase(7);  // not in the disk manager
  ASSERT_TRUE(balance().SetDiskPGInfo());
  EXPECT_EQ(CensusDisks(), (std::vector<uint32_t>{1, 3, 4, 8, 9, 10, 11, 12}));

  SetOption("qn_choice_disk_debug", "true");
  balance().disk_pg_infos().clear();
  ASSERT_TRUE(balance().SetDiskPGInfo());
  EXPECT_EQ(CensusDisks(), world_.vdisks);
}

TEST_F(BalanceCensusWorldTest, OneDownDiskLeavesThePoolWithoutCensus) {
  world_.disk_states.states[9] = DiskDown;
  LogCapture capture;
  EXPECT_FALSE(balance().SetDiskPGInfo());
  EXPECT_TRUE(balance().disk_pg_infos().empty());
  EXPECT_TRUE(Logged(capture, "down disk: id=9"));

  // A pool whose root is gone has none either.
  world_.disk_states.states[9] = DiskUp;
  balance().pool_strategy_infos()[pool_].topoid = 999;
  EXPECT_FALSE(balance().SetDiskPGInfo());
  EXPECT_TRUE(Logged(capture, "Invalid topo id: 999"));
}

TEST_F(BalanceCensusWorldTest, FoldingPoolsQualifyForImprovementWithMoreHostsThanShards) {
  // Pool 1 does not fold; pools 2 and 3 fold with 3 and 4 shards, on 4 hosts.
  std::map<uint8_t, PoolStrategyInfo>& table = balance().pool_strategy_infos();
  table[2] = PoolStrategyInfo{3, 1, root_, kBucketHost, 1};
  table[3] = PoolStrategyInfo{4, 1, root_, kBucketHost, 1};
  table[4] = PoolStrategyInfo{3, 1, 999, kBucketHost, 1};
  std::map<uint8_t, bool> qualifies{{3, true}};  // present entries are kept
  balance().CheckHostCount(qualifies);
  EXPECT_EQ(qualifies, (std::map<uint8_t, bool>{{1, false}, {2, true}, {3, true}, {4, false}}));
  qualifies.clear();
  balance().CheckHostCount(qualifies);
  EXPECT_FALSE(qualifies[3]);  // exactly shard_num hosts

  // IsNeedFold: no more fault domains than shards.
  EXPECT_FALSE(balance().IsNeedFold(2));
  EXPECT_TRUE(balance().IsNeedFold(3));
}

TEST_F(BalanceCensusWorldTest, ThePassWaitsWhileAnyPGIsNotReadWrite) {
  EXPECT_TRUE(balance().CheckPGStatus());
  PGInfo* pg = world_.pg().GetPGInfoByPGId(MakePGId(pool_, 5));
  pg->pg_fsm_table[kPGRWFSM] = RW_C;
  EXPECT_FALSE(balance().CheckPGStatus());
  pg->pg_fsm_table[kPGRWFSM] = RW_W;
  world_.pg().FreePGsMemoryByPoolId(pool_);
  EXPECT_TRUE(balance().CheckPGStatus());
}

TEST(BalanceHelpersTest, CensusAndVectorHelpers) {
  std::vector<DiskPGInfo> disks(3);
  disks[0].disk_id = 4;
  disks[0].diff = 99;
  disks[1].disk_id = 6;
  disks[1].diff = 100;
  disks[2].disk_id = 4;
  disks[2].diff = 500;
  EXPECT_EQ(BalancePolicy::FindDiskPositon(4, disks), 0);
  EXPECT_EQ(BalancePolicy::FindDiskPositon(6, disks), 1);
  EXPECT_EQ(BalancePolicy::FindDiskPositon(5, disks), -1);
  EXPECT_FALSE(BalancePolicy::IsDiskNeedMove(4, disks));  // the first entry counts
  EXPECT_TRUE(BalancePolicy::IsDiskNeedMove(6, disks));
  EXPECT_FALSE(BalancePolicy::IsDiskNeedMove(5, disks));

  std::vector<uint32_t> ids{3, 1, 3};
  EXPECT_TRUE(BalancePolicy::ExistDisk(1, ids));
  EXPECT_TRUE(BalancePolicy::ExcludeDisk(3, ids));
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3}));
  EXPECT_FALSE(BalancePolicy::ExcludeDisk(9, ids));
  EXPECT_EQ(BalancePolicy::DumpVector({3, 1}), "[3, 1]");
  EXPECT_EQ(BalancePolicy::DumpVector({}), "[]");

  std::ostringstream text;
  text << PgMigration{MakePGId(2, 3), {{5, 9}}} << "|"
       << PgMigration{MakePGId(2, 3), {{4, 11}, {7, 12}, {2, 13}}};
  EXPECT_EQ(text.str(), "pgid=2.3, [5->9] |pgid=2.3, [2->13] [4->11] [7->12] ");
}

TEST(BalanceHelpersTest, PoolsTakeTurnsInCycles) {
  BalanceWorld world;
  BalancePolicy& balance = *world.balance;
  for (uint8_t pool : {3, 5, 8}) balance.pool_strategy_infos()[pool] = PoolStrategyInfo{};
  balance.balanced_pools() = {3, 5};
  balance.FindNextPool();
  EXPECT_EQ(balance.cur_pool_id(), 8);
  EXPECT_EQ(balance.balanced_pools(), (std::vector<uint8_t>{3, 5}));
  balance.balanced_pools() = {3, 5, 8};
  balance.FindNextPool();
  EXPECT_EQ(balance.cur_pool_id(), 3);
  EXPECT_TRUE(balance.balanced_pools().empty());
}

}  // namespace
}  // namespace dovex::orvo::testing
