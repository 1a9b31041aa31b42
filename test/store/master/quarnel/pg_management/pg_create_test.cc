// PG creation: placement of every shard, registration, the map and the
// chunk-id reserves, and the ways it fails.
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "log_test_support.h"
#include "master_etcd.pb.h"
#include "pg_world.h"
#include "store/master/quarnel/chunk_distribution_map/chunk_id_reserve.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;

class PGCreateTest : public ::testing::Test {
 protected:
  // The host of each vdisk.
  uint32_t HostOf(uint32_t vdisk) {
    std::shared_lock<std::shared_mutex> lock(world_.topo().rwlock());
    Bucket* disk = world_.topo().GetBucketByDiskIdNotSafe(vdisk);
    return world_.topo().GetAncestorsBucketByTypeNotSafe(kBucketHost, disk)->id;
  }
  // A pool record of the registry's own, on `root` with the default strategy.
  PoolContext Pool(uint8_t id, uint32_t root) {
    PoolContext pool;
    pool.pool_id_ = id;
    pool.name_ = "p" + std::to_string(id);
    pool.version_ = 3;
    pool.topo_id_ = static_cast<int32_t>(root);
    pool.pool_strategy_[0][1] = DefaultStrategy();
    return pool;
  }

  // Creates pool `name` on the first root and returns the answer.
  std::string Create(const std::string& name) {
    PoolCall call;
    world_.pools.CreatePool({{"name", name}, {"SLA_type", "LevelCapacity"}}, call.ctx());
    return call.result();
  }
  // "pool pg expand" of pool 1, run as an update-thread task.
  std::string ExpandPool1() {
    PoolContext pool;
    EXPECT_TRUE(world_.pools.GetPoolContextByPoolId(1, &pool));
    PoolCall call;
    world_.update.Submit([&] { world_.pools.ExpandPoolPGs(pool, call.ctx()); });
    return call.result();
  }

  // The doors that serve pool `id` as a pool: its client map, chunk ids,
  // the version list peers compare, the pool list peers ask, PGs in the
  // registry and in "disk pg count" (against `no_pgs`, the table without).
  std::vector<std::string> DoorsServing(uint8_t id, const std::string& no_pgs) {
    std::vector<std::string> doors;
    CDMapMgt::ServedMap served;
    if (world_.maps.GetServedMap(id, &served)) doors.push_back("client map");
    std::vector<uint64_t> ids;
    if (world_.maps.AllocChunkID(id, 4, &ids)) doors.push_back("chunk ids");
    CDMapMgt::VersionList versions;
    world_.maps.ListCDMapVersion(&versions);
    for (const auto& entry : versions) {
      if (entry.first == id) doors.push_back("version list");
    }
    ::store::PoolInfo pool;
    if (world_.maps.GetServedPool(id, &pool)) doors.push_back("pool list");
    if (world_.pg().GetCurAvailPGCnt(id) != 0) doors.push_back("PG registry");
    if (PGCounts() != no_pgs) doors.push_back("disk pg count");
    return doors;
  }
  // The lines of "disk pg count" in order.
  std::string PGCounts() {
    std::ostringstream counts;
    world_.pg().GetPgCountOfDisk(counts);
    std::istringstream table(counts.str());
    std::set<std::string> lines;
    for (std::string line; std::getline(table, line);) lines.insert(line);
    std::string sorted;
    for (const std::string& line : lines) sorted += line + "\n";
    return sorted;
  }
  // The next leader: maps, PGs and pools from the store, then the sweep.
  void TakeOver() {
    world_.pg().Clear();
    ASSERT_TRUE(world_.maps.Init());
    ASSERT_TRUE(world_.pg().Init());
    ASSERT_TRUE(world_.pools.Init());
    world_.maps.CheckAndDeleteNonExistPool();
  }
  // Completes every held store operation, those they start and the retries
  // their ends start.
  void Settle() {
    for (int round = 0; round < 20; ++round) {
      world_.timer.Advance(std::chrono::milliseconds(1000));
      if (world_.store.Pending().empty()) break;
      world_.store.CompleteAll();
    }
    EXPECT_TRUE(world_.store.Pending().empty());
  }

