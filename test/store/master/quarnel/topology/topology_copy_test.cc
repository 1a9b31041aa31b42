// A copy of the tree taken in slices dumps as the tree does, holds the disk
// states of the moment its slice was copied, and starts again when buckets
// come or go between its slices; so do the text tables written in slices.
#include "store/master/quarnel/topology/topology_copy.h"

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>

#include "store/master/quarnel/topology/topology_json.h"
#include "store/master/quarnel/topology/tree_text.h"
#include "topology_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::TopologyWorld;
using testing::WholeTable;

struct Dumps {
  std::string table;
  std::string json;
  std::string disks;
  std::string disks_json;
};

Dumps DumpsOf(const Topology& tree) {
  Dumps dumps;
  dumps.table = WholeTable(tree, TreeText::Table::kTree);
  dumps.json = TopologyToJson(tree).ToString();
  dumps.disks = WholeTable(tree, TreeText::Table::kDisks);
  dumps.disks_json = WholeTable(tree, TreeText::Table::kDisksJson);
  return dumps;
}

void ExpectSameDumps(const Dumps& copy, const Dumps& source) {
  EXPECT_EQ(copy.table, source.table);
  EXPECT_EQ(copy.json, source.json);
  EXPECT_EQ(copy.disks, source.disks);
  EXPECT_EQ(copy.disks_json, source.disks_json);
}

// Two roots, racks and hosts of three disks each, and a registered disk
// outside the tree; every other disk known to the disk manager.
void BuildTree(TopologyWorld& world) {
  for (int r = 0; r < 2; ++r) {
    const uint32_t root = world.AddRoot("root" + std::to_string(r));
    for (int k = 0; k < 2; ++k) {
      const uint32_t rack = world.AddRack("rack" + std::to_string(r) + std::to_string(k), root);
      for (int h = 0; h < 2; ++h) {
        const std::string host_name = "host" + std::to_string(r) + std::to_string(k) + std::to_string(h);
        const uint32_t host = world.AddHost(host_name, rack);
        for (int d = 0; d < 3; ++d) {
          const uint32_t disk_id = world.AddDisk(host_name + "-" + std::to_string(d), host,
                                                 kDiskIn, 1000 + d, 500 + d);
          if (disk_id % 2 == 0) world.disks.states[disk_id] = DiskUp;
        }
      }
    }
  }
  world.Register("outside");
}

TEST(TopologyCopyTest, ASlicedCopyDumpsAsTheTree) {
  TopologyWorld world;
  ASSERT_TRUE(world.started()) << world.init_error();
  BuildTree(world);
  TopologyCopy copy(world.topo());
  int slices = 0;
  bool whole = false;
  while (!whole) {
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    whole = copy.CopySlice(5);
    ++slices;
  }
  EXPECT_EQ(slices, 5);  // 24 disks, 5 a slice
  EXPECT_EQ(copy.restarts(), 0);
  std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
  ExpectSameDumps(DumpsOf(copy.tree()), DumpsOf(world.topo()));
}

// Copies `copy` to its end in slices of five disks.
void Finish(TopologyWorld& world, TopologyCopy& copy) {
  bool whole = false;
  while (!whole) {
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    whole = copy.CopySlice(5);
  }
}

TEST(TopologyCopyTest, StatesAreThoseOfTheirSlice) {
  TopologyWorld world;
  ASSERT_TRUE(world.started()) << world.init_error();
  BuildTree(world);
  const Dumps before = [&] {
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    return DumpsOf(world.topo());
  }();
  TopologyCopy copy(world.topo());
  {
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    ASSERT_FALSE(copy.CopySlice(5));  // disks 1 to 5
  }
  world.disks.states[2] = DiskDown;
  Finish(world, copy);
  EXPECT_EQ(copy.restarts(), 0);
  std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
  EXPECT_NE(DumpsOf(world.topo()).table, before.table);
  ExpectSameDumps(DumpsOf(copy.tree()), before);
}

