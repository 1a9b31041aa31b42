// "status" against a leader on a real etcd: an empty cluster, and a cluster
// with a pool whose disk goes down, with the traffic its storage nodes report.
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "booted_cluster.h"
#include "chunk_distribution_map.pb.h"
#include "leader_console_test.h"
#include "loopback_port.h"
#include "master_etcd.pb.h"
#include "storage_node_client.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

class StatusCommandTest : public LeaderConsoleTest {
 protected:
  std::string Status() { return Console({"status"}); }
  bool AwaitStatus(const std::vector<std::string>& parts, std::string* last) {
    return AwaitAnswer({"status"}, parts, last);
  }

  // The sum of the counts of the recovery group's lines.
  static int RecoveryCount(const std::string& status) {
    const std::string label = "    recover_state pgs:  ";
    const std::string indent(24, ' ');
    size_t at = status.find(label);
    if (at == std::string::npos) return 0;
    int sum = std::stoi(status.substr(at + label.size()));
    while ((at = status.find('\n', at)) != std::string::npos &&
           status.compare(at + 1, indent.size(), indent) == 0 &&
           std::isdigit(static_cast<unsigned char>(status[at + 1 + indent.size()]))) {
      ++at;
      sum += std::stoi(status.substr(at + indent.size()));
    }
    return sum;
  }

  // The session the disk view stores for the disk; 0 when none.
  static uint64_t StoredSession(uint32_t disk) {
    ::master_etcd::PDiskView view;
    if (!view.ParseFromString(TestLeader::Stored("/qn/diskview"))) return 0;
    for (const auto& entry : view.disk_info()) {
      if (entry.disk_id() == disk) return entry.session_id();
    }
    return 0;
  }

  // The RW group always shows read_write; the PGs that are not read-write
  // are the second warning's count, and the cluster is healthy only when
  // there are none and no disk warns.
  static void ExpectReadWriteWarning(const std::string& status, int pgs, bool disks_warn) {
    const std::string label = "         RW_state pgs:  ";
    const size_t rw = status.find(label);
    ASSERT_NE(rw, std::string::npos) << status;
    const int read_write = std::stoi(status.substr(rw + label.size()));
    const bool warns = read_write != pgs;
    EXPECT_EQ(status.find(std::to_string(pgs - read_write) + " pgs is not RWStatus\n") !=
                  std::string::npos,
              warns)
        << status;
    EXPECT_EQ(status.rfind(warns || disks_warn ? "               health:  HEALTH_WARN\n"
                                               : "               health:  HEALTH_OK\n",
                           0),
              0u)
        << status;
  }
};

TEST_F(StatusCommandTest, AnEmptyCluster) {
  ASSERT_NO_FATAL_FAILURE(StartLeader());
  const std::string status = Status();
  EXPECT_EQ(status,
            "               health:  HEALTH_OK\n"
            "                 disk:  0 disks, 0 in, 0 up, 0 down, 0 dead\n"
            "                 pool:  0 pools, 0 pgs\n"
            "                usage:  0 B used, 0 B / 0 B avail\n"
            "         RW_state pgs:  0 read_write\n"
            "    quarnel_list:  " + leader_->address() + ", leader, normal\n"
            "               client:  0 B/s wr, 0 iops/s wr, 0 B/s rd, 0 iops/s rd\n"
            "              backend:  0 B/s wr, 0 iops/s wr, 0 B/s rd, 0 iops/s rd\n"
            "             veldra:  0 B/s wr, 0 iops/s wr, 0 B/s rd, 0 iops/s rd\n");
  EXPECT_EQ(leader_->Console({"status", "--verbose"}), "parameter: verbose is not exist");
  EXPECT_EQ(leader_->Console({"status", "--help"}), "cmd: status {--format=json}\n");
  EXPECT_EQ(leader_->Console({"status", "--format=JSON"}), status);
  EXPECT_EQ(leader_->Console({"status", "--format=json"}),
            "{\n"
            "    \"health\": \"HEALTH_OK\",\n"
            "    \"disk\": \"0 disk, 0 in, 0 up, 0 down, 0 dead\",\n"
            "    \"pool\": \"0 pools, 0 pgs\",\n"
            "    \"usage\": \"0 B used, 0 B avail, 0 B total\",\n"
            "    \"read_write\": \"0\",\n"
            "    \"qn_0\": \"" + leader_->address() + ", leader, normal\"\n"
            "}\n");
}

