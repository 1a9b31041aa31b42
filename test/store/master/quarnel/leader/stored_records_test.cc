// A store whose records an operator's mistake, a faulty tool or a half-
// restored backup changed, found by the next master to lead (real masters on
// a real etcd, storage nodes beating with their sessions, pools with chunk
// ids handed out): whatever one record holds, no master ends by an abort, no
// map is removed or served cut short, no chunk id is handed out twice and no
// heartbeat is refused. A record the leader cannot trust refuses its pool
// (listed, without a map, no chunk id) or stops start-up with the line that
// names it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "beating_nodes.h"
#include "booted_cluster.h"
#include "chunk_distribution_map.pb.h"
#include "map_client.h"
#include "master_etcd.pb.h"
#include "storage_node_client.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

constexpr int kHosts = 4;
constexpr int kDisksPerHost = 3;
constexpr uint32_t kPGs = 48;   // of each pool: 12 vdisks x 12 PGs / 3 shards
constexpr uint32_t kIds = 96;   // asked of each pool, before and after
constexpr char kPoolListKey[] = "/qn/poolinfo/poolcfg//info";
constexpr char kDiskViewKey[] = "/qn/diskview";
constexpr char kTreeKey[] = "/qn/topoinfo";
constexpr char kIdMaximaKey[] = "/qn/topo/maxbucketID&maxdiskID";
std::string MapKey(uint32_t pool_id) { return "/qn/cdmap/" + std::to_string(pool_id); }
constexpr char kReservesPrefix[] = "/qn/chunkinfo/chunk_id_sentry_ver1/";
std::string ReservesKey(uint32_t pool_id) { return kReservesPrefix + std::to_string(pool_id); }

// What the first leader left: its records, and the ids it handed out.
struct Cluster {
  std::map<std::string, std::string> records;
  std::set<uint64_t> ids;
};

// A master whose disks, booted once, stay up without beats.
MasterProcess::Options Booted() {
  MasterProcess::Options options;
  options.config_lines = {"qn_default_hb_msec=600000"};
  return options;
}

// Asks `count` ids of each of pools 1 and 2 into *ids; the pools the master
// serves no map of answer none.
void AskIds(MasterProcess& master, uint32_t count, std::vector<uint64_t>* ids) {
  MapClient client(master.address());
  for (uint32_t pool_id : {1u, 2u}) {
    ::store::ChunkAllocResponse answer;
    EXPECT_TRUE(client.Alloc(pool_id, count, &answer));
    ids->insert(ids->end(), answer.chunk_id().begin(), answer.chunk_id().end());
  }
}

void BuildCluster(Cluster* cluster) {
  std::string failure;
  auto leader = TestLeader::Start(QUARNEL_BINARY, Booted(), &failure);
  ASSERT_NE(leader, nullptr) << failure;
  ASSERT_TRUE(BuildBootedCluster(*leader, kHosts, kDisksPerHost, &failure)) << failure;
  for (const char* name : {"p1", "p2"}) {
    ASSERT_EQ(leader->Console({"pool", "create", std::string("--name=") + name,
                               "--SLA_type=LevelCapacity"}),
              "add pool success");
  }
  for (const char* reserved :
       {"pool(1), expand from0to 48ret: 1.", "pool(2), expand from0to 48ret: 1."}) {
    ASSERT_TRUE(leader->WaitForOutput(reserved, TestLeader::kDeadline)) << leader->Output();
  }
  std::vector<uint64_t> ids;
  AskIds(*leader, kIds, &ids);
  ASSERT_EQ(ids.size(), 2 * kIds);
  cluster->ids.insert(ids.begin(), ids.end());
  ASSERT_TRUE(TestLeader::Stop(*leader, &failure)) << failure;
  cluster->records = TestLeader::StoredUnder("/qn/");
  for (uint32_t pool_id : {1u, 2u}) ASSERT_EQ(cluster->records.count(MapKey(pool_id)), 1u);
}

