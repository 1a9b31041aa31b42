// The console's PG and disk-view commands against a leader on a real etcd, as
// an operator reaches them: their refusals, the PG counts per disk, and a
// disk state emulated by hand moving the PGs on it through their machines,
// each step published in the pool's stored map under a new version.
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "booted_cluster.h"
#include "chunk_distribution_map.pb.h"
#include "store/master/quarnel/pg_management/pg_fsm_types.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

using namespace store::qn;  // the machines' state numbers, as stored
using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

constexpr int kClusterHosts = 4;
constexpr int kClusterDisksPerHost = 3;
constexpr uint32_t kEmulatedDisk = 1;

class PGConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
    MasterProcess::Options options;
    // Booted disks send no heartbeats: only the console changes their state.
    // A failed seal is retried every half second, and each retry publishes
    // the pool's map.
    options.config_lines = {"qn_default_hb_msec=3600000", "qn_pg_check_vdisk_interval_ms=200",
                            "qn_gen_pg_event_ms=500"};
    std::string failure;
    leader_ = TestLeader::Start(QUARNEL_BINARY, options, &failure);
    ASSERT_NE(leader_, nullptr) << failure;
    ASSERT_TRUE(BuildBootedCluster(*leader_, kClusterHosts, kClusterDisksPerHost, &failure)) << failure;
    ASSERT_EQ(leader_->Console({"pool", "create", "--name=p1", "--SLA_type=LevelCapacity"}),
              "add pool success");
  }
  void TearDown() override {
    if (leader_ == nullptr) return;
    std::string failure;
    EXPECT_TRUE(TestLeader::Stop(*leader_, &failure)) << failure;
  }

  static ::store::DBCDMapInfo StoredMap(int pool = 1) {
    ::store::DBCDMapInfo map;
    EXPECT_TRUE(map.ParseFromString(TestLeader::Stored("/qn/cdmap/" + std::to_string(pool))));
    return map;
  }
  static const ::store::DBShardInfo* ShardOn(const ::store::DBPGInfo& pg, uint32_t disk) {
    for (const auto& shard : pg.init_set()) {
      if (shard.vdisk_id() == disk) return &shard;
    }
    return nullptr;
  }
  // Whether every PG with a shard on the emulated disk stands in the
  // read-write and recovery states given, its shard there in `shard_state`,
  // and every other PG is still active.
  static auto EachPGOnTheDisk(uint32_t rw, uint32_t recovery, uint32_t shard_state) {
    return [=](const ::store::DBCDMapInfo& map) {
      int on_disk = 0;
      for (const auto& pg : map.pgs_set()) {
        const ::store::DBShardInfo* shard = ShardOn(pg, kEmulatedDisk);
        if (shard == nullptr) {
          if (pg.pg_fsm_table(0) != 0 || pg.pg_fsm_table(1) != 0) return false;
          continue;
        }
        ++on_disk;
        if (pg.pg_fsm_table(0) != rw || pg.pg_fsm_table(1) != recovery ||
            shard->shard_fsm() != shard_state) {
          return false;
        }
      }
      return on_disk == 12;
    };
  }
  // Polls the stored map until `holds` is true of it (at most 30 s); the
  // versions seen meanwhile, in order, each once.
  template <class Holds>
  bool AwaitMap(Holds holds, std::vector<uint64_t>* versions) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      const ::store::DBCDMapInfo map = StoredMap();
      if (versions->empty() || versions->back() != map.cdmap_ver()) {
        versions->push_back(map.cdmap_ver());
      }
      if (holds(map)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::unique_ptr<MasterProcess> leader_;
};

