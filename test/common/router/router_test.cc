// The shard router and the key partitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crc16.h"
#include "common/router/partition.h"
#include "common/router/shard_router.h"

namespace dovex::orvo::common::router {
namespace {

TEST(PartitionTest, HashPartitionTakesTheWholeCrcModuloTheSlotCount) {
  EXPECT_EQ(hash_crc16("123456789", 9), 0x869031C3u);
  HashPartition partition(16384);
  EXPECT_EQ(partition.GetSlotByKey("123456789"), 12739);
  EXPECT_EQ(partition.GetSlotByKey(""), 0);
  EXPECT_EQ(HashPartition(0).GetSlotByKey("abc"), kNoSlot);
}

TEST(PartitionTest, RangePartitionMapsEveryKeyToSlotZero) {
  RangePartition partition;
  for (const char* key : {"", "a", "zzz"}) EXPECT_EQ(partition.GetSlotByKey(key), 0) << key;
}

TEST(PartitionTest, HashRangePartitionSumsEveryStepthByte) {
  struct Case {
    std::string key;
    uint64_t step;
    int32_t slot;
  } cases[] = {
      {"abcd", 2, 0},                // 'a' + 'c' = 196 = 28 * 7
      {"abcd", 8, 6},                // the step halves to 4: 'a' alone, 97 mod 7
      {std::string(1, '\xff'), 1, 1},  // -1 wraps to 2^64 - 1
      {"", 3, 0},
      {"abcd", 0, 2},                // step 0 counts as 1: 394 mod 7
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashRangePartition(7, c.step).GetSlotByKey(c.key), c.slot) << c.key << " step " << c.step;
  }
}

TEST(ShardRouterTest, ANewRouterRoutesToNoSlot) {
  ShardRouter router(10);
  EXPECT_EQ(router.GetViewVersion(), 0);
  EXPECT_EQ(router.GetSlotByKey("any"), 2147483647);
  std::string server = "untouched";
  EXPECT_EQ(router.GetServerBySlot(2147483647, &server), -1);
  EXPECT_EQ(server, "untouched");
}

// Every key goes to the lowest slot of the applied view, taken afresh from
// each view: a slot that an earlier view held never keeps the keys.
TEST(ShardRouterTest, EveryKeyGoesToTheFirstShardOfTheView) {
  ShardRouter router(10);
  struct View {
    int64_t version;
    std::vector<ServerSlots> servers;
    int32_t first_shard;
  } views[] = {
      {5, {{"127.0.0.1:1", {5, 3}}, {"127.0.0.1:2", {5}}}, 3},
      {6, {{"127.0.0.1:3", {9, 7}}}, 7},
      {7, {{"127.0.0.1:3", {9}}, {"127.0.0.1:4", {1}}}, 1},
      {8, {}, 2147483647},
  };
  for (const View& view : views) {
    router.ApplyView(view.version, view.servers);
    EXPECT_EQ(router.GetViewVersion(), view.version);
    for (const char* key : {"a", "b", "key-17", "123456789"}) {
      EXPECT_EQ(router.GetSlotByKey(key), view.first_shard) << "view " << view.version << ", key " << key;
    }
  }
}

TEST(ShardRouterTest, EachViewReplacesTheTable) {
  ShardRouter router(10);
  std::string server;
  router.ApplyView(5, {{"127.0.0.1:1", {3, 5}}, {"127.0.0.1:2", {5}}});
  ASSERT_EQ(router.GetServerBySlot(3, &server), 0);
  EXPECT_EQ(server, "127.0.0.1:1");
  ASSERT_EQ(router.GetServerBySlot(5, &server), 0);
  EXPECT_EQ(server, "127.0.0.1:2");  // listed twice: the later server holds it

  router.ApplyView(6, {{"127.0.0.1:3", {7, 9}}});
  EXPECT_EQ(router.GetServerBySlot(3, &server), -1);  // gone with its view
  EXPECT_EQ(router.slot_servers().size(), 2u);
  // Versions keep their low 32 bits.
  router.ApplyView((int64_t{1} << 32) + 8, {});
  EXPECT_EQ(router.GetViewVersion(), 8);
}

// The slot count, and with it the hash partition of GetServerByKey, come from
// the first view and stay.
TEST(ShardRouterTest, TheSlotCountOfTheFirstViewStays) {
  ShardRouter router(16384);
  router.ApplyView(1, {{"127.0.0.1:1", {12739}}});
  EXPECT_EQ(router.all_slots_num(), 16384);
  std::string server;
  ASSERT_EQ(router.GetServerByKey("123456789", &server), 0);  // CRC-16 0x31C3: slot 12739
  EXPECT_EQ(server, "127.0.0.1:1");
  for (int32_t slot : {-1, 0, 12739, 2147483647}) EXPECT_TRUE(router.CheckRoute(slot)) << slot;
}

}  // namespace
}  // namespace dovex::orvo::common::router
