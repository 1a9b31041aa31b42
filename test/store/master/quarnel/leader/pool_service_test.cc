// Pools and chunk distribution maps against a leader on a real etcd, as
// storage clients and operators reach them: the pool and map methods of the
// master service (requests encoded from the schema by an independent
// client), the pool commands of the console, the start-up load of stored
// maps and pool lists, and chunk ids that never repeat across a kill -9
// takeover.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "booted_cluster.h"
#include "chunk_distribution_map.pb.h"
#include "etcd_server.h"
#include "map_client.h"
#include "master_etcd.pb.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

using Words = std::vector<std::string>;

constexpr char kPoolListKey[] = "/qn/poolinfo/poolcfg//info";
std::string MapKey(uint32_t pool_id) { return "/qn/cdmap/" + std::to_string(pool_id); }
std::string ReservesKey(uint32_t pool_id) {
  return "/qn/chunkinfo/chunk_id_sentry_ver1/" + std::to_string(pool_id);
}

class PoolServiceTest : public ::testing::Test {
 protected:
  // A master whose disks, booted once and then silent, stay up for the test.
  static MasterProcess::Options Booted() {
    MasterProcess::Options options;
    options.config_lines = {"qn_default_hb_msec=600000"};
    return options;
  }

  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
  }

  std::unique_ptr<MasterProcess> StartLeader(MasterProcess::Options options = {}) {
    std::string failure;
    auto master = TestLeader::Start(QUARNEL_BINARY, std::move(options), &failure);
    EXPECT_NE(master, nullptr) << failure;
    return master;
  }
  // A leader on a booted cluster of `hosts` hosts of `disks` vdisks, with
  // pool p1 created; null (the test failed) when a step does not succeed.
  std::unique_ptr<MasterProcess> StartLeaderWithPool(int hosts, int disks) {
    auto leader = StartLeader(Booted());
    if (leader == nullptr) return nullptr;
    std::string failure;
    if (!BuildBootedCluster(*leader, hosts, disks, &failure)) {
      ADD_FAILURE() << failure;
      return nullptr;
    }
    const std::string created =
        leader->Console({"pool", "create", "--name=p1", "--SLA_type=LevelCapacity"});
    if (created != "add pool success") {
      ADD_FAILURE() << created;
      return nullptr;
    }
    return leader;
  }
  void StorePool(const StoredPool& pool) {
    ASSERT_TRUE(TestLeader::Store(kPoolListKey, pool.PoolList()));
    ASSERT_TRUE(TestLeader::Store(MapKey(pool.pool_id), pool.Map()));
  }
  static void Expect(MasterProcess& master,
                     const std::vector<std::pair<Words, std::string>>& steps) {
    for (const auto& [words, answer] : steps) {
      std::string command;
      for (const auto& word : words) command += word + " ";
      EXPECT_EQ(master.Console(words), answer) << command;
    }
  }
};

// The encoding of field `number` holding `bytes`.
std::string LengthDelimited(int number, const std::string& bytes) {
  std::string out;
  for (uint64_t v : {uint64_t(number) << 3 | 2, uint64_t(bytes.size())}) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    out.push_back(static_cast<char>(v));
  }
  return out + bytes;
}

void BuildCluster(MasterProcess& leader, int hosts, int disks) {
  std::string failure;
  ASSERT_TRUE(BuildBootedCluster(leader, hosts, disks, &failure)) << failure;
}

