// Pool PG-count expansion: every pool on a grown root rises to the root's
// minimum PG count, never above it and never down; a request waits while the
// pool being balanced still has moves to make.
#include <cstdint>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "balance_world.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;

TEST(BalanceExpandTest, PoolsOfAGrownRootRiseToItsMinimumPGCount) {
  BalanceWorld world;
  // 6 vdisks: pools of 3 copies get 24 PGs (12 per vdisk), the minimum is 12
  // (6 per vdisk).
  const uint32_t root = world.AddRoot(3, 2);
  const uint8_t a = world.CreatePool("a", root);
  const uint8_t b = world.CreatePool("b", root);
  ASSERT_TRUE(world.AnswerAsAgents());
  BalancePolicy& balance = *world.balance;
  balance.SetPoolInfomation();
  EXPECT_FALSE(balance.AllPoolToExpandPG());  // 24 is above the minimum: never lowered
  EXPECT_EQ(world.pg().GetCurAvailPGCnt(a), 24u);

  // 18 vdisks: the minimum is 18 x 6 / 3 = 36.
  const uint32_t rack = world.RackOf(root);
  world.AddHost(rack, 6);
  world.AddHost(rack, 6);

  // Requested while the pool still has moves to make: the pass moves and
  // the request waits.
  balance.set_is_expand(true);
  balance.ToExcute();
  EXPECT_FALSE(balance.pg_migrations().empty());
  EXPECT_TRUE(balance.is_expand());
  EXPECT_EQ(world.pg().GetCurAvailPGCnt(a), 24u);

  balance.pool_strategy_infos().clear();
  balance.SetPoolInfomation();
  EXPECT_TRUE(balance.AllPoolToExpandPG());
  for (const uint8_t pool_id : {a, b}) {
    SCOPED_TRACE(unsigned{pool_id});
    EXPECT_EQ(world.pg().GetCurAvailPGCnt(pool_id), 36u);
    PoolContext pool;
    ASSERT_TRUE(world.pools.GetPoolContextByPoolId(pool_id, &pool));
    EXPECT_EQ(pool.available_pg_cnt_, 36u);
    // The new PGs are placed one shard per host like the first ones.
    for (uint32_t index = 24; index < 36; ++index) {
      const std::vector<uint32_t> init = world.InitSet(MakePGId(pool_id, index));
      ASSERT_EQ(init.size(), 3u);
      std::map<uint32_t, int> per_host;
      for (uint32_t vdisk : init) EXPECT_EQ(++per_host[world.DomainOf(vdisk)], 1);
    }
  }
  // At the minimum now: nothing more to do.
  balance.pool_strategy_infos().clear();
  balance.SetPoolInfomation();
  EXPECT_FALSE(balance.AllPoolToExpandPG());
  EXPECT_EQ(world.pg().GetCurAvailPGCnt(a), 36u);
}

}  // namespace
}  // namespace dovex::orvo::testing
