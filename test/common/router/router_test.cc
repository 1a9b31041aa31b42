// The shard router and the key partitions.
#include <gtest/gtest.h>

#include <string>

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

TEST(ShardRouterTest, EachViewReplacesTheTableAndRoutesByHash) {
  ShardRouter router(10);
  EXPECT_EQ(router.GetViewVersion(), 0);
  std::string server = "untouched";
  EXPECT_EQ(router.GetServerBySlot(3, &server), -1);
  EXPECT_EQ(server, "untouched");

  router.ApplyView(5, 10, {{"127.0.0.1:1", {3, 5}}, {"127.0.0.1:2", {5}}});
  EXPECT_EQ(router.GetViewVersion(), 5);
  ASSERT_EQ(router.GetServerBySlot(3, &server), 0);
  EXPECT_EQ(server, "127.0.0.1:1");
  ASSERT_EQ(router.GetServerBySlot(5, &server), 0);
  EXPECT_EQ(server, "127.0.0.1:2");  // listed twice: the later server holds it

  router.ApplyView(6, 10, {{"127.0.0.1:3", {7, 9}}});
  EXPECT_EQ(router.GetServerBySlot(3, &server), -1);  // gone with its view
  EXPECT_EQ(router.slot_servers().size(), 2u);
  // Every key is routed by its own hash, never by a slot of an earlier view.
  const HashPartition partition(10);
  for (const char* key : {"a", "b", "key-17", "123456789"}) {
    EXPECT_EQ(router.GetSlotByKey(key), partition.GetSlotByKey(key)) << key;
    std::string by_key, by_slot;
    EXPECT_EQ(router.GetServerByKey(key, &by_key), router.GetServerBySlot(partition.GetSlotByKey(key), &by_slot));
    EXPECT_EQ(by_key, by_slot);
  }
  // A view with another slot count changes the partition with it.
  router.ApplyView(7, 16384, {});
  EXPECT_EQ(router.all_slots_num(), 16384);
  EXPECT_EQ(router.GetSlotByKey("123456789"), 12739);
  // Versions keep their low 32 bits.
  router.ApplyView((int64_t{1} << 32) + 8, 16384, {});
  EXPECT_EQ(router.GetViewVersion(), 8);
}

}  // namespace
}  // namespace dovex::orvo::common::router
