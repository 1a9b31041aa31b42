// The text and JSON dumps of the console's counter commands.
#include <arpa/inet.h>

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "counter_test_support.h"
#include "log_test_support.h"
#include "store/master/quarnel/statistics/counter_json.h"
#include "store/master/quarnel/statistics/counter_text.h"

namespace dovex::orvo::store::qn::testing {
namespace {

using Params = QuarnelCounter::CommandParams;

// Splits at line feeds. A final line feed adds no item, but a blank line does: "a\n\n" gives "a"
// and "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class CounterDumpsTest : public ::testing::Test {
 protected:
  std::string DiskDump(const std::string& list, bool json = false) {
    // The key is present even when `list` is empty, which is not the same as a dump without
    // params: the empty list is read as one invalid token.
    Params params{{"diskid", list}};
    return Answer([&](std::shared_ptr<RpcContext> ctx) {
      json ? world_.counter.DumpDiskCounterJson(params, ctx)
           : world_.counter.DumpDiskCounter(params, ctx);
    });
  }
  // Takes any dump with the common signature. `params` is a named copy because the dump binds it
  // by non-const reference.
  std::string Dump(void (QuarnelCounter::*dump)(Params&, std::shared_ptr<RpcContext>),
                   Params params = {}) {
    return Answer([&](std::shared_ptr<RpcContext> ctx) { (world_.counter.*dump)(params, ctx); });
  }
  std::string TopoDump(bool json) {
    return Answer([&](std::shared_ptr<RpcContext> ctx) {
      json ? world_.counter.DumpTopoCounterJson(ctx) : world_.counter.DumpTopoCounter(ctx);
    });
  }
  // Id 0 asks for every record, any other id for that disk alone.
  std::string SmartDump(uint32_t disk_id, bool json) {
    return Answer([&](std::shared_ptr<RpcContext> ctx) {
      json ? world_.counter.DumpSmartInfoJson(disk_id, ctx)
           : world_.counter.DumpSmartInfo(disk_id, ctx);
    });
  }

