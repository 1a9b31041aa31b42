// The master builds a placement engine for every action, and each engine
// starts from what the earlier ones left of the root and the pool (the
// workspace cache of the env). Whatever happened between two engines, a
// batch of another engine, a PG index that took the place of another, a
// reshaped tree, must be seen by the next one as by a choice made afresh.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <gtest/gtest.h>

#include "placement_test_support.h"
#include "placement_world.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"

namespace dovex::orvo::store::qn::testing {
namespace {

constexpr uint32_t kEnginePool = 1;

// Places PGs one new engine each, as the master's actions do, beside a new
// engine choosing through the policy's trees (which read everything
// afresh) with the same seed; each PG's disks are recorded in `index`.
class NewEngines {
 public:
  NewEngines(PlacementWorld& world, uint32_t root, StrategyLevels levels)
      : world_(world), root_(root), levels_(std::move(levels)) {}

  // `index` null: the world's.
  void Place(uint32_t pool, uint32_t first, uint32_t count, const char* after,
             MemoryPoolPgIndex* index = nullptr) {
    MemoryPoolPgIndex& recorded = index != nullptr ? *index : world_.pg_index;
    for (uint32_t i = first; i < first + count; ++i) {
      const uint32_t pg_id = pool << 24 | i;
      PlacementEnv env = world_.Env(100 + i);
      env.pg_index = &recorded;
      PGDistPolicyEngine single(env);
      PGDistPolicyEngine by_trees(env);
      ASSERT_TRUE(single.Init(root_, kPGDistRandom, levels_));
      ASSERT_TRUE(by_trees.Init(root_, kPGDistRandom, levels_));
      std::vector<uint32_t> chosen;
      std::vector<uint32_t> afresh;
      single.GetPGDiskSet(pg_id, {}, single.GetShardCnt(), &chosen);
      by_trees.policy()->GetExcludePGDiskSetByTrees(root_, pg_id, {}, {}, single.GetShardCnt(),
                                                    &afresh);
      ASSERT_EQ(chosen, afresh) << "PG " << i << " of pool " << pool << " after " << after;
      for (uint32_t id : chosen) recorded.Add(id, pg_id);
    }
  }

