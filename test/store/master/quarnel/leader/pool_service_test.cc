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
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "etcd_server.h"
#include "map_client.h"
#include "master_etcd.pb.h"
#include "storage_node_client.h"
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

// A root of `hosts` hosts with `disks` vdisks each (disk ids 1, 2, ... host
// by host), every disk IN with 1000 MiB and booted by its storage node.
void BuildCluster(MasterProcess& leader, int hosts, int disks) {
  ASSERT_EQ(leader.Console({"root", "add", "--name=r1", "--ctype=Host", "--sla=LevelCapacity"}),
            "Success");
  StorageNodeClient node(leader.address());
  uint32_t disk_id = 0;
  for (int h = 0; h < hosts; ++h) {
    const std::string host_id = std::to_string(2 + h * (disks + 1));
    const std::string agent = "127.0.0.1:" + std::to_string(9001 + h);
    ASSERT_EQ(leader.Console({"host", "add", "--name=h" + std::to_string(h), "--ctype=Disk",
                              "--ptype=Root", "--pid=1", "--addr=" + agent}),
              "Success");
    for (int d = 0; d < disks; ++d) {
      ++disk_id;
      const std::string id = std::to_string(disk_id);
      ASSERT_EQ(leader.Console({"disk", "add", "--name=d" + id,
                                "--addr=127.0.0.1:" + std::to_string(7000 + disk_id),
                                "--qna_addr=" + agent, "--only_regist=false", "--ptype=Host",
                                "--pid=" + host_id}),
                "Success");
      ASSERT_EQ(leader.Console({"disk", "in", "--id=" + id}), "Success");
      ASSERT_EQ(leader.Console({"debug", "disk", "update", "--disk_id=" + id, "--cap=1000",
                                "--avail_size=800", "--util=20"}),
                "Success");
      ::store::BatchBootstrapRequest boot;
      *boot.add_req() = StorageNodeClient::Boot(disk_id, 1);
      ::store::BatchBootstrapAck ack;
      std::string failure;
      ASSERT_TRUE(node.Bootstrap(boot, &ack, &failure)) << failure;
      ASSERT_TRUE(ack.ack(0).success()) << ack.ack(0).reason();
    }
  }
}

TEST_F(PoolServiceTest, ACreatedPoolGetsItsPGsMapAndReservesAndGoesWithThem) {
  auto leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  BuildCluster(*leader, 4, 3);
  ASSERT_EQ(leader->Console({"pool", "create", "--name=p1", "--SLA_type=LevelCapacity"}),
            "add pool success");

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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (TestLeader::Stored(MapKey(1)) != "" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(TestLeader::Stored(MapKey(1)), "");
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
      {{"pool", "delete", "--name=p1", "--are_you_sure=yes"}, "pool is not exist"},
      {{"pool", "list"}, "max_version = 0\n"},
      {{"debug", "set", "poolid", "--id=4294967297"}, "set failed"},
      {{"debug", "set", "poolid", "--id=7x"}, "parameter: id is error"},
      {{"debug", "set", "poolid", "--id=255"}, "set success"},
      {{"cdmap", "dump", "--pool_id=7abc"}, "Invalid param pool_id: 7abc\n"},
      {{"cdmap", "dump", "--pool_id=256"}, "Invalid param pool_id: 256\n"},
      {{"cdmap", "dump", "--pool_id=7"}, "Pool_id(7) don't exist.\n"},
  });
  EXPECT_EQ(TestLeader::Stored(kPoolListKey), "");
}