  CounterWorld world_;
};

// Without a filter, an empty store gives empty text or an empty JSON object. A lookup that finds
// nothing answers with a plain sentence instead, the same in both forms, so a reader of the JSON
// dumps must expect text that is not JSON.
TEST_F(CounterDumpsTest, EmptyStore) {
  EXPECT_EQ(TopoDump(false), "");
  EXPECT_EQ(TopoDump(true), "{\n}\n");
  EXPECT_EQ(Dump(&QuarnelCounter::DumpDiskCounter), "");
  EXPECT_EQ(Dump(&QuarnelCounter::DumpPoolCounter), "");
  EXPECT_EQ(Dump(&QuarnelCounter::DumpPoolCounterJson), "{\n}\n");
  EXPECT_EQ(Dump(&QuarnelCounter::DumpPoolCounter, {{"name", "p1"}}), "pool not exist.\n");
  EXPECT_EQ(Dump(&QuarnelCounter::DumpPoolCounterJson, {{"name", "p1"}}), "pool not exist.\n");
  EXPECT_EQ(Dump(&QuarnelCounter::DumpConnCounter), "");
  EXPECT_EQ(Dump(&QuarnelCounter::DumpConnCounter, {{"format", "json"}}), "{\n}\n");
  // The leading zero makes "07" an invalid token, which leaves no disk to show.
  EXPECT_EQ(DiskDump("07"), "disk not exist.\n");
  EXPECT_EQ(DiskDump("07", true), "disk not exist.\n");
  // Id 0 finds no records at all, while 5 names a disk that is not there, hence two messages.
  // Neither ends in a line feed.
  EXPECT_EQ(SmartDump(0, false), "smart info is not exist");
  EXPECT_EQ(SmartDump(0, true), "smart info is not exist");
  EXPECT_EQ(SmartDump(5, false), "disk is not exist");
  EXPECT_EQ(SmartDump(5, true), "disk is not exist");
}

TEST_F(CounterDumpsTest, DiskIdLists) {
  const uint32_t d1 = world_.AddDisk("d1");
  const uint32_t d2 = world_.AddDisk("d2");
  // The table below spells the ids out as 1 and 2, so the test stops here if they come out
  // otherwise.
  ASSERT_EQ(d1, 1u);
  ASSERT_EQ(d2, 2u);
  world_.ReportDisks({DiskReport(d1, 11), DiskReport(d2, 22)});
  struct Case {
    std::string list;
    std::vector<uint32_t> printed;  // in order; empty: "disk not exist."
    std::vector<std::string> invalid;
  };
  // An empty token between two commas is skipped silently, but one at the start or end of the list
  // is logged as invalid. "0" and "3" are well formed and merely name no disk, so they are not
  // logged. 2147483648 is 2^31, one more than a signed 32-bit int holds, and counts as invalid. A
  // bad token does not stop the valid ones from being shown.
  const Case cases[] = {
      {"1,,2", {1, 2}, {}},
      {"2,1", {2, 1}, {}},
      {"2,2", {2}, {}},  // a disk listed again is shown once
      {"1,2,1,02,2,1", {1, 2}, {"02"}},
      {",2", {2}, {""}},
      {"1,", {1}, {""}},
      {"01,x", {}, {"01", "x"}},
      {"0", {}, {}},
      {"3", {}, {}},
      {"2147483648,1", {1}, {"2147483648"}},
      {"", {}, {""}},
      {"1,x\n[error] FORGED", {1}, {"x\n[error] FORGED"}},
  };
  for (const Case& c : cases) {
    // A new capture for each case, made before the dumps, so that the count below holds this
    // case's lines only.
    dovex::orvo::testing::LogCapture capture;
    const std::string text = DiskDump(c.list);
    const std::string json = DiskDump(c.list, true);
    if (c.printed.empty()) {
      EXPECT_EQ(text, "disk not exist.\n") << c.list;
      EXPECT_EQ(json, "disk not exist.\n") << c.list;
    }
    std::string expected_heads;
    // Joining the heads into one string checks order, number and ids at once: the list "2,1"
    // expects "DISK_INFO: diskid=2, DISK_INFO: diskid=1, ".
    for (uint32_t id : c.printed) expected_heads += "DISK_INFO: diskid=" + std::to_string(id) + ", ";
    std::string heads;
    for (const std::string& line : Lines(text)) {
      // rfind from position 0 tests for a prefix. The head is cut just after its first comma and
      // space, which leaves the status out of the comparison.
      if (line.rfind("DISK_INFO: ", 0) == 0) heads += line.substr(0, line.find(", ") + 2);
    }
    EXPECT_EQ(heads, expected_heads) << c.list;
    // For JSON only the presence of each disk is checked, not the order.
    for (uint32_t id : c.printed) {
      EXPECT_NE(json.find("\"diskinfo_" + std::to_string(id) + "\""), std::string::npos);
    }
    size_t invalid_lines = 0;
    for (const auto& record : capture.Records()) {
      if (record.message.find("diskid is invalid, id=") != std::string::npos) ++invalid_lines;
      // A token is the caller's: shown escaped, never as a line of its own.
      EXPECT_EQ(record.message.find('\n'), std::string::npos) << record.message;
    }
    // Each dump (text and JSON) logs every invalid token once.
    EXPECT_EQ(invalid_lines, 2 * c.invalid.size()) << c.list;
  }
}

TEST_F(CounterDumpsTest, DiskTextAndJsonForms) {
  const uint32_t id = world_.AddDisk("d1");
  ::store::DiskInfoCount report = DiskReport(id, 100, 40);
  // The eight latencies of a set count up from the value given: with 3, the first is 3 and the
  // last, the read latency, is 10.
  SetAllLatencySets(&report, 3);
  report.set_small_threshold(4096);
  report.set_cpu_rate(12);
  // The size of an IOStat is printed as the average operation length, so this 8192 turns up in
  // lines[10].
  report.mutable_veldra_write()->set_size(8192);
  world_.ReportDisks({report});
  // The state enters the record as a word: DiskUp is printed as "up" in the first line.
  world_.topology.disks.states = {{id, DiskUp}};
  world_.counter.CalculateCounter();

  const std::vector<std::string> lines = Lines(Dump(&QuarnelCounter::DumpDiskCounter));
  ASSERT_EQ(lines.size(), 131u);  // the record's 130 lines and the blank one
  EXPECT_EQ(lines[0], "DISK_INFO: diskid=1, status=up");
  EXPECT_EQ(lines[1], "cpu_rate=12");
  EXPECT_EQ(lines[2], "total_capacity=100, used_capacity=40");
  // The report sets no recovery figures; they are printed as 0 rather than left out.
  EXPECT_EQ(lines[7], "recov_write_rate=0, recov_write_iops=0");
  EXPECT_EQ(lines[10], "veldra_write_lat=0, veldra_write_op_length_avg=8192");
  EXPECT_EQ(lines[17], "small_threshold=4096");
  EXPECT_EQ(lines[18], "cs_p9999_wait_in_msgq_lat=3");
  EXPECT_EQ(lines[25], "cs_p9999_read_lat=10");
  EXPECT_EQ(lines[74], "small_p9999_wait_in_msgq_lat=3");
  EXPECT_EQ(lines[104], "cssmall_p90_write_lat=0");
  EXPECT_EQ(lines[129], "small_max_read_lat=10");
  EXPECT_EQ(lines[130], "");

  const std::string json = Dump(&QuarnelCounter::DumpDiskCounterJson);
  // JSON values are strings, numbers included, so scripts have to convert them.
  EXPECT_NE(json.find("\"cpu_rate\": \"12\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"small_p90 info\""), std::string::npos);
  EXPECT_NE(json.find("\"small_p90_write_lat\": \"0\""), std::string::npos);
  // The capacities come before cpu_rate, recovery after the backend.
  EXPECT_LT(json.find("used_capacity"), json.find("cpu_rate"));
  EXPECT_LT(json.find("backend_read_op_length_avg"), json.find("recov_write_rate"));
}

TEST_F(CounterDumpsTest, TopologyBlocks) {
  const uint32_t d1 = world_.AddDisk("d1");
  const uint32_t root2 = world_.topology.AddRoot("r2", kBucketHost);
  // The new host hangs under the second root, so each root ends up with one disk.
  const uint32_t d2 = world_.AddDisk("d2", world_.topology.AddHost("h2", root2, kBucketRoot));
  // The second disk reports more used than it has, 20 of 10.
  world_.ReportDisks({DiskReport(d1, 100, 30), DiskReport(d2, 10, 20)});
  world_.counter.CalculateCounter();
  const std::string text = TopoDump(false);
  const std::vector<std::string> lines = Lines(text);
  // Two blocks of 17 lines, each 16 lines of figures and a blank one, so the second block begins
  // at index 17.
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines[0], "TOPO_INFO: topoid=" + std::to_string(world_.root) + ", disk_num=1");
  // 100 total less 30 used.
  EXPECT_EQ(lines[3], "topo_remain_capacity=70");
  EXPECT_EQ(lines[16], "");
  EXPECT_EQ(lines[17], "TOPO_INFO: topoid=" + std::to_string(root2) + ", disk_num=1");
  // 10 less 20 is shown as 0: the remaining capacity does not go below zero or wrap round.
  EXPECT_EQ(lines[20], "topo_remain_capacity=0");
  const std::string json = TopoDump(true);
  EXPECT_NE(json.find("\"topoinfo_" + std::to_string(root2) + "\""), std::string::npos);
  EXPECT_NE(json.find("\"topoid\": \"" + std::to_string(root2) + "\""), std::string::npos);
}