  PGWorld world_;
};

TEST_F(PGCreateTest, APoolGetsItsPGsWithShardsOnDistinctHosts) {
  world_.AddRoot(4, 3);
  PoolCall call;
  world_.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
  ASSERT_EQ(call.result(), "add pool success");
  EXPECT_FALSE(world_.pg().running_event());
  const PGMgt::PGMap& pgs = world_.pg().GetAllPGsByPoolId(1);
  ASSERT_EQ(pgs.size(), 48u);  // 12 vdisks x 12 / 3 shards
  for (uint32_t index = 0; index < 48; ++index) {
    const PGInfo* pg = world_.pg().GetPGInfoByPGId(MakePGId(1, index));
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->pg_gen, 1u);
    EXPECT_EQ(pg->epoch, 1u);
    EXPECT_EQ(pg->pool_ver, 1u);
    ASSERT_EQ(pg->init_set.size(), 3u);
    std::set<uint32_t> hosts, positions;
    for (const auto& [vdisk, shard] : pg->init_set) {
      hosts.insert(HostOf(vdisk));
      positions.insert(shard->shard_pos);
      EXPECT_EQ(shard->shard_fsm, ISS_UPED);
      const auto* listed = world_.pg().GetPGIdsByVDiskID(vdisk);
      ASSERT_NE(listed, nullptr);
      EXPECT_NE(std::find(listed->begin(), listed->end(), pg->pg_id), listed->end());
    }
    EXPECT_EQ(hosts.size(), 3u);
    EXPECT_EQ(positions, (std::set<uint32_t>{0, 1, 2}));
  }
  // The PG dump's line of each PG, printed alone as the plain dump prints it.
  for (uint32_t index : {0u, 47u}) {
    PGDump dump;
    ASSERT_TRUE(world_.pg().DumpPG(MakePGId(1, index), &dump));
    std::ostringstream line;
    EXPECT_TRUE(world_.pg().PrintPGLine(MakePGId(1, index), line));
    EXPECT_EQ(line.str(), dump.text + "\n");
  }
  std::ostringstream none;
  EXPECT_FALSE(world_.pg().PrintPGLine(MakePGId(1, 48), none));
  EXPECT_EQ(none.str(), "");

  // The stored map holds every PG, and every PG has its reserve.
  ::store::DBCDMapInfo map;
  ASSERT_TRUE(map.ParseFromString(world_.store.Get(CDMapKey(1))));
  EXPECT_EQ(map.pgs_set_size(), 48);
  ::store::PoolChunkIDSentry reserves;
  ASSERT_TRUE(reserves.ParseFromString(world_.store.Get(ChunkIdSentryKey(1))));
  EXPECT_EQ(reserves.all_chunk_id_sentry_size(), 48);
}

TEST_F(PGCreateTest, GrowingAPoolAddsOnlyTheNewIndexes) {
  world_.AddRoot(4, 3);
  PoolCall call;
  world_.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
  ASSERT_EQ(call.result(), "add pool success");
  PoolContext pool;
  ASSERT_TRUE(world_.pools.GetPoolContextByPoolId(1, &pool));
  const uint64_t version = world_.maps.GetCDMapVerByPoolId(1);
  EXPECT_EQ(world_.pg().ExpandPGsByPoolId(pool, 48, 52), store::StoreOutcome::kStored);
  EXPECT_TRUE(world_.pg().running_event());  // the event cycle clears it
  EXPECT_EQ(world_.pg().GetCurAvailPGCnt(1), 52u);
  EXPECT_NE(world_.pg().GetPGInfoByPGId(MakePGId(1, 51)), nullptr);
  EXPECT_EQ(world_.maps.GetCDMapVerByPoolId(1), version + 1);
}

