// Creating a pool whose PGs are placed over several update-thread tasks:
// the outcome is that of placing them all in one task, and nothing of the
// pool shows before the creation is complete.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pg_world.h"
#include "pumped_update_runner.h"
#include "store/master/common/leader_fence.h"
#include "store/master/quarnel/chunk_distribution_map/chunk_id_reserve.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;
using std::chrono::milliseconds;

constexpr uint32_t kSlice = 7;  // 96 PGs: 14 tasks

// Creates pool "p1" on a world of 6 hosts of 4 vdisks whose update thread
// the test pumps: the first slice runs within the command, the others wait.
const PoolOptions kPoolP1 = {{"name", "p1"}, {"SLA_type", "LevelCapacity"}};

class SlicedCreation {
 public:
  SlicedCreation() : world(&update, false, kSlice) {
    world.AddRoot(6, 4);
    world.pools.CreatePool(kPoolP1, call.ctx());
  }
  PumpedUpdateRunner update;
  PGWorld world;
  PoolCall call;
};

// The same pool created in one task on a world of its own, the reference;
// with `hold_store` its map's write waits.
class OneTaskCreation {
 public:
  explicit OneTaskCreation(bool hold_store = false) {
    world.AddRoot(6, 4);
    if (hold_store) world.store.Hold(true);
    world.pools.CreatePool(kPoolP1, call.ctx());
  }
  PGWorld world;
  PoolCall call;
};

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
  for (const uint32_t slice : {0u, 1u, 7u, 95u, 96u, 256u}) {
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

// Commands about the pool's name or id while its PGs are placed answer as
// they do while the one-task creation waits for its map's write, and no
// query finds anything of the pool until it is complete.
TEST(PoolCreationSlicesTest, BetweenSlicesThePoolIsNotThereYet) {
  SlicedCreation sliced;
  PGWorld& world = sliced.world;
  ASSERT_TRUE(world.pg().creating_pgs());
  OneTaskCreation reference(/*hold_store=*/true);
  PGWorld& one_task = reference.world;
  PoolCall& waiting = reference.call;
  ASSERT_EQ(waiting.completions(), 0);

  using Command = void (PoolManager::*)(const PoolOptions&, std::shared_ptr<store::RpcContext>);
  const struct {
    Command command;
    PoolOptions options;
  } commands[] = {
      {&PoolManager::CreatePool, {{"name", "p1"}, {"SLA_type", "LevelCapacity"}}},
      {&PoolManager::CreatePool, {{"name", "p2"}, {"SLA_type", "LevelCapacity"}}},
      {&PoolManager::DeletePool, {{"name", "p1"}}},
      {&PoolManager::ModifyPool, {{"name", "p1"}, {"comp_alg", "1"}}},
      {&PoolManager::ListPoolInfo, {}},
  };
  for (const auto& c : commands) {
    PoolCall between, reference;
    (world.pools.*c.command)(c.options, between.ctx());
    (one_task.pools.*c.command)(c.options, reference.ctx());
    EXPECT_EQ(between.completions(), 1);
    EXPECT_EQ(between.result(), reference.result());
  }

  EXPECT_EQ(world.pg().GetCurAvailPGCnt(1), 0u);
  EXPECT_TRUE(world.pg().GetAllPGsByPoolId(1).empty());
  for (uint32_t vdisk : world.vdisks) EXPECT_EQ(world.pg().GetPGIdsByVDiskID(vdisk), nullptr);
  PGDump dump;
  EXPECT_FALSE(world.pg().DumpPG(MakePGId(1, 0), &dump));
  EXPECT_EQ(world.maps.GetInstalledCDMapVerByPoolId(1), 0u);
  EXPECT_FALSE(world.store.Has(CDMapKey(1)));
  PoolContext pool;
  EXPECT_FALSE(world.pools.GetPoolContextByPoolId(1, &pool));
  EXPECT_EQ(sliced.call.completions(), 0);

  sliced.update.RunPending();
  EXPECT_EQ(sliced.call.result(), "add pool success");
  one_task.store.Hold(false);
  one_task.store.CompleteAll();
  EXPECT_EQ(waiting.result(), "add pool success");
  EXPECT_EQ(CreationDigest(world, 1), CreationDigest(one_task, 1));
}

// A vdisk that goes down while the PGs are placed: the choices are those
// made before it went down, and its analysis, held until the PGs are
// registered, queues the events of the new PGs on it as after a creation in
// one task.
TEST(PoolCreationSlicesTest, AVdiskDownBetweenSlicesIsAnalysedWithTheNewPGs) {
  SlicedCreation sliced;
  PGWorld& world = sliced.world;
  OneTaskCreation reference;
  PGWorld& one_task = reference.world;
  ASSERT_EQ(reference.call.result(), "add pool success");

  const uint32_t vdisk = world.vdisks[5];
  for (PGWorld* w : {&world, &one_task}) {
    w->disk_states.states[vdisk] = DiskDown;
    w->pg().NotifyVdiskEvent(kTopoEventDown, vdisk);
  }
  // The analysis comes due while the creation is still placing.
  world.timer.Advance(milliseconds(2000));
  ASSERT_TRUE(world.pg().creating_pgs());
  // Then both worlds run their timers for a minute, with every task they
  // start: the analysis and the event cycles it leads to.
  for (int step = 0; step < 600; ++step) {
    sliced.update.RunPending();
    world.timer.Advance(milliseconds(100));
    one_task.timer.Advance(milliseconds(100));
  }
  sliced.update.RunPending();

  EXPECT_EQ(sliced.call.result(), "add pool success");
  EXPECT_EQ(world.pg().vdisk_events_waiting(), 0u);
  EXPECT_EQ(CreationDigest(world, 1), CreationDigest(one_task, 1));
  EXPECT_EQ(world.maps.GetInstalledCDMapVerByPoolId(1),
            one_task.maps.GetInstalledCDMapVerByPoolId(1));
  // The new PGs on the vdisk were told: their shards and generations moved.
  const std::vector<uint32_t>* on_vdisk = world.pg().GetPGIdsByVDiskID(vdisk);
  ASSERT_NE(on_vdisk, nullptr);
  for (uint32_t pg_id : *on_vdisk) {
    const PGInfo* pg = world.pg().GetPGInfoByPGId(pg_id);
    const PGInfo* reference = one_task.pg().GetPGInfoByPGId(pg_id);
    ASSERT_NE(pg, nullptr);
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(pg->pg_gen, reference->pg_gen);
    EXPECT_EQ(pg->ShardFind(static_cast<int>(vdisk))->shard_fsm,
              reference->ShardFind(static_cast<int>(vdisk))->shard_fsm);
  }
}

// A root added between slices changes the topology's structure: the
// placement starts again on the changed tree, and the pool is that of a
// creation in one task before the root was added.
TEST(PoolCreationSlicesTest, AStructuralChangeBetweenSlicesPlacesAgain) {
  SlicedCreation sliced;
  PGWorld& world = sliced.world;
  OneTaskCreation reference;
  PGWorld& one_task = reference.world;
  ASSERT_EQ(reference.call.result(), "add pool success");

  ASSERT_TRUE(world.pg().creating_pgs());
  sliced.world.AddRoot(2, 3);
  one_task.AddRoot(2, 3);
  sliced.update.RunPending();
  EXPECT_EQ(sliced.call.result(), "add pool success");
  EXPECT_EQ(CreationDigest(world, 1), CreationDigest(one_task, 1));
}

// The lease runs out between slices: the creation goes no further, and
// nothing of the pool is written, registered or answered, as when it runs
// out before the publication of a creation in one task.
TEST(PoolCreationSlicesTest, ALeaseLostBetweenSlicesEndsTheCreation) {
  for (const uint32_t slice : {kSlice, 0u}) {
    SCOPED_TRACE("PGs per slice: " + std::to_string(slice));
    ManualTimer clock;
    store::LeaderFence fence{[&clock] { return clock.Now(); }};
    fence.LeaseValidFrom(clock.Now(), 6);
    fence.Lead("/qn/leader/694d7a1b2c3d", 7);
    PumpedUpdateRunner update(&fence);
    PGWorld world(&update, false, slice);
    world.AddRoot(6, 4);
    PoolCall call;
    world.pools.CreatePool(kPoolP1, call.ctx());
    fence.LeaseLost();
    update.RunPending();

    EXPECT_FALSE(world.pg().creating_pgs());
    EXPECT_EQ(call.completions(), 0);
    EXPECT_FALSE(world.store.Has(CDMapKey(1)));
    EXPECT_FALSE(world.store.Has(ChunkIdSentryKey(1)));
    EXPECT_FALSE(world.store.Has(kPoolListKey));
    PoolContext pool;
    EXPECT_FALSE(world.pools.GetPoolContextByPoolId(1, &pool));
    EXPECT_EQ(world.maps.GetInstalledCDMapVerByPoolId(1), 0u);
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