TEST_F(CounterDumpsTest, PoolsByName) {
  // Two pools share a name, and the one with the higher id is added first, to show which of them a
  // lookup picks.
  world_.pools.pools[12] = {"same", 1, 1};
  world_.pools.pools[3] = {"same", 1, 1};
  world_.pools.pools[4] = {"other", 1, 1};
  world_.ReportPgs({PgReport((12u << 24), 1, 5), PgReport((3u << 24), 1, 7),
                    PgReport((4u << 24), 1, 9)});
  world_.counter.CalculateCounter();
  const std::vector<std::string> lines =
      Lines(Dump(&QuarnelCounter::DumpPoolCounter, {{"name", "same"}}));
  // One pool's block is 48 lines: id, name, 23 lines of totals and 23 of day lists. So a name
  // shared by two pools shows just one of them, here pool 3, the lower id.
  ASSERT_EQ(lines.size(), 48u);
  EXPECT_EQ(lines[0], "POOL_INFO: pooild=3");
  EXPECT_EQ(lines[1], "pool_name = same");
  EXPECT_EQ(lines[2], "pool_num_bytes_total=7, pool_num_bytes_total_last=7");
  // After a single pass the total and the last total are equal, both the 7 bytes of the pool's one
  // PG.
  EXPECT_EQ(lines[13], "pool_wr_num_iops_greater_1M_total=0, "
                       "pool_wr_num_iops_greater_1M_total_last=0");
  // One pass leaves the day lists empty, yet their headings are still printed, with the space at
  // the end.
  EXPECT_EQ(lines[25], "pool_num_bytes_day list: ");
  EXPECT_EQ(lines[47], "pool_rd_num_iops_greater_1M_day list: ");
  // Without a name all the pools are listed, the two that share one included.
  EXPECT_EQ(Count(Dump(&QuarnelCounter::DumpPoolCounter), "POOL_INFO: pooild="), 3u);

  const std::string json = Dump(&QuarnelCounter::DumpPoolCounterJson, {{"name", "other"}});
  EXPECT_NE(json.find("\"poolinfo_4\""), std::string::npos) << json;
  EXPECT_EQ(json.find("poolinfo_3"), std::string::npos);
  EXPECT_NE(Dump(&QuarnelCounter::DumpPoolCounterJson).find("\"poolid\": \"12\""),
            std::string::npos);
}