TEST(TopologyCopyTest, BucketsAddedOrRemovedBetweenSlicesStartTheCopyAgain) {
  TopologyWorld world;
  ASSERT_TRUE(world.started()) << world.init_error();
  BuildTree(world);
  const uint32_t rack = [&] {
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    const uint32_t host = world.topo().GetBucketByDiskIdNotSafe(3)->parent_id;
    return world.topo().GetBucketByIdNotSafe(kBucketHost, host)->parent_id;
  }();
  const std::function<void()> changes[] = {
      [&] { world.AddDisk("late", world.AddHost("late-host", rack)); },
      [&] {
        std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
        ASSERT_EQ(world.topo().RemoveDisk(world.topo().GetBucketIdByDiskId(23)), kTopoOk);
      },
  };
  for (const auto& change : changes) {
    TopologyCopy copy(world.topo());
    {
      std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
      ASSERT_FALSE(copy.CopySlice(5));
    }
    change();
    Finish(world, copy);
    EXPECT_EQ(copy.restarts(), 1);
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    ExpectSameDumps(DumpsOf(copy.tree()), DumpsOf(world.topo()));
  }
}

const std::string& TableOf(const Dumps& dumps, TreeText::Table table) {
  switch (table) {
    case TreeText::Table::kTree:
      return dumps.table;
    case TreeText::Table::kDisks:
      return dumps.disks;
    case TreeText::Table::kDisksJson:
      break;
  }
  return dumps.disks_json;
}

// Writes `text` to its end in slices of `rows`; the slices it took.
int Finish(TopologyWorld& world, TreeText& text, size_t rows) {
  int slices = 0;
  for (bool whole = false; !whole; ++slices) {
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    whole = text.WriteSlice(rows);
  }
  return slices;
}

TEST(TreeTextTest, ATableWrittenInSlicesIsTheWholeTable) {
  TopologyWorld world;
  ASSERT_TRUE(world.started()) << world.init_error();
  BuildTree(world);
  const Dumps whole = [&] {
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    return DumpsOf(world.topo());
  }();
  // The tree table has 2 roots, 4 racks, 8 hosts and 24 disks; the disk list
  // 25 disks.
  struct Case {
    TreeText::Table table;
    size_t rows;
    int slices;
  };
  // The disk list gathers its 24 attached disks, as many a slice as it may
  // write rows, before its first row.
  const Case cases[] = {{TreeText::Table::kTree, 1, 39},       {TreeText::Table::kTree, 5, 8},
                        {TreeText::Table::kTree, 1000, 1},    {TreeText::Table::kDisks, 1, 49},
                        {TreeText::Table::kDisks, 7, 8},      {TreeText::Table::kDisksJson, 1, 49},
                        {TreeText::Table::kDisksJson, 5, 10}, {TreeText::Table::kDisksJson, 30, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.table)) + " by " + std::to_string(c.rows));
    TreeText text(world.topo(), c.table);
    EXPECT_EQ(Finish(world, text, c.rows), c.slices);
    EXPECT_EQ(text.restarts(), 0);
    EXPECT_EQ(text.Take().ToString(), TableOf(whole, c.table));
  }
}

// A vdisk registered meanwhile changes no bucket of the tree: the disk list
// shows it as the other rows not yet written.
TEST(TreeTextTest, BucketsAddedOrRemovedBetweenSlicesBeginTheTableAgain) {
  TopologyWorld world;
  ASSERT_TRUE(world.started()) << world.init_error();
  BuildTree(world);
  int changed = 0;
  struct Change {
    std::function<void(const std::string& name)> make;
    int restarts;
  };
  const Change changes[] = {
      {[&](const std::string& name) {
         world.AddDisk(name, world.AddHost(name + "-host", world.AddRack(name + "-rack", 1)));
       },
       1},
      {[&](const std::string&) {
         std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
         ASSERT_EQ(world.topo().RemoveDisk(world.topo().GetBucketIdByDiskId(++changed)), kTopoOk);
       },
       1},
      {[&](const std::string& name) { world.Register(name); }, 0},
  };
  for (const TreeText::Table table :
       {TreeText::Table::kTree, TreeText::Table::kDisks, TreeText::Table::kDisksJson}) {
    for (const Change& change : changes) {
      TreeText text(world.topo(), table);
      {
        std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
        ASSERT_FALSE(text.WriteSlice(5));
      }
      change.make("late-" + std::to_string(static_cast<int>(table)) + "-" +
                  std::to_string(changed));
      Finish(world, text, 5);
      EXPECT_EQ(text.restarts(), change.restarts);
      std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
      const Dumps now = DumpsOf(world.topo());
      EXPECT_EQ(text.Take().ToString(), TableOf(now, table));
    }
  }
}

}  // namespace
}  // namespace dovex::orvo::store::qn