TEST_F(StatusCommandTest, APoolWithADownDiskWarns) {
  // Disks stay up without heartbeats; a down check takes one down at once.
  ASSERT_NO_FATAL_FAILURE(
      StartLeader({"qn_default_hb_msec=600000", "qn_default_down_check_msec=200",
                   "qn_pg_check_vdisk_interval_ms=200", "qn_counter_calculate_ms=200"}));
  std::string failure;
  ASSERT_TRUE(BuildBootedCluster(*leader_, 4, 3, &failure)) << failure;
  ASSERT_EQ(leader_->Console({"pool", "create", "--name=p1", "--SLA_type=LevelCapacity"}),
            "add pool success");

  // Every disk reports 100 B/s of writes in 10 operations per second.
  ::store::QuarnelInfoCountRequest report;
  for (uint32_t disk = 1; disk <= 12; ++disk) {
    ::store::DiskInfoCount* info = report.add_disk_infos();
    info->set_diskid(disk);
    info->set_write_rate(100);
    info->set_write_iops(10);
  }
  StorageNodeClient node(leader_->address());
  ::store::QuarnelInfoCountResponse answer;
  ASSERT_TRUE(node.InfoCount(report, &answer, &failure)) << failure;

  std::string status;
  ASSERT_TRUE(AwaitStatus({"               health:  HEALTH_OK\n"
                           "                 disk:  12 disks, 12 in, 12 up, 0 down, 0 dead\n"
                           "                 pool:  1 pools, 48 pgs\n"
                           "                usage:  2.34 GiB used, 9.38 GiB / 11.72 GiB avail\n"
                           "         RW_state pgs:  48 read_write\n",
                           "               client:  1.17 KiB/s wr, 120 iops/s wr, 0 B/s rd, "
                           "0 iops/s rd\n"},
                          &status))
      << status;
  ExpectReadWriteWarning(status, 48, /*disks_warn=*/false);

  // Disk 1 goes down: its PGs degrade, its traffic leaves the cluster's.
  ::store::DBCDMapInfo map;
  ASSERT_TRUE(map.ParseFromString(TestLeader::Stored("/qn/cdmap/1")));
  int on_disk = 0;
  for (const auto& pg : map.pgs_set()) {
    for (const auto& shard : pg.init_set()) on_disk += shard.vdisk_id() == 1;
  }
  ASSERT_GT(on_disk, 0);
  ::store::VDisksCheckDownRequest check;
  auto* suspect = check.add_vdisks_check_info();
  suspect->set_vdisk_id(1);
  suspect->set_session_id(StoredSession(1));
  ::store::VDisksCheckDownResponse checked;
  ASSERT_TRUE(node.CheckDown(check, &checked, &failure)) << failure;
  ASSERT_TRUE(AwaitStatus({"               health:  HEALTH_WARN\n"
                           "                        UP disks is not equal to IN disks\n",
                           "                 disk:  12 disks, 12 in, 11 up, 1 down, 0 dead\n",
                           "    recover_state pgs:  ",
                           "               client:  1.07 KiB/s wr, 110 iops/s wr"},
                          &status))
      << status;
  // Every PG with a shard on the disk is somewhere in recovery, one line
  // per state it reached; none of the others is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (RecoveryCount(status) != on_disk && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = Status();
  }
  EXPECT_EQ(RecoveryCount(status), on_disk) << status;
  ExpectReadWriteWarning(status, 48, /*disks_warn=*/true);
  const std::string json = leader_->Console({"status", "--format=json"});
  EXPECT_NE(json.find("\"warn_1\": \"UP disks is not equal to IN disks\""), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"recover"), std::string::npos) << json;
  // The recovery machine keeps publishing maps while the fixture asks the
  // leader to quit: it must still end cleanly.
}