TEST_F(PoolServiceTest, ACreatedPoolGetsItsPGsMapAndReservesAndGoesWithThem) {
  auto leader = StartLeaderWithPool(4, 3);
  ASSERT_NE(leader, nullptr);

  ::master_etcd::PoolInfoList list;
  ASSERT_TRUE(list.ParseFromString(TestLeader::Stored(kPoolListKey)));
  EXPECT_EQ(list.max_version(), 1u);
  ASSERT_EQ(list.pool_list_size(), 1);
  EXPECT_EQ(list.pool_list(0).name(), "p1");
  EXPECT_EQ(list.pool_list(0).pool_id(), 1u);
  EXPECT_EQ(list.pool_list(0).chunk_size(), 134217728u);
  EXPECT_EQ(list.pool_list(0).version(), 1u);
  const uint32_t pgs = list.pool_list(0).available_pg_cnt();
  EXPECT_EQ(pgs, 48u);  // 12 vdisks x 12 PGs each / 3 shards

  // The map: version 1, every PG with its three shards on three hosts.
  ::store::DBCDMapInfo map;
  ASSERT_TRUE(map.ParseFromString(TestLeader::Stored(MapKey(1))));
  EXPECT_EQ(map.cdmap_ver(), 1u);
  ASSERT_EQ(static_cast<uint32_t>(map.pgs_set_size()), pgs);
  for (const auto& pg : map.pgs_set()) {
    ASSERT_EQ(pg.init_set_size(), 3) << pg.pg_id();
    std::set<uint32_t> hosts;
    for (const auto& shard : pg.init_set()) hosts.insert((shard.vdisk_id() - 1) / 3);
    EXPECT_EQ(hosts.size(), 3u) << pg.pg_id();
  }
  // The new PGs' reserves, which the creation's answer does not wait for.
  ASSERT_TRUE(leader->WaitForOutput("pool(1), expand from0to 48ret: 1.", TestLeader::kDeadline));
  ::store::PoolChunkIDSentry reserves;
  ASSERT_TRUE(reserves.ParseFromString(TestLeader::Stored(ReservesKey(1))));
  EXPECT_EQ(static_cast<uint32_t>(reserves.all_chunk_id_sentry_size()), pgs);

  MapClient client(leader->address());
  ::store::ChunkDistributionMapResponse served;
  ASSERT_TRUE(client.GetMap(1, 0, &served));
  EXPECT_EQ(served.r(), 0);
  EXPECT_EQ(static_cast<uint32_t>(served.cdmap().pgs_set().pgs_size()), pgs);
  EXPECT_EQ(served.cdmap().vdisks_set().vdisks_set_size(), 12);
  ::store::ChunkAllocResponse ids;
  ASSERT_TRUE(client.Alloc(1, 100, &ids));
  ASSERT_EQ(ids.chunk_id_size(), 100);
  for (const uint64_t id : ids.chunk_id()) EXPECT_EQ(id >> 56, 1u);
  const std::string dump = leader->Console({"pg", "dump", "--pool_name=p1"});
  EXPECT_EQ(static_cast<uint32_t>(std::count(dump.begin(), dump.end(), '\n')), pgs) << dump;
  // The pool already has more PGs than its root's minimum.
  EXPECT_EQ(leader->Console({"pool", "pg", "expand", "--pool_id=1"}), "Expand PG failed.\n");
  EXPECT_EQ(leader->Console({"pool", "pg", "expand", "--pool_id=257"}),
            "parameter: pool_id is error");
  EXPECT_EQ(leader->Console({"pool", "pg", "expand", "--pool_id=2"}), "pool_id(2) is not exist.");

  EXPECT_EQ(leader->Console({"pool", "delete", "--name=p1"}),
            "Before deleting the pool:\n(1) Check that the pool is not in use by the file system "
            "of rezizize;\n(2) Check that the pool is not in use by other services;\nFinally, "
            "please re-enter the command: delete pool --name=p1 --are_you_sure=yes");
  EXPECT_EQ(leader->Console({"pool", "delete", "--name=p1", "--are_you_sure=yes"}),
            "delete pool success");
  EXPECT_EQ(TestLeader::Stored(MapKey(1)), "");  // gone before the answer
  ASSERT_TRUE(client.GetMap(1, 0, &served));
  EXPECT_EQ(served.r(), 12203);
  EXPECT_EQ(leader->Console({"pg", "dump", "--pool_name=p1"}), "pool not exist.");
  EXPECT_EQ(leader->Console({"pool", "list"}), "max_version = 1\n");
  EXPECT_NE(TestLeader::Stored(ReservesKey(1)), "");
}

