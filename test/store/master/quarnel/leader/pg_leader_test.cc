// The PG layer against a leader on a real etcd, as operators and storage
// nodes reach it: a pool's PGs placed across hosts, a disk that stops
// sending heartbeats taking its PGs out of their active state, and a new
// leader on the same store loading the same PGs and restarting them.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_distribution_map.pb.h"
#include "storage_node_client.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

constexpr int kHosts = 4;
constexpr int kDisksPerHost = 3;
constexpr uint32_t kSilentDisk = 1;
constexpr uint32_t kRecoveryDegraded = 1;  // R_DGR
constexpr uint32_t kInitShardDown = 1;     // ISS_DOWN

// Keeps sending heartbeats for the disks it is given, every 200 ms.
class Heartbeats {
 public:
  Heartbeats(const std::string& address, std::map<uint32_t, uint64_t> sessions)
      : node_(address), sessions_(std::move(sessions)), thread_([this] { Run(); }) {}
  ~Heartbeats() {
    stop_ = true;
    thread_.join();
  }
  void Silence(uint32_t disk) {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(disk);
  }

 private:
  void Run() {
    while (!stop_) {
      ::store::BatchHeartbeatRequest batch;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& [disk, session] : sessions_) {
          *batch.add_req() = StorageNodeClient::Beat(disk, session, 1);
        }
      }
      ::store::BatchHeartbeatAck ack;
      node_.Heartbeat(batch, &ack);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  StorageNodeClient node_;
  std::mutex mu_;
  std::map<uint32_t, uint64_t> sessions_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PGLeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
  }

  std::unique_ptr<MasterProcess> StartLeader() {
    MasterProcess::Options options;
    options.config_lines = {"qn_default_hb_msec=1500", "qn_pg_check_vdisk_interval_ms=200"};
    std::string failure;
    auto master = TestLeader::Start(QUARNEL_BINARY, options, &failure);
    EXPECT_NE(master, nullptr) << failure;
    return master;
  }
  void Stop(std::unique_ptr<MasterProcess>& master) {
    std::string failure;
    EXPECT_TRUE(TestLeader::Stop(*master, &failure)) << failure;
  }

  // A root of kHosts hosts with kDisksPerHost IN disks each (disk ids 1..12
  // in host order), every disk booted; their sessions.
  std::map<uint32_t, uint64_t> BuildCluster(MasterProcess& leader) {
    EXPECT_EQ(leader.Console({"root", "add", "--name=r1", "--ctype=Host", "--sla=LevelCapacity"}),
              "Success");
    for (int h = 0; h < kHosts; ++h) {
      EXPECT_EQ(leader.Console({"host", "add", "--name=h" + std::to_string(h), "--ctype=Disk",
                                "--ptype=Root", "--pid=1",
                                "--addr=127.0.0.1:" + std::to_string(9100 + h)}),
                "Success");
    }
    StorageNodeClient node(leader.address());
    std::map<uint32_t, uint64_t> sessions;
    for (int h = 0; h < kHosts; ++h) {
      for (int d = 0; d < kDisksPerHost; ++d) {
        const uint32_t disk = uint32_t(h * kDisksPerHost + d + 1);
        host_of_[disk] = h;
        const std::string port = std::to_string(7000 + disk);
        EXPECT_EQ(leader.Console({"disk", "add", "--name=d" + std::to_string(disk),
                                  "--addr=127.0.0.1:" + port, "--qna_addr=127.0.0.1:1" + port,
                                  "--only_regist=false", "--ptype=Host",
                                  "--pid=" + std::to_string(2 + h)}),
                  "Success");
      }
    }
    EXPECT_EQ(leader.Console({"all", "disks", "in"}), "Success");
    for (uint32_t disk = 1; disk <= kHosts * kDisksPerHost; ++disk) {
      ::store::BatchBootstrapRequest batch;
      *batch.add_req() = StorageNodeClient::Boot(disk, 1);
      ::store::BatchBootstrapAck ack;
      EXPECT_TRUE(node.Bootstrap(batch, &ack));
      EXPECT_TRUE(ack.ack_size() == 1 && ack.ack(0).success()) << disk;
      if (ack.ack_size() == 1) sessions[disk] = ack.ack(0).session_id();
    }
    return sessions;
  }

  static bool StoredMap(::store::DBCDMapInfo* map) {
    return map->ParseFromString(TestLeader::Stored("/qn/cdmap/1")) && map->pgs_set_size() > 0;
  }
  static bool Holds(const ::store::DBPGInfo& pg, uint32_t disk) {
    for (const auto& shard : pg.init_set()) {
      if (shard.vdisk_id() == disk) return true;
    }
    return false;
  }
  // Every PG on the silent disk degraded with its shard there down, every
  // other PG still active.
  static bool SilentDiskTookItsPGsDown(const ::store::DBCDMapInfo& map) {
    for (const auto& pg : map.pgs_set()) {
      const bool holds = Holds(pg, kSilentDisk);
      if ((pg.pg_fsm_table(1) == kRecoveryDegraded) != holds) return false;
      for (const auto& shard : pg.init_set()) {
        if (shard.vdisk_id() == kSilentDisk && shard.shard_fsm() != kInitShardDown) return false;
      }
    }
    return true;
  }
  // The init set text of every PG line of "pg dump", by PG id text.
  static std::map<std::string, std::string> InitSets(const std::string& dump) {
    std::map<std::string, std::string> sets;
    size_t at = 0;
    while ((at = dump.find("PG: {id=", at)) != std::string::npos) {
      const size_t id_end = dump.find(',', at);
      const size_t set = dump.find(", i_set:", at);
      const size_t end = dump.find_first_of("}\n", set);
      sets[dump.substr(at + 8, id_end - at - 8)] = dump.substr(set, end - set);
      at = end;
    }
    return sets;
  }

  std::map<uint32_t, int> host_of_;
};