TEST_F(StatusCommandTest, UsageAtTheThresholdAndAMaintainDiskThatIsUpWarn) {
  // 12 disks of 1000 MiB, 200 MiB of each used: 20 % used.
  ASSERT_NO_FATAL_FAILURE(
      StartLeader({"qn_default_hb_msec=600000", "qn_cluster_used_threshold=20"}));
  std::string failure;
  ASSERT_TRUE(BuildBootedCluster(*leader_, 4, 3, &failure)) << failure;
  std::string status;
  ASSERT_TRUE(AwaitStatus({"               health:  HEALTH_WARN\n"
                           "                        The cluster capacity usage exceeds threshold "
                           "20%\n"
                           "                 disk:  12 disks, 12 in, 12 up, 0 down, 0 dead\n"
                           "                 pool:  0 pools, 0 pgs\n"
                           "                usage:  2.34 GiB used, 9.38 GiB / 11.72 GiB avail\n"},
                          &status))
      << status;
  EXPECT_NE(Console({"status", "--format=json"})
                .find("\"warn_1\": \"The cluster capacity usage exceeds threshold 20%\""),
            std::string::npos);

  // One percent above the usage: healthy.
  ASSERT_EQ(Console({"config", "set", "--qn_cluster_used_threshold=21"}), "set success\n");
  EXPECT_EQ(Status().rfind("               health:  HEALTH_OK\n"
                           "                 disk:  ",
                           0),
            0u)
      << Status();

  // A maintain disk is not IN but still up.
  ASSERT_EQ(Console({"disk", "maintain", "--id=1"}), "Success");
  ASSERT_TRUE(AwaitStatus({"               health:  HEALTH_WARN\n"
                           "                        UP disks is not equal to IN disks\n"
                           "                 disk:  12 disks, 11 in, 12 up, 0 down, 0 dead, "
                           "1 maintain\n"},
                          &status))
      << status;
  const std::string json = Console({"status", "--format=json"});
  EXPECT_NE(json.find("\"warn_1\": \"UP disks is not equal to IN disks\",\n"
                      "    \"disk\": \"12 disk, 11 in, 12 up, 0 down, 0 dead, 1 maintain\""),
            std::string::npos)
      << json;
}

// The master list is read one way at start, by "config set" and by
// "status": blanks, ';', empty entries and a master named again change
// nothing, a list refused at start is refused by "config set", and "status"
// lists the masters the leader started with, whatever "config set" stores
// later. In the lists, B stands for the leader's port.
TEST_F(StatusCommandTest, ListsTheMastersAsTheLeaderReadThemAtItsStart) {
  const auto with_port = [](std::string text, int port) {
    for (size_t at; (at = text.find('B')) != std::string::npos;) {
      text.replace(at, 1, std::to_string(port));
    }
    return text;
  };
  const auto listed = [](const std::string& status) {
    const std::string label = "    quarnel_list:  ";
    const size_t begin = status.find(label);
    const size_t end = status.find("               client:  ");
    if (begin == std::string::npos || end == std::string::npos) return "<none in>\n" + status;
    return status.substr(begin + label.size(), end - begin - label.size());
  };
  const std::string indent(24, ' ');
  std::string too_many = "127.0.0.1:1";
  for (int port = 2; port <= 65; ++port) too_many += ",127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* qn_addr_list;
    std::string listed;
  };
  const Case cases[] = {
      {"127.0.0.2:B, 127.0.0.1:B",
       "127.0.0.2:B, backup, fault\n" + indent + "127.0.0.1:B, leader, normal\n"},
      {"127.0.0.2:B;127.0.0.1:B",
       "127.0.0.2:B, backup, fault\n" + indent + "127.0.0.1:B, leader, normal\n"},
      {",127.0.0.1:B,,127.0.0.1:B,", "127.0.0.1:B, leader, normal\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qn_addr_list);
    MasterProcess::Options options;
    options.port = FreeLoopbackPort();
    options.qn_addr_list = with_port(c.qn_addr_list, options.port);
    std::string failure;
    leader_ = TestLeader::Start(QUARNEL_BINARY, options, &failure);
    ASSERT_NE(leader_, nullptr) << failure;
    const std::string expected = with_port(c.listed, options.port);
    EXPECT_EQ(listed(Status()), expected);
    EXPECT_EQ(Console({"config", "set", "--qn_addr_list=" + options.qn_addr_list}),
              "set success\n");
    EXPECT_EQ(Console({"config", "set", "--qn_addr_list=127.0.0.3:1"}), "set success\n");
    // Refused as at start.
    EXPECT_EQ(Console({"config", "set", "--qn_addr_list=" + too_many}),
              "qn_addr_list has more than 64 entries\n");
    EXPECT_EQ(listed(Status()), expected);
    ASSERT_TRUE(TestLeader::Stop(*leader_, &failure)) << failure;
    leader_.reset();
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