TEST_F(PoolServiceTest, ConsoleRefusalsComeBeforeAnyChange) {
  auto leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  Expect(*leader, {
      {{"root", "add", "--name=r1", "--ctype=Host", "--sla=LevelCapacity"}, "Success"},
      {{"pool", "create", "--name=a-b", "--SLA_type=LevelCapacity"},
       "The pool name should only consists of letters or numbers and be not longer than 64 "
       "characters"},
      {{"pool", "create", "--name=p1", "--SLA_type=levelcapacity"}, "SLA_type is error"},
      {{"pool", "create", "--name=p1"}, "master Fill in the parameter: SLA_type or topoid"},
      {{"pool", "create", "--name=p1", "--SLA_type=LevelCapacity", "--chunk_size=128MB"},
       "only support: 128M"},
      {{"pool", "create", "--name=p1", "--topoid=4294967297"}, "parameter: topoid is error"},
      {{"pool", "create", "--name=p1", "--topoid=01"}, "parameter: topoid is error"},
      {{"pool", "create", "--name=p1", "--SLA_type=LevelCapacity", "--x=1"},
       "parameter: x is not exist"},
      {{"pool", "modify", "--poolid=1"}, "parameter count >= 2"},
      {{"pool", "modify", "--poolid=7abc", "--comp_alg=1"}, "parameter poolid is error"},
      {{"pool", "modify", "--poolid=257", "--comp_alg=1"}, "pool is not exist"},
      {{"pool", "modify", "--poolid=1", "--folding_syn=1"}, "pool is not exist"},
      {{"pool", "modify", "--poolid=1", "--folding_size=256"}, "parameter: folding_size is error"},
      // Compression settings the stored record's signed 32-bit fields cannot hold.
      {{"pool", "create", "--name=p1", "--SLA_type=LevelCapacity",
        "--comp_uint_size=4294967295"},
       "parameter: comp_uint_size is error"},
      {{"pool", "modify", "--poolid=1", "--comp_alg=4294967295"}, "parameter: comp_alg is error"},
      {{"pool", "modify", "--poolid=1", "--comp_alg=2147483648"}, "parameter: comp_alg is error"},
      {{"pool", "modify", "--poolid=1", "--comp_alg=0", "--comp_uint_size=2147483647"},
       "pool is not exist"},
      {{"pool", "delete", "--name=p1", "--are_you_sure=yes"}, "pool is not exist"},
      {{"pool", "list"}, "max_version = 0\n"},
      {{"debug", "set", "poolid", "--id=4294967297"}, "set failed"},
      {{"debug", "set", "poolid", "--id=7x"}, "parameter: id is error"},
      {{"debug", "set", "poolid", "--id=255"}, "set success"},
      {{"cdmap", "dump", "--pool_id=7abc"}, "Pool_id(7abc) don't exist.\n"},
      {{"cdmap", "dump", "--pool_id=256"}, "Invalid param pool_id: 256\n"},
      {{"cdmap", "dump", "--pool_id=7"}, "Pool_id(7) don't exist.\n"},
  });
  EXPECT_EQ(TestLeader::Stored(kPoolListKey), "");
}