TEST_F(CounterDumpsTest, HistoriesPrintNewestFirst) {
  PoolInfoCount pool;
  // The zero in the middle must be printed like any other value, or the later ones would shift to
  // a wrong position.
  pool.counters[kPoolNumBytes].day = {5, 0, 7};
  EXPECT_EQ(ArrayToString(pool.counters[kPoolNumBytes].day), "5 0 7");
  EXPECT_EQ(ArrayToString({}), "");
  std::ostringstream text;
  PrintPoolInfoCount(text, pool);
  // The list is printed front to back. Unlike ArrayToString, the dump leaves a space after the
  // last value, and scripts may see it.
  EXPECT_NE(text.str().find("\npool_num_bytes_day list: 5 0 7 \n"), std::string::npos);
}

TEST_F(CounterDumpsTest, SmartRecords) {
  const uint32_t d1 = world_.AddDisk("d1");
  const uint32_t d2 = world_.AddDisk("d2");
  ::store::DiskSmartInfo smart = SmartReport(d2, "SN2");
  smart.mutable_smart_log()->set_temp_sensor_2(30);
  smart.mutable_smart_log()->set_temp_sensor_5(40);
  // A negative reading is left out of the dump, as are the sensors that were never set.
  smart.mutable_smart_log()->set_temp_sensor_7(-3);
  smart.mutable_smart_log()->set_temperature(310);
  smart.mutable_smart_log()->set_media_errors("0x0");
  world_.ReportSmart({SmartReport(d1, "SN1"), smart});

  const std::string one = SmartDump(d2, false);
  const std::vector<std::string> lines = Lines(one);
  ASSERT_GE(lines.size(), 3u);
  // The time comes from the wall clock, so only its label can be checked.
  EXPECT_EQ(lines[0].rfind("update_time = ", 0), 0u);
  EXPECT_EQ(lines[1], "diskid = 2");
  EXPECT_EQ(lines[2], "serial_number = SN2");
  // This field has no space after its equals sign, unlike its neighbours, and the test holds it to
  // that.
  EXPECT_NE(one.find("\ntemperature =310\n"), std::string::npos);
  // The lines must follow each other directly, which shows that sensor 7 with its -3 is not
  // printed between them.
  EXPECT_NE(one.find("\ntemp_sensor_2 = 30\ntemp_sensor_5 = 40\nthm_temp1_trans_count = 0\n"),
            std::string::npos)
      << one;
  EXPECT_EQ(Count(one, "temp_sensor_"), 2u);
  EXPECT_NE(one.find("\nmedia_errors = 0x0\n"), std::string::npos);

  const std::string all = SmartDump(0, false);
  // The dump of all disks puts a heading before each record; the dump of one disk starts at
  // update_time.
  EXPECT_EQ(all.rfind("smart_info_disk_1: \nupdate_time = ", 0), 0u);
  EXPECT_NE(all.find("\nsmart_info_disk_2: \n"), std::string::npos);

  const std::string json_one = SmartDump(d2, true);
  // A single record is written without the smart_disk_ object that wraps each one in the full
  // dump.
  EXPECT_EQ(json_one.find("smart_disk_"), std::string::npos);
  EXPECT_NE(json_one.find("\"temp_sensor_5\": \"40\""), std::string::npos);
  EXPECT_NE(json_one.find("\\n\","), std::string::npos);  // the escaped line end of the time
  const std::string json_all = SmartDump(0, true);
  EXPECT_NE(json_all.find("\"smart_disk_1\""), std::string::npos);
  EXPECT_NE(json_all.find("\"smart_disk_2\""), std::string::npos);
}

