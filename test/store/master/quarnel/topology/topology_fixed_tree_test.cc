// A seeded tree of every shape the tree allows (racks under roots, hosts
// straight under a root, empty racks and hosts, names wider than their
// column, every disk status, disks the disk manager knows and does not)
// keeps its texts and its stored bytes: the "topo dump" table, the JSON
// document and the store record are fixed by their digests, and a new
// leader reads the record back into the same tree.
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel.pb.h"
#include "seeded_text_support.h"
#include "topology_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::TestStore;
using testing::TopologyWorld;
using testing::WholeTable;

constexpr uint32_t kSeed = 20261214;

using dovex::orvo::testing::Digest;
using dovex::orvo::testing::ExpectFixedTexts;

// Draws from the seeded engine by plain modulo, so that the tree is the same
// with every standard library.
class Draw : public dovex::orvo::testing::Draw {
 public:
  using dovex::orvo::testing::Draw::Draw;
  // Unique, 4 to 45 characters.
  std::string Name(const std::string& prefix) {
    std::string name = prefix + std::to_string(++names_) + "-";
    for (uint32_t i = Below(36); i > 0; --i) name += static_cast<char>('a' + Below(26));
    return name;
  }
  std::string Addr() {
    return "127.0." + std::to_string(Below(256)) + "." + std::to_string(Below(256)) + ":" +
           std::to_string(1000 + Below(60000));
  }

 private:
  int names_ = 0;
};

struct FixedTree {
  std::vector<uint32_t> disk_ids;
};

// Four roots (the last holds hosts directly), racks and hosts of zero to
// five children, every disk status; all statistics 0.
FixedTree BuildFixedTree(TopologyWorld& world, Draw& draw) {
  FixedTree tree;
  const auto add_disks = [&](uint32_t host) {
    for (uint32_t d = draw.Below(6); d > 0; --d) {
      const auto status = static_cast<DiskStatus>(draw.Below(3));
      std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
      Disk disk(draw.Name("vdisk-"), world.topo().AllocateBucketId());
      disk.disk_id = world.topo().AllocateDiskId();
      disk.addr = draw.Addr();
      disk.qna_addr = draw.Addr();
      disk.status = status;
      ASSERT_EQ(world.topo().AddDisk(host, kBucketHost, disk), kTopoOk);
      tree.disk_ids.push_back(disk.disk_id);
    }
  };
  for (int r = 0; r < 4; ++r) {
    const BucketType below = r == 3 ? kBucketHost : kBucketRack;
    const uint32_t root = world.AddRoot(draw.Name("root-"), below);
    {
      std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
      Root* stored = world.topo().GetRootNotSafe(root);
      stored->topo_sla = static_cast<::store::PoolSLAType>(1 + draw.Below(5));
      EXPECT_EQ(world.topo().SetFramework(root, draw.Below(2) == 0 ? "x86" : "arm"), kTopoOk);
      TopologyArgs args = {{"topoid", std::to_string(root)}, {"policy_number", "1"},
                           {"level", "1"},                   {"fault_domain", "Host"},
                           {"protect_policy", "REP"},        {"wr_policy", "consistent"},
                           {"data_num", "1"},                {"crc_num", std::to_string(1 + r)},
                           {"degrade_size", "2"},            {"stripe_unit_size", "8K"}};
      std::string message;
      EXPECT_TRUE(world.topo().AddPolicy(args, &message)) << message;
    }
    if (below == kBucketHost) {
      for (uint32_t h = 1 + draw.Below(3); h > 0; --h) {
        add_disks(world.AddHost(draw.Name("host-"), root, kBucketRoot, draw.Addr()));
      }
      continue;
    }
    for (uint32_t k = 2 + draw.Below(4); k > 0; --k) {
      const uint32_t rack = world.AddRack(draw.Name("rack-"), root);
      for (uint32_t h = draw.Below(5); h > 0; --h) {
        add_disks(world.AddHost(draw.Name("host-"), rack, kBucketRack, draw.Addr()));
      }
    }
  }
  return tree;
}

