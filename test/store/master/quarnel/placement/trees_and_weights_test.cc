// The PG count tree, the bucket weights and the draw of one disk.

#include <mutex>
#include <set>
#include <string>
#include <shared_mutex>
#include <vector>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "placement_test_support.h"
#include "placement_world.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"

namespace dovex::orvo::store::qn::testing {
namespace {

Bucket* BucketOf(PlacementWorld& world, BucketType type, uint32_t id) {
  return world.topo().GetBucketByIdNotSafe(type, id);
}

// Two hosts of two disks; pool 1 has 3 and 1 PGs on the first host's disks, 0
// and 2 on the second's, and pool 2 one more on the first disk.
TEST(TreesAndWeightsTest, ThePgCountTreeCountsThePoolAtEveryBucket) {
  PlacementWorld world;
  const uint32_t root = world.AddRoot();
  const uint32_t rack = world.AddRack(root);
  const uint32_t first = world.AddHost(rack);
  const uint32_t second = world.AddHost(rack);
  const uint32_t disks[] = {world.AddDisk(first, 1000), world.AddDisk(first, 1000),
                            world.AddDisk(second, 1000), world.AddDisk(second, 1000)};
  const uint32_t pgs_of_pool_1[] = {3, 1, 0, 2};
  for (int d = 0; d < 4; ++d) {
    for (uint32_t i = 0; i < pgs_of_pool_1[d]; ++i) world.pg_index.Add(disks[d], 1u << 24 | i);
  }
  world.pg_index.Add(disks[0], 2u << 24);
  const uint32_t other_root = world.AddRoot();

  PGDistPolicy policy(0, OneLevel(1, 2), world.Env(1));
  std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
  policy.BuildPGCntTree(root, 1);
  const PGCntTree& tree = *policy.pg_cnt_tree();
  const auto count = [&](BucketType type, uint32_t id) {
    return tree.pg_cnt(tree.FindByBucket(BucketOf(world, type, id)));
  };
  const auto disk_count = [&](uint32_t disk_id) {
    return tree.pg_cnt(tree.FindByBucket(world.topo().GetBucketByDiskIdNotSafe(disk_id)));
  };
  for (int d = 0; d < 4; ++d) EXPECT_EQ(disk_count(disks[d]), pgs_of_pool_1[d]);
  EXPECT_EQ(count(kBucketHost, first), 4u);
  EXPECT_EQ(count(kBucketHost, second), 2u);
  EXPECT_EQ(count(kBucketRack, rack), 6u);
  EXPECT_EQ(count(kBucketRoot, root), 6u);
  EXPECT_EQ(tree.FindByBucket(BucketOf(world, kBucketRoot, other_root)), RootView::kNoNode);

  // A disk chosen counts once more along its path.
  PGCntTreeIncPGCnt(const_cast<PGCntTree&>(tree), world.topo().GetBucketByDiskIdNotSafe(disks[2]));
  EXPECT_EQ(disk_count(disks[2]), 1u);
  EXPECT_EQ(count(kBucketHost, second), 3u);
  EXPECT_EQ(count(kBucketHost, first), 4u);
  EXPECT_EQ(count(kBucketRoot, root), 7u);

  // Inside the choice a bucket weighs its eligible capacity per PG plus one.
  EXPECT_EQ(policy.GetBucketWeightNotSafe(BucketOf(world, kBucketHost, first)), 2000u / 5);
  EXPECT_EQ(policy.GetBucketWeightNotSafe(world.topo().GetBucketByDiskIdNotSafe(disks[3])),
            1000u / 3);
  policy.EndChoice();
  EXPECT_EQ(policy.pg_cnt_tree(), nullptr);
}

// One host: a healthy disk of 1000 MiB, an OUT one of 2000, a down one of
// 3000 and a full one of 4000.
TEST(TreesAndWeightsTest, OnlyHealthyDisksWeighAndOnlyRoomyOnesAreDrawn) {
  PlacementWorld world;
  const uint32_t root = world.AddRoot(kBucketHost);
  const uint32_t host = world.AddHost(root, kBucketRoot);
  const uint32_t healthy = world.AddDisk(host, 1000);
  world.AddDisk(host, 2000, kDiskOut);
  world.AddDisk(host, 3000, kDiskIn, DiskDown);
  const uint32_t full = world.AddDisk(host, 4000, kDiskIn, DiskUp, 99);
  PGDistPolicy policy(0, OneLevel(1, 2), world.Env(1));
  std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
  Bucket* bucket = BucketOf(world, kBucketHost, host);

  // The full disk weighs, but is never drawn.
  EXPECT_EQ(policy.GetBucketWeightNotSafe(bucket), 5000u);
  std::set<uint32_t> drawn;
  for (int i = 0; i < 20; ++i) drawn.insert(policy.GetOneDiskNotSafeInRandom(bucket)->disk_id);
  EXPECT_EQ(drawn, std::set<uint32_t>{healthy});

  // With qn_choice_disk_debug every disk weighs and may be drawn; the
  // heaviest is.
  {
    ScopedOption debug("qn_choice_disk_debug", "true");
    EXPECT_EQ(policy.GetBucketWeightNotSafe(bucket), 10000u);
    EXPECT_EQ(policy.GetOneDiskNotSafeInRandom(bucket)->disk_id, full);
  }
  // Up to cs_datadisk_recov_full_pct a disk takes shards.
  {
    ScopedOption roomy("cs_datadisk_recov_full_pct", "99");
    EXPECT_EQ(policy.GetOneDiskNotSafeInRandom(bucket)->disk_id, full);
  }
}

std::vector<std::string> ErrorLines(dovex::orvo::testing::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& record : capture.Records()) {
    if (record.severity == logger::error) lines.push_back(record.message);
  }
  return lines;
}

// A draw tells the disks it passed over in one line with their counts, by
// the policy's tree operations and by the engine's workspace alike, however
// many disks there are.
TEST(TreesAndWeightsTest, ADrawLogsOneLineForTheDisksItCannotChoose) {
  PlacementWorld world;
  const uint32_t root = world.AddRoot(kBucketHost);
  std::vector<uint32_t> hosts;
  for (int h = 0; h < 3; ++h) {
    const uint32_t host = world.AddHost(root, kBucketRoot);
    hosts.push_back(host);
    world.AddDisk(host, 1000);
    world.AddDisk(host, 1000, kDiskOut);
    world.AddDisk(host, 1000, kDiskIn, DiskUp, 99);  // full
    for (int d = 0; d < 20; ++d) world.AddDisk(host, 1000, kDiskIn, d % 2 ? DiskDown : DiskDead);
  }
  const auto line_of = [](uint32_t host) {
    return "22 disks below bucket " + std::to_string(host) +
           " cannot be chosen (21 out, down or dead, 1 too full), 1 can";
  };
  ScopedLogLevel info(logger::info);
  {
    dovex::orvo::testing::LogCapture capture;
    PGDistPolicy policy(0, OneLevel(1, 2), world.Env(1));
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    ASSERT_NE(policy.GetOneDiskNotSafeInRandom(BucketOf(world, kBucketHost, hosts[0])), nullptr);
    const std::vector<std::string> errors = ErrorLines(capture);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("] " + line_of(hosts[0])), std::string::npos) << errors[0];
  }
  dovex::orvo::testing::LogCapture capture;
  PGDistPolicyEngine engine(world.Env(2));
  ASSERT_TRUE(engine.Init(root, kPGDistRandom, OneLevel(1, 2)));
  std::vector<uint32_t> out;
  ASSERT_EQ(engine.GetExcludePGDiskSet(1u << 24, {}, {}, 3, &out), 3u);
  const std::vector<std::string> errors = ErrorLines(capture);
  ASSERT_EQ(errors.size(), 3u);
  for (uint32_t host : hosts) {
    size_t told = 0;
    for (const std::string& error : errors) told += error.find("] " + line_of(host)) != std::string::npos;
    EXPECT_EQ(told, 1u) << host;
  }
}