// Creation places all its PGs in one placement batch; the disks are those
// that separate choices of an engine of the same seed give when each PG's
// disks enter the vdisk index before the next choice.
TEST_F(PGCreateTest, ABatchPlacesEveryPGWhereSeparateChoicesWould) {
  const uint32_t root = world_.AddRoot(7, 4);
  PoolContext pool = Pool(3, root);
  pool.pool_strategy_[0][1].data_num = 4;  // EC 4+2 across hosts
  pool.pool_strategy_[0][1].crc_num = 2;
  pool.pool_strategy_[0][1].protect_policy = ::store::PROTECT_POLICY_EC;
  const std::pair<uint32_t, uint32_t> calls[] = {{0, 150}, {150, 260}};
  for (const auto& [begin, end] : calls) {
    ASSERT_EQ(world_.pg().ExpandPGsByPoolId(pool, begin, end), store::StoreOutcome::kStored);
  }

  PGWorld separate;
  ASSERT_EQ(separate.AddRoot(7, 4), root);
  PlacementEnv env;
  env.topology = separate.topology.GetTopo();
  env.pg_index = &separate.pg();
  env.random_seed = 7;  // the seed of the world's registry
  for (const auto& [begin, end] : calls) {
    PGDistPolicyEngine engine(env);
    ASSERT_TRUE(engine.Init(root, kPGDistRandom, pool.pool_strategy_[0]));
    for (uint32_t index = begin; index < end; ++index) {
      const uint32_t pg_id = MakePGId(3, index);
      std::vector<uint32_t> chosen;
      ASSERT_EQ(engine.GetPGDiskSet(pg_id, {}, 6, &chosen), 6u);
      for (uint32_t vdisk : chosen) separate.pg().InsertVDiskIDPGID(vdisk, pg_id);
      const PGInfo* pg = world_.pg().GetPGInfoByPGId(pg_id);
      ASSERT_NE(pg, nullptr);
      std::vector<uint32_t> created(6);
      for (const auto& [vdisk, shard] : pg->init_set) created.at(shard->shard_pos) = vdisk;
      EXPECT_EQ(created, chosen) << "PG " << index;
    }
  }
}

TEST_F(PGCreateTest, NothingIsKeptWhenAnyPGCannotBePlaced) {
  const uint32_t narrow = world_.AddRoot(2, 3);  // 3 shards need 3 hosts
  PoolContext pool = Pool(2, narrow);
  int called = 0;
  bool result = true;
  EXPECT_FALSE(world_.pg().ExpandPGsByPoolId(pool, 0, 4, nullptr, [&](void*, bool ok) {
    ++called;
    result = ok;
  }));
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(result);
  EXPECT_FALSE(world_.pg().running_event());
  EXPECT_EQ(world_.pg().GetCurAvailPGCnt(2), 0u);
  for (uint32_t vdisk : world_.vdisks) EXPECT_EQ(world_.pg().GetPGIdsByVDiskID(vdisk), nullptr);
  EXPECT_EQ(world_.pg().ExpandPGsByPoolId(pool, 0, 4), store::StoreOutcome::kRefused);
  // An empty range creates nothing either.
  called = 0;
  world_.pg().ExpandPGsByPoolId(pool, 5, 5, nullptr, [&](void*, bool ok) { called += !ok; });
  EXPECT_EQ(called, 1);
}

