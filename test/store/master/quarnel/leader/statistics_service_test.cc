// Statistics against a leader on a real etcd: reports sent as storage nodes
// send them, read back through the console's counter and SMART dumps, and
// records that stop being reported leaving the totals.
#include <arpa/inet.h>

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
#include "storage_node_client.h"
#include "temp_path.h"

namespace dovex::orvo::testing {
namespace {


// One root (1) with one host (2) holding disks 5 and 6, both IN.
constexpr char kTopology[] = R"({
  "MaxBucketId": "4", "MaxDiskId": "6",
  "BucketTypes": [{"type_name": "Root"}, {"type_name": "Host"}, {"type_name": "Disk"}],
  "Root": [{"name": "r1", "bucket_id": "1", "performance_level": "LevelCapacity",
            "fault_level": "Host", "child_type": "Host"}],
  "Host": [{"name": "h1", "bucket_id": "2", "child_type": "Disk", "parent_type": "Root",
            "parent_id": "1", "host_addr": "127.0.0.1:9000"}],
  "Disk": [{"name": "vd5", "bucket_id": "3", "parent_type": "Host", "parent_id": "2",
            "disk_addr": "127.0.0.1:7005", "qna_addr": "127.0.0.1:9000", "disk_id": "5",
            "capacity": "0", "avail_size": "0", "disk_status": "0"},
           {"name": "vd6", "bucket_id": "4", "parent_type": "Host", "parent_id": "2",
            "disk_addr": "127.0.0.1:7006", "qna_addr": "127.0.0.1:9000", "disk_id": "6",
            "capacity": "0", "avail_size": "0", "disk_status": "0"}]
})";

// Each test starts its own leader through StartLeader, sends reports over node_ and checks them in
// the text Console returns. A report's reply gives only a status, so the console dumps or the
// leader's output show what was kept.
class StatisticsServiceTest : public LeaderConsoleTest {
 protected:
  // Runs the base start first, then connects node_ to the new leader's address. A fatal assertion
  // inside a helper only leaves that helper, so the tests wrap this call in
  // ASSERT_NO_FATAL_FAILURE to stop before they use a null node_.
  void StartLeader(std::vector<std::string> config_lines = {}) {
    LeaderConsoleTest::StartLeader(std::move(config_lines));
    if (leader_ != nullptr) node_ = std::make_unique<StorageNodeClient>(leader_->address());
  }
  // Needs a running leader, since the topology goes in through a console command. Afterwards disks
  // 5 and 6 are known, and the tests use 77 as an id that is not.
  void ImportTopology() {
    const std::string path = dir_.WriteFile("topology.json", kTopology);
    ASSERT_EQ(Console({"topo", "add", "from", "json", "--json_path=" + path}), "Success\n");
  }

  ::store::QuarnelInfoCountResponse Report(const ::store::QuarnelInfoCountRequest& request) {
    ::store::QuarnelInfoCountResponse response;
    // Protobuf's default for an unset number is 0, which here means success. Starting from -1
    // keeps a reply that was never filled in from passing the callers' check for 0.
    response.set_r(-1);
    std::string failure;
    // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions returning
    // void.
    EXPECT_TRUE(node_->InfoCount(request, &response, &failure)) << failure;
    return response;
  }

  TempDir dir_{"statistics_service"};
  // Null until StartLeader has a leader to connect to.
  std::unique_ptr<StorageNodeClient> node_;
};

// An empty report is still accepted, and each dump has its own wording for having nothing to show
// or for refusing a parameter. The texts are compared whole, down to a missing final newline.
TEST_F(StatisticsServiceTest, AFreshLeaderAnswersEmpty) {
  ASSERT_NO_FATAL_FAILURE(StartLeader());
  const auto response = Report(::store::QuarnelInfoCountRequest());
  EXPECT_EQ(response.r(), 0);
  EXPECT_EQ(response.delay_internal(), 15);
  EXPECT_EQ(Console({"topo", "counter", "dump"}), "");
  EXPECT_EQ(Console({"disk", "counter", "dump", "--diskid=07"}), "disk not exist.\n");
  EXPECT_EQ(Console({"disk", "smart", "dump"}), "smart info is not exist");
  EXPECT_EQ(Console({"pool", "counter", "dump", "--diskid=1"}), "parameter: diskid is not exist");
  // The format word is case-sensitive: "json" is accepted by the other tests, "JSON" is not.
  EXPECT_EQ(Console({"disk", "smart", "dump", "--format=JSON"}), "parameter: format is invalid");
  EXPECT_EQ(Console({"disk", "smart", "dump", "--diskid=-1"}), "parameter: diskid is invalid");
  EXPECT_EQ(Console({"topo", "counter", "dump", "--help"}), "cmd:  topo counter dump {--format=json}");
  EXPECT_EQ(Console({"vdisk", "pg", "dump"}),
            "Error: parameter(vdisk_id) is mandatory, please see help.");
  // A leading zero is refused here as malformed, while "disk counter dump" above takes 07 as an id
  // and only fails to find the disk. The next check uses a well-formed id that simply holds no
  // PGs.
  EXPECT_EQ(Console({"vdisk", "pg", "dump", "--vdisk_id=07"}), "parameter: vdisk_id is error");
  EXPECT_EQ(Console({"vdisk", "pg", "dump", "--vdisk_id=5"}), "None pg_id exist in vdisk_id: 5.");
}