// Beyond 4 PiB per PG a weight stays at the largest value instead of
// wrapping round below lighter buckets.
TEST(TreesAndWeightsTest, AWeightBeyondThirtyTwoBitsStaysTheHeaviest) {
  constexpr int64_t kPiB = int64_t{1} << 30;  // in MiB
  PlacementWorld world;
  const uint32_t root = world.AddRoot(kBucketHost);
  const uint32_t huge = world.AddHost(root, kBucketRoot);
  world.AddDisk(huge, 3 * kPiB);
  world.AddDisk(huge, 3 * kPiB);
  const uint32_t small = world.AddHost(root, kBucketRoot);
  world.AddDisk(small, kPiB);
  PGDistPolicy policy(0, OneLevel(1, 0), world.Env(1));
  std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
  EXPECT_EQ(policy.GetBucketWeightNotSafe(BucketOf(world, kBucketHost, huge)), UINT32_MAX);
  EXPECT_EQ(policy.GetBucketWeightNotSafe(BucketOf(world, kBucketHost, small)), uint32_t{1} << 30);
}

TEST(TreesAndWeightsTest, WeightThenFewerShardsOrder) {
  const DistTreeNode heavy_many{RootView::kNoNode, nullptr, 5, 10};
  const DistTreeNode heavy_few{RootView::kNoNode, nullptr, 1, 10};
  const DistTreeNode light_none{RootView::kNoNode, nullptr, 0, 9};
  EXPECT_TRUE(WeightCompare(&heavy_many, &light_none));
  EXPECT_FALSE(WeightCompare(&light_none, &heavy_many));
  EXPECT_TRUE(WeightCompare(&heavy_few, &heavy_many));
  EXPECT_FALSE(WeightCompare(&heavy_few, &heavy_few));
  EXPECT_TRUE(ShardCntCompare(&light_none, &heavy_few));
  EXPECT_FALSE(ShardCntCompare(&heavy_many, &heavy_few));
}

// A current disk closes its fault domain; an excluded one only itself.
TEST(TreesAndWeightsTest, CurrentDisksCloseTheirDomainExcludedOnesOnlyThemselves) {
  PlacementWorld world;
  const uint32_t root = world.AddRoot(kBucketHost);
  std::vector<std::vector<uint32_t>> disks(3);
  for (auto& host_disks : disks) {
    const uint32_t host = world.AddHost(root, kBucketRoot);
    for (int d = 0; d < 2; ++d) host_disks.push_back(world.AddDisk(host, 1000));
  }
  PGDistPolicy policy(0, OneLevel(1, 2), world.Env(1));
  for (int i = 0; i < 10; ++i) {
    std::vector<uint32_t> out;
    ASSERT_EQ(policy.GetExcludePGDiskSet(1, 1u << 24, {disks[0][0]}, {disks[1][0]}, 2, &out), 2u);
    const std::set<uint32_t> chosen(out.begin(), out.end());
    // The excluded disk's host stays open; the current disk's host is closed.
    EXPECT_EQ(chosen.count(disks[1][1]), 1u);
    EXPECT_EQ(chosen.count(disks[2][0]) + chosen.count(disks[2][1]), 1u);
  }
  std::vector<uint32_t> out{7};
  EXPECT_EQ(policy.GetExcludePGDiskSet(99, 1u << 24, {}, {}, 1, &out), 0u);  // no such root
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