TEST_F(PGConsoleTest, RefusalsAnswerWithTheirTextAndChangeNothing) {
  const uint64_t version = StoredMap().cdmap_ver();
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"debug", "emulate", "quarnel", "pg", "--vdisk_event=DOWN"}, "missing vdisk_id"},
      {{"debug", "emulate", "quarnel", "pg", "--vdisk_id=1"}, "missing vdisk_event"},
      // The disk is looked up before the event's name.
      {{"debug", "emulate", "quarnel", "pg", "--vdisk_id=99", "--vdisk_event=SIDEWAYS"},
       "Invalid vdisk_id:99"},
      {{"debug", "emulate", "quarnel", "pg", "--vdisk_id=1", "--vdisk_event=down"},
       "Invalid vdisk_event:down"},
      {{"debug", "pg", "force_up", "--pg_id=1.03"}, "parameter: pg_id(1.03) is error"},
      {{"debug", "pg", "force_up", "--pg_id=1"}, "Invalid param pg_id:1"},
      {{"debug", "pg", "danger", "force_up", "--pg_id=1.2.3"}, "Invalid param pg_id:1.2.3"},
      {{"debug", "pg", "force_up", "--pg_id=1.999"}, "1.999is not exist."},
      {{"debug", "pg", "danger", "force_up", "--pool_id=0"}, "invalid pool_id(0) is error"},
      {{"debug", "pg", "force_up", "--pool_id=007"}, "parameter: pool_id(007) is error"},
      {{"debug", "pg", "danger", "force_up", "--help"},
       "cmd: debug pg force_up {--pg_id=x.x | --pool_id=x}\npg_id: error pg id.\n"
       "pool_id: error pool id.\n"},
      {{"delete", "recovery_shard", "--pg_id=1.3"},
       "Error: parameter(vdisk_id) is mandatory, please see help."},
      {{"delete", "recovery_shard", "--pg_id=1.x", "--vdisk_id=12"},
       "parameter: pg_id(1.x) is invalid"},
      {{"delete", "recovery_shard", "--pg_id=1.3", "--vdisk_id=012"},
       "parameter: vdisk_id(012) is invalid"},
      {{"delete", "recovery_shard", "--pg_id=1.999", "--vdisk_id=12"},
       "Error: pg_id(1.999) is not exist."},
      {{"delete", "recovery_shard", "--pg_id=1.3", "--vdisk_id=12"},
       "Error: pg_id(1.3) don't have shard 12."},
      {{"pg", "migrate", "--pg_id=1.1", "--src_vdisk_id=3"},
       "Error: parameter(dst_vdisk_id) is mandatory, please see help."},
      {{"pg", "migrate", "--pg_id=1", "--src_vdisk_id=3", "--dst_vdisk_id=4"},
       "Invalid param pg_id:1"},
      {{"pg", "migrate", "--pg_id=1.01", "--src_vdisk_id=3", "--dst_vdisk_id=4"},
       "parameter: pg_id is error"},
      {{"pg", "migrate", "--pg_id=1.1", "--src_vdisk_id=x", "--dst_vdisk_id=4"},
       "parameter: src_vdisk_id is error"},
      {{"pg", "migrate", "--pg_id=1.1", "--src_vdisk_id=3", "--dst_vdisk_id=-4"},
       "parameter: dst_vdisk_id is error"},
      // A number that would name another disk or PG, read otherwise, is refused.
      {{"debug", "emulate", "quarnel", "pg", "--vdisk_id=1x", "--vdisk_event=SIDEWAYS"},
       "Invalid vdisk_id:1x"},
      {{"debug", "emulate", "quarnel", "pg", "--vdisk_id=4294967297", "--vdisk_event=SIDEWAYS"},
       "Invalid vdisk_id:4294967297"},
      {{"debug", "emulate", "quarnel", "pg", "--vdisk_id=-4294967295", "--vdisk_event=SIDEWAYS"},
       "Invalid vdisk_id:-4294967295"},
      {{"debug", "emulate", "quarnel", "pg", "--vdisk_id= 1", "--vdisk_event=SIDEWAYS"},
       "Invalid vdisk_id: 1"},
      {{"debug", "emulate", "quarnel", "pg", "--vdisk_id=0x1", "--vdisk_event=SIDEWAYS"},
       "Invalid vdisk_event:SIDEWAYS"},
      {{"debug", "pg", "force_up", "--pg_id=257.3"}, "parameter: pg_id(257.3) is error"},
      {{"debug", "pg", "danger", "force_up", "--pg_id=1.16777219"},
       "parameter: pg_id(1.16777219) is error"},
      {{"delete", "recovery_shard", "--pg_id=1.16777219", "--vdisk_id=12"},
       "parameter: pg_id(1.16777219) is invalid"},
      {{"delete", "recovery_shard", "--pg_id=257.3", "--vdisk_id=12"},
       "parameter: pg_id(257.3) is invalid"},
      {{"pg", "migrate", "--pg_id=1.16777217", "--src_vdisk_id=3", "--dst_vdisk_id=4"},
       "parameter: pg_id is error"},
      {{"pg", "migrate", "--pg_id=257.1", "--src_vdisk_id=3", "--dst_vdisk_id=4"},
       "parameter: pg_id is error"},
      {{"set", "default", "dead_time_ms"},
       "Error: parameter(host_id) is mandatory, please see help."},
      {{"set", "default", "dead_time_ms", "--host_id=02"}, "parameter: host_id(02) is invalid"},
      // The root's id names no host.
      {{"set", "default", "dead_time_ms", "--host_id=1"}, "parameter: host_id(1) is not exist"},
      {{"set", "default", "dead_time_ms", "--host_id=2"}, "success"},
      // No PG is uncertain: nothing is queued, nothing force-sealed.
      {{"debug", "pg", "force_up"}, "success"},
      {{"debug", "pg", "force_up", "--pg_id=1.3", "--pool_id=7"}, "success"},
  };
  for (const auto& [words, answer] : cases) {
    std::string line;
    for (const auto& word : words) line += word + " ";
    EXPECT_EQ(leader_->Console(words), answer) << line;
  }
  EXPECT_EQ(StoredMap().cdmap_ver(), version);
}