TEST_F(PoolServiceTest, AStoredPoolIsServedToClients) {
  StoredPool pool;
  pool.read_only = {2};
  StorePool(pool);
  auto leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  MapClient client(leader->address());

  // Map requests: no pool, wider ids, the whole map, the current version.
  for (const uint32_t pool_id : {0u, 6u, 261u}) {
    ::store::ChunkDistributionMapResponse response;
    ASSERT_TRUE(client.GetMap(pool_id, 0, &response));
    EXPECT_EQ(response.r(), 12203) << pool_id;
    EXPECT_FALSE(response.has_cdmap()) << pool_id;
  }
  ::store::ChunkDistributionMapResponse map;
  ASSERT_TRUE(client.GetMap(5, 0, &map));
  EXPECT_EQ(map.r(), 0);
  EXPECT_EQ(map.req_pool_cdmap_ver(), 4u);
  EXPECT_EQ(map.cdmap().cdmap_ver(), 4u);
  ASSERT_EQ(map.cdmap().pgs_set().pgs_size(), 8);
  EXPECT_EQ(map.cdmap().pgs_set().pgs(0).auth_set_size(), 3);
  EXPECT_EQ(map.cdmap().pgs_set().pgs(2).pg_status(), ::store::PG_STATUS_DEGRADE);
  ::store::ChunkDistributionMapResponse same;
  ASSERT_TRUE(client.GetMap(5, 4, &same));
  EXPECT_EQ(same.r(), 12209);
  EXPECT_FALSE(same.has_cdmap());

  // Allocation: too many, no pool, and 100 ids of the pool's writable PGs.
  ::store::ChunkAllocResponse refused;
  ASSERT_TRUE(client.Alloc(5, 513, &refused));
  EXPECT_EQ(refused.r(), 12211);
  EXPECT_EQ(refused.chunk_id_size(), 0);
  for (const uint32_t pool_id : {0u, 6u, 261u}) {
    ASSERT_TRUE(client.Alloc(pool_id, 1, &refused));
    EXPECT_EQ(refused.r(), 12201) << pool_id;
  }
  ::store::ChunkAllocResponse ids;
  ASSERT_TRUE(client.Alloc(5, 100, &ids));
  EXPECT_EQ(ids.r(), 0);
  ASSERT_EQ(ids.chunk_id_size(), 100);
  std::set<uint64_t> distinct;
  for (const uint64_t id : ids.chunk_id()) {
    EXPECT_EQ(id >> 56, 5u);
    EXPECT_NE((id & ((uint64_t{1} << 56) - 1)) % 8, 2u) << "an id of the read-only PG";
    distinct.insert(id);
  }
  EXPECT_EQ(distinct.size(), 100u);
  EXPECT_EQ(ids.cdmap_rsp().cdmap().cdmap_ver(), 4u);
  ASSERT_TRUE(client.Alloc(5, 512, &ids));
  EXPECT_EQ(ids.chunk_id_size(), 512);

  // The pool list, the versions, the capacity.
  ::store::PoolListResponse pools;
  ASSERT_TRUE(client.ListPools(&pools));
  ASSERT_EQ(pools.pool_infos_size(), 1);
  EXPECT_EQ(pools.pool_infos(0).pool_name(), "p5");
  ::store::AskQuarnelResponse versions;
  ASSERT_TRUE(client.Ask(&versions));
  EXPECT_TRUE(versions.success());
  ASSERT_EQ(versions.cdmap_info_size(), 1);
  EXPECT_EQ(versions.cdmap_info(0).pool_id(), 5u);
  EXPECT_EQ(versions.cdmap_info(0).cdmap_ver(), 4u);
  EXPECT_EQ(versions.cdmap_info(0).pool_ver(), 3u);
  ::store::PoolCapacityResponse capacity;
  ASSERT_TRUE(client.Capacity({5, 261}, &capacity));
  EXPECT_EQ(capacity.r(), 12201);
  EXPECT_EQ(capacity.pool_cap_infos_size(), 0);

  // The reserves the leader wrote before it gave its first id.
  ::store::PoolChunkIDSentry reserves;
  ASSERT_TRUE(reserves.ParseFromString(TestLeader::Stored(ReservesKey(5))));
  ASSERT_EQ(reserves.all_chunk_id_sentry_size(), 8);
  EXPECT_EQ(reserves.pool_ver(), 3u);
  EXPECT_EQ(reserves.all_chunk_id_sentry(1).chunk_id_sentry(), 1u + 8 * 16384);

  // The console sees the same pool.
  const std::string list = leader->Console({"pool", "list", "--name=p5"});
  EXPECT_EQ(list.rfind("(poolinfo: poolid=5, name=p5, pool_type=LevelCapacity, total_pg_cnt=8, "
                       "available_pg_cnt=8",
                       0),
            0u)
      << list;
  const std::string dump = leader->Console({"cdmap", "dump", "--pool_id=5"});
  EXPECT_NE(dump.find("5.2             DEGRADE                 [1,2,3]"), std::string::npos)
      << dump;
}