// The same disk states and media types in the disk manager of `world`.
void KnowDisks(TopologyWorld& world, const FixedTree& tree, uint32_t seed) {
  Draw draw(seed);
  std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
  for (uint32_t disk_id : tree.disk_ids) {
    const uint32_t state = draw.Below(8);  // 7: not known to the disk manager
    if (state == 7) continue;
    world.disks.states[disk_id] = static_cast<QNDiskState>(state);
    world.topo().SetDiskAttrNotSafe(disk_id, "node-" + std::to_string(draw.Below(4)),
                                    static_cast<::store::DiskType>(1 + draw.Below(4)));
  }
}

struct Texts {
  std::string table;
  std::string json;
  std::string record;
};

Texts TextsOf(TopologyWorld& world) {
  std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
  Texts texts;
  texts.table = WholeTable(world.topo(), TreeText::Table::kTree);
  world.saver().SaveTopologyJson(&texts.json);
  EXPECT_EQ(world.saver().EncodeTopology(&texts.record), kTopoOk);
  return texts;
}

TEST(TopologyFixedTreeTest, TextsAndStoredBytesStayTheSame) {
  TestStore store;
  TopologyWorld first(&store);
  Draw draw(kSeed);
  const FixedTree tree = BuildFixedTree(first, draw);
  ASSERT_GT(tree.disk_ids.size(), 20u);
  KnowDisks(first, tree, kSeed + 1);
  {
    std::shared_lock<std::shared_mutex> lock(first.topo().rwlock());
    ASSERT_EQ(first.saver().SaveTopologyEtcd(), kTopoOk);
  }
  const std::string stored = store.Get(TopologySave::kTopologyKey);
  const Texts before = TextsOf(first);
  EXPECT_EQ(before.record, stored);

  // A new leader builds the same tree from the record: with every statistic
  // at 0 in both, its texts are the first leader's byte for byte.
  TopologyWorld second(&store);
  ASSERT_TRUE(second.started()) << second.init_error();
  KnowDisks(second, tree, kSeed + 1);
  {
    std::unique_lock<std::shared_mutex> lock(second.topo().rwlock());
    second.topo().set_version(first.topo().version());
  }
  const Texts loaded = TextsOf(second);
  EXPECT_EQ(loaded.table, before.table);
  EXPECT_EQ(loaded.json, before.json);
  EXPECT_EQ(loaded.record, stored);

  // With figures in every column.
  {
    std::unique_lock<std::shared_mutex> lock(first.topo().rwlock());
    for (uint32_t disk_id : tree.disk_ids) {
      const int capacity = static_cast<int>(draw.Below(1u << 30));
      ASSERT_EQ(first.topo().UpdateDiskStatisticNotSafe(
                    disk_id, capacity, static_cast<int>(draw.Below(capacity + 1u)),
                    static_cast<int>(draw.Below(101))),
                kTopoOk);
    }
  }
  const Texts after = TextsOf(first);
  if (getenv("FIXED_OUT")) { for (auto [n, t] : {std::pair<const char*, std::string*>{"tree_table", (std::string*)&after.table}, {"tree_json", (std::string*)&after.json}}) { FILE* f = fopen((std::string(getenv("FIXED_OUT")) + "/" + n + ".txt").c_str(), "wb"); fwrite(t->data(), 1, t->size(), f); fclose(f); } }
  ExpectFixedTexts(QUARNEL_FIXED_TEXTS_DIR, {{"tree table", [&] { return after.table; }},
                                             {"tree json", [&] { return after.json; }}});
  EXPECT_EQ(after.record.size(), 4478u);
  EXPECT_EQ(Digest(after.record), 17063810630157623539ull);
}

}  // namespace
}  // namespace dovex::orvo::store::qn