TEST_F(PGConsoleTest, EveryDiskCountsItsPGs) {
  // 48 PGs of 3 shards over 12 vdisks: 12 on each.
  std::istringstream table(leader_->Console({"disk", "pg", "count"}));
  std::string line;
  ASSERT_TRUE(std::getline(table, line));
  EXPECT_EQ(line, "disk_id         pg_count");
  std::map<uint32_t, int> counts;
  uint32_t disk = 0;
  int count = 0;
  while (table >> disk >> count) counts[disk] = count;
  EXPECT_EQ(counts.size(), size_t(kClusterHosts * kClusterDisksPerHost));
  for (const auto& [id, pgs] : counts) EXPECT_EQ(pgs, 12) << id;
}

// A disk emulated down: each PG on it is degraded (read-only), its shard
// there down. Emulated dead: each is sealing (the read-write machine
// reconstructing), its shard there dead. Each step is a new version of the
// stored map. No agent answers the seal, so no PG gets further here.
TEST_F(PGConsoleTest, AnEmulatedDiskStateMovesItsPGsThroughTheMachines) {
  std::vector<uint64_t> versions = {StoredMap().cdmap_ver()};
  EXPECT_EQ(leader_->Console({"debug", "emulate", "quarnel", "pg", "--vdisk_id=0x1",
                              "--vdisk_event=DOWN"}),
            "emulate vdisk_id=0x1, vdisk_event=DOWN, success");
  ASSERT_TRUE(AwaitMap(EachPGOnTheDisk(RW_R, R_DGR, ISS_DOWN), &versions))
      << StoredMap().ShortDebugString();
  const uint64_t degraded = versions.back();
  EXPECT_GT(degraded, versions.front());

  EXPECT_EQ(leader_->Console({"debug", "emulate", "quarnel", "pg", "--vdisk_id=1",
                              "--vdisk_event=DEAD"}),
            "emulate vdisk_id=1, vdisk_event=DEAD, success");
  ASSERT_TRUE(AwaitMap(EachPGOnTheDisk(RW_C, R_SLG, ISS_DEAD), &versions))
      << StoredMap().ShortDebugString();
  EXPECT_GT(versions.back(), degraded);
}

// A disk back up while its PGs are degraded leaves its shards waiting for
// their check (ISS_UPIG) and the PGs sealing; "debug pg danger force_up"
// puts the shards back up on the spot.
TEST_F(PGConsoleTest, DangerForceUpPutsReturnedShardsBackUp) {
  std::vector<uint64_t> versions;
  ASSERT_EQ(leader_->Console({"debug", "emulate", "quarnel", "pg", "--vdisk_id=1",
                              "--vdisk_event=DOWN"}),
            "emulate vdisk_id=1, vdisk_event=DOWN, success");
  ASSERT_TRUE(AwaitMap(EachPGOnTheDisk(RW_R, R_DGR, ISS_DOWN), &versions));
  // Back up: the shards wait for their check, and the PGs begin sealing.
  ASSERT_EQ(leader_->Console({"debug", "emulate", "quarnel", "pg", "--vdisk_id=1",
                              "--vdisk_event=UP"}),
            "emulate vdisk_id=1, vdisk_event=UP, success");
  ASSERT_TRUE(AwaitMap(EachPGOnTheDisk(RW_C, R_SLG, ISS_UPIG), &versions))
      << StoredMap().ShortDebugString();
  EXPECT_EQ(leader_->Console({"debug", "pg", "danger", "force_up", "--pool_id=1"}), "success");
  ASSERT_TRUE(AwaitMap(EachPGOnTheDisk(RW_C, R_SLG, ISS_UPED), &versions))
      << StoredMap().ShortDebugString();
}

