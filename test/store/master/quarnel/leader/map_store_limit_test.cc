// A leader whose etcd takes less than a pool's map needs: a creation the
// store refuses, and a map that outgrows the store's limit at run time, end
// neither the leader nor its successor, and leave the stored records as they
// were.
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "booted_cluster.h"
#include "chunk_distribution_map.pb.h"
#include "common/coordinator/client.h"
#include "common/coordinator/kv.h"
#include "etcd_server.h"
#include "test_leader.h"
#include "occurrences.h"

namespace dovex::orvo::testing {
namespace {

namespace coord = common::coordinator;

constexpr char kFirstMapKey[] = "/qn/cdmap/1";
constexpr char kStoredPoolList[] = "/qn/poolinfo/poolcfg//info";
constexpr char kFirstReservesKey[] = "/qn/chunkinfo/chunk_id_sentry_ver1/1";
constexpr char kMapTooLargeLine[] = "bytes refused by the store as too large";
const std::vector<std::string> kCreateP1 = {"pool", "create", "--name=p1",
                                          "--SLA_type=LevelCapacity"};

std::string StoredOn(const std::string& endpoint, const std::string& key) {
  auto client = coord::Builder("etcd", endpoint).NewClient();
  if (client == nullptr) return "";
  coord::RangeResult r = client->kv()->Get(key).Get();
  return r.kvs.empty() ? std::string() : r.kvs.front().value.string();
}

class MapStoreLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
  }

  // A leader on the etcd at `endpoint` (empty: the shared one) whose disks,
  // booted once and then silent, stay up for the test.
  static std::unique_ptr<MasterProcess> StartLeader(const std::string& endpoint) {
    MasterProcess::Options options;
    options.etcd_endpoint = endpoint;
    options.config_lines = {"qn_default_hb_msec=600000"};
    std::string failure;
    auto leader = TestLeader::Start(QUARNEL_BINARY, options, &failure);
    EXPECT_NE(leader, nullptr) << failure;
    return leader;
  }
  static void Stop(std::unique_ptr<MasterProcess>& leader) {
    std::string failure;
    EXPECT_TRUE(TestLeader::Stop(*leader, &failure)) << failure;
    leader.reset();
  }

  // The sizes of the topology record and of the pool's map when a 4-host,
  // 3-disk cluster gets its pool on an etcd that takes both: the same build
  // makes records of the same sizes again.
  static void Measure(size_t* topology, size_t* map) {
    auto leader = StartLeader("");
    ASSERT_NE(leader, nullptr);
    std::string failure;
    ASSERT_TRUE(BuildBootedCluster(*leader, 4, 3, &failure)) << failure;
    ASSERT_EQ(leader->Console(kCreateP1), "add pool success");
    *topology = TestLeader::Stored("/qn/topoinfo").size();
    *map = TestLeader::Stored(kFirstMapKey).size();
    ASSERT_GT(*map, *topology + 600) << "the map must be the larger record by far";
    Stop(leader);
  }

  EtcdServer etcd_;
};

TEST_F(MapStoreLimitTest, ARefusedCreationLeavesNothingAndAnyLeaderGoesOn) {
  size_t topology = 0, map = 0;
  ASSERT_NO_FATAL_FAILURE(Measure(&topology, &map));
  EtcdServer::Options limited;
  limited.max_request_bytes = static_cast<int64_t>((topology + map) / 2);
  ASSERT_TRUE(etcd_.Start(limited));

  auto leader = StartLeader(etcd_.endpoint());
  ASSERT_NE(leader, nullptr);
  std::string failure;
  ASSERT_TRUE(BuildBootedCluster(*leader, 4, 3, &failure)) << failure;
  for (int leaders = 0; leaders < 2; ++leaders) {
    // The operator tries again: refused again, the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::string answer = leader->Console(kCreateP1);
      EXPECT_EQ(answer.rfind("create pg failed: the store refused the pool's map of ", 0), 0u)
          << answer;
    }
    EXPECT_EQ(StoredOn(etcd_.endpoint(), kFirstMapKey), "");
    EXPECT_EQ(StoredOn(etcd_.endpoint(), kFirstReservesKey), "");
    EXPECT_EQ(StoredOn(etcd_.endpoint(), kStoredPoolList), "");
    EXPECT_EQ(leader->Console({"pool", "list"}).find("p1"), std::string::npos);
    // The successor starts on what the refusals left.
    Stop(leader);
    leader = StartLeader(etcd_.endpoint());
    ASSERT_NE(leader, nullptr);
  }
}

TEST_F(MapStoreLimitTest, AMapThatOutgrowsTheStoreKeepsTheLeaderServing) {
  size_t topology = 0, map = 0;
  ASSERT_NO_FATAL_FAILURE(Measure(&topology, &map));
  // Room for the created map and its write's framing, not for migration
  // shards on every PG.
  EtcdServer::Options limited;
  limited.max_request_bytes = static_cast<int64_t>(map + 300);
  ASSERT_TRUE(etcd_.Start(limited));

  auto leader = StartLeader(etcd_.endpoint());
  ASSERT_NE(leader, nullptr);
  std::string failure;
  ASSERT_TRUE(BuildBootedCluster(*leader, 4, 3, &failure)) << failure;
  ASSERT_EQ(leader->Console(kCreateP1), "add pool success");
  const std::string created = StoredOn(etcd_.endpoint(), kFirstMapKey);
  ::store::DBCDMapInfo stored;
  ASSERT_TRUE(stored.ParseFromString(created));

  // A migration shard for every PG: each a few bytes, together more than the
  // store's room.
  for (const auto& pg : stored.pgs_set()) {
    std::set<uint32_t> held;
    for (const auto& shard : pg.init_set()) held.insert(shard.vdisk_id());
    uint32_t destination = 1;
    while (held.count(destination) != 0) ++destination;
    const std::string id = "--pg_id=1." + std::to_string(pg.pg_id() & 0xFFFFFFu);
    ASSERT_EQ(leader->Console({"pg", "migrate", id,
                               "--src_vdisk_id=" + std::to_string(*held.begin()),
                               "--dst_vdisk_id=" + std::to_string(destination)}),
              "Success\n");
  }
  ASSERT_TRUE(leader->WaitForOutput(kMapTooLargeLine, std::chrono::seconds(30)));
  // The store holds the last map it took: the migrations that still fitted.
  ::store::DBCDMapInfo last;
  ASSERT_TRUE(last.ParseFromString(StoredOn(etcd_.endpoint(), kFirstMapKey)));
  int migrating = 0;
  for (const auto& pg : last.pgs_set()) migrating += pg.migration_set_size();
  EXPECT_LT(migrating, stored.pgs_set_size());
  // Still the leader, serving: a status answer goes through its update
  // thread and the store.
  const std::string status = leader->Console({"status"});
  EXPECT_NE(status.find("1 pools, 48 pgs"), std::string::npos) << status;
  EXPECT_EQ(Occurrences(leader->Output(), kMapTooLargeLine), 1u);
  EXPECT_TRUE(StoredOn(etcd_.endpoint(), kFirstMapKey) == last.SerializeAsString());

  // The successor starts on the last stored map.
  Stop(leader);
  leader = StartLeader(etcd_.endpoint());
  ASSERT_NE(leader, nullptr);
  const std::string successor = leader->Console({"status"});
  EXPECT_NE(successor.find("1 pools, 48 pgs"), std::string::npos) << successor;
}

}  // namespace
}  // namespace dovex::orvo::testing
