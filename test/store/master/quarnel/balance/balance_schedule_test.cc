// Balance passes as the schedule runs them, with the moves carried out by the
// migration and read-write machines against agents that always succeed: a
// grown cluster converges without ever putting two shards of a PG on one
// host, the timer paces the passes, and a PG with two shards on one host is
// spread out by reliability improvement.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "master_etcd.pb.h"

#include "balance_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using std::chrono::milliseconds;

constexpr milliseconds kFirstPass{900000};  // qn_check_balance_period
constexpr milliseconds kInterval{120000};   // qn_pg_migration_interval

// The census of the pool as a pass would take it now: disks by diff,
// largest first.
std::vector<DiskPGInfo> Census(BalancePolicy& balance, uint8_t pool_id) {
  balance.pool_strategy_infos().clear();
  balance.disk_pg_infos().clear();
  balance.SetPoolInfomation();
  balance.set_cur_pool_id(pool_id);
  EXPECT_TRUE(balance.SetDiskPGInfo());
  EXPECT_TRUE(balance.CalculateDiskExpectPgs());
  std::vector<DiskPGInfo> census = balance.disk_pg_infos()[pool_id];
  balance.set_cur_pool_id(0);
  return census;
}

TEST(BalanceScheduleTest, AGrownClusterConvergesKeepingOneShardPerHost) {
  BalanceWorld world;
  const uint8_t pool = world.AddPool(10, 12);  // 3 copies across hosts
  ASSERT_TRUE(world.AnswerAsAgents());
  const uint32_t rack = world.RackOf(world.RootOf(pool));
  std::set<uint32_t> added;
  for (int h = 0; h < 2; ++h) {
    for (uint32_t vdisk : world.AddHost(rack, 12)) added.insert(vdisk);
  }
  const int32_t largest_before = Census(*world.balance, pool).front().diff;
  ASSERT_GE(largest_before, 100);

  BalancePolicy& balance = *world.balance;
  balance.Init();
  world.timer.Advance(kFirstPass);
  int passes = 1;
  size_t moved = 0;
  while (balance.balanced_pools().empty() && passes < 200) {
    moved += balance.pg_migrations().size();
    ASSERT_TRUE(world.AnswerAsAgents()) << "pass " << passes;
    ASSERT_EQ(world.PGsSharingAHost(pool), std::vector<uint32_t>{}) << "pass " << passes;
    world.timer.Advance(kInterval);
    ++passes;
  }
  ASSERT_EQ(balance.balanced_pools(), std::vector<uint8_t>{pool}) << passes << " passes";
  EXPECT_GT(moved, 0u);

  const std::vector<DiskPGInfo> census = Census(balance, pool);
  for (uint32_t vdisk : added) {
    const int32_t at = BalancePolicy::FindDiskPositon(vdisk, census);
    ASSERT_GE(at, 0);
    EXPECT_GT(census[at].actual_pgs, 0) << "vdisk " << vdisk;
  }
  EXPECT_LT(census.front().diff, largest_before);
  // Every PG is whole again: three init shards on three hosts, nothing left
  // migrating.
  for (const auto& [pg_id, pg] : world.pg().GetAllPGsByPoolId(pool)) {
    EXPECT_EQ(pg->init_set.size(), 3u);
    EXPECT_TRUE(pg->migration_set.empty());
  }
}

TEST(BalanceScheduleTest, PassesComeAtTheirPeriodsAndAPoolWithMovesKeepsItsTurn) {
  BalanceWorld world;
  const uint8_t pool = world.AddPool(4, 2);
  ASSERT_TRUE(world.AnswerAsAgents());
  world.AddHost(world.RackOf(world.RootOf(pool)), 2);
  BalancePolicy& balance = *world.balance;
  LogCapture capture;
  balance.Init();
  EXPECT_TRUE(Logged(capture, "balance policy init over"));
  EXPECT_EQ(balance.max_migration_pg(), 10u);  // qn_pg_migration_cnt
  balance.set_max_migration_pg(1);

  world.timer.Advance(kFirstPass - milliseconds(1));
  EXPECT_FALSE(Logged(capture, "StartToExcute"));
  world.timer.Advance(milliseconds(1));
  EXPECT_TRUE(Logged(capture, "StartToExcute"));
  // One move at most, and the pool stays current for the next pass.
  ASSERT_EQ(balance.pg_migrations().size(), 1u);
  EXPECT_EQ(balance.cur_pool_id(), pool);
  EXPECT_TRUE(balance.balanced_pools().empty());

  // The next pass comes one interval later, with the move still under way:
  // it waits for every PG to be read-write again.
  LogCapture next;
  world.timer.Advance(kInterval);
  EXPECT_TRUE(Logged(next, "exist pg status is abnormal."));
  EXPECT_TRUE(balance.pg_migrations().empty());
}