TEST_F(StatisticsServiceTest, SmartReportsOfKnownDisksAreShown) {
  ASSERT_NO_FATAL_FAILURE(StartLeader());
  ImportTopology();
  // Disk 5's serial is 63 bytes and a 2-byte character: kept up to 64 bytes,
  // it keeps the 63 and leaves the character out whole.
  const std::string ascii(63, 'S');
  ::store::SmartInfoCountRequest request;
  for (uint32_t disk_id : {5u, 77u}) {  // 77 is no disk of the topology
    ::store::DiskSmartInfo* smart = request.add_disk_smart_info();
    smart->set_diskid(disk_id);
    // For disk 5 this makes 63 + 2 = 65 bytes. A plain cut at 64 would keep the lone byte 0xC3,
    // which is not valid UTF-8.
    smart->set_serial_number(disk_id == 5 ? ascii + "\xC3\xA9" : "SN" + std::to_string(disk_id));
    smart->mutable_smart_log()->set_temp_sensor_2(30);
    smart->mutable_smart_log()->set_temp_sensor_5(40);
  }
  ::store::SmartInfoCountResponse response;
  response.set_r(-1);
  std::string failure;
  ASSERT_TRUE(node_->SmartInfoCount(request, &response, &failure)) << failure;
  EXPECT_EQ(response.r(), 0);

  const std::string dump = Console({"disk", "smart", "dump", "--diskid=5"});
  // The newline straight after the 63 letters proves that no part of the last character was kept.
  EXPECT_NE(dump.find("\ndiskid = 5\nserial_number = " + ascii + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\ntemp_sensor_2 = 30\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\ntemp_sensor_5 = 40\n"), std::string::npos) << dump;
  size_t sensors = 0;
  // Counts every sensor line in the dump. Only sensors 2 and 5 were set, so a total of 2 shows
  // that unset sensors are left out rather than printed as 0.
  for (size_t at = dump.find("temp_sensor_"); at != std::string::npos;
       at = dump.find("temp_sensor_", at + 1)) {
    ++sensors;
  }
  EXPECT_EQ(sensors, 2u) << dump;
  // The request as a whole was answered with 0, so an unknown disk does not fail the report. Its
  // entry is dropped while disk 5's is kept.
  EXPECT_EQ(Console({"disk", "smart", "dump", "--diskid=77"}), "disk is not exist");
  const std::string all = Console({"disk", "smart", "dump", "--format=json"});
  EXPECT_NE(all.find("\"smart_disk_5\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"serial_number\": \"" + ascii + "\""), std::string::npos) << all;
  EXPECT_EQ(all.find("smart_disk_77"), std::string::npos) << all;
}

// Sends two connections that differ only in number and destination port, then reads them back in
// both output formats.
TEST_F(StatisticsServiceTest, ConnectionReportsAreShownAsJson) {
  ASSERT_NO_FATAL_FAILURE(StartLeader());
  ::store::ConnectionInfosRequest request;
  // inet_addr returns the address in network byte order, and the dumps must turn it back into the
  // same dotted text. Ports are sent as plain numbers.
  request.set_host_ip(inet_addr("10.0.0.1"));
  for (uint32_t port : {80u, 81u}) {
    ::store::Connection* conn = request.add_conns();
    conn->set_conn(port);
    conn->set_src_ip_addr(inet_addr("10.0.0.1"));
    conn->set_src_port(9000);
    conn->set_dst_ip_addr(inet_addr("10.0.0.2"));
    conn->set_dst_port(port);
  }
  ::store::ConnectionInfosResponse response;
  response.set_r(-1);
  std::string failure;
  ASSERT_TRUE(node_->ConnectionInfos(request, &response, &failure)) << failure;
  EXPECT_EQ(response.r(), 0);
  // The JSON keys conn_1 and conn_2 count the entries, while "no" carries the reported number,
  // here 80 and 81.
  const std::string json = Console({"conn", "counter", "dump", "--format=json"});
  for (const char* part :
       {"\"conn_1\": {", "\"conn_2\": {", "\"no\": \"80\"", "\"no\": \"81\"",
        "\"local\": \"10.0.0.1:9000\"", "\"peer\": \"10.0.0.2:80\"", "\"peer\": \"10.0.0.2:81\""}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
  EXPECT_EQ(Console({"conn", "counter", "dump"}),
            "conn: no=80, src_ip_port=10.0.0.1:9000, dst_ip_port=10.0.0.2:80\n"
            "conn: no=81, src_ip_port=10.0.0.1:9000, dst_ip_port=10.0.0.2:81\n");
}

// A peer's report cannot grow the leader without bound: PG records only for
// PGs a pool holds, at most 4,096 connections of one host.
TEST_F(StatisticsServiceTest, AReportKeepsOnlyWhatTheLeaderCanHold) {
  ASSERT_NO_FATAL_FAILURE(StartLeader());
  ::store::QuarnelInfoCountRequest pgs;  // no pool exists
  for (uint32_t i = 0; i < 100000; ++i) {
    ::store::PGInfoCount* pg = pgs.add_pg_infos();
    // The pool goes in the top 8 bits, from 1 to 200, and the index in the low 24. For i = 0 this
    // is PG 1.0, the first one named in the expected output; for i = 201 it is PG 2.201. As i
    // stays below 2^24 it never spills into the pool bits, so all ids differ.
    pg->set_pgid(((1 + i % 200) << 24) | i);
    pg->set_num_bytes_total(4096);
  }
  // Dropping every record still answers 0, so the line in the leader's output is what proves the
  // drop.
  EXPECT_EQ(Report(pgs).r(), 0);
  EXPECT_TRUE(leader_->WaitForOutput(
      "PG report dropped for 100000 of 100000 PGs that no pool holds, the first pgid = 1.0",
      std::chrono::seconds(10)));

  constexpr int kConns = 5000;
  ::store::ConnectionInfosRequest conns;
  conns.set_host_ip(inet_addr("127.0.0.9"));
  for (int i = 0; i < kConns; ++i) {
    ::store::Connection* conn = conns.add_conns();
    // Numbering the connections by position lets the dump show which ones were kept: the first
    // 4096, numbered 0 to 4095.
    conn->set_conn(static_cast<uint64_t>(i));
    conn->set_src_ip_addr(inet_addr("127.0.0.9"));
    conn->set_src_port(9000);
    conn->set_dst_ip_addr(inet_addr("127.0.0.2"));
    conn->set_dst_port(static_cast<uint32_t>(i));
  }
  ::store::ConnectionInfosResponse response;
  response.set_r(-1);
  std::string failure;
  ASSERT_TRUE(node_->ConnectionInfos(conns, &response, &failure)) << failure;
  EXPECT_EQ(response.r(), 0);
  EXPECT_TRUE(leader_->WaitForOutput(
      "connection report of host 127.0.0.9 keeps 4096 of its 5000 connections",
      std::chrono::seconds(10)));
  const std::string dump = Console({"conn", "counter", "dump"});
  size_t lines = 0;
  for (size_t at = dump.find("conn: no="); at != std::string::npos;
       at = dump.find("conn: no=", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4096u);
  // The comma after the number makes the match exact, so a longer number starting with the same
  // digits cannot satisfy it.
  EXPECT_NE(dump.find("conn: no=4095, "), std::string::npos);
  EXPECT_EQ(dump.find("conn: no=4096, "), std::string::npos);
}

// A disk that stops reporting leaves the totals: its rates at once (it is
// zeroed while its root still holds it), the disk itself once the topology
// no longer does.
TEST_F(StatisticsServiceTest, DisksThatStopReportingLeaveTheTotals) {
  // The disks report just once, so the test relies on the leader noticing their silence while
  // AwaitAnswer is still waiting. These two settings govern that pace.
  ASSERT_NO_FATAL_FAILURE(
      StartLeader({"qn_counter_checkout_ms=1000", "qn_counter_calculate_ms=200"}));
  ImportTopology();
  ::store::QuarnelInfoCountRequest request;
  for (uint32_t disk_id : {5u, 6u, 77u}) {
    ::store::DiskInfoCount* disk = request.add_disk_infos();
    disk->set_diskid(disk_id);
    disk->set_total_capacity(1000);
    disk->set_used_capacity(100);
    disk->set_write_rate(10);
    disk->set_write_iops(1);
  }
  EXPECT_EQ(Report(request).r(), 0);
  std::string topo;
  // Disks 5 and 6 give 10 + 10 = 20, and a capacity of 2000. Had disk 77 been counted, the totals
  // would be 30 and 3000. This answer has to be caught before the silent disks' rates are zeroed.
  ASSERT_TRUE(AwaitAnswer({"topo", "counter", "dump"}, {"topo_write_rate=20\n"}, &topo)) << topo;
  EXPECT_EQ(topo.rfind("TOPO_INFO: topoid=1, disk_num=2\ntopo_total_capacity=2000\n", 0), 0u)
      << topo;
  EXPECT_EQ(Console({"disk", "counter", "dump", "--diskid=77"}), "disk not exist.\n");

  ASSERT_EQ(Console({"disk", "out", "--id=6"}), "Success");
  // Both disks came in the same request, so once disk 6 is gone disk 5 has been silent just as
  // long. Disk 5 is still in the topology, so its capacity of 1000 stays in the total while its
  // write rate drops to 0.
  ASSERT_TRUE(AwaitAnswer({"topo", "counter", "dump"}, {"disk_num=1\n"}, &topo)) << topo;
  EXPECT_NE(topo.find("topo_total_capacity=1000\n"), std::string::npos) << topo;
  EXPECT_NE(topo.find("topo_write_rate=0\n"), std::string::npos) << topo;
  EXPECT_EQ(Console({"disk", "counter", "dump", "--diskid=6"}), "disk not exist.\n");
}

// Takes the PGs of vdisk 1 from the map stored in etcd as the expected set, reports bytes for one
// of them and compares the dump with that set.
TEST_F(StatisticsServiceTest, VdiskPGDumpShowsTheBytesOfEveryPGOnTheVdisk) {
  ASSERT_NO_FATAL_FAILURE(StartLeader());
  std::string failure;
  ASSERT_TRUE(BuildBootedCluster(*leader_, 4, 3, &failure)) << failure;
  ASSERT_EQ(Console({"pool", "create", "--name=p1", "--SLA_type=LevelCapacity"}),
            "add pool success");
  ::store::DBCDMapInfo map;
  ASSERT_TRUE(map.ParseFromString(TestLeader::Stored("/qn/cdmap/1")));
  std::vector<uint32_t> on_disk;
  for (const auto& pg : map.pgs_set()) {
    for (const auto& shard : pg.init_set()) {
      if (shard.vdisk_id() == 1) on_disk.push_back(pg.pg_id());
    }
  }
  // At least two PGs are needed: one to report, and one to show what an unreported PG looks like.
  ASSERT_GT(on_disk.size(), 1u);

  // One PG of the vdisk is reported; the others show 0 bytes.
  ::store::QuarnelInfoCountRequest request;
  ::store::PGInfoCount* pg = request.add_pg_infos();
  pg->set_pgid(on_disk[0]);
  pg->set_num_bytes_total(4096);
  EXPECT_EQ(Report(request).r(), 0);
  // The mask removes the pool byte, so a stored id of 0x01000003 reads as 1.3. Matching the id
  // together with its byte count ties the 4096 to the reported PG.
  const std::string reported = "\"pgid\": \"1." + std::to_string(on_disk[0] & 0xffffff) +
                               "\",\n        \"pg_num_bytes_total\": \"4096\"";
  std::string dump;
  ASSERT_TRUE(AwaitAnswer({"vdisk", "pg", "dump", "--vdisk_id=1"}, {reported}, &dump)) << dump;
  EXPECT_EQ(dump.rfind("{\n    \"diskid\": \"1\",\n    \"pginfo\": {", 0), 0u) << dump;
  size_t children = 0, zeros = 0;
  // The dump repeats the key "pginfo" once per PG, so the entries are counted in the text; a
  // parser that keeps one value per key would lose all but one.
  for (size_t at = 0; (at = dump.find("\"pginfo\"", at)) != std::string::npos; ++at) ++children;
  for (size_t at = 0; (at = dump.find("\"pg_num_bytes_total\": \"0\"", at)) != std::string::npos;
       ++at) {
    ++zeros;
  }
  EXPECT_EQ(children, on_disk.size()) << dump;
  // Every PG except the reported one must show exactly "0", with the closing quote included in the
  // match.
  EXPECT_EQ(zeros, on_disk.size() - 1) << dump;
}

}  // namespace
}  // namespace dovex::orvo::testing