TEST_F(PoolServiceTest, APoolIsServedToClients) {
  auto leader = StartLeaderWithPool(3, 2);
  ASSERT_NE(leader, nullptr);
  MapClient client(leader->address());

  // Map requests: no pool, wider ids, the whole map, the current version.
  for (const uint32_t pool_id : {0u, 2u, 257u}) {
    ::store::ChunkDistributionMapResponse response;
    ASSERT_TRUE(client.GetMap(pool_id, 0, &response));
    EXPECT_EQ(response.r(), 12203) << pool_id;
    EXPECT_FALSE(response.has_cdmap()) << pool_id;
  }
  ::store::ChunkDistributionMapResponse map;
  ASSERT_TRUE(client.GetMap(1, 0, &map));
  EXPECT_EQ(map.r(), 0);
  const uint64_t version = map.req_pool_cdmap_ver();
  EXPECT_EQ(map.cdmap().cdmap_ver(), version);
  const int pgs = map.cdmap().pgs_set().pgs_size();
  ASSERT_EQ(pgs, 24);  // 6 vdisks x 12 / 3 shards
  EXPECT_EQ(map.cdmap().pgs_set().pgs(0).auth_set_size(), 3);
  ::store::ChunkDistributionMapResponse same;
  ASSERT_TRUE(client.GetMap(1, version, &same));
  EXPECT_EQ(same.r(), 12209);
  EXPECT_FALSE(same.has_cdmap());

  // Allocation: too many, no pool, and 100 ids of the pool's writable PGs.
  ::store::ChunkAllocResponse refused;
  ASSERT_TRUE(client.Alloc(1, 513, &refused));
  EXPECT_EQ(refused.r(), 12211);
  EXPECT_EQ(refused.chunk_id_size(), 0);
  EXPECT_FALSE(refused.has_cdmap_rsp());
  for (const uint32_t pool_id : {0u, 2u, 257u}) {
    ASSERT_TRUE(client.Alloc(pool_id, 1, &refused));
    EXPECT_EQ(refused.r(), 12201) << pool_id;
  }
  // Ids come once the new PGs' reserves have landed, which the creation's
  // answer does not wait for.
  ASSERT_TRUE(leader->WaitForOutput("pool(1), expand from0to 24ret: 1.", TestLeader::kDeadline));
  ::store::ChunkAllocResponse ids;
  ASSERT_TRUE(client.Alloc(1, 100, &ids));
  EXPECT_EQ(ids.r(), 0);
  ASSERT_EQ(ids.chunk_id_size(), 100);
  const uint64_t stride = map.cdmap().pool().total_pg_cnt();
  std::set<uint64_t> distinct;
  for (const uint64_t id : ids.chunk_id()) {
    EXPECT_EQ(id >> 56, 1u);
    const uint64_t index = (id & ((uint64_t{1} << 56) - 1)) % stride;
    ASSERT_LT(index, static_cast<uint64_t>(pgs));
    EXPECT_EQ(map.cdmap().pgs_set().pgs(static_cast<int>(index)).pg_status(),
              ::store::PG_STATUS_ACTIVE);
    distinct.insert(id);
  }
  EXPECT_EQ(distinct.size(), 100u);
  EXPECT_EQ(ids.cdmap_rsp().cdmap().cdmap_ver(), version);
  EXPECT_EQ(ids.cdmap_rsp().cdmap().pgs_set().pgs_size(), pgs);

  // The answers' bytes: their other fields, then the map as their last
  // field, as maps have always gone out.
  const std::string map_bytes = map.cdmap().SerializeAsString();
  std::string answer;
  ::store::ChunkDistributionMapRequest get;
  get.set_pool_id(1);
  ASSERT_TRUE(client.CallForBytes("DealChunkDistributionMapRequest", get, &answer));
  ::store::ChunkDistributionMapResponse map_fields;
  map_fields.set_r(0);
  map_fields.set_is_incremental(false);
  map_fields.set_req_pool_cdmap_ver(version);
  EXPECT_TRUE(answer == map_fields.SerializeAsString() +
                            LengthDelimited(::store::ChunkDistributionMapResponse::kCdmapFieldNumber,
                                            map_bytes));
  ::store::ChunkAllocRequest alloc;
  alloc.set_pool_id(1);
  alloc.set_chunk_cnt(3);
  ASSERT_TRUE(client.CallForBytes("DealChunkAllocRequest", alloc, &answer));
  ::store::ChunkAllocResponse alloc_fields;
  ASSERT_TRUE(alloc_fields.ParseFromString(answer));
  ASSERT_EQ(alloc_fields.chunk_id_size(), 3);
  alloc_fields.clear_cdmap_rsp();
  ::store::ChunkDistributionMapResponse version_field;
  version_field.set_req_pool_cdmap_ver(version);
  EXPECT_TRUE(answer ==
              alloc_fields.SerializeAsString() +
                  LengthDelimited(::store::ChunkAllocResponse::kCdmapRspFieldNumber,
                                  version_field.SerializeAsString() +
                                      LengthDelimited(
                                          ::store::ChunkDistributionMapResponse::kCdmapFieldNumber,
                                          map_bytes)));
  ASSERT_TRUE(client.Alloc(1, 512, &ids));
  EXPECT_EQ(ids.chunk_id_size(), 512);

  // The pool list, the versions, the capacity.
  ::store::PoolListResponse pools;
  ASSERT_TRUE(client.ListPools(&pools));
  ASSERT_EQ(pools.pool_infos_size(), 1);
  EXPECT_EQ(pools.pool_infos(0).pool_name(), "p1");
  ::store::AskQuarnelResponse versions;
  ASSERT_TRUE(client.Ask(&versions));
  EXPECT_TRUE(versions.success());
  ASSERT_EQ(versions.cdmap_info_size(), 1);
  EXPECT_EQ(versions.cdmap_info(0).pool_id(), 1u);
  EXPECT_EQ(versions.cdmap_info(0).cdmap_ver(), version);
  EXPECT_EQ(versions.cdmap_info(0).pool_ver(), 1u);
  // However often a pool is asked for in one request, it is answered once:
  // the answer never outgrows the pools.
  ::store::PoolCapacityResponse capacity;
  ASSERT_TRUE(client.Capacity(std::vector<uint32_t>(1 << 20, 1), &capacity));
  EXPECT_EQ(capacity.r(), 0);
  ASSERT_EQ(capacity.pool_cap_infos_size(), 1);
  EXPECT_EQ(capacity.pool_cap_infos(0).total_capacity(), 6 * 1000 * uint64_t{1048576});
  EXPECT_EQ(capacity.pool_cap_infos(0).available_capacity(), 6 * 800 * uint64_t{1048576});
  EXPECT_EQ(capacity.pool_cap_infos(0).topo_id(), 1u);
  ASSERT_TRUE(client.Capacity({1, 257}, &capacity));
  EXPECT_EQ(capacity.r(), 12201);
  EXPECT_EQ(capacity.pool_cap_infos_size(), 0);

  // The console sees the same pool.
  const std::string list = leader->Console({"pool", "list", "--name=p1"});
  EXPECT_EQ(list.rfind("(poolinfo: poolid=1, name=p1, pool_type=LevelCapacity, "
                       "total_pg_cnt=65536, available_pg_cnt=24",
                       0),
            0u)
      << list;
  const std::string dump = leader->Console({"cdmap", "dump", "--pool_id=1"});
  EXPECT_NE(dump.find("cdmap_version:                  " + std::to_string(version) + "\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("1.0             ACTIVE"), std::string::npos) << dump;
  EXPECT_EQ(leader->Console({"cdmap", "dump", "--pool_id=1x"}), dump);  // read as a stream does
}

// A map of a pool the list does not hold, written before the list as a
// deletion whose map removal never landed leaves it: kept, not served, its
// id held, and the way out logged.
TEST_F(PoolServiceTest, StartUpKeepsTheMapsOfPoolsNotListed) {
  StoredPool vanished;
  vanished.pool_id = 9;
  vanished.name = "p9";
  ASSERT_TRUE(TestLeader::Store(MapKey(9), vanished.Map()));
  StoredPool kept;
  StorePool(kept);
  auto leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  EXPECT_TRUE(leader->WaitForOutput(
      "holds none of the 1 pools whose maps are stored: no map is swept, and none is served "
      "(pool ids 9, held while their maps stay)",
      TestLeader::kDeadline))
      << leader->Output();
  EXPECT_NE(leader->Output().find("remove their maps \"/qn/cdmap/<id>\" by hand"),
            std::string::npos);
  EXPECT_NE(TestLeader::Stored(MapKey(9)), "");
  MapClient client(leader->address());
  ::store::ChunkDistributionMapResponse response;
  ASSERT_TRUE(client.GetMap(9, 0, &response));
  EXPECT_EQ(response.r(), 12203);
}

// A map is never swept at start-up: a list deleted by hand, or one older
// than the map, does not tell that its pool is gone either.
TEST_F(PoolServiceTest, StartUpSweepsNoMapWithoutANewerPoolList) {
  const struct {
    const char* name;
    bool list_stored;
    const char* logged;
  } cases[] = {
      {"no pool list", false, "holds none of the 2 pools whose maps are stored: no map is swept"},
      {"a list older than the map", true,
       "holds none of the 1 pools whose maps are stored: no map is swept"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/")) << c.name;
    StoredPool kept;
    if (c.list_stored) {
      ASSERT_TRUE(TestLeader::Store(kPoolListKey, kept.PoolList())) << c.name;
    }
    ASSERT_TRUE(TestLeader::Store(MapKey(kept.pool_id), kept.Map())) << c.name;
    StoredPool unlisted;
    unlisted.pool_id = 9;
    unlisted.name = "p9";
    ASSERT_TRUE(TestLeader::Store(MapKey(9), unlisted.Map())) << c.name;
    auto leader = StartLeader();
    ASSERT_NE(leader, nullptr) << c.name;
    EXPECT_TRUE(leader->WaitForOutput(c.logged, std::chrono::seconds(30))) << c.name;
    EXPECT_EQ(leader->Output().find("info should be delete."), std::string::npos) << c.name;
    EXPECT_NE(TestLeader::Stored(MapKey(9)), "") << c.name;
    EXPECT_NE(TestLeader::Stored(MapKey(kept.pool_id)), "") << c.name;
  }
}

// A pool create whose pool-list write was lost with its leader leaves the
// new pool's map stored after the list. The next leader keeps that map; its
// first pool create takes another id, and the kept map stays, for this
// leader and the next, until an operator removes it.
TEST_F(PoolServiceTest, AMapKeptWithoutItsPoolLeavesTheNextCreationAnotherId) {
  std::string list_without_p2;
  std::string kept;
  {
    auto first = StartLeaderWithPool(4, 3);
    ASSERT_NE(first, nullptr);
    list_without_p2 = TestLeader::Stored(kPoolListKey);
    ASSERT_EQ(first->Console({"pool", "create", "--name=p2", "--SLA_type=LevelCapacity"}),
              "add pool success");
    std::string failure;
    ASSERT_TRUE(TestLeader::Stop(*first, &failure)) << failure;
    kept = TestLeader::Stored(MapKey(2));
  }
  ASSERT_TRUE(TestLeader::Store(kPoolListKey, list_without_p2));
  ASSERT_TRUE(TestLeader::Store(MapKey(2), kept));

  auto next = StartLeader(Booted());
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(next->WaitForOutput("holds none of the 1 pools whose maps are stored",
                                  TestLeader::kDeadline))
      << next->Output();
  EXPECT_EQ(next->Console({"pool", "create", "--name=p3", "--SLA_type=LevelCapacity"}),
            "add pool success")
      << next->Output();
  EXPECT_NE(TestLeader::Stored(MapKey(3)), "");
  ::master_etcd::PoolInfoList list;
  ASSERT_TRUE(list.ParseFromString(TestLeader::Stored(kPoolListKey)));
  ASSERT_EQ(list.pool_list_size(), 2);
  EXPECT_EQ(list.pool_list(1).name(), "p3");
  EXPECT_EQ(list.pool_list(1).pool_id(), 3u);
  std::string failure;
  ASSERT_TRUE(TestLeader::Stop(*next, &failure)) << failure;
  EXPECT_EQ(TestLeader::Stored(MapKey(2)), kept);
  auto third = StartLeader(Booted());
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(third->WaitForOutput("holds none of the 1 pools whose maps are stored",
                                   TestLeader::kDeadline))
      << third->Output();
  EXPECT_EQ(TestLeader::Stored(MapKey(2)), kept);
}

// A pool's map record that does not parse, found by the next leader: it
// leads, logs the record and serves the other pools; the pool stays listed,
// without a map, and its record as it was.
TEST_F(PoolServiceTest, AMapRecordThatDoesNotParseIsRefusedAtStartUp) {
  {
    auto first = StartLeaderWithPool(4, 3);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->Console({"pool", "create", "--name=p2", "--SLA_type=LevelCapacity"}),
              "add pool success");
    std::string failure;
    ASSERT_TRUE(TestLeader::Stop(*first, &failure)) << failure;
  }
  ASSERT_TRUE(TestLeader::Store(MapKey(1), "not a map"));

  auto next = StartLeader(Booted());
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->WaitForOutput("pool(1) stored map /qn/cdmap/1 refused: it does not parse",
                                  TestLeader::kDeadline));
  MapClient client(next->address());
  ::store::ChunkDistributionMapResponse response;
  ASSERT_TRUE(client.GetMap(2, 0, &response));
  EXPECT_EQ(response.r(), 0);
  EXPECT_EQ(response.cdmap().pool().pool_name(), "p2");
  ASSERT_TRUE(client.GetMap(1, 0, &response));
  EXPECT_EQ(response.r(), 12203);
  EXPECT_NE(next->Console({"pool", "list", "--name=p1"}).find("p1"), std::string::npos);
  EXPECT_EQ(TestLeader::Stored(MapKey(1)), "not a map");
}

// "pool modify --folding_syn" is stored in the pool list as well as the map:
// the next leader builds the pool from the list and serves the change.
TEST_F(PoolServiceTest, TheNextLeaderServesTheFoldingSetAtOnce) {
  {
    auto first = StartLeaderWithPool(4, 3);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->Console({"pool", "modify", "--poolid=1", "--folding_syn=3"}), "set success");
    std::string failure;
    ASSERT_TRUE(TestLeader::Stop(*first, &failure)) << failure;
  }
  ::master_etcd::PoolInfoList list;
  ASSERT_TRUE(list.ParseFromString(TestLeader::Stored(kPoolListKey)));
  EXPECT_EQ(list.pool_list(0).strategy_group(0).strategy_infos(0).folding_size(), 3);
  ::store::DBCDMapInfo map;
  ASSERT_TRUE(map.ParseFromString(TestLeader::Stored(MapKey(1))));
  const uint64_t last_version = map.cdmap_ver();

  // The next leader writes the pool's map again, from the pool as it holds
  // it, at the latest for a change of the pool.
  auto next = StartLeader(Booted());
  ASSERT_NE(next, nullptr);
  next->Console({"pool", "modify", "--poolid=1", "--comp_alg=1"});
  const auto deadline = std::chrono::steady_clock::now() + TestLeader::kDeadline;
  while (map.cdmap_ver() <= last_version && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(map.ParseFromString(TestLeader::Stored(MapKey(1))));
  }
  ASSERT_GT(map.cdmap_ver(), last_version) << next->Output();
  EXPECT_EQ(map.pool_info().protect_table(0).protect_level(0).folding_size(), 3);
}