TEST(BalanceScheduleTest, ReliabilityImprovementMovesOneOfTwoShardsOffAHost) {
  BalanceWorld world;
  // Three hosts of two vdisks (vdisks 2h-1 and 2h on host h), 3 copies per
  // PG that may fold onto hosts; a fourth host makes room again.
  const uint32_t root = world.AddRoot(3, 2);
  StrategyInfo folding;
  folding.data_num = 1;
  folding.crc_num = 2;
  folding.min_authority_size = 1;
  folding.folding_size = 1;
  world.SetStrategy(root, folding);
  const uint8_t pool = world.CreatePool("p1", root);
  world.pg().FreePGsMemoryByPoolId(pool);
  const std::vector<uint32_t> spare = world.AddHost(world.RackOf(root), 2);
  PGInfo* crowded = world.AddPG(pool, 0, {1, 2, 3});  // 1 and 2 share host 1
  world.AddPG(pool, 1, {1, 3, 5});
  ASSERT_EQ(world.PGsSharingAHost(pool), std::vector<uint32_t>{crowded->pg_id});

  BalancePolicy& balance = *world.balance;
  balance.SetImproveReliSwitch(true);
  balance.ToExcute();
  ASSERT_EQ(balance.pg_migrations().size(), 1u);
  const PgMigration move = balance.pg_migrations()[0];
  EXPECT_EQ(move.pgid, crowded->pg_id);
  ASSERT_EQ(move.src_dst_disks_map.size(), 1u);
  EXPECT_EQ(move.src_dst_disks_map.begin()->first, 1u);
  const uint32_t target = move.src_dst_disks_map.begin()->second;
  EXPECT_NE(world.DomainOf(target), world.DomainOf(1));
  EXPECT_NE(world.DomainOf(target), world.DomainOf(3));

  ASSERT_TRUE(world.AnswerAsAgents());
  EXPECT_EQ(world.InitSet(crowded->pg_id), (std::vector<uint32_t>{2, 3, target}));
  EXPECT_TRUE(world.PGsSharingAHost(pool).empty());

  // Nothing is left to separate: the next pass ends the mode.
  balance.ToExcute();
  EXPECT_TRUE(balance.pg_migrations().empty());
  EXPECT_FALSE(balance.improve_reliably_switch());
  (void)spare;
}

// A pool whose policy names a strategy group it does not hold (a stored
// list can say so) has no PG shape to place: the pass leaves it out with a
// warning, and balances and expands the other pools, where it used to stop
// the leader, and every leader after it.
TEST(BalanceScheduleTest, APoolWithoutItsStrategyGroupIsLeftOut) {
  struct Case {
    const char* what;
    void (*spoil)(PoolContext&);
  };
  const Case cases[] = {
      {"group missing", [](PoolContext& pool) { pool.pool_strategy_.erase(pool.policy_number_); }},
      {"group empty", [](PoolContext& pool) { pool.pool_strategy_[pool.policy_number_].clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BalanceWorld world;
    const uint32_t root = world.AddRoot(3, 2);
    const uint8_t spoilt = world.CreatePool("a", root);
    const uint8_t whole = world.CreatePool("b", root);
    ASSERT_TRUE(world.AnswerAsAgents());
    PoolContext pool;
    ASSERT_TRUE(world.pools.GetPoolContextByPoolId(spoilt, &pool));
    c.spoil(pool);
    std::string stored;
    ASSERT_EQ(world.pools.EncodePoolInfo(&pool, spoilt, &stored), 0);
    ::master_etcd::PoolInfoList installed;
    ASSERT_TRUE(installed.ParseFromString(stored));
    world.pools.InstallPoolList(installed);

    BalancePolicy& balance = *world.balance;
    LogCapture capture;
    balance.set_is_expand(true);
    balance.ToExcute();
    EXPECT_TRUE(Logged(capture, "pool(" + std::to_string(spoilt) + ") has no strategy group"));
    EXPECT_EQ(balance.pool_strategy_infos().count(spoilt), 0u);
    EXPECT_EQ(balance.balanced_pools(), std::vector<uint8_t>{whole});
    EXPECT_FALSE(balance.is_expand());
    balance.ToExcute();
    EXPECT_EQ(balance.balanced_pools(), std::vector<uint8_t>{whole});
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