TEST_F(PGCreateTest, AFailedPublicationStartsNoReserveAndReportsFailure) {
  world_.AddRoot(4, 3);
  PoolCall created;
  world_.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, created.ctx());
  ASSERT_EQ(created.result(), "add pool success");
  PoolContext pool;
  ASSERT_TRUE(world_.pools.GetPoolContextByPoolId(1, &pool));
  const int reserve_writes = world_.store.WriteCount(ChunkIdSentryKey(1));
  LogCapture capture;
  bool result = true;
  // The PGs go before the publication runs: it reports false.
  world_.update.Submit([&] {
    world_.pg().ExpandPGsByPoolId(pool, 48, 50, nullptr, [&](void*, bool ok) { result = ok; });
    world_.pg().FreePGsMemoryByPoolId(1);
  });
  EXPECT_FALSE(result);
  EXPECT_FALSE(world_.pg().running_event());
  EXPECT_EQ(world_.store.WriteCount(ChunkIdSentryKey(1)), reserve_writes);
  bool logged_failure = false;
  for (const auto& record : capture.Records()) {
    EXPECT_EQ(record.message.find(", success."), std::string::npos) << record.message;
    logged_failure |= record.message.find("the pool's map was not persisted") != std::string::npos;
  }
  EXPECT_TRUE(logged_failure);
}

TEST_F(PGCreateTest, AGrowthWhoseMapCannotBeStoredAddsNoPG) {
  world_.AddRoot(4, 3);
  PoolCall call;
  world_.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
  ASSERT_EQ(call.result(), "add pool success");
  PoolContext pool;
  ASSERT_TRUE(world_.pools.GetPoolContextByPoolId(1, &pool));
  const std::string served = world_.store.Get(CDMapKey(1));
  const struct {
    const char* why;
    const char* limit;           // qn_db_max_request_bytes
    size_t store_refuses_above;  // 0: the store takes any record
    bool store_fails;
    // The pool's version counter after it: a version whose map the store did
    // not take stays unused.
    uint64_t counter;
  } cases[] = {
      {"over half of what the store takes", "4096", 0, false, 1},
      {"the store refuses the larger map", "33554432", served.size() + 16, false, 2},
      {"the store fails the write", "33554432", 0, true, 3},
  };
  for (const auto& c : cases) {
    SetOptionUnchecked(&common::Configs::qn_db_max_request_bytes, std::stol(c.limit));
    world_.store.RefuseLargerThan(c.store_refuses_above);
    world_.store.FailSyncWrites(c.store_fails);
    EXPECT_EQ(world_.pg().ExpandPGsByPoolId(pool, 48, 52), store::StoreOutcome::kRefused) << c.why;
    world_.store.FailSyncWrites(false);
    EXPECT_EQ(world_.pg().GetCurAvailPGCnt(1), 48u);
    EXPECT_EQ(world_.pg().GetPGInfoByPGId(MakePGId(1, 48)), nullptr);
    for (uint32_t vdisk : world_.vdisks) {
      std::vector<uint32_t> pgs;
      world_.pg().GetPgidVecByVdiskId(vdisk, pgs);
      for (uint32_t pg_id : pgs) EXPECT_LT(pg_id, MakePGId(1, 48)) << c.why;
    }
    EXPECT_TRUE(world_.store.Get(CDMapKey(1)) == served) << c.why;
    EXPECT_EQ(world_.maps.GetInstalledCDMapVerByPoolId(1), 1u);
    EXPECT_EQ(world_.maps.GetCDMapVerByPoolId(1), c.counter) << c.why;
  }
  world_.store.RefuseLargerThan(0);
  EXPECT_EQ(world_.pg().ExpandPGsByPoolId(pool, 48, 52), store::StoreOutcome::kStored);
  EXPECT_EQ(world_.pg().GetCurAvailPGCnt(1), 52u);
  EXPECT_EQ(world_.maps.GetInstalledCDMapVerByPoolId(1), 4u);
}