// "pg migrate" adds the migration shard and starts the PG's migration, which
// the stored map shows.
TEST_F(PGConsoleTest, AMigrationAskedForByHandStarts) {
  const ::store::DBCDMapInfo map = StoredMap();
  // A PG without a shard on host 3 (disks 10 to 12): one of its shards moves
  // to disk 12.
  for (const auto& pg : map.pgs_set()) {
    bool on_host3 = false;
    for (const auto& shard : pg.init_set()) on_host3 |= shard.vdisk_id() >= 10;
    if (on_host3) continue;
    const uint32_t from = pg.init_set(0).vdisk_id();
    const std::string pg_text = "1." + std::to_string(pg.pg_id() & 0xFFFFFF);
    ASSERT_EQ(leader_->Console({"pg", "migrate", "--pg_id=" + pg_text,
                                "--src_vdisk_id=" + std::to_string(from), "--dst_vdisk_id=12"}),
              "Success\n");
    std::vector<uint64_t> versions;
    ASSERT_TRUE(AwaitMap(
        [&](const ::store::DBCDMapInfo& now) {
          for (const auto& stored : now.pgs_set()) {
            if (stored.pg_id() != pg.pg_id()) continue;
            return stored.pg_fsm_table(2) == M_SLG && stored.migration_set_size() == 1 &&
                   stored.migration_set(0).vdisk_id() == 12;
          }
          return false;
        },
        &versions))
        << StoredMap().ShortDebugString();
    return;
  }
  FAIL() << "every PG has a shard on host 3";
}

// "pg migrate" keeps a PG's fault domains: a destination on a host that
// already holds as many of the PG's shards as the pool puts on one is
// refused, with the host and those shards named, and nothing is stored;
// any other host takes the shard. Pool 1 puts one shard on a host; pool 2,
// six shards folded onto three of the four hosts, puts two.
TEST_F(PGConsoleTest, AMigrationKeepsThePoolsFaultDomains) {
  ASSERT_EQ(leader_->Console({"policy", "add", "--topoid=1", "--policy_number=1", "--level=1",
                              "--fault_domain=Host", "--protect_policy=EC", "--EC_type=van",
                              "--wr_policy=consistent", "--data_num=4", "--crc_num=2",
                              "--degrade_size=4", "--stripe_unit_size=4K", "--auto_folding=on"}),
            "Success");
  ASSERT_EQ(leader_->Console({"pool", "create", "--name=p2", "--topoid=1", "--policy_number=1"}),
            "add pool success");
  const ::store::DBCDMapInfo before[] = {StoredMap(1), StoredMap(2)};

  enum Where { kBesideAnotherShard, kBesideTheSource, kOnAFreeHost };
  const struct {
    int pool;
    Where where;
    bool refused;
  } cases[] = {
      {1, kBesideAnotherShard, true},
      {2, kBesideAnotherShard, true},
      {1, kBesideTheSource, false},
      {1, kOnAFreeHost, false},
      {2, kBesideTheSource, false},
  };
  // Case i moves the first shard of PG i of its pool.
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    const ::store::DBPGInfo* pg = nullptr;
    for (const auto& stored : before[c.pool - 1].pgs_set()) {
      if ((stored.pg_id() & 0xFFFFFF) == i) pg = &stored;
    }
    ASSERT_NE(pg, nullptr);
    const auto per_host = static_cast<uint32_t>(kClusterDisksPerHost);
    const auto host_of = [per_host](uint32_t disk) { return (disk - 1) / per_host; };
    std::map<uint32_t, std::set<uint32_t>> held;  // host -> the PG's disks there
    for (const auto& shard : pg->init_set()) {
      held[host_of(shard.vdisk_id())].insert(shard.vdisk_id());
    }
    const uint32_t source = pg->init_set(0).vdisk_id();
    uint32_t host = host_of(source);
    for (uint32_t h = 0; h < static_cast<uint32_t>(kClusterHosts) && c.where != kBesideTheSource;
         ++h) {
      if (h != host_of(source) && (held.count(h) != 0) == (c.where == kBesideAnotherShard)) {
        host = h;
      }
    }
    uint32_t destination = host * per_host + 1;
    while (held[host].count(destination) != 0) ++destination;

    std::string expected = "Success\n";
    if (c.refused) {
      std::string beside;
      for (uint32_t disk : held[host]) beside += (beside.empty() ? "" : ",") + std::to_string(disk);
      expected = "dst_vdisk_id(" + std::to_string(destination) + ") is in Host h" +
                 std::to_string(host) + " beside vdisk_id(" + beside +
                 ") of the pg: the pool's placement allows at most " +
                 (c.pool == 1 ? "1 shard" : "2 shards") + " of a pg in one Host, please check";
    }
    EXPECT_EQ(leader_->Console({"pg", "migrate",
                                "--pg_id=" + std::to_string(c.pool) + "." + std::to_string(i),
                                "--src_vdisk_id=" + std::to_string(source),
                                "--dst_vdisk_id=" + std::to_string(destination)}),
              expected);
    // The refused cases come first: nothing has been stored since.
    if (c.refused) {
      EXPECT_EQ(StoredMap(c.pool).cdmap_ver(), before[c.pool - 1].cdmap_ver());
    }
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
