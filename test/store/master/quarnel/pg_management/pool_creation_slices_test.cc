// Creating a pool whose PGs are placed over several update-thread tasks:
// the outcome is that of placing them all in one task, and nothing of the
// pool shows before the creation is complete.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pg_world.h"
#include "store/master/quarnel/chunk_distribution_map/chunk_id_reserve.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;

// FNV-1a over everything the creation leaves: the stored map, reserves and
// pool list, and the vdisk index's list of every vdisk, in order.
uint64_t CreationDigest(PGWorld& world, uint8_t pool_id) {
  uint64_t hash = 1469598103934665603ull;
  auto add = [&hash](const std::string& bytes) {
    for (const unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ 0xff) * 1099511628211ull;
  };
  add(world.store.Get(CDMapKey(pool_id)));
  add(world.store.Get(ChunkIdSentryKey(pool_id)));
  add(world.store.Get(kPoolListKey));
  for (uint32_t vdisk : world.vdisks) {
    std::string list = std::to_string(vdisk) + ":";
    if (const auto* pgs = world.pg().GetPGIdsByVDiskID(vdisk)) {
      for (uint32_t pg : *pgs) list += std::to_string(pg) + ",";
    }
    add(list);
  }
  return hash;
}

// Two pools of 96 PGs, 3 shards each, on 6 hosts of 4 vdisks, with the
// world's fixed placement seed, in slices of every size: the digests the
// creation in one task left (recorded before it was sliced).
TEST(PoolCreationSlicesTest, TheOutcomeIsThatOfOneTask) {
  for (const uint32_t slice : {0u, 1u, 7u, 95u, 96u, 512u}) {
    SCOPED_TRACE("PGs per slice: " + std::to_string(slice));
    PGWorld world(nullptr, false, slice);
    world.AddRoot(6, 4);
    for (const char* name : {"p1", "p2"}) {
      PoolCall call;
      world.pools.CreatePool({{"name", name}, {"SLA_type", "LevelCapacity"}}, call.ctx());
      ASSERT_EQ(call.result(), "add pool success");
    }
    ASSERT_EQ(world.pg().GetCurAvailPGCnt(1), 96u);
    ASSERT_EQ(world.pg().GetCurAvailPGCnt(2), 96u);
    EXPECT_EQ(CreationDigest(world, 1), 8394345014251651944ull);
    EXPECT_EQ(CreationDigest(world, 2), 10002191710445255174ull);
    EXPECT_FALSE(world.pg().creating_pgs());
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
