// How the choices spread over many PGs: by capacity per PG of the pool, and
// evenly among equals.

#include <cmath>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "placement_test_support.h"
#include "placement_world.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"

namespace dovex::orvo::store::qn::testing {
namespace {

// 4 racks of 4 hosts of 3 disks; a host's disks hold 1000, 2000 or 3000 MiB
// each. 800 PGs of 3 replicas across hosts, recorded in the PG index as they
// are placed: every disk ends within 10% (and 2 shards) of its share of the
// shards by capacity.
TEST(SpreadTest, ShardsFollowTheCapacityOfTheDisks) {
  PlacementWorld world;
  const uint32_t root = world.AddRoot();
  std::map<uint32_t, int64_t> capacity;
  int64_t total_capacity = 0;
  for (uint32_t r = 0; r < 4; ++r) {
    const uint32_t rack = world.AddRack(root);
    for (uint32_t h = 0; h < 4; ++h) {
      const uint32_t host = world.AddHost(rack);
      const int64_t disk_capacity = 1000 * (1 + (r * 4 + h) % 3);
      for (uint32_t d = 0; d < 3; ++d) {
        capacity[world.AddDisk(host, disk_capacity)] = disk_capacity;
        total_capacity += disk_capacity;
      }
    }
  }
  PGDistPolicyEngine engine(world.Env(11));
  ASSERT_TRUE(engine.Init(root, kPGDistRandom, OneLevel(1, 2)));
  constexpr uint32_t kPgs = 800;
  std::map<uint32_t, uint32_t> shards;
  for (uint32_t index = 0; index < kPgs; ++index) {
    const uint32_t pg_id = 1u << 24 | index;
    std::vector<uint32_t> out;
    ASSERT_EQ(engine.GetPGDiskSet(pg_id, {}, 3, &out), 3u);
    for (uint32_t id : out) {
      ++shards[id];
      world.pg_index.Add(id, pg_id);
    }
  }
  for (const auto& [id, disk_capacity] : capacity) {
    const double share = 3.0 * kPgs * disk_capacity / total_capacity;
    EXPECT_LE(std::abs(shards[id] - share), std::max(2.0, 0.1 * share))
        << "disk " << id << " of " << disk_capacity << " MiB holds " << shards[id];
  }
}

// The PGs of another pool do not weigh on this pool's choice.
TEST(SpreadTest, OnlyThePoolsOwnShardsWeigh) {
  PlacementWorld world;
  const uint32_t root = world.AddRoot(kBucketHost);
  const uint32_t crowded = world.AddHost(root, kBucketRoot);
  const uint32_t crowded_disk = world.AddDisk(crowded, 1000);
  const uint32_t empty = world.AddHost(root, kBucketRoot);
  world.AddDisk(empty, 1000);
  for (uint32_t index = 0; index < 50; ++index) world.pg_index.Add(crowded_disk, 2u << 24 | index);
  world.pg_index.Add(crowded_disk, 1u << 24);  // one of pool 1

  PGDistPolicyEngine engine(world.Env(3));
  ASSERT_TRUE(engine.Init(root, kPGDistRandom, OneLevel(1, 0)));
  for (uint32_t pool : {1u, 2u}) {
    std::vector<uint32_t> out;
    ASSERT_EQ(engine.GetPGDiskSet(pool << 24 | 100, {}, 1, &out), 1u);
    EXPECT_NE(out[0], crowded_disk) << "pool " << pool;
  }
  std::vector<uint32_t> out;
  ASSERT_EQ(engine.GetPGDiskSet(3u << 24 | 100, {}, 1, &out), 1u);  // pool 3 has no shard yet
}

// Branches equal in weight and shards are drawn about equally often.
TEST(SpreadTest, EqualBranchesAreDrawnAlike) {
  PlacementWorld world;
  const uint32_t root = world.AddRoot(kBucketHost);
  std::vector<uint32_t> ids;
  for (uint32_t h = 0; h < 4; ++h) {
    const uint32_t host = world.AddHost(root, kBucketRoot);
    ids.push_back(world.AddDisk(host, 1000));
    ids.push_back(world.AddDisk(host, 1000));
  }
  PGDistPolicyEngine engine(world.Env(5));
  ASSERT_TRUE(engine.Init(root, kPGDistRandom, OneLevel(1, 2)));
  std::map<uint32_t, int> drawn;
  constexpr int kDraws = 4000;
  for (int i = 0; i < kDraws; ++i) {
    std::vector<uint32_t> out;
    ASSERT_EQ(engine.GetPGDiskSet(1u << 24, {}, 1, &out), 1u);
    ++drawn[out[0]];
  }
  for (uint32_t id : ids) EXPECT_NEAR(drawn[id], kDraws / 8, kDraws / 8 / 5) << "disk " << id;
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
