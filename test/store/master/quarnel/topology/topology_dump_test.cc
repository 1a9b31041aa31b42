// The dumps operators read: the tree table, the root table, the disk list and
// the policy dump, as golden texts.
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "quarnel.pb.h"
#include "topology_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using testing::TopologyWorld;
using testing::WholeTable;

// r1 (Rack roots) > k1 > h1 > d1 (IN, up, hdd), d2 (OUT, unknown to the
// disk manager); r2 (LevelPerformance) without children; one waiting disk.
void BuildDumpSample(TopologyWorld& world) {
  // Bucket ids count up in the order of these calls, and the golden texts rely on it: r1 is 1, k1
  // 2, h1 3, d1 4, d2 5 and r2 6. Disk ids run apart from them: 1 for d1, 2 for d2 and 3 for the
  // waiting disk.
  const uint32_t root = world.AddRoot("r1");
  const uint32_t rack = world.AddRack("k1", root);
  const uint32_t host = world.AddHost("h1", rack);
  // AddDisk returns the disk id (1), not the bucket id (4); the state and the attributes below are
  // keyed by it.
  const uint32_t up = world.AddDisk("d1", host, kDiskIn, 1000, 333);
  world.AddDisk("d2", host, kDiskOut, 500, 100);
  const uint32_t second_root = world.AddRoot("r2", kBucketHost);
  world.Register("waiting", "127.0.0.3:9001", "");
  world.disks.states[up] = DiskUp;
  std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
  world.topo().SetDiskAttrNotSafe(up, "node-1", ::store::TYPE_HDD);
  // A root starts at LevelCapacity, as r1 shows, so the other level has to be set on the stored
  // root, under the write lock.
  world.topo().GetRootNotSafe(second_root)->topo_sla = static_cast<::store::PoolSLAType>(3);
}

TEST(TopologyDumpTest, TreeTable) {
  TopologyWorld world;
  BuildDumpSample(world);
  // Compared byte for byte, trailing blanks included. The OUT disk d2 keeps its own row but is
  // left out of the sums above it: h1 shows 1000 and 333, not 1500 and 433. The share is cut to
  // whole percent, 333 of 1000 giving 33%, and r2 with a size of 0 gives 0%.
  EXPECT_EQ(world.Dump(),
            "ID    TYPE    NAME                            DISK_ID  STATUS  SIZE                AVAIL_SIZE        AVAIL  UTIL        TOPO_SLA        FRAMEWORK\n"
            "     1    Root                              r1                                 1000               333    33%          0%   LevelCapacity          x86\n"
            "     2    Rack                              k1                                 1000               333    33%          0%         \n"
            "     3    Host                              h1                                 1000               333    33%          0%         \n"
            "     4    Disk                              d1        1      IN                1000               333    33%          0%          DiskUp          hdd\n"
            "     5    Disk                              d2        2     OUT                 500               100    20%          0%\n"
            "\n"
            "     6    Root                              r2                                    0                 0     0%          0%  LevelPerformance          x86\n"
            "\n");
}

TEST(TopologyDumpTest, RootTableAndLongNames) {
  TopologyWorld world;
  BuildDumpSample(world);
  {
    // The block gives the shared lock back before AddRoot changes the tree; a thread that holds a
    // std::shared_mutex must not lock it again.
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    EXPECT_EQ(world.topo().DumpTopoIDNotSafe(),
              "TOPOLOGY ID        TOPO_SLA\n"
              "              1  LevelCapacity\n"
              "              6  LevelPerformance\n");
  }
  const std::string name(40, 'n');
  world.AddRoot(name);
  // Forty characters overflow the name column, so the padding seen before r1 shrinks to two blanks
  // and the name is written whole.
  EXPECT_NE(world.Dump().find("Root  " + name + "  "), std::string::npos) << world.Dump();
}

TEST(TopologyDumpTest, DiskList) {
  TopologyWorld world;
  BuildDumpSample(world);
  std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
  // The waiting disk has no parent bucket, hence None there and in its meta figures, while the OUT
  // disk still names its host, bucket 3. Disk 1 alone was given a node and a media type; disk 2
  // shows the defaults.
  EXPECT_EQ(WholeTable(world.topo(), TreeText::Table::kDisks),
            "DISK_ID   ADDRESS        QNA_ADDR          PARENT_BUCKET  DISK_SN   HOST_BELONG    "
            "DISK_TYPE META_SIZE(B)    META_AVAIL      \n"
            "1         127.0.0.2:1    127.0.0.3:9000    3              d1        node-1         "
            "hdd       0               0%              \n"
            "2         127.0.0.2:2    127.0.0.3:9000    3              d2                       "
            "none      0               0%              \n"
            "3         127.0.0.2:7000 127.0.0.3:9001    None           waiting                  "
            "none      None            None            \n");
  const std::string json = WholeTable(world.topo(), TreeText::Table::kDisksJson);
  EXPECT_NE(json.find("\"parent_bucket\": \"none\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"total_meta_size\": \"0\""), std::string::npos);
}

TEST(TopologyDumpTest, EmptyDiskListAndPolicyDump) {
  TopologyWorld world;
  std::string json;
  {
    std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
    json = WholeTable(world.topo(), TreeText::Table::kDisksJson);
  }
  // A list without entries is written as an empty string, not as an empty array.
  EXPECT_EQ(json, "{\n    \"Disks\": \"\"\n}\n");
  const uint32_t root = world.AddRoot("r1");
  std::shared_lock<std::shared_mutex> lock(world.topo().rwlock());
  // The policy a root has from AddRoot alone, as no AddPolicy call comes before. The indent is
  // that of the dump of one root; the dump without a topoid nests deeper, so this text cannot be
  // matched there.
  const std::string level =
      "        \"level\": \"1\",\n"
      "        \"fault_domain\": \"Host\",\n"
      "        \"protect_policy\": \"REP\",\n"
      "        \"EC_type\": \"van\",\n"
      "        \"wr_policy\": \"consistent\",\n"
      "        \"data_num\": \"1\",\n"
      "        \"crc_num\": \"2\",\n"
      "        \"min_authority_size\": \"1\",\n"
      "        \"degrade_size\": \"3\",\n"
      "        \"stripe_unit_size\": \"4096\",\n"
      "        \"auto_folding\": \"off\"\n";
  std::ostringstream one;
  world.topo().DumpPolicy({{"topoid", std::to_string(root)}}, one);
  EXPECT_EQ(one.str(), "{\n    \"policy_number\": \"0\",\n    \"level_info\": {\n" +
                           level + "    }\n}\n")
      << one.str();
  std::ostringstream missing;
  // An unknown id yields this bare message, with no JSON around it and no line end.
  world.topo().DumpPolicy({{"topoid", "77"}}, missing);
  EXPECT_EQ(missing.str(), "not exist topoid");
  std::ostringstream all;
  world.topo().DumpPolicy({}, all);
  EXPECT_NE(all.str().find("\"topo_info_1\": {\n        \"topoid\": \"1\",\n        "
                           "\"policy_info_0\": {\n            \"policy_number\": \"0\",\n            "
                           "\"level_info_1\": {"),
            std::string::npos)
      << all.str();
}

}  // namespace
}  // namespace dovex::orvo::store::qn