 private:
  PlacementWorld& world_;
  uint32_t root_;
  StrategyLevels levels_;
};

// Between two engines: another engine's batch, whose choices the caller
// records in part (the balance pass turns some down) while shards leave the
// index under it, an engine of another pool, a disk going down, and a disk
// manager in the place of another.
TEST(EngineToEngineTest, TheNextEngineChoosesAsAfreshWhateverTheLastOneLeft) {
  PlacementWorld world;
  const uint32_t root = world.AddRegularRoot(3, 3, 3, 1000);
  world.AddDisk(world.AddHost(world.AddRack(root)), 6000);
  NewEngines engines(world, root, OneLevel(2, 1));
  engines.Place(kEnginePool, 0, 20, "the start");

  const auto batch_recording_every_other = [&](uint32_t first) {
    PGDistPolicyEngine batched(world.Env(9));
    ASSERT_TRUE(batched.Init(root, kPGDistRandom, OneLevel(2, 1)));
    PlacementBatch batch(batched);
    for (uint32_t i = first; i < first + 20; ++i) {
      const uint32_t pg_id = kEnginePool << 24 | i;
      std::vector<uint32_t> out;
      batched.GetPGDiskSet(pg_id, {}, 3, &out);
      if (i % 2 != 0) {
        batch.ForgetLastChoice();
        continue;
      }
      for (uint32_t id : out) world.pg_index.Add(id, pg_id);
    }
  };
  uint32_t next = 20;
  FakeDiskManager other_manager;
  const struct {
    const char* name;
    std::function<void()> apply;
  } between[] = {
      {"a batch recording every other choice", [&] { batch_recording_every_other(1000); }},
      {"a batch while shards leave the index",
       [&] {
         PGDistPolicyEngine batched(world.Env(10));
         ASSERT_TRUE(batched.Init(root, kPGDistRandom, OneLevel(2, 1)));
         PlacementBatch batch(batched);
         std::vector<uint32_t> out;
         batched.GetPGDiskSet(kEnginePool << 24 | 2000, {}, 3, &out);
         for (uint32_t id : out) world.pg_index.Add(id, kEnginePool << 24 | 2000);
         // The first PGs' shards leave their disks, as a finished move's do.
         for (uint32_t i = 0; i < 5; ++i) {
           for (uint32_t disk : world.DisksBelow(root, kBucketRoot)) {
             world.pg_index.Remove(disk, kEnginePool << 24 | i);
           }
         }
         batched.GetPGDiskSet(kEnginePool << 24 | 2001, {}, 3, &out);
         for (uint32_t id : out) world.pg_index.Add(id, kEnginePool << 24 | 2001);
       }},
      {"another pool's engines", [&] { engines.Place(2, 0, 10, "the start of pool 2"); }},
      {"a disk going down", [&] { world.disks.states[world.DisksBelow(root, kBucketRoot)[4]] = DiskDown; }},
      {"another disk manager, as many changes in, without the first host",
       [&] {
         const std::vector<uint32_t> disks = world.DisksBelow(root, kBucketRoot);
         const std::vector<uint32_t> first_host =
             world.DisksBelow(world.AncestorOf(disks[0], kBucketHost), kBucketHost);
         // It holds no record of the first host's disks.
         for (uint32_t disk : disks) {
           if (std::count(first_host.begin(), first_host.end(), disk) == 0) {
             other_manager.states[disk] = DiskUp;
           }
         }
         ASSERT_LE(other_manager.StateChanges(), world.disks.StateChanges());
         while (other_manager.StateChanges() < world.disks.StateChanges()) {
           other_manager.states[disks.back()] = DiskUp;
         }
         world.links->SetDiskLiveness(&other_manager);
       }},
  };
  for (const auto& change : between) {
    change.apply();
    engines.Place(kEnginePool, next, 20, change.name);
    next += 20;
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// An index that takes the place of another (the PG core's, rebuilt) is
// counted afresh, also when it lies where the other lay and has seen more
// changes than the other had when the pool was last counted.
TEST(EngineToEngineTest, AnIndexInThePlaceOfAnotherIsCountedAfresh) {
  PlacementWorld world;
  const uint32_t root = world.AddRegularRoot(2, 3, 3, 1000);
  NewEngines engines(world, root, OneLevel(2, 1));
  std::optional<MemoryPoolPgIndex> index(std::in_place);
  engines.Place(kEnginePool, 0, 10, "the first index", &*index);

  index.emplace();
  // Many shards of the pool on the first host's disks.
  const std::vector<uint32_t> disks = world.DisksBelow(root, kBucketRoot);
  for (uint32_t pg = 0; pg < 60; ++pg) index->Add(disks[pg % 3], kEnginePool << 24 | (500 + pg));
  engines.Place(kEnginePool, 10, 20, "a second index in the first one's place", &*index);

  MemoryPoolPgIndex another;
  engines.Place(kEnginePool, 30, 10, "another index", &another);
}

// The PG counts of a new engine's Init follow the root's vdisks through
// every change of the tree's shape, also when an undone change took the
// version back and a later one brought it to a number seen before.
TEST(EngineToEngineTest, InitCountsTheVdisksOfTheTreeAsItIsNow) {
  PlacementWorld world;
  const uint32_t root = world.AddRegularRoot(2, 2, 3, 1000);
  const auto avail_pg_cnt = [&] {
    PGDistPolicyEngine engine(world.Env(1));
    EXPECT_TRUE(engine.Init(root, kPGDistRandom, OneLevel(2, 1)));
    return engine.avail_pg_cnt();
  };
  const auto counted_afresh = [&] {
    PlacementEnv env = world.Env(1);
    env.workspaces = nullptr;
    PGDistPolicyEngine engine(env);
    EXPECT_TRUE(engine.Init(root, kPGDistRandom, OneLevel(2, 1)));
    return engine.avail_pg_cnt();
  };
  EXPECT_EQ(avail_pg_cnt(), counted_afresh());
  const uint64_t before = world.topo().version();

  // A host of one disk, counted, then undone.
  const uint32_t rack = world.AddRack(root);
  const uint32_t host = world.AddHost(rack);
  world.AddDisk(host, 1000);
  const uint64_t with_host = world.topo().version();
  EXPECT_EQ(avail_pg_cnt(), counted_afresh());
  world.RemoveHost(host);
  {
    std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
    world.topo().set_version(before);
  }

  // Three disks on an existing host bring the version to the counted one.
  const uint32_t other_host = world.AncestorOf(world.DisksBelow(root, kBucketRoot)[0], kBucketHost);
  while (world.topo().version() < with_host) world.AddDisk(other_host, 1000);
  ASSERT_EQ(world.topo().version(), with_host);
  EXPECT_EQ(avail_pg_cnt(), counted_afresh());
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