TEST_F(PGCreateTest, AFailedReserveWriteIsWrittenAgainUntilItLands) {
  world_.AddRoot(4, 3);
  world_.store.Hold(true);
  LogCapture capture;
  PoolCall call;
  world_.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
  world_.store.Complete(0);  // the map; then the reserves and the pool list
  ASSERT_EQ(world_.store.Pending(), (std::vector<std::string>{ChunkIdSentryKey(1), kPoolListKey}));
  world_.store.Complete(1);
  EXPECT_EQ(call.result(), "add pool success");
  for (int failure = 0; failure < 3; ++failure) {
    ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{ChunkIdSentryKey(1)}) << failure;
    world_.store.Complete(0, false, "etcdserver: request timed out");
    EXPECT_TRUE(world_.store.Pending().empty());
    // The pool hands out no ids for PGs without a reserve.
    std::vector<uint64_t> ids;
    world_.maps.AllocChunkID(1, 4, &ids);
    EXPECT_TRUE(ids.empty()) << failure;
    world_.timer.Advance(std::chrono::milliseconds(1000));  // qn_db_try_ms
  }
  world_.store.Complete(0);
  ::store::PoolChunkIDSentry reserves;
  ASSERT_TRUE(reserves.ParseFromString(world_.store.Get(ChunkIdSentryKey(1))));
  EXPECT_EQ(reserves.all_chunk_id_sentry_size(), 48);
  world_.timer.Advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(world_.store.Pending().empty());
  int told = 0;
  for (const auto& record : capture.Records()) {
    told += record.message.find("written again every") != std::string::npos;
  }
  EXPECT_EQ(told, 1);
}

// A creation whose pool list never reached the store leaves its map stored
// without its pool, and the list older than the map. The next leader serves
// neither that map nor its PGs, but keeps the record: no new pool takes its
// id, also once a pool list this leader writes is stored (it cannot tell
// that pool from a deleted one).
TEST_F(PGCreateTest, AMapKeptWithoutItsPoolKeepsItsIdAfterANewerListIsStored) {
  world_.AddRoot(4, 3);
  ASSERT_EQ(Create("p1"), "add pool success");
  const std::string no_pgs = PGCounts();  // of p1 alone
  const std::string list_without_p2 = world_.store.Get(kPoolListKey);
  ASSERT_EQ(Create("p2"), "add pool success");
  const std::string kept = world_.store.Get(CDMapKey(2));
  world_.store.Put(kPoolListKey, list_without_p2);
  world_.store.Put(CDMapKey(2), kept);

  TakeOver();
  world_.pools.SetMaxPoolidDebug(0);  // ids are searched from 1
  // Not served as a pool by any door meanwhile; its record stays.
  EXPECT_EQ(DoorsServing(2, no_pgs), std::vector<std::string>{});
  EXPECT_EQ(world_.store.Get(CDMapKey(2)), kept);

  ASSERT_EQ(Create("p3"), "add pool success");
  EXPECT_EQ(world_.pools.IsExistPool("p3"), 3);
  EXPECT_EQ(world_.pg().GetCurAvailPGCnt(3), 48u);
  // The list just stored names p1 and p3, and is newer than the kept map.
  Settle();
  EXPECT_EQ(world_.store.Get(CDMapKey(2)), kept);
  EXPECT_TRUE(world_.maps.HoldsMap(2));
  EXPECT_EQ(world_.pg().GetCurAvailPGCnt(2), 0u);
  EXPECT_EQ(world_.maps.GetInstalledCDMapVerByPoolId(2), 0u);
  EXPECT_TRUE(world_.store.Has(CDMapKey(3)));
}