// Two consoles change one pool at the same moment: once both are answered,
// the pool list, the stored map and the map the leader serves hold both
// changes.
TEST_F(PoolServiceTest, TwoConsolesChangingOnePoolAtOnceLeaveBothInTheMap) {
  auto leader = StartLeaderWithPool(4, 3);
  ASSERT_NE(leader, nullptr);
  for (int round = 1; round <= 8; ++round) {
    const std::string value = std::to_string(round);
    const Words first = {"pool", "modify", "--poolid=1", "--comp_alg=" + value};
    const Words second = {"pool", "modify", "--poolid=1",
                          (round % 2 == 0 ? "--folding_syn=" : "--comp_uint_size=") + value};
    std::atomic<bool> go{false};
    std::string second_answer;
    std::thread other([&] {
      while (!go.load()) std::this_thread::yield();
      second_answer = leader->Console(second);
    });
    go = true;
    const std::string first_answer = leader->Console(first);
    other.join();
    ASSERT_EQ(first_answer, "modify pool success") << round;
    ASSERT_TRUE(second_answer == "set success" || second_answer == "modify pool success")
        << second_answer;

    ::master_etcd::PoolInfoList list;
    ASSERT_TRUE(list.ParseFromString(TestLeader::Stored(kPoolListKey)));
    ::store::DBCDMapInfo map;
    ASSERT_TRUE(map.ParseFromString(TestLeader::Stored(MapKey(1))));
    const auto& listed = list.pool_list(0);
    const auto& stored = map.pool_info();
    EXPECT_EQ(listed.comp_alg(), round);
    EXPECT_EQ(stored.comp_alg(), static_cast<uint32_t>(round));
    const auto& listed_folding = listed.strategy_group(0).strategy_infos(0);
    if (round % 2 == 0) {
      EXPECT_EQ(listed_folding.folding_size(), static_cast<uint32_t>(round));
    } else {
      EXPECT_EQ(listed.comp_uint_size(), round);
    }
    EXPECT_EQ(stored.comp_uint_size(), static_cast<uint32_t>(listed.comp_uint_size()));
    EXPECT_EQ(stored.protect_table(0).protect_level(0).folding_size(),
              static_cast<int32_t>(listed.strategy_group(0).strategy_infos(0).folding_size()));
    const std::string dump = leader->Console({"cdmap", "dump", "--pool_id=1"});
    auto served = [&dump](const std::string& label) {
      const size_t at = dump.find(label);
      std::istringstream rest(at == std::string::npos ? "" : dump.substr(at + label.size()));
      std::string field;
      rest >> field;
      return field;
    };
    EXPECT_EQ(served("comp_alg: "), value) << dump;
    EXPECT_EQ(served("comp_uint_size: "), std::to_string(listed.comp_uint_size())) << dump;
    // The first level's row of the protection table ends with its folding.
    const size_t row = dump.find("\n0 ", dump.find("protect_level"));
    std::istringstream level(row == std::string::npos
                                 ? ""
                                 : dump.substr(row + 1, dump.find('\n', row + 1) - row - 1));
    std::string word;
    std::string last;
    while (level >> word) last = word;
    EXPECT_EQ(last, std::to_string(listed_folding.folding_size())) << dump;
  }
}