TEST_F(CounterDumpsTest, ConnectionsRunOnAcrossHosts) {
  const uint32_t a = inet_addr("10.0.0.1");
  const uint32_t b = inet_addr("10.0.0.2");
  // Two hosts with two connections each: the conn_ numbers have to run from 1 to 4 and not start
  // again at the second host.
  world_.ReportConns(inet_addr("10.0.0.3"), {Conn(7, a, 9000, b, 80), Conn(8, a, 9000, b, 81)});
  world_.ReportConns(inet_addr("10.0.0.4"), {Conn(9, b, 1, a, 2), Conn(10, b, 1, a, 3)});
  const std::string json = Dump(&QuarnelCounter::DumpConnCounter, {{"format", "json"}});
  // Written as the property tree's JSON writer writes the same tree.
  boost::property_tree::ptree tree;
  const char* conns[][3] = {{"7", "10.0.0.1:9000", "10.0.0.2:80"},
                            {"8", "10.0.0.1:9000", "10.0.0.2:81"},
                            {"9", "10.0.0.2:1", "10.0.0.1:2"},
                            {"10", "10.0.0.2:1", "10.0.0.1:3"}};
  for (size_t i = 0; i < 4; ++i) {
    // push_back returns an iterator to the new child, and the reference stays good while its
    // fields are added. It also keeps insertion order, which the comparison depends on.
    boost::property_tree::ptree& child =
        tree.push_back({"conn_" + std::to_string(i + 1), {}})->second;
    for (const auto& [key, value] : {std::pair{"no", conns[i][0]}, std::pair{"local", conns[i][1]},
                                     std::pair{"peer", conns[i][2]}}) {
      child.push_back({key, boost::property_tree::ptree(value)});
    }
  }
  std::ostringstream written;
  // The last argument asks for indented output. Comparing whole strings fixes spacing and quoting
  // as well as content.
  boost::property_tree::write_json(written, tree, true);
  EXPECT_EQ(json, written.str());
  // Any other format is text.
  EXPECT_EQ(Lines(Dump(&QuarnelCounter::DumpConnCounter, {{"format", "JSON"}}))[0],
            "conn: no=7, src_ip_port=10.0.0.1:9000, dst_ip_port=10.0.0.2:80");
}

