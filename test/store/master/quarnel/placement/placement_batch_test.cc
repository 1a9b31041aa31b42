// Batches of disk choices: what a batch notices between its calls, and that
// nothing of it outlives the batch.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "placement_test_support.h"
#include "placement_world.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"

namespace dovex::orvo::store::qn::testing {
namespace {

// Two engines of one seed on one world, one choosing in a batch and one
// through the policy's trees, call for call; each call's disks are recorded
// in the PG index once both have chosen.
class Lockstep {
 public:
  Lockstep(PlacementWorld& world, uint32_t root, const StrategyLevels& levels)
      : world_(world), root_(root), batched_(world.Env(5)), by_trees_(world.Env(5)) {
    EXPECT_TRUE(batched_.Init(root, kPGDistRandom, levels));
    EXPECT_TRUE(by_trees_.Init(root, kPGDistRandom, levels));
    batch_ = std::make_unique<PlacementBatch>(batched_);
  }

  // Places `count` PGs of `pool` from index `first` on, expecting the same
  // disks from both; returns the disks chosen. With `every` above 1 only
  // every every-th PG's disks are kept (recorded in the PG index); the
  // batch forgets the others' choices.
  std::vector<uint32_t> Place(uint32_t pool, uint32_t first, uint32_t count, uint32_t every = 1) {
    std::vector<uint32_t> all;
    const uint32_t shard_cnt = batched_.GetShardCnt();
    for (uint32_t index = first; index < first + count; ++index) {
      const uint32_t pg_id = pool << 24 | index;
      std::vector<uint32_t> batched;
      std::vector<uint32_t> by_trees;
      batched_.GetPGDiskSet(pg_id, {}, shard_cnt, &batched);
      by_trees_.policy()->GetExcludePGDiskSetByTrees(root_, pg_id, {}, {}, shard_cnt, &by_trees);
      EXPECT_EQ(batched, by_trees) << "PG " << index << " of pool " << pool;
      if (index % every != 0) {
        batch_->ForgetLastChoice();
        continue;
      }
      for (uint32_t id : batched) world_.pg_index.Add(id, pg_id);
      all.insert(all.end(), batched.begin(), batched.end());
    }
    return all;
  }

 private:
  PlacementWorld& world_;
  uint32_t root_;
  PGDistPolicyEngine batched_;
  PGDistPolicyEngine by_trees_;
  std::unique_ptr<PlacementBatch> batch_;
};

// A new host (the topology's version), changed options and another pool in
// the middle of a batch are taken into account as separate calls would.
TEST(PlacementBatchTest, NoticesANewHostChangedOptionsAndAnotherPool) {
  PlacementWorld world;
  const uint32_t root = world.AddRegularRoot(2, 3, 3, 1000);
  const uint32_t full = world.AddDisk(world.AddHost(world.AddRack(root)), 4000, kDiskIn, DiskUp, 99);
  Lockstep lockstep(world, root, OneLevel(2, 1));
  lockstep.Place(1, 0, 40);

  const uint32_t rack = world.AddRack(root);
  const uint32_t new_host = world.AddHost(rack);
  const std::set<uint32_t> new_disks = {world.AddDisk(new_host, 8000), world.AddDisk(new_host, 8000)};
  const std::vector<uint32_t> after_new_host = lockstep.Place(1, 40, 40);
  EXPECT_TRUE(std::any_of(after_new_host.begin(), after_new_host.end(),
                          [&](uint32_t id) { return new_disks.count(id) != 0; }));

  std::vector<uint32_t> while_roomy;
  {
    ScopedOption roomy("cs_datadisk_recov_full_pct", "99");
    while_roomy = lockstep.Place(1, 80, 40);
  }
  EXPECT_NE(std::count(while_roomy.begin(), while_roomy.end(), full), 0);
  const std::vector<uint32_t> full_again = lockstep.Place(2, 0, 40);
  EXPECT_EQ(std::count(full_again.begin(), full_again.end(), full), 0);
  lockstep.Place(1, 120, 20);
}

// Choices the caller turns down and does not record (the balance pass's)
// are forgotten by the batch, so that the later ones are still those of
// separate calls.
TEST(PlacementBatchTest, ForgottenChoicesLeaveTheLaterOnesAsSeparateCallsMakeThem) {
  PlacementWorld world;
  const uint32_t root = world.AddRegularRoot(2, 3, 3, 1000);
  world.AddDisk(world.AddHost(world.AddRack(root)), 6000);
  Lockstep lockstep(world, root, OneLevel(4, 2));
  lockstep.Place(1, 0, 60, 3);
  lockstep.Place(1, 60, 20);
}

// A change the batch cannot notice (a disk going down is no change of the
// topology's version) is seen by the first choice after the batch, and by
// every choice outside a batch; nested batches end with the outer one.
TEST(PlacementBatchTest, NothingOfABatchOutlivesIt) {
  PlacementWorld world;
  const uint32_t root = world.AddRegularRoot(2, 3, 2, 1000);
  PGDistPolicyEngine engine(world.Env(3));
  ASSERT_TRUE(engine.Init(root, kPGDistRandom, OneLevel(1, 2)));
  std::vector<uint32_t> out;
  {
    PlacementBatch outer(engine);
    {
      PlacementBatch inner(engine);
      ASSERT_EQ(engine.GetPGDiskSet(1u << 24, {}, 3, &out), 3u);
    }
    ASSERT_EQ(engine.GetPGDiskSet(1u << 24 | 1, {}, 3, &out), 3u);
  }
  // Every disk but one host's goes down.
  const uint32_t kept_host = world.AncestorOf(out[0], kBucketHost);
  const std::vector<uint32_t> kept = world.DisksBelow(kept_host, kBucketHost);
  for (auto& [disk_id, state] : world.disks.states) {
    if (std::count(kept.begin(), kept.end(), disk_id) == 0) state = DiskDown;
  }
  {
    PlacementBatch batch(engine);
    ASSERT_EQ(engine.GetPGDiskSet(1u << 24 | 2, {}, 3, &out), 1u);
    EXPECT_EQ(world.AncestorOf(out[0], kBucketHost), kept_host);
  }
  ASSERT_EQ(engine.GetPGDiskSet(1u << 24 | 3, {}, 3, &out), 1u);
  EXPECT_EQ(world.AncestorOf(out[0], kBucketHost), kept_host);
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