TEST_F(PGLeaderTest, PoolPGsOnDistinctHostsDiskDownAndARestartedLeader) {
  auto leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  auto heartbeats = std::make_unique<Heartbeats>(leader->address(), BuildCluster(*leader));
  ASSERT_EQ(leader->Console({"pool", "create", "--name=p1", "--SLA_type=LevelCapacity"}),
            "add pool success");

  // 12 vdisks x 12 PGs per vdisk / 3 shards, each shard on its own host.
  ::store::DBCDMapInfo map;
  ASSERT_TRUE(StoredMap(&map));
  ASSERT_EQ(map.pgs_set_size(), 48);
  for (const auto& pg : map.pgs_set()) {
    std::set<int> hosts;
    for (const auto& shard : pg.init_set()) hosts.insert(host_of_[shard.vdisk_id()]);
    EXPECT_EQ(hosts.size(), 3u) << pg.ShortDebugString();
    EXPECT_EQ(pg.pg_fsm_table(1), 0u);
  }

  // A disk that stops sending heartbeats goes down, and so do its PGs.
  heartbeats->Silence(kSilentDisk);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  bool down = false;
  while (!down && Clock::now() < deadline) {
    down = StoredMap(&map) && SilentDiskTookItsPGsDown(map);
    if (!down) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(down) << map.ShortDebugString();
  const std::string before = leader->Console({"pg", "dump", "--pool_name=p1"});
  heartbeats.reset();
  Stop(leader);

  // A new leader loads the same PGs from the store and restarts them.
  leader = StartLeader();
  ASSERT_NE(leader, nullptr);
  EXPECT_TRUE(leader->WaitForOutput("trigger_event(RE_CKRD).", std::chrono::seconds(10)));
  EXPECT_TRUE(leader->WaitForOutput("trigger_event(ME_CKRD).", std::chrono::seconds(10)));
  const auto before_sets = InitSets(before);
  EXPECT_EQ(before_sets.size(), 48u);
  EXPECT_EQ(InitSets(leader->Console({"pg", "dump", "--pool_name=p1"})), before_sets);
  Stop(leader);
}

}  // namespace
}  // namespace dovex::orvo::testing