// A dump lists kMaxConnsListed connections at most, whatever the records
// hold, and counts the others on a line of their own.
TEST_F(CounterDumpsTest, ConnectionDumpsListAtMostTheirBound) {
  constexpr size_t kListed = QuarnelCounter::kMaxConnsListed;
  constexpr int kPerHost = QuarnelCounter::kMaxConnsPerNode;
  std::vector<::store::Connection> conns;
  for (int i = 0; i < kPerHost; ++i) {
    // The number and the peer port are both i, so each line can be traced to its place in the
    // host's list.
    conns.push_back(Conn(i, inet_addr("10.0.0.1"), 9000, inet_addr("10.0.0.2"), i));
  }
  // The division rounds down and one host is added, so the total is above the bound whatever the
  // two constants are.
  const int hosts = static_cast<int>(kListed / kPerHost) + 1;
  // The addresses count up from 10.1.0.0. htonl gives them the network byte order that inet_addr
  // returns.
  for (int host = 0; host < hosts; ++host) world_.ReportConns(htonl(0x0A010000u + host), conns);
  // The total is above the bound, so this unsigned difference cannot wrap. The 65536 in the text
  // is written out: a change of kMaxConnsListed has to change it as well.
  const std::string note = std::to_string(hosts * kPerHost - kListed) +
                           " more connections not listed: a dump shows 65536 at most.";

  const std::vector<std::string> lines = Lines(Dump(&QuarnelCounter::DumpConnCounter));
  // The listed connections and one line for the note.
  ASSERT_EQ(lines.size(), kListed + 1);
  // The last listed connection is the last one of its host. That holds only while the bound is a
  // multiple of kMaxConnsPerNode; with other constants the list would be cut inside a host's
  // connections.
  EXPECT_EQ(lines[kListed - 1], "conn: no=" + std::to_string(kPerHost - 1) +
                                    ", src_ip_port=10.0.0.1:9000, dst_ip_port=10.0.0.2:" +
                                    std::to_string(kPerHost - 1));
  EXPECT_EQ(lines.back(), note);

  const std::string json = Dump(&QuarnelCounter::DumpConnCounter, {{"format", "json"}});
  // The opening quote limits the count to keys, one for each connection.
  EXPECT_EQ(Count(json, "\"conn_"), kListed);
  EXPECT_NE(json.find("\"conn_" + std::to_string(kListed) + "\""), std::string::npos);
  // The note is the last member of the object, after all the connections, so the text runs on to
  // the closing brace.
  EXPECT_NE(json.find("    \"msg\": \"" + note + "\"\n}\n"), std::string::npos)
      << json.substr(json.size() - 200);
}

TEST_F(CounterDumpsTest, PgBytesOfAVdisk) {
  world_.pools.pools[2] = {"p2"};
  // (2 << 24) | 3 is 33554435, which the dump prints as "2.3": pool, dot, number within the pool.
  world_.ReportPgs({PgReport((2u << 24) | 3, 1, 4096)});
  const std::string json = Answer([&](std::shared_ptr<RpcContext> ctx) {
    // No disk 7 was added; the dump just repeats the id it is given.
    world_.counter.DumpALLPgInfoInDiskJson(7, {(2u << 24) | 3, (2u << 24) | 4}, ctx);
  });
  // PG 2.4 has no record and is shown with 0 bytes rather than skipped. The key "pginfo" repeats
  // for each PG, so a parser that keeps one value per key would lose all but one of them.
  EXPECT_EQ(json,
            "{\n    \"diskid\": \"7\",\n"
            "    \"pginfo\": {\n        \"pgid\": \"2.3\",\n"
            "        \"pg_num_bytes_total\": \"4096\"\n    },\n"
            "    \"pginfo\": {\n        \"pgid\": \"2.4\",\n"
            "        \"pg_num_bytes_total\": \"0\"\n    }\n}\n");
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