// The storage nodes as the first leader left them: each disk beats with the
// session the stored view holds.
std::vector<::store::BatchHeartbeatRequest> Beats(const Cluster& cluster) {
  ::master_etcd::PDiskView view;
  EXPECT_TRUE(view.ParseFromString(cluster.records.at(kDiskViewKey)));
  std::vector<::store::BatchHeartbeatRequest> batches(kHosts);
  for (const auto& disk : view.disk_info()) {
    const auto host = static_cast<size_t>((disk.disk_id() - 1) / kDisksPerHost);
    *batches.at(host).add_req() =
        StorageNodeClient::Beat(static_cast<uint32_t>(disk.disk_id()), disk.session_id(), 0);
  }
  return batches;
}

std::string Edited(const std::string& map_bytes,
                   const std::function<void(::store::DBCDMapInfo*)>& edit) {
  ::store::DBCDMapInfo map;
  EXPECT_TRUE(map.ParseFromString(map_bytes));
  edit(&map);
  return map.SerializeAsString();
}

class StoredRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
  }
};

TEST_F(StoredRecordsTest, NoRecordAbortsAMasterRemovesAMapHandsOutAnIdTwiceOrRefusesABeat) {
  Cluster cluster;
  ASSERT_NO_FATAL_FAILURE(BuildCluster(&cluster));
  const std::string map1 = cluster.records.at(MapKey(1));
  const struct {
    const char* name;
    std::string key;
    std::string value;
    bool leads;        // or start-up stops
    std::string line;  // the master logs
  } cases[] = {
      {"an empty pool list", kPoolListKey, "", false,
       "Init pool manager failed: /qn/poolinfo/poolcfg//info is empty, which this master never "
       "writes: put back a copy of it"},
      {"another record's bytes as the pool list", kPoolListKey, cluster.records.at(MapKey(2)),
       false, "Init pool manager failed: /qn/poolinfo/poolcfg//info holds fields this master "
              "never writes"},
      {"a PG state beyond its machine", MapKey(1),
       Edited(map1, [](auto* map) { map->mutable_pgs_set(5)->set_pg_fsm_table(0, 200); }), true,
       "pool(1) stored map /qn/cdmap/1 refused: pg(1.5) stored PGRWFSM state 200 is beyond its "
       "machine's"},
      {"another record's bytes as a reserve record", ReservesKey(1),
       cluster.records.at(MapKey(2)), true,
       "pool(1) reserve record /qn/chunkinfo/chunk_id_sentry_ver1/1 holds fields this master "
       "never writes"},
      {"a map cut short", MapKey(1),
       Edited(map1, [](auto* map) { map->mutable_pgs_set()->DeleteSubrange(24, kPGs - 24); }),
       true, "pool(1) stored map /qn/cdmap/1 refused: it holds 24 PGs of the 48 it counts"},
      {"an empty disk view under served pools", kDiskViewKey, "", false,
       "Fail to Init DiskManager: /qn/diskview is empty, which this master never writes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
    for (const auto& [key, value] : cluster.records) ASSERT_TRUE(TestLeader::Store(key, value));
    ASSERT_TRUE(TestLeader::Store(c.key, c.value));

    int ended = -1;
    std::string failure;
    auto master = TestLeader::Launch(QUARNEL_BINARY, Booted(), &ended, &failure);
    ASSERT_NE(master, nullptr) << failure;
    EXPECT_EQ(ended < 0, c.leads) << master->Output();
    EXPECT_TRUE(master->WaitForOutput(c.line, TestLeader::kDeadline)) << master->Output();
    if (ended < 0) {
      BeatingNodes::Options beating;
      beating.period = std::chrono::milliseconds(200);
      BeatingNodes nodes(master->address(), Beats(cluster), beating);
      nodes.Start();
      EXPECT_TRUE(nodes.AwaitBeats(2 * kHosts, TestLeader::kDeadline));
      nodes.Stop();
      const BeatWindow beats = nodes.TakeWindow();
      EXPECT_EQ(beats.refused(), 0u) << beats.ReasonText();

      std::vector<uint64_t> ids;
      AskIds(*master, kIds, &ids);
      for (const uint64_t id : ids) EXPECT_EQ(cluster.ids.count(id), 0u) << "id " << id;
      // A pool is served whole or not at all.
      MapClient client(master->address());
      for (uint32_t pool_id : {1u, 2u}) {
        ::store::ChunkDistributionMapResponse served;
        EXPECT_TRUE(client.GetMap(pool_id, 0, &served));
        EXPECT_EQ(served.r() == 0 ? served.cdmap().pgs_set().pgs_size() : int{kPGs}, int{kPGs});
      }
      EXPECT_TRUE(TestLeader::Stop(*master, &failure)) << failure;
    } else {
      EXPECT_EQ(ended, 255) << master->Output();
    }
    for (uint32_t pool_id : {1u, 2u}) {
      EXPECT_NE(TestLeader::Stored(MapKey(pool_id)), "") << "pool " << pool_id << "'s map";
    }
  }
}

// What the master's own doors leave: the console commands answered
// "Success" and the remedies docs/operations.md gives. Each is followed by a
// takeover, which leads, keeps both maps stored and hands out no chunk id
// twice.
struct Step {
  enum Kind { kConsole, kRemove, kStore, kTakeover, kBoot } kind;
  // A command, the key (and value) of a store edit, or the disk id its node
  // boots.
  std::vector<std::string> words;
  std::string answer;              // a command's
};

// Every disk of the cluster through `command` ("disk maintain", ...), named
// by its disk id or, `by_bucket`, by its bucket id (BuildBootedCluster's:
// each host's bucket, then its disks').
std::vector<Step> OnEveryDisk(const std::vector<std::string>& command, bool by_bucket = false) {
  std::vector<Step> steps;
  for (int id = 1; id <= kHosts * kDisksPerHost; ++id) {
    const int host = (id - 1) / kDisksPerHost;
    const int bucket = 2 + host * (kDisksPerHost + 1) + 1 + (id - 1) % kDisksPerHost;
    std::vector<std::string> words = command;
    words.push_back("--id=" + std::to_string(by_bucket ? bucket : id));
    steps.push_back({Step::kConsole, words, "Success"});
  }
  return steps;
}

std::vector<Step> Joined(std::vector<Step> first, const std::vector<Step>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// A new disk, id 13, on host `host_id` (a bucket id), taken in and booted by
// its node.
std::vector<Step> NewDisk(const std::string& host_id) {
  return {{Step::kConsole,
           {"disk", "add", "--name=d13", "--addr=127.0.0.1:7013", "--qna_addr=127.0.0.1:9001",
            "--only_regist=false", "--ptype=Host", "--pid=" + host_id},
           "Success"},
          {Step::kConsole, {"disk", "in", "--id=13"}, "Success"},
          {Step::kBoot, {"13"}, ""}};
}

// The stored pool list holding no pool: the first bytes of the real one.
std::string ListOfNoPool(const Cluster& cluster) {
  ::master_etcd::PoolInfoList list;
  EXPECT_TRUE(list.ParseFromString(cluster.records.at(kPoolListKey)));
  list.clear_pool_list();
  return list.SerializeAsString();
}

// Every vdisk of the served maps (pool 2's at least) carries the session the
// stored view holds.
void ExpectSessionsServed(MasterProcess& master, const Cluster& cluster) {
  ::master_etcd::PDiskView view;
  ASSERT_TRUE(view.ParseFromString(cluster.records.at(kDiskViewKey)));
  std::map<uint32_t, uint64_t> sessions;
  for (const auto& disk : view.disk_info()) {
    sessions[static_cast<uint32_t>(disk.disk_id())] = disk.session_id();
  }
  MapClient client(master.address());
  for (uint32_t pool_id : {1u, 2u}) {
    ::store::ChunkDistributionMapResponse served;
    ASSERT_TRUE(client.GetMap(pool_id, 0, &served));
    if (pool_id == 1 && served.r() != 0) continue;  // refused
    ASSERT_EQ(served.r(), 0);
    const auto& vdisks = served.cdmap().vdisks_set().vdisks_set();
    EXPECT_EQ(vdisks.size(), kHosts * kDisksPerHost);
    for (const auto& vdisk : vdisks) {
      EXPECT_NE(vdisk.session_id(), 0u) << "vdisk " << vdisk.vdisk_id();
      EXPECT_EQ(vdisk.session_id(), sessions[vdisk.vdisk_id()]) << "vdisk " << vdisk.vdisk_id();
    }
  }
}

TEST_F(StoredRecordsTest, WhatTheMastersOwnDoorsLeaveLeadsAgain) {
  Cluster cluster;
  ASSERT_NO_FATAL_FAILURE(BuildCluster(&cluster));
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool sessions_served;  // the maps' vdisks, as the first leader left them
  } cases[] = {
      {"a takeover", {}, true},
      {"disk maintain and disk rm of every disk",
       Joined(OnEveryDisk({"disk", "maintain"}), OnEveryDisk({"disk", "rm"}, true)), false},
      {"disk view rm of every disk", OnEveryDisk({"disk", "view", "rm"}), false},
      {"the view removed, a takeover, a new disk booted",
       Joined({{Step::kRemove, {kDiskViewKey}, ""}, {Step::kTakeover, {}, ""}}, NewDisk("2")),
       false},
      {"the tree and the id maxima removed, a takeover, a new root, host and disk",
       Joined({{Step::kRemove, {kTreeKey}, ""},
               {Step::kRemove, {kIdMaximaKey}, ""},
               {Step::kTakeover, {}, ""},
               {Step::kConsole,
                {"root", "add", "--name=r2", "--ctype=Host", "--sla=LevelCapacity"},
                "Success"},
               {Step::kConsole,
                {"host", "add", "--name=h9", "--ctype=Disk", "--ptype=Root", "--pid=1",
                 "--addr=127.0.0.1:9001"},
                "Success"}},
              NewDisk("2")),
       false},
      {"the tree removed, a takeover, a root add",
       {{Step::kRemove, {kTreeKey}, ""},
        {Step::kTakeover, {}, ""},
        {Step::kConsole,
         {"root", "add", "--name=r2", "--ctype=Host", "--sla=LevelCapacity"},
         "Success"}},
       false},
      {"a pool list of no pool kept, a pool create",
       {{Step::kStore, {kPoolListKey, ListOfNoPool(cluster)}, ""},
        {Step::kTakeover, {}, ""},
        {Step::kConsole, {"pool", "create", "--name=pn", "--SLA_type=LevelCapacity"},
         "add pool success"}},
       false},
      {"a reserve record removed beside its map",
       {{Step::kRemove, {ReservesKey(1)}, ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
    // The reserves before the maps: a pool's first map write stores its
    // reserve with it.
    for (const bool reserves : {true, false}) {
      for (const auto& [key, value] : cluster.records) {
        if ((key.rfind(kReservesPrefix, 0) == 0) == reserves) {
          ASSERT_TRUE(TestLeader::Store(key, value));
        }
      }
    }
    std::string failure;
    auto master = TestLeader::Start(QUARNEL_BINARY, Booted(), &failure);
    ASSERT_NE(master, nullptr) << failure;
    const auto takeover = [&master, &failure] {
      ASSERT_TRUE(TestLeader::Stop(*master, &failure)) << failure;
      master = TestLeader::Start(QUARNEL_BINARY, Booted(), &failure);
      ASSERT_NE(master, nullptr) << failure;
    };
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::kConsole:
          ASSERT_EQ(master->Console(step.words), step.answer) << master->Output();
          break;
        case Step::kRemove:
          ASSERT_TRUE(TestLeader::ClearKeys(step.words.at(0)));
          break;
        case Step::kStore:
          ASSERT_TRUE(TestLeader::Store(step.words.at(0), step.words.at(1)));
          break;
        case Step::kTakeover:
          ASSERT_NO_FATAL_FAILURE(takeover());
          break;
        case Step::kBoot: {
          ::store::BatchBootstrapRequest boot;
          *boot.add_req() = StorageNodeClient::Boot(std::stoul(step.words.at(0)), 1);
          ::store::BatchBootstrapAck ack;
          ASSERT_TRUE(StorageNodeClient(master->address()).Bootstrap(boot, &ack, &failure))
              << failure;
          ASSERT_EQ(ack.ack_size(), 1);
          ASSERT_TRUE(ack.ack(0).success()) << ack.ack(0).reason();
          break;
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(takeover());
    if (c.sessions_served) ExpectSessionsServed(*master, cluster);
    std::vector<uint64_t> ids;
    AskIds(*master, kIds, &ids);
    for (const uint64_t id : ids) EXPECT_EQ(cluster.ids.count(id), 0u) << "id " << id;
    EXPECT_TRUE(TestLeader::Stop(*master, &failure)) << failure;
    for (uint32_t pool_id : {1u, 2u}) {
      EXPECT_NE(TestLeader::Stored(MapKey(pool_id)), "") << "pool " << pool_id << "'s map";
    }
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