// An operator deletes a pool and, on the answer, creates one on its id,
// round after round on one leader: the deleted pool's map is gone from the
// store when the deletion is answered, and every pool so created has its
// own map stored, as the leader serves it.
TEST_F(PoolServiceTest, APoolCreatedOnADeletedPoolsIdHasItsMapStored) {
  auto leader = StartLeaderWithPool(4, 3);
  ASSERT_NE(leader, nullptr);
  std::string name = "p1";
  for (int round = 1; round <= 12; ++round) {
    ASSERT_EQ(leader->Console({"pool", "delete", "--name=" + name, "--are_you_sure=yes"}),
              "delete pool success")
        << round;
    EXPECT_TRUE(TestLeader::Stored(MapKey(1)).empty()) << round;
    ASSERT_EQ(leader->Console({"debug", "set", "poolid", "--id=1"}), "set success");
    name = "q" + std::to_string(round);
    ASSERT_EQ(leader->Console({"pool", "create", "--name=" + name, "--SLA_type=LevelCapacity"}),
              "add pool success")
        << round;
    ::store::DBCDMapInfo map;
    ASSERT_TRUE(map.ParseFromString(TestLeader::Stored(MapKey(1)))) << round;
    EXPECT_EQ(map.pool_info().pool_name(), name) << round;
    EXPECT_EQ(map.pgs_set_size(), 48) << round;
    const std::string dump = leader->Console({"cdmap", "dump", "--pool_id=1"});
    EXPECT_NE(dump.find("cdmap_version:                  " + std::to_string(map.cdmap_ver())),
              std::string::npos)
        << round << "\n" << dump;
  }
}