// A pool list, newer than every stored map, that holds none of their pools
// (a faulty tool's, a copy cut short) is not taken for the deletion of them
// all: no map is swept, by this leader, after its own list is stored or by
// the next leader, and their ids stay held. None of them is served either:
// the list says so.
TEST_F(PGCreateTest, AListThatHoldsNoneOfTheStoredMapsPoolsSweepsNone) {
  world_.AddRoot(4, 3);
  const std::string no_pgs = PGCounts();
  ASSERT_EQ(Create("p1"), "add pool success");
  ASSERT_EQ(Create("p2"), "add pool success");
  Settle();
  const std::string map1 = world_.store.Get(CDMapKey(1));
  const std::string map2 = world_.store.Get(CDMapKey(2));
  ::master_etcd::PoolInfoList no_pool;
  no_pool.set_max_version(2);
  world_.store.Put(kPoolListKey, no_pool.SerializeAsString());

  LogCapture capture;
  TakeOver();
  EXPECT_NE(capture.LastFrom("holds none of the 2 pools whose maps are stored: no map is swept"),
            "");
  for (const uint8_t id : {1, 2}) EXPECT_EQ(DoorsServing(id, no_pgs), std::vector<std::string>{});
  world_.pools.SetMaxPoolidDebug(0);  // ids are searched from 1
  ASSERT_EQ(Create("p3"), "add pool success");
  EXPECT_EQ(world_.pools.IsExistPool("p3"), 3);
  Settle();
  EXPECT_EQ(world_.store.Get(CDMapKey(1)), map1);
  EXPECT_EQ(world_.store.Get(CDMapKey(2)), map2);
  TakeOver();
  Settle();
  EXPECT_EQ(world_.store.Get(CDMapKey(1)), map1);
  EXPECT_EQ(world_.store.Get(CDMapKey(2)), map2);
  for (const uint8_t id : {1, 2}) EXPECT_TRUE(world_.maps.HoldsMap(id));
}

// A map holds every PG of each pool list written before it: one written
// after the list with fewer PGs than it counts was cut, and is refused. One
// written before lacks only PGs whose map write never landed (they gave no
// chunk id), and is served as it is.
TEST_F(PGCreateTest, AMapWithFewerPGsThanItsListIsRefusedWhenWrittenAfterIt) {
  world_.AddRoot(4, 3);
  const std::string no_pgs = PGCounts();
  ASSERT_EQ(Create("p1"), "add pool success");
  Settle();
  const std::string list = world_.store.Get(kPoolListKey);
  ::store::DBCDMapInfo cut;
  ASSERT_TRUE(cut.ParseFromString(world_.store.Get(CDMapKey(1))));
  cut.mutable_pgs_set()->DeleteSubrange(24, cut.pgs_set_size() - 24);
  cut.mutable_pool_info()->set_avail_pg_cnt(24);
  const struct {
    const char* name;
    bool list_after;  // the list stored again after the map
    std::vector<std::string> doors;
    uint64_t pgs;
  } cases[] = {
      {"written after the list", false, {}, 0},
      {"written before the list",
       true,
       {"client map", "chunk ids", "version list", "pool list", "PG registry", "disk pg count"},
       24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.store.Put(CDMapKey(1), cut.SerializeAsString());
    if (c.list_after) world_.store.Put(kPoolListKey, list);
    LogCapture capture;
    TakeOver();
    EXPECT_EQ(capture.LastFrom("refused: it holds 24 PGs, and was written after the pool list "
                               "that counts 48") != "",
              !c.list_after);
    EXPECT_EQ(DoorsServing(1, no_pgs), c.doors);
    EXPECT_EQ(world_.pg().GetCurAvailPGCnt(1), c.pgs);
    EXPECT_TRUE(world_.maps.HoldsMap(1));
  }
}

// A pool's first map write whose first copy reaches the store only after
// the pool was answered deleted: it lands nowhere, and a leader that follows
// serves nothing of that pool.
TEST_F(PGCreateTest, ALateFirstMapWriteOfADeletedPoolIsServedByNoLeader) {
  world_.AddRoot(4, 3);
  const std::string no_pgs = PGCounts();
  world_.store.Hold(true);
  PoolCall create;
  world_.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, create.ctx());
  ASSERT_EQ(world_.store.Pending(), std::vector<std::string>{CDMapKey(1)});
  world_.store.CompleteUnansweredLandingLater(0, "Deadline Exceeded");
  Settle();  // the map sent again, the pool list, the reserves
  ASSERT_EQ(create.result(), "add pool success");
  PoolCall remove;
  world_.pools.DeletePool({{"name", "p1"}, {"are_you_sure", "yes"}}, remove.ctx());
  Settle();
  ASSERT_EQ(remove.result(), "delete pool success");

  world_.store.LandLate();  // the first copy of the pool's first map write
  EXPECT_FALSE(world_.store.Has(CDMapKey(1)));
  TakeOver();
  EXPECT_EQ(DoorsServing(1, no_pgs), std::vector<std::string>{});
}