TEST_F(PoolServiceTest, StartUpDeletesTheMapsOfVanishedPools) {
  StoredPool kept;
  StorePool(kept);
  StoredPool vanished;
  vanished.pool_id = 9;
  vanished.name = "p9";
  ASSERT_TRUE(TestLeader::Store(MapKey(9), vanished.Map()));
  auto leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  EXPECT_TRUE(leader->WaitForOutput("Pool(9) info should be delete.", std::chrono::seconds(10)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (TestLeader::Stored(MapKey(9)) != "" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(TestLeader::Stored(MapKey(9)), "");
  EXPECT_NE(TestLeader::Stored(ReservesKey(9)), "");  // reserves stay for a later pool 9
  EXPECT_NE(TestLeader::Stored(MapKey(5)), "");
  MapClient client(leader->address());
  ::store::ChunkDistributionMapResponse response;
  ASSERT_TRUE(client.GetMap(9, 0, &response));
  EXPECT_EQ(response.r(), 12203);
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

// 64 clients take chunk ids while the leader is killed and a standby takes
// over: every id they receive, from either master, is one no other client
// received.
TEST_F(PoolServiceTest, NoIdRepeatsAcrossAKillNineTakeover) {
  StoredPool pool;
  pool.read_only = {6};
  StorePool(pool);
  const int ports[] = {FreeLoopbackPort(), FreeLoopbackPort()};
  const std::string addresses[] = {"127.0.0.1:" + std::to_string(ports[0]),
                                   "127.0.0.1:" + std::to_string(ports[1])};
  MasterProcess::Options options;
  options.qn_addr_list = addresses[0] + "," + addresses[1];
  // Small reserves, so that reserve writes happen all along.
  options.config_lines = {"qn_chunk_reserve_cnt=64"};
  options.port = ports[0];
  auto leader = StartLeader(options);
  ASSERT_NE(leader, nullptr);
  options.binary = QUARNEL_BINARY;
  options.etcd_endpoint = TestLeader::SharedEtcd()->endpoint();
  options.port = ports[1];
  MasterProcess standby(options);
  ASSERT_TRUE(standby.Start());
  ASSERT_TRUE(standby.WaitForOutput("quarnel election begins", std::chrono::seconds(30))) << standby.Output();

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
        if (!masters[target].Alloc(5, 16, &response) || response.r() != 0) {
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return received >= count;
  };
  EXPECT_TRUE(wait_for(kBeforeKill));
  leader->Signal(SIGKILL);
  int status = 0;
  EXPECT_TRUE(leader->WaitExit(std::chrono::seconds(30), &status));
  EXPECT_TRUE(standby.WaitForOutput("Quarnel service started.", std::chrono::seconds(30)))
      << standby.Output();
  EXPECT_TRUE(wait_for(kAfterKill));
  stop = true;
  for (auto& client : clients) client.join();

  std::unordered_set<uint64_t> seen;
  size_t repeats = 0;
  for (const auto& client_ids : ids) {
    for (const uint64_t id : client_ids) {
      if (!seen.insert(id).second) ++repeats;
      ASSERT_EQ(id >> 56, 5u);
      ASSERT_NE((id & ((uint64_t{1} << 56) - 1)) % 8, 6u);
    }
  }
  EXPECT_EQ(repeats, 0u);
  EXPECT_GE(seen.size(), kAfterKill);
  standby.Signal(SIGINT);
  EXPECT_TRUE(standby.WaitExit(std::chrono::seconds(30), &status));
}

}  // namespace
}  // namespace dovex::orvo::testing
