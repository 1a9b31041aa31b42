// The PG layer against a leader on a real etcd, as operators and storage
// nodes reach it: a pool's PGs placed across hosts, a disk that stops
// sending heartbeats taking its PGs out of their active state, a new leader
// on the same store loading the same PGs and restarting them, a disk that
// dies having its PGs sealed on their live shards and rebuilt by their
// agents, and a deposed leader that sends its agents nothing more.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bare_meta_agent.h"
#include "chunk_distribution_map.pb.h"
#include "etcd_server.h"
#include "fake_agents.h"
#include "storage_node_client.h"
#include "store/master/quarnel/pg_management/pg_fsm_types.h"
#include "heartbeat_loop.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;  // the machines' state numbers, as stored
using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

constexpr int kHosts = 4;
constexpr int kDisksPerHost = 3;
constexpr uint32_t kSilentDisk = 1;

// The period of the tests' heartbeats.
constexpr std::chrono::milliseconds kHeartbeatPeriod{200};
// A disk goes down this long after its last heartbeat: far above the period,
// since a disk that goes down is refused until it boots again, which the
// tests' node does not do, and a loaded machine can hold the node's thread or
// the master's back for seconds.
constexpr int kHeartbeatTimeoutMs = 5000;
// How long a test awaits a condition at most: far above what a loaded
// machine needs; a passing run waits for the condition only.
constexpr std::chrono::seconds kAwait{60};

class PGLeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
  }

  // A leader on `options` (its own config lines after these) whose disks
  // go down `heartbeat_timeout_ms` after their last heartbeat.
  std::unique_ptr<MasterProcess> StartLeader(MasterProcess::Options options = {},
                                             int heartbeat_timeout_ms = kHeartbeatTimeoutMs) {
    options.config_lines.insert(options.config_lines.begin(),
                                {"qn_default_hb_msec=" + std::to_string(heartbeat_timeout_ms),
                                 "qn_pg_check_vdisk_interval_ms=200"});
    std::string failure;
    auto master = TestLeader::Start(QUARNEL_BINARY, options, &failure);
    EXPECT_NE(master, nullptr) << failure;
    return master;
  }
  void Stop(std::unique_ptr<MasterProcess>& master) {
    std::string failure;
    EXPECT_TRUE(TestLeader::Stop(*master, &failure)) << failure;
  }

  // A disk's agent address.
  using AgentOf = std::function<std::string(uint32_t disk)>;
  static AgentOf AgentsOf(const FakeAgents& agents) {
    return [&agents](uint32_t disk) { return agents.address(disk); };
  }

  // A root of kHosts hosts with kDisksPerHost IN disks each (disk ids 1..12
  // in host order), every disk booted and taken on by `beating` as soon as it
  // is booted: the leader's heartbeat time-out runs from each boot, and
  // booting them all can outlast it on a loaded machine. `before_boot`:
  // options set ("config set") once the disks are added, before they boot.
  void BuildCluster(MasterProcess& leader, HeartbeatLoop& beating,
                    const std::vector<std::string>& before_boot = {},
                    const AgentOf& agent_of = nullptr) {
    EXPECT_EQ(leader.Console({"root", "add", "--name=r1", "--ctype=Host", "--sla=LevelCapacity"}),
              "Success");
    for (int h = 0; h < kHosts; ++h) {
      EXPECT_EQ(leader.Console({"host", "add", "--name=h" + std::to_string(h), "--ctype=Disk",
                                "--ptype=Root", "--pid=1",
                                "--addr=127.0.0.1:" + std::to_string(9100 + h)}),
                "Success");
    }
    StorageNodeClient node(leader.address());
    for (int h = 0; h < kHosts; ++h) {
      for (int d = 0; d < kDisksPerHost; ++d) {
        const uint32_t disk = uint32_t(h * kDisksPerHost + d + 1);
        host_of_[disk] = h;
        const std::string port = std::to_string(7000 + disk);
        EXPECT_EQ(leader.Console({"disk", "add", "--name=d" + std::to_string(disk),
                                  "--addr=127.0.0.1:" + port, "--qna_addr=" + (agent_of ? agent_of(disk) : "127.0.0.1:1" + port),
                                  "--only_regist=false", "--ptype=Host",
                                  "--pid=" + std::to_string(2 + h)}),
                  "Success");
      }
    }
    EXPECT_EQ(leader.Console({"all", "disks", "in"}), "Success");
    for (const std::string& option : before_boot) {
      EXPECT_EQ(leader.Console({"config", "set", "--" + option}), "set success\n");
    }
    for (uint32_t disk = 1; disk <= kHosts * kDisksPerHost; ++disk) {
      ::store::BatchBootstrapRequest batch;
      *batch.add_req() = StorageNodeClient::Boot(disk, 1);
      ::store::BatchBootstrapAck ack;
      EXPECT_TRUE(node.Bootstrap(batch, &ack));
      EXPECT_TRUE(ack.ack_size() == 1 && ack.ack(0).success()) << disk;
      if (ack.ack_size() == 1) beating.Add(disk, ack.ack(0).session_id());
    }
  }

  // A leader with the cluster built (agent addresses those of `agents` when
  // given), every disk beating with its size from its boot on and dead 5 s
  // after it went down, and pool p1 created; null on a failure.
  std::unique_ptr<MasterProcess> StartMortalCluster(std::unique_ptr<HeartbeatLoop>* heartbeats,
                                                    const AgentOf& agent_of = nullptr,
                                                    MasterProcess::Options options = {}) {
    auto leader = StartLeader(std::move(options));
    if (leader == nullptr) return nullptr;
    *heartbeats =
        std::make_unique<HeartbeatLoop>(leader->address(), std::map<uint32_t, uint64_t>{},
                                        kHeartbeatPeriod, true);
    // The dead time counts from the last heartbeat as well.
    const int dead_ms = kHeartbeatTimeoutMs + 5000;
    BuildCluster(*leader, **heartbeats, {"qn_default_dead_msec=" + std::to_string(dead_ms)},
                 agent_of);
    if (!WaitFor([&] { return EveryDiskUp(*leader, true); })) {
      ADD_FAILURE() << leader->Console({"topo", "dump"});
      return nullptr;
    }
    if (leader->Console({"pool", "create", "--name=p1", "--SLA_type=LevelCapacity"}) !=
        "add pool success") {
      ADD_FAILURE() << "pool p1 not created";
      return nullptr;
    }
    return leader;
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
      if ((pg.pg_fsm_table(1) == R_DGR) != holds) return false;
      for (const auto& shard : pg.init_set()) {
        if (shard.vdisk_id() == kSilentDisk && shard.shard_fsm() != ISS_DOWN) return false;
      }
    }
    return true;
  }
  // Whether every PG holding the silent disk (there is one at least) is in
  // recovery state `recovery` and read-write state `rw` with its shard there
  // in `shard`, and every other PG active, writable and up throughout.
  static bool SilentDiskPGsAre(const ::store::DBCDMapInfo& map, uint32_t recovery, uint32_t rw,
                               uint32_t shard) {
    int holding = 0;
    for (const auto& pg : map.pgs_set()) {
      const bool holds = Holds(pg, kSilentDisk);
      holding += holds;
      if (pg.pg_fsm_table(1) != (holds ? recovery : uint32_t{R_ACT})) return false;
      if (pg.pg_fsm_table(0) != (holds ? rw : uint32_t{RW_W})) return false;
      for (const auto& s : pg.init_set()) {
        const uint32_t expected = s.vdisk_id() == kSilentDisk ? shard : uint32_t{ISS_UPED};
        if (s.shard_fsm() != expected) return false;
      }
    }
    return holding > 0;
  }
  // Whether every disk of the topology is up, `with_size`: with the size
  // the heartbeats report (100 GiB, "topo dump" in MiB), so that placement
  // and rebuild weigh all of them.
  static bool EveryDiskUp(const MasterProcess& leader, bool with_size) {
    std::istringstream dump(leader.Console({"topo", "dump"}));
    int reported = 0;
    for (std::string line; std::getline(dump, line);) {
      std::istringstream words(line);
      std::vector<std::string> row{std::istream_iterator<std::string>(words), {}};
      // ID TYPE NAME DISK_ID STATUS SIZE AVAIL_SIZE AVAIL UTIL TOPO_SLA FRAMEWORK
      if (row.size() > 9 && row[1] == "Disk" && (!with_size || row[5] == "102400") &&
          row[9] == "DiskUp") {
        ++reported;
      }
    }
    return reported == kHosts * kDisksPerHost;
  }
  // Every PG active and writable on 3 shards that are up, none on the silent
  // disk.
  static bool Rebuilt(const ::store::DBCDMapInfo& map) {
    for (const auto& pg : map.pgs_set()) {
      if (pg.pg_fsm_table(1) != R_ACT || pg.pg_fsm_table(0) != RW_W) return false;
      if (Holds(pg, kSilentDisk) || pg.init_set_size() != 3) return false;
      for (const auto& shard : pg.init_set()) {
        if (shard.shard_fsm() != ISS_UPED) return false;
      }
    }
    return true;
  }
  // Polls until `done()` holds (true) or kAwait passed (false).
  template <class Done>
  static bool WaitFor(Done done) {
    const auto deadline = Clock::now() + kAwait;
    while (Clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The same for the stored map of pool 1; *map is the last one read.
  template <class Done>
  static bool WaitForMap(::store::DBCDMapInfo* map, Done done) {
    return WaitFor([&] { return StoredMap(map) && done(*map); });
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
  auto heartbeats = std::make_unique<HeartbeatLoop>(
      leader->address(), std::map<uint32_t, uint64_t>{}, kHeartbeatPeriod, false);
  BuildCluster(*leader, *heartbeats);
  ASSERT_TRUE(WaitFor([&] { return EveryDiskUp(*leader, false); }))
      << leader->Console({"topo", "dump"});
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
  ASSERT_TRUE(WaitForMap(&map, SilentDiskTookItsPGsDown)) << map.ShortDebugString();
  const std::string before = leader->Console({"pg", "dump", "--pool_name=p1"});
  // The disks beat until the leader has stopped: none other goes down first.
  Stop(leader);
  heartbeats.reset();

  // A new leader loads the same PGs from the store and restarts them. No
  // disk beats to it: none goes down while its PGs are compared.
  leader = StartLeader({}, 600000);
  ASSERT_NE(leader, nullptr);
  EXPECT_TRUE(leader->WaitForOutput("trigger_event(RE_CKRD), start.", kAwait));
  EXPECT_TRUE(leader->WaitForOutput("trigger_event(ME_CKRD), start.", kAwait));
  const auto before_sets = InitSets(before);
  EXPECT_EQ(before_sets.size(), 48u);
  EXPECT_EQ(InitSets(leader->Console({"pg", "dump", "--pool_name=p1"})), before_sets);
  Stop(leader);
}

// A disk that dies: its PGs, degraded while it is down, are sealed on their
// live shards once it is dead, each step in a new version of the stored map.
// No agent listens at the disks' agent addresses, so the seal fails and the
// PGs stay sealing (R_SLG) with the read-write machine reconstructing.
TEST_F(PGLeaderTest, ADeadDisksPGsGoFromDegradedToSealing) {
  std::unique_ptr<HeartbeatLoop> heartbeats;
  auto leader = StartMortalCluster(&heartbeats);
  ASSERT_NE(leader, nullptr);
  ::store::DBCDMapInfo map;
  ASSERT_TRUE(StoredMap(&map));
  ASSERT_TRUE(SilentDiskPGsAre(map, R_ACT, RW_W, ISS_UPED))
      << map.ShortDebugString();
  const uint64_t created = map.cdmap_ver();

  heartbeats->Silence(kSilentDisk);
  ASSERT_TRUE(WaitForMap(&map, [](const ::store::DBCDMapInfo& m) {
    return SilentDiskPGsAre(m, R_DGR, RW_R, ISS_DOWN);
  })) << map.ShortDebugString();
  const uint64_t degraded = map.cdmap_ver();
  EXPECT_GT(degraded, created);

  ASSERT_TRUE(WaitForMap(&map, [](const ::store::DBCDMapInfo& m) {
    return SilentDiskPGsAre(m, R_SLG, RW_C, ISS_DEAD);
  })) << map.ShortDebugString();
  EXPECT_GT(map.cdmap_ver(), degraded);
  heartbeats.reset();
  Stop(leader);
}

// The same death on a cluster whose agents answer every command at once:
// each PG of the dead disk is sealed on its live shards, gets a replacement
// shard on another host, which its agent back-fills (a recover command to
// the replacement's agent), and is active and writable again with the
// replacement in its init set, in the stored map.
TEST_F(PGLeaderTest, ADeadDisksPGsAreRebuiltOnReplacementsByTheirAgents) {
  FakeAgents agents;
  for (uint32_t disk = 1; disk <= kHosts * kDisksPerHost; ++disk) {
    ASSERT_FALSE(agents.Add(disk).empty()) << disk;
  }
  std::unique_ptr<HeartbeatLoop> heartbeats;
  auto leader = StartMortalCluster(&heartbeats, AgentsOf(agents));
  ASSERT_NE(leader, nullptr);
  ::store::DBCDMapInfo map;
  ASSERT_TRUE(StoredMap(&map));
  std::set<uint32_t> lost;  // the PGs with a shard on the dying disk
  for (const auto& pg : map.pgs_set()) {
    if (Holds(pg, kSilentDisk)) lost.insert(pg.pg_id());
  }
  ASSERT_FALSE(lost.empty());

  heartbeats->Silence(kSilentDisk);
  ASSERT_TRUE(WaitForMap(&map, Rebuilt)) << map.ShortDebugString();

  // Each such PG's new shard was filled by its own agent.
  std::map<uint32_t, std::set<uint32_t>> filled;  // PG -> vdisks its agents filled
  for (const AgentRequest& r : agents.Requests("DealRecoveryPG")) {
    EXPECT_EQ(r.vdisk, r.dst_disk);
    filled[r.pg_id].insert(r.dst_disk);
  }
  EXPECT_FALSE(agents.Requests("DealSealPG").empty());
  for (const auto& pg : map.pgs_set()) {
    if (lost.count(pg.pg_id()) == 0) continue;
    std::set<int> hosts;
    bool replacement_filled = false;
    for (const auto& shard : pg.init_set()) {
      hosts.insert(host_of_[shard.vdisk_id()]);
      replacement_filled |= filled[pg.pg_id()].count(shard.vdisk_id()) != 0;
    }
    EXPECT_TRUE(replacement_filled) << pg.ShortDebugString();
    EXPECT_EQ(hosts.size(), 3u) << pg.ShortDebugString();
  }
  heartbeats.reset();
  Stop(leader);
}

// The same death with one agent for every disk built on another RPC library:
// its answers carry no response meta, which is a success all the same. The
// seals it answers are taken, and the PGs are rebuilt through it.
TEST_F(PGLeaderTest, AnswersWithoutResponseMetaAreSuccesses) {
  BareMetaAgent agent;
  ASSERT_FALSE(agent.address().empty());
  std::unique_ptr<HeartbeatLoop> heartbeats;
  auto leader = StartMortalCluster(&heartbeats, [&agent](uint32_t) { return agent.address(); });
  ASSERT_NE(leader, nullptr);
  heartbeats->Silence(kSilentDisk);
  ::store::DBCDMapInfo map;
  ASSERT_TRUE(WaitForMap(&map, Rebuilt)) << map.ShortDebugString();
  EXPECT_GT(agent.answered("DealSealPG"), 0u);
  EXPECT_GT(agent.answered("DealRecoveryPG"), 0u);
  heartbeats.reset();
  Stop(leader);
}

// A leader stopped (SIGSTOP) while its agents hold its back-fill calls, whose
// connections the agents then close, as agents that restart do. Its standby
// takes over and serves; then the old leader continues (SIGCONT). By then its
// lease's deadline has passed by its own clock: it sends no agent anything
// more, neither a new command nor a retry of a call that was out, before it
// ends itself. Each master marks its seal and copy commands with a bandwidth
// of its own, so the agents tell whose a request is.
TEST_F(PGLeaderTest, ADeposedLeaderSendsItsAgentsNothingOnceItContinues) {
  constexpr uint32_t kOldMark = 111;
  constexpr uint32_t kNewMark = 222;
  const auto marked = [](uint32_t mark) {
    MasterProcess::Options options;
    options.config_lines = {"qn_max_pg_bio_bw=" + std::to_string(mark),
                            "qn_max_pg_recover_qna_bw=" + std::to_string(mark),
                            // Calls out outlive the stop and may be retried.
                            "qn_pgcmd_timout_msecs=60000", "qn_pgcmd_timout_retry=3"};
    return options;
  };
  const int ports[] = {FreeLoopbackPort(), FreeLoopbackPort()};
  const std::string masters =
      "127.0.0.1:" + std::to_string(ports[0]) + ",127.0.0.1:" + std::to_string(ports[1]);
  FakeAgents agents;
  for (uint32_t disk = 1; disk <= kHosts * kDisksPerHost; ++disk) {
    ASSERT_FALSE(agents.Add(disk).empty()) << disk;
  }
  MasterProcess::Options first = marked(kOldMark);
  first.port = ports[0];
  first.qn_addr_list = masters;
  std::unique_ptr<HeartbeatLoop> heartbeats;
  auto old_leader = StartMortalCluster(&heartbeats, AgentsOf(agents), first);
  ASSERT_NE(old_leader, nullptr);
  MasterProcess::Options second = marked(kNewMark);
  second.config_lines.insert(second.config_lines.begin(),
                             {"qn_default_hb_msec=1500", "qn_pg_check_vdisk_interval_ms=200"});
  second.binary = QUARNEL_BINARY;
  second.etcd_endpoint = TestLeader::SharedEtcd()->endpoint();
  second.port = ports[1];
  second.qn_addr_list = masters;
  MasterProcess successor(second);
  ASSERT_TRUE(successor.Start());
  ASSERT_TRUE(successor.WaitForOutput("quarnel election begins......", kAwait))
      << successor.Output();

  // The dying disk's PGs are sealed, then their back-fill calls are held.
  ::store::DBCDMapInfo map;
  ASSERT_TRUE(StoredMap(&map));
  for (const auto& pg : map.pgs_set()) {
    if (Holds(pg, kSilentDisk)) agents.Script("DealRecoveryPG", pg.pg_id(), {AgentReply{0, 0, 0, 0, true}});
  }
  heartbeats->Silence(kSilentDisk);
  ASSERT_TRUE(agents.WaitForRequests(1, kAwait, "DealRecoveryPG"))
      << old_leader->Output();

  old_leader->Signal(SIGSTOP);
  agents.CutConnections();
  ASSERT_TRUE(successor.WaitForOutput("Quarnel service started.", kAwait))
      << successor.Output();
  std::string wwn;
  ASSERT_TRUE(successor.ClusterInfo(&wwn));

  const auto continued = Clock::now();
  old_leader->Signal(SIGCONT);
  int status = 0;
  ASSERT_TRUE(old_leader->WaitExit(kAwait, &status)) << old_leader->Output();
  EXPECT_NE(old_leader->Output().find("quarnel ends itself"), std::string::npos)
      << "status " << status << "\n" << old_leader->Output();
  size_t sent_before = 0;
  std::vector<AgentRequest> sent_after;
  for (const AgentRequest& r : agents.Requests()) {
    if (r.max_bw != kOldMark) continue;
    if (r.received < continued) {
      ++sent_before;
    } else {
      sent_after.push_back(r);
    }
  }
  EXPECT_GT(sent_before, 0u);
  EXPECT_TRUE(sent_after.empty()) << sent_after.size() << " calls after it continued, the first "
                                  << sent_after.front().method << " for PG " << sent_after.front().pg_id;
  heartbeats.reset();
  std::string failure;
  EXPECT_TRUE(TestLeader::Stop(successor, &failure)) << failure;
}

}  // namespace
}  // namespace dovex::orvo::testing