// A creation whose PG ids the registry holds already is refused, with a
// line, and leaves those PGs as they are.
TEST_F(PGCreateTest, ACreationOfPGsThatExistIsRefused) {
  const uint32_t root = world_.AddRoot(4, 3);
  PoolContext pool = Pool(2, root);
  PGInfo* held = world_.AddPG(2, 1, {world_.vdisks[0], world_.vdisks[3], world_.vdisks[6]});
  LogCapture capture;
  bool result = true;
  world_.update.Submit([&] {
    world_.pg().ExpandPGsByPoolId(pool, 0, 4, nullptr, [&](void*, bool ok) { result = ok; });
  });
  EXPECT_FALSE(result);
  EXPECT_FALSE(world_.pg().running_event());
  EXPECT_EQ(world_.pg().ExpandPGsByPoolId(pool, 0, 4), store::StoreOutcome::kRefused);
  EXPECT_EQ(world_.pg().GetCurAvailPGCnt(2), 1u);
  EXPECT_EQ(world_.pg().GetPGInfoByPGId(MakePGId(2, 1)), held);
  int lines = 0;
  for (const auto& record : capture.Records()) {
    lines += record.message.find("PG 1 exists") != std::string::npos;
  }
  EXPECT_EQ(lines, 2);
}

// "pool pg expand" whose map lands but whose answer is lost: the answer says
// the store may hold it, memory keeps the new PGs, and the store ends with
// them, their reserves written once the map is installed.
TEST_F(PGCreateTest, AnExpansionWhoseMapWentUnansweredIsKeptAndSaidSo) {
  world_.AddRoot(4, 3);
  ASSERT_EQ(Create("p1"), "add pool success");
  EXPECT_EQ(ExpandPool1(), "Expand PG failed.\n");  // 48 PGs: the minimum already
  const int per_vdisk = store::MasterConfig::GetInstance().Get(
      &common::Configs::qn_pool_min_pg_cnt_per_vdisk);
  SetOption("qn_pool_min_pg_cnt_per_vdisk", "24");  // 12 vdisks x 24 / 3 shards: 96 PGs

  world_.store.LandSyncWritesUnanswered(true);
  const std::string answer = ExpandPool1();
  world_.store.LandSyncWritesUnanswered(false);
  SetOption("qn_pool_min_pg_cnt_per_vdisk", std::to_string(per_vdisk));
  EXPECT_EQ(answer, store::kStoreDidNotAnswer);
  world_.timer.Advance(std::chrono::milliseconds(1000));

  EXPECT_EQ(world_.pg().GetCurAvailPGCnt(1), 96u);
  uint32_t count = 0;
  ASSERT_TRUE(world_.pools.GetAvailPgCnt(1, &count));
  EXPECT_EQ(count, 96u);
  ::store::DBCDMapInfo map;
  ASSERT_TRUE(map.ParseFromString(world_.store.Get(CDMapKey(1))));
  EXPECT_EQ(map.pgs_set_size(), 96);
  EXPECT_EQ(map.cdmap_ver(), world_.maps.GetInstalledCDMapVerByPoolId(1));
  ::store::PoolChunkIDSentry reserves;
  ASSERT_TRUE(reserves.ParseFromString(world_.store.Get(ChunkIdSentryKey(1))));
  EXPECT_EQ(reserves.all_chunk_id_sentry_size(), 96);
}

}  // namespace
}  // namespace dovex::orvo::testing
