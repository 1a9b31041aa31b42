// PG counts of a root and the shard counts of a strategy.

#include <gtest/gtest.h>

#include "placement_test_support.h"
#include "placement_world.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"

namespace dovex::orvo::store::qn::testing {
namespace {

// A root with `vdisks` disks on one host, at service level `sla`.
uint32_t RootWithVdisks(PlacementWorld& world, uint32_t vdisks,
                        ::store::PoolSLAType sla = ::store::TYPE_CAPACITY) {
  const uint32_t root = world.AddRoot(kBucketHost, sla);
  // One host is enough even for 4+2 shards with a host as fault domain, because the tests here
  // only read counts and choose no disks.
  const uint32_t host = world.AddHost(root, kBucketRoot);
  for (uint32_t i = 0; i < vdisks; ++i) world.AddDisk(host, 1000);
  return root;
}

// One row: the tree and strategy put in, and the three counts expected from them. `total` follows
// the service level alone in these rows, and caps both other counts.
struct PgCountCase {
  uint32_t vdisks;
  ::store::PoolSLAType sla;
  uint8_t data_num;
  uint8_t crc_num;
  uint32_t avail;  // at qn_pool_default_pg_cnt_per_vdisk 12
  uint32_t total;
  uint32_t min;    // at qn_pool_min_pg_cnt_per_vdisk 6
};

TEST(PgCountTest, CountsFollowVdisksShardsAndServiceLevel) {
  // The rows fit this arithmetic: the per-vdisk setting is raised to a multiple of the shard
  // count, then multiplied by the vdisks and divided by the shard count. For 8+3, 12 becomes 22
  // and 10 * 22 / 11 is 20; for 12+4, 12 becomes 16 and the result is 10. The minimum is not
  // raised, only rounded down: 10 * 6 / 11 gives 5. For 40000 vdisks, 80000 is cut to the total.
  const PgCountCase cases[] = {
      {10, ::store::TYPE_CAPACITY, 4, 2, 20, 65536, 10},
      {10, ::store::TYPE_CAPACITY, 1, 2, 40, 65536, 20},
      {10, ::store::TYPE_CAPACITY, 8, 3, 20, 65536, 5},
      {10, ::store::TYPE_CAPACITY, 12, 4, 10, 65536, 3},
      {10, ::store::TYPE_CAPACITY, 2, 2, 30, 65536, 15},
      {10, ::store::TYPE_PERFORM, 4, 2, 20, 16384, 10},
      {40000, ::store::TYPE_CAPACITY, 4, 2, 65536, 65536, 40000},
      {40000, ::store::TYPE_PERFORM, 4, 2, 16384, 16384, 16384},
      {40000, ::store::TYPE_EXTREME_HIGHPERFORM, 4, 2, 16384, 16384, 16384},
      {0, ::store::TYPE_EFFICIENCY, 4, 2, 0, 65536, 0},
  };
  for (const PgCountCase& c : cases) {
    // The shard counts are uint8_t, which a stream prints as characters, hence the int{}.
    SCOPED_TRACE(::testing::Message() << c.vdisks << " vdisks, level " << c.sla << ", "
                                      << int{c.data_num} << "+" << int{c.crc_num});
    PlacementWorld world;
    PGDistPolicyEngine engine(world.Env(1));
    ASSERT_TRUE(engine.Init(RootWithVdisks(world, c.vdisks, c.sla), kPGDistRandom,
                            OneLevel(c.data_num, c.crc_num)));
    EXPECT_EQ(engine.avail_pg_cnt(), c.avail);
    EXPECT_EQ(engine.total_pg_cnt(), c.total);
    EXPECT_EQ(engine.CalculateMinPgCnt(), c.min);
    // The minimum changes neither count.
    EXPECT_EQ(engine.avail_pg_cnt(), c.avail);
    EXPECT_EQ(engine.total_pg_cnt(), c.total);
  }
}

TEST(PgCountTest, PerVdiskSettingsAreReadAtEachCount) {
  PlacementWorld world;
  const uint32_t root = RootWithVdisks(world, 10);
  // Both options are set before Init, which takes the default setting for its count. They are
  // restored at the end of the test, also when an ASSERT leaves early.
  ScopedOption per_vdisk("qn_pool_default_pg_cnt_per_vdisk", "4");
  ScopedOption min_per_vdisk("qn_pool_min_pg_cnt_per_vdisk", "3");
  PGDistPolicyEngine engine(world.Env(1));
  ASSERT_TRUE(engine.Init(root, kPGDistRandom, OneLevel(4, 2)));
  // 4 PGs per vdisk is fewer than 6 shards: one whole PG's worth, 6.
  EXPECT_EQ(engine.avail_pg_cnt(), 10u);
  // The minimum is not lifted to a whole PG's worth: 10 * 3 / 6 is 5, where lifting 3 to 6 would
  // give 10.
  EXPECT_EQ(engine.CalculateMinPgCnt(), 5u);
}

TEST(PgCountTest, ACopySetPolicyCountsAlikeAndKeepsItsScatterWidth) {
  PlacementWorld world;
  const uint32_t root = RootWithVdisks(world, 10);
  PGDistPolicyEngine copy_set(world.Env(1));
  ASSERT_TRUE(copy_set.Init(root, kPGDistCopySet, OneLevel(4, 2)));
  EXPECT_EQ(copy_set.avail_pg_cnt(), 20u);
  // This has to follow Init, which makes the policy that keeps the width.
  copy_set.SetScatterWidth(5);
  auto* policy = dynamic_cast<PGDistCopytSet*>(copy_set.policy());
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->scatter_width(), 5u);

  PGDistPolicyEngine random(world.Env(1));
  ASSERT_TRUE(random.Init(root, kPGDistRandom, OneLevel(4, 2)));
  random.SetScatterWidth(5);  // only logged
  EXPECT_EQ(dynamic_cast<PGDistCopytSet*>(random.policy()), nullptr);
}

TEST(PgCountTest, AnUnknownTypeMakesNoPolicyAndNoCounts) {
  PlacementWorld world;
  PGDistPolicyEngine engine(world.Env(1));
  // A failed Init leaves policy() null, so a caller must check the result before using the policy.
  EXPECT_FALSE(engine.Init(RootWithVdisks(world, 10), kPGDistNone, OneLevel(4, 2)));
  EXPECT_EQ(engine.policy(), nullptr);
  EXPECT_EQ(engine.avail_pg_cnt(), 0u);
  EXPECT_EQ(engine.total_pg_cnt(), 0u);
}

TEST(PgCountTest, LevelsMultiplyTheShardCounts) {
  PlacementWorld world;
  StrategyLevels levels = OneLevel(2, 0);
  // OneLevel files its entry under key 1, so the copy under key 2 needs its own level number set
  // to match.
  levels[2] = OneLevel(4, 2)[1];
  levels[2].level = 2;
  PGDistPolicyEngine engine(world.Env(1));
  ASSERT_TRUE(engine.Init(RootWithVdisks(world, 10), kPGDistRandom, levels));
  // Each count is a product over the levels: (2+0) * (4+2) = 12 shards and 2 * 4 = 8 data shards.
  // The crc count is 0 * 2 = 0, not the difference 12 - 8.
  EXPECT_EQ(engine.GetShardCnt(), 12u);
  EXPECT_EQ(engine.GetDataShardCnt(), 8u);
  EXPECT_EQ(engine.GetCrcShardCnt(), 0u);
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