TEST_F(PoolServiceTest, AnUnreadablePoolListStopsStartUpAndKeepsTheMaps) {
  StoredPool pool;
  StorePool(pool);
  ASSERT_TRUE(TestLeader::Store(kPoolListKey, "\x12\xff\xff garbage"));
  MasterProcess::Options options;
  options.binary = QUARNEL_BINARY;
  options.etcd_endpoint = TestLeader::SharedEtcd()->endpoint();
  MasterProcess master(options);
  ASSERT_TRUE(master.Start());
  int status = 0;
  ASSERT_TRUE(master.WaitExit(std::chrono::seconds(30), &status)) << master.Output();
  EXPECT_EQ(status, 255);
  EXPECT_NE(master.Output().find("Init pool manager failed"), std::string::npos)
      << master.Output();
  EXPECT_EQ(TestLeader::Stored(MapKey(5)), pool.Map());
}

// 64 clients take chunk ids from a created pool while the leader is killed
// and a standby takes over: every id they receive, from either master, is
// one no other client received.
TEST_F(PoolServiceTest, NoIdRepeatsAcrossAKillNineTakeover) {
  const int ports[] = {FreeLoopbackPort(), FreeLoopbackPort()};
  const std::string addresses[] = {"127.0.0.1:" + std::to_string(ports[0]),
                                   "127.0.0.1:" + std::to_string(ports[1])};
  MasterProcess::Options options = Booted();
  options.qn_addr_list = addresses[0] + "," + addresses[1];
  // Small reserves, so that reserve writes happen all along.
  options.config_lines.push_back("qn_chunk_reserve_cnt=64");
  options.port = ports[0];
  auto leader = StartLeader(options);
  ASSERT_NE(leader, nullptr);
  BuildCluster(*leader, 3, 1);  // 4 PGs
  ASSERT_EQ(leader->Console({"pool", "create", "--name=p1", "--SLA_type=LevelCapacity"}),
            "add pool success");
  options.binary = QUARNEL_BINARY;
  options.etcd_endpoint = TestLeader::SharedEtcd()->endpoint();
  options.port = ports[1];
  MasterProcess standby(options);
  ASSERT_TRUE(standby.Start());
  ASSERT_TRUE(standby.WaitForOutput("quarnel election begins", TestLeader::kDeadline))
      << standby.Output();

  constexpr int kClients = 64;
  constexpr size_t kBeforeKill = 40000;
  constexpr size_t kAfterKill = 80000;
  std::atomic<size_t> received{0};
  std::atomic<bool> stop{false};
  std::vector<std::vector<uint64_t>> ids(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      MapClient masters[] = {MapClient(addresses[0], 2000), MapClient(addresses[1], 2000)};
      int target = 0;
      while (!stop) {
        ::store::ChunkAllocResponse response;
        if (!masters[target].Alloc(1, 16, &response) || response.r() != 0) {
          target = 1 - target;  // the other master may lead by now
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        ids[c].insert(ids[c].end(), response.chunk_id().begin(), response.chunk_id().end());
        received += static_cast<size_t>(response.chunk_id_size());
      }
    });
  }
  auto wait_for = [&](size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + TestLeader::kDeadline;
    while (received < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return received >= count;
  };
  EXPECT_TRUE(wait_for(kBeforeKill)) << received << " ids\n" << leader->Output();
  leader->Signal(SIGKILL);
  int status = 0;
  EXPECT_TRUE(leader->WaitExit(TestLeader::kDeadline, &status));
  EXPECT_TRUE(standby.WaitForOutput("Quarnel service started.", TestLeader::kDeadline))
      << standby.Output();
  EXPECT_TRUE(wait_for(kAfterKill)) << received << " ids\n" << standby.Output();
  stop = true;
  for (auto& client : clients) client.join();

  std::unordered_set<uint64_t> seen;
  size_t repeats = 0;
  uint64_t first_repeat = 0;
  for (const auto& client_ids : ids) {
    for (const uint64_t id : client_ids) {
      if (!seen.insert(id).second && repeats++ == 0) first_repeat = id;
      ASSERT_EQ(id >> 56, 1u);
    }
  }
  EXPECT_EQ(repeats, 0u) << "the first: " << first_repeat << "\n" << standby.Output();
  EXPECT_GE(seen.size(), kAfterKill);
  standby.Signal(SIGINT);
  EXPECT_TRUE(standby.WaitExit(TestLeader::kDeadline, &status));
}

}  // namespace
}  // namespace dovex::orvo::testing
