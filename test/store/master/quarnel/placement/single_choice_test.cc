// Single choices outside a batch read what the earlier ones kept of the root
// and the pool: every change between two of them, to a disk or to the PG
// index, must be seen by the next one as a choice made afresh sees it.

#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <vector>

#include <gtest/gtest.h>

#include "placement_test_support.h"
#include "placement_world.h"
#include "store/master/quarnel/placement/pg_dist_policy.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/topology/report_disk_info.h"

namespace dovex::orvo::store::qn::testing {
namespace {

constexpr uint32_t kSinglePool = 1;

// Two engines of one seed on one world: one making single calls, one
// choosing through the policy's trees, which read everything afresh. Each
// PG's disks are recorded in the PG index once both have chosen.
class SingleCallsAndTrees {
 public:
  SingleCallsAndTrees(PlacementWorld& world, uint32_t root, const StrategyLevels& levels)
      : world_(world), root_(root), single_(world.Env(11)), by_trees_(world.Env(11)) {
    EXPECT_TRUE(single_.Init(root, kPGDistRandom, levels));
    EXPECT_TRUE(by_trees_.Init(root, kPGDistRandom, levels));
  }

  // Places `count` PGs from index `first` on; the disks of both must match.
  void Place(uint32_t first, uint32_t count, const char* after) {
    const uint32_t shard_cnt = single_.GetShardCnt();
    for (uint32_t index = first; index < first + count; ++index) {
      const uint32_t pg_id = kSinglePool << 24 | index;
      std::vector<uint32_t> single;
      std::vector<uint32_t> by_trees;
      single_.GetPGDiskSet(pg_id, {}, shard_cnt, &single);
      by_trees_.policy()->GetExcludePGDiskSetByTrees(root_, pg_id, {}, {}, shard_cnt, &by_trees);
      ASSERT_EQ(single, by_trees) << "PG " << index << " after " << after;
      for (uint32_t id : single) world_.pg_index.Add(id, pg_id);
      placed_.push_back(single);
    }
  }
  // The disks of the PG of `index` as placed.
  std::vector<uint32_t>& placed(uint32_t index) { return placed_[index]; }

 private:
  PlacementWorld& world_;
  uint32_t root_;
  PGDistPolicyEngine single_;
  PGDistPolicyEngine by_trees_;
  std::vector<std::vector<uint32_t>> placed_;
};

void ReportFigures(PlacementWorld& world, uint32_t disk_id, uint64_t total_mib, int32_t util) {
  ReportDiskInfo report;
  report.disk_id = disk_id;
  report.total_size = total_mib << 20;
  report.avail_size = total_mib << 19;
  report.util = util;
  std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
  world.topo().UpdateDiskStatisticNotSafe(report);
}

TEST(SingleChoiceTest, EveryChangeBetweenTwoChoicesIsSeenByTheNext) {
  PlacementWorld world;
  const uint32_t root = world.AddRegularRoot(3, 3, 4, 1000);
  SingleCallsAndTrees choices(world, root, OneLevel(2, 1));
  uint32_t next = 0;
  choices.Place(next, 30, "the start");
  next += 30;

  // Disks picked among those the first PGs took, so that each change lands
  // where the choices go.
  const uint32_t busy = choices.placed(0)[0];
  const uint32_t other = choices.placed(1)[1];
  const struct {
    const char* name;
    std::function<void()> apply;
  } changes[] = {
      {"a disk going OUT",
       [&] {
         std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
         EXPECT_EQ(world.topo().OutDisk(busy), kTopoOk);
       }},
      {"the disk coming IN again",
       [&] {
         std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
         EXPECT_EQ(world.topo().InDisk(busy), kTopoOk);
       }},
      {"a disk going down in the disk manager", [&] { world.disks.states[other] = DiskDown; }},
      {"the disk up again", [&] { world.disks.states[other] = DiskUp; }},
      {"the disk's status restored to OUT, as an undo does",
       [&] {
         std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
         EXPECT_EQ(world.topo().RestoreDiskStatus(busy, kDiskOut), kTopoOk);
       }},
      {"and to IN",
       [&] {
         std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
         EXPECT_EQ(world.topo().RestoreDiskStatus(busy, kDiskIn), kTopoOk);
       }},
      {"a disk filling past the full mark", [&] { ReportFigures(world, busy, 1000, 99); }},
      {"more changes of disks than the topology lists, the last emptying it",
       [&] {
         for (int32_t report = 0; report < 5000; ++report) ReportFigures(world, other, 1000, report % 2);
         ReportFigures(world, busy, 1000, 0);
       }},
      {"the disk filling again", [&] { ReportFigures(world, busy, 1000, 99); }},
      {"a disk's capacity growing eightfold", [&] { ReportFigures(world, other, 8000, 0); }},
      {"shards moving off a disk",
       [&] {
         for (uint32_t index = 0; index < 10; ++index) {
           for (uint32_t& id : choices.placed(index)) {
             if (id != other) continue;
             world.pg_index.Remove(id, kSinglePool << 24 | index);
             id = busy;
             world.pg_index.Add(id, kSinglePool << 24 | index);
           }
         }
       }},
      {"another pool's shards (no change to this pool's counts)",
       [&] { world.pg_index.Add(busy, 2u << 24 | 7); }},
      {"a new host", [&] { world.AddDisk(world.AddHost(world.AddRack(root)), 4000); }},
  };
  for (const auto& change : changes) {
    change.apply();
    choices.Place(next, 20, change.name);
    next += 20;
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A choice that nobody records leaves no trace: the next one counts the
// pool as the index does, not with the shards the first one chose.
TEST(SingleChoiceTest, AnUnrecordedChoiceDoesNotCount) {
  PlacementWorld world;
  const uint32_t root = world.AddRegularRoot(2, 3, 2, 1000);
  PGDistPolicyEngine single(world.Env(4));
  PGDistPolicyEngine by_trees(world.Env(4));
  ASSERT_TRUE(single.Init(root, kPGDistRandom, OneLevel(2, 1)));
  ASSERT_TRUE(by_trees.Init(root, kPGDistRandom, OneLevel(2, 1)));
  for (uint32_t index = 0; index < 40; ++index) {
    const uint32_t pg_id = kSinglePool << 24 | index;
    std::vector<uint32_t> a;
    std::vector<uint32_t> b;
    single.GetPGDiskSet(pg_id, {}, 3, &a);
    by_trees.policy()->GetExcludePGDiskSetByTrees(root, pg_id, {}, {}, 3, &b);
    ASSERT_EQ(a, b) << "PG " << index;
    // Only every third PG is recorded.
    if (index % 3 == 0) {
      for (uint32_t id : a) world.pg_index.Add(id, pg_id);
    }
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
