// Report intake: what each report stores, what it refuses and how it answers.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "counter_test_support.h"
#include "log_test_support.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn::testing {
namespace {

bool Logged(dovex::orvo::testing::LogCapture& capture, const std::string& text) {
  for (const auto& record : capture.Records()) {
    if (record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(CounterIntakeTest, AnswersAndRefusals) {
  CounterWorld world;
  ::store::QuarnelInfoCountRequest empty;
  ::store::QuarnelInfoCountResponse response;
  response.set_r(-1);
  CountingDone done;
  world.counter.AddInfosCounter(&empty, &response, &done);
  EXPECT_EQ(done.runs, 1);
  EXPECT_EQ(response.r(), 0);
  EXPECT_EQ(response.delay_internal(), 15);

  world.options.Set("qn_counter_delay_internal", "7");
  world.counter.AddInfosCounter(&empty, &response, &done);
  EXPECT_EQ(response.delay_internal(), 7);

  // Without a response or a closure the report is merged and not answered;
  // without a request nothing runs.
  dovex::orvo::testing::LogCapture capture;
  world.pools.pools[1] = {"p1"};
  ::store::QuarnelInfoCountRequest one;
  *one.add_pg_infos() = PgReport(0x01000002, 1, 10);
  world.counter.AddInfosCounter(&one, nullptr, &done);
  EXPECT_EQ(done.runs, 2);
  EXPECT_EQ(world.counter.pg_counts().at(1).count(0x01000002), 1u);
  EXPECT_TRUE(Logged(capture, "parameter is null, Res="));
  world.counter.AddInfosCounter(nullptr, &response, &done);
  EXPECT_EQ(done.runs, 2);
  EXPECT_TRUE(Logged(capture, "Req is null"));
}

TEST(CounterIntakeTest, PgReportsAreFiledByPoolAndOverwritten) {
  CounterWorld world;
  world.pools.pools[3] = {"p3"};
  const uint32_t pg = (3u << 24) | 17;
  world.ReportPgs({PgReport(pg, 4, 100, 5, 6)});
  world.Advance(10);
  world.ReportPgs({PgReport(pg, 5, 200, 7, 8), PgReport((3u << 24) | 18, 5, 1)});
  const auto& pool = world.counter.pg_counts().at(3);
  ASSERT_EQ(pool.size(), 2u);
  const PgInfoCount& record = pool.at(pg);
  EXPECT_EQ(record.pool_version, 5u);
  EXPECT_EQ(record.num_bytes_total, 200u);
  EXPECT_EQ(record.wr_num_iops_total[0], 7u);
  EXPECT_EQ(record.rd_num_iops_total[8], 8u);
  EXPECT_EQ(record.update_time, world.timer.Now());
}

TEST(CounterIntakeTest, DisksAreFiledUnderTheirRootOnly) {
  CounterWorld world;
  const uint32_t disk = world.AddDisk("d1");
  const uint32_t out = world.AddDisk("d2");
  world.OutDisk(out);
  const uint32_t unattached = world.topology.Register("d3");
  dovex::orvo::testing::LogCapture capture;
  world.ReportDisks({DiskReport(disk, 100, 40), DiskReport(out, 1, 1), DiskReport(unattached),
                     DiskReport(4242)});
  ASSERT_EQ(world.counter.disk_counts().size(), 1u);
  const auto& disks = world.counter.disk_counts().at(static_cast<int32_t>(world.root));
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks.at(disk).total_capacity, 100u);
  EXPECT_EQ(disks.at(disk).status, "");
  EXPECT_TRUE(Logged(capture, "disk not exist, diskid=4242"));
  EXPECT_TRUE(Logged(capture, "disk not exist, diskid=" + std::to_string(out)));
}

TEST(CounterIntakeTest, LatencySetsChangeOnlyWithTheFullSet) {
  CounterWorld world;
  const uint32_t id = world.AddDisk("d1");
  ::store::DiskInfoCount full = DiskReport(id);
  SetAllLatencySets(&full, 100);
  full.set_small_threshold(4096);
  world.ReportDisks({full});
  const DiskInfoCount* disk = world.DiskRecord(world.root, id);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->cs_lat[6][7], 107u);
  EXPECT_EQ(disk->small_lat[0][0], 100u);
  EXPECT_EQ(disk->small_threshold, 4096u);

  // All seven sets with small_threshold 0: the small sets are zeroed.
  ::store::DiskInfoCount no_small = full;
  no_small.set_small_threshold(0);
  SetAllLatencySets(&no_small, 200);
  world.ReportDisks({no_small});
  EXPECT_EQ(disk->cs_lat[0][0], 200u);
  EXPECT_EQ(disk->small_threshold, 0u);
  EXPECT_EQ(disk->small_lat, LatencySets{});

  // One set missing: every rate is replaced, the latencies stay.
  ::store::DiskInfoCount partial = full;
  partial.clear_max_info();
  partial.set_write_rate(55);
  partial.mutable_backend_read()->set_bw(66);
  world.ReportDisks({partial});
  EXPECT_EQ(disk->write.rate, 55u);
  EXPECT_EQ(disk->backend_read.rate, 66u);
  EXPECT_EQ(disk->cs_lat[0][0], 200u);
  EXPECT_EQ(disk->small_threshold, 0u);
}

// A disk that moves to another root is counted there alone, from its first
// report there: the old root loses its record and its totals at once.
TEST(CounterIntakeTest, ADiskThatMovesRootsLeavesTheOldRootAtOnce) {
  CounterWorld world;
  const uint32_t moving = world.AddDisk("d1");
  const uint32_t staying = world.AddDisk("d2");
  const uint32_t root2 = world.topology.AddRoot("r2", kBucketHost);
  const uint32_t host2 = world.topology.AddHost("h2", root2, kBucketRoot);
  world.ReportDisks({DiskReport(moving, 100, 10), DiskReport(staying, 50, 5)});
  world.counter.CalculateCounter();
  EXPECT_EQ(world.counter.topo_counts().at(world.root).topo_total_capacity, 150u);

  world.MoveDisk(moving, host2);
  world.ReportDisks({DiskReport(moving, 100, 10)});
  EXPECT_EQ(world.DiskRecord(world.root, moving), nullptr);
  ASSERT_NE(world.DiskRecord(root2, moving), nullptr);
  EXPECT_EQ(world.counter.topo_counts().at(world.root).disk_num, 1u);
  EXPECT_EQ(world.counter.topo_counts().at(world.root).topo_total_capacity, 50u);

  // The last disk of a root takes the root's records with it.
  world.MoveDisk(staying, host2);
  world.ReportDisks({DiskReport(staying, 50, 5)});
  EXPECT_EQ(world.counter.disk_counts().count(world.root), 0u);
  EXPECT_EQ(world.counter.topo_counts().count(world.root), 0u);
  world.counter.CalculateCounter();
  EXPECT_EQ(world.counter.topo_counts().at(root2).disk_num, 2u);
  EXPECT_EQ(world.counter.topo_counts().at(root2).topo_total_capacity, 150u);
}

TEST(CounterIntakeTest, SmartRecordsOnlyForDisksTheTopologyHolds) {
  CounterWorld world;
  const uint32_t attached = world.AddDisk("d1");
  const uint32_t unattached = world.topology.Register("d2");
  ::store::DiskSmartInfo smart = SmartReport(attached, "SN1");
  smart.mutable_smart_log()->set_temp_sensor_2(30);
  world.ReportSmart({smart, SmartReport(unattached, "SN2"), SmartReport(999, "SN3")});
  ASSERT_EQ(world.counter.smart_counts().size(), 2u);
  const DiskSmartInfoCount& record = world.counter.smart_counts().at(attached);
  EXPECT_EQ(record.serial_number, "SN1");
  EXPECT_EQ(record.temp_sensor[1], 30);
  ASSERT_FALSE(record.update_time.empty());
  EXPECT_EQ(record.update_time.back(), '\n');
  EXPECT_EQ(world.counter.smart_counts().count(999), 0u);
}

TEST(CounterIntakeTest, EachConnectionReportReplacesTheHostsList) {
  CounterWorld world;
  const uint32_t host = inet_addr("10.0.0.9");
  const uint32_t local = inet_addr("10.0.0.1");
  const uint32_t peer = inet_addr("10.0.0.2");
  world.ReportConns(host, {Conn(1, local, 9000, peer, 80), Conn(2, local, 9000, peer, 81),
                           Conn(3, local, 9001, peer, 82)});
  ASSERT_EQ(world.counter.conn_counts().at(host).conns.size(), 3u);
  EXPECT_EQ(world.counter.conn_counts().at(host).conns[1].src_ip_port, "10.0.0.1:9000");
  EXPECT_EQ(world.counter.conn_counts().at(host).conns[1].dst_ip_port, "10.0.0.2:81");
  world.ReportConns(host, {});
  ASSERT_EQ(world.counter.conn_counts().count(host), 1u);
  EXPECT_TRUE(world.counter.conn_counts().at(host).conns.empty());
}

// A report can carry millions of made-up PG ids: only the PGs a pool holds
// are kept, so a report never grows the table past the pools' PG count.
TEST(CounterIntakeTest, OnlyPgsThePoolsHoldAreKept) {
  CounterWorld world;
  world.pools.pools[1] = {"p1", 1, 1, 4};  // PGs 1.0 to 1.3
  dovex::orvo::testing::LogCapture capture;
  world.ReportPgs({PgReport(MakePGId(1, 0), 1, 1), PgReport(MakePGId(1, 3), 1, 1),
                   PgReport(MakePGId(1, 4), 1, 1), PgReport(MakePGId(2, 0), 1, 1),
                   PgReport(MakePGId(1, 0xFFFFFF), 1, 1)});
  ASSERT_EQ(world.counter.pg_counts().size(), 1u);
  EXPECT_EQ(world.counter.pg_counts().at(1).size(), 2u);
  EXPECT_EQ(CountLines(capture, "PG report dropped for 3 of 5 PGs that no pool holds, the first "
                                "pgid = 1.4"),
            1u);

  // A flood of reports of made-up ids: nothing more is kept, and the line
  // that says so does not flood the log.
  ::store::QuarnelInfoCountRequest flood;
  for (uint32_t i = 0; i < 200000; ++i) {
    *flood.add_pg_infos() = PgReport(MakePGId(static_cast<uint8_t>(2 + i % 200), i), 1, 1);
  }
  for (int round = 0; round < 20; ++round) world.Report(flood);
  EXPECT_EQ(world.counter.pg_counts().size(), 1u);
  EXPECT_EQ(world.counter.pg_counts().at(1).size(), 2u);
  EXPECT_LE(CountLines(capture, "PG report dropped for"), 3u);

  // Without pools nothing is kept.
  world.pools.pools.clear();
  world.ReportPgs({PgReport(MakePGId(1, 1), 1, 1)});
  EXPECT_EQ(world.counter.pg_counts().at(1).count(MakePGId(1, 1)), 0u);
}

// A node has a few hundred connections; a report of many more keeps the
// first kMaxConnsPerNode.
TEST(CounterIntakeTest, AConnectionReportKeepsABoundedNumberOfConnections) {
  CounterWorld world;
  const uint32_t host = inet_addr("127.0.0.9");
  const uint32_t local = inet_addr("127.0.0.1");
  const uint32_t peer = inet_addr("127.0.0.2");
  constexpr int kMax = QuarnelCounter::kMaxConnsPerNode;
  std::vector<::store::Connection> conns;
  for (int i = 0; i < kMax + 5000; ++i) {
    conns.push_back(Conn(static_cast<uint64_t>(i), local, 9000, peer, static_cast<uint32_t>(i)));
  }
  dovex::orvo::testing::LogCapture capture;
  world.ReportConns(host, conns);
  const auto& kept = world.counter.conn_counts().at(host).conns;
  ASSERT_EQ(kept.size(), static_cast<size_t>(kMax));
  EXPECT_EQ(kept.front().conn_no, 0u);
  EXPECT_EQ(kept.back().conn_no, static_cast<uint64_t>(kMax - 1));
  EXPECT_EQ(CountLines(capture, "connection report of host 127.0.0.9 keeps " +
                                    std::to_string(kMax) + " of its " +
                                    std::to_string(kMax + 5000) + " connections"),
            1u);
  // A report within the bound is kept whole, and says nothing.
  conns.resize(kMax);
  world.ReportConns(host, conns);
  EXPECT_EQ(world.counter.conn_counts().at(host).conns.size(), static_cast<size_t>(kMax));
  EXPECT_EQ(CountLines(capture, "connection report of host"), 1u);
}

// Connections are kept of at most kMaxConnHosts hosts and kMaxConnsKept in
// all: past either, a report keeps what still fits and says which bound it
// met; a shorter list or an expiry gives the room back.
TEST(CounterIntakeTest, AllHostsTogetherKeepABoundedNumberOfConnections) {
  CounterWorld world;
  world.options.Set("qn_counter_checkout_ms", "10000");
  constexpr int kPerHost = QuarnelCounter::kMaxConnsPerNode;
  constexpr size_t kFullHosts = QuarnelCounter::kMaxConnsKept / kPerHost;
  const uint32_t local = inet_addr("192.168.200.201");
  std::vector<::store::Connection> conns;
  for (int i = 0; i < kPerHost; ++i) {
    conns.push_back(Conn(static_cast<uint64_t>(i), local, 50000, local, 50001));
  }
  const auto host_ip = [](size_t n) { return htonl(0x0A000000u + static_cast<uint32_t>(n)); };
  for (size_t n = 0; n < kFullHosts; ++n) world.ReportConns(host_ip(n), conns);
  dovex::orvo::testing::LogCapture capture;
  world.ReportConns(host_ip(kFullHosts), {conns.begin(), conns.begin() + 10});
  EXPECT_TRUE(world.counter.conn_counts().at(host_ip(kFullHosts)).conns.empty());
  EXPECT_EQ(CountLines(capture, "keeps 0 of its 10 connections: 1048576 connections of all "
                                "hosts are kept, at most"),
            1u);
  // A host that reports fewer gives its room to the others.
  world.ReportConns(host_ip(0), {conns.begin(), conns.begin() + 4000});
  world.ReportConns(host_ip(kFullHosts), {conns.begin(), conns.begin() + 10});
  EXPECT_EQ(world.counter.conn_counts().at(host_ip(kFullHosts)).conns.size(), 10u);
  world.ReportConns(host_ip(kFullHosts + 1), {conns.begin(), conns.begin() + 100});
  EXPECT_EQ(world.counter.conn_counts().at(host_ip(kFullHosts + 1)).conns.size(), 86u);

  // Hosts past kMaxConnHosts are not kept, even with no connection.
  for (size_t n = kFullHosts + 2; n < QuarnelCounter::kMaxConnHosts; ++n) {
    world.ReportConns(host_ip(n), {});
  }
  ASSERT_EQ(world.counter.conn_counts().size(), QuarnelCounter::kMaxConnHosts);
  world.ReportConns(inet_addr("10.255.255.254"), {});
  EXPECT_EQ(world.counter.conn_counts().size(), QuarnelCounter::kMaxConnHosts);
  EXPECT_EQ(CountLines(capture, "connection report of host 10.255.255.254 dropped: connections "
                                "of 65536 hosts are kept, at most"),
            1u);

  // Expired hosts give their room back.
  world.Advance(11);
  world.counter.CheckUpdateTimeOut();
  EXPECT_TRUE(world.counter.conn_counts().empty());
  world.ReportConns(inet_addr("10.255.255.254"), conns);
  EXPECT_EQ(world.counter.conn_counts().at(inet_addr("10.255.255.254")).conns.size(),
            static_cast<size_t>(kPerHost));
}

// A SMART report's texts are kept up to kMaxSmartTextBytes each.
TEST(CounterIntakeTest, SmartTextsAreCutToTheirBound) {
  CounterWorld world;
  const uint32_t disk = world.AddDisk("d1");
  constexpr size_t kMax = QuarnelCounter::kMaxSmartTextBytes;
  ::store::DiskSmartInfo smart = SmartReport(disk, std::string(1 << 20, 'S'));
  smart.mutable_smart_log()->set_host_reads(std::string(kMax + 1, '7'));
  smart.mutable_smart_log()->set_media_errors(std::string(kMax, '3'));
  dovex::orvo::testing::LogCapture capture;
  world.ReportSmart({smart});
  const DiskSmartInfoCount& record = world.counter.smart_counts().at(disk);
  EXPECT_EQ(record.serial_number, std::string(kMax, 'S'));
  EXPECT_EQ(record.host_reads, std::string(kMax, '7'));
  EXPECT_EQ(record.media_errors, std::string(kMax, '3'));
  EXPECT_EQ(CountLines(capture, "smart info of diskid=" + std::to_string(disk) +
                                    ": 2 texts cut to 64 bytes"),
            1u);
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
