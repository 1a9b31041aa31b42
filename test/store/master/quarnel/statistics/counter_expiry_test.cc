// Expiry of what stops being reported, and the ticks that drive the passes.
#include <arpa/inet.h>

#include <chrono>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "counter_test_support.h"
#include "log_test_support.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn::testing {
namespace {

// The time-out is compared in whole seconds: an age of exactly the time-out
// is not stale, one second more is.
TEST(CounterExpiryTest, StaleMeansOlderThanTheTimeOut) {
  CounterWorld world;
  world.pools.pools[1] = {"p1"};
  world.ReportPgs({PgReport(MakePGId(1, 0), 1, 10)});
  world.Advance(1800);
  world.counter.CheckUpdateTimeOut();
  EXPECT_EQ(world.counter.pg_counts().count(1), 1u);
  world.Advance(1);
  world.counter.CheckUpdateTimeOut();
  EXPECT_EQ(world.counter.pg_counts().count(1), 0u);
}

TEST(CounterExpiryTest, PoolsGoWithTheirLastPg) {
  CounterWorld world;
  world.options.Set("qn_counter_checkout_ms", "10000");
  world.pools.pools[1] = {"p1", 1, 1};
  world.pools.pools[2] = {"p2", 1, 1};
  world.pools.pools[3] = {"p3", 1, 1};
  world.ReportPgs({PgReport(MakePGId(1, 0), 1, 1), PgReport(MakePGId(1, 17), 1, 1), PgReport(MakePGId(2, 0), 1, 1),
                   PgReport(MakePGId(3, 0), 1, 1)});
  world.counter.CalculateCounter();
  world.Advance(5);
  world.ReportPgs({PgReport(MakePGId(2, 1), 1, 1)});
  world.Advance(6);

  dovex::orvo::testing::LogCapture capture;
  world.counter.CheckUpdateTimeOut();
  EXPECT_EQ(world.counter.pg_counts().count(1), 0u);
  EXPECT_EQ(world.counter.pool_counts().count(1), 0u);
  // One fresh PG keeps its pool and the pool's totals.
  EXPECT_EQ(world.counter.pg_counts().at(2).size(), 1u);
  EXPECT_EQ(world.counter.pool_counts().count(2), 1u);
  EXPECT_EQ(CountLines(capture, "timeout delete pgid=1.0"), 1u);
  EXPECT_EQ(CountLines(capture, "timeout delete pgid=1.17"), 1u);
  EXPECT_EQ(CountLines(capture, "timeout delete poolid=1"), 1u);
  EXPECT_EQ(CountLines(capture, "timeout delete poolid=3"), 1u);
}

TEST(CounterExpiryTest, AStaleDiskStillInItsRootIsZeroedAndKept) {
  CounterWorld world;
  world.options.Set("qn_counter_checkout_ms", "10000");
  const uint32_t stays = world.AddDisk("d1");
  const uint32_t leaves = world.AddDisk("d2");
  const uint32_t fresh = world.AddDisk("d3");
  world.topology.disks.states = {{stays, DiskUp}};
  ::store::DiskInfoCount report = DiskReport(stays, 100, 40);
  report.set_write_rate(9);
  report.set_cpu_rate(3);
  SetAllLatencySets(&report, 5);
  world.ReportDisks({report, DiskReport(leaves, 1, 1), DiskReport(fresh, 2, 2)});
  for (int pass = 0; pass < 5; ++pass) world.counter.CalculateCounter();
  world.Advance(11);
  world.ReportDisks({DiskReport(fresh, 2, 2)});
  world.OutDisk(leaves);

  dovex::orvo::testing::LogCapture capture;
  world.counter.CheckUpdateTimeOut();
  world.counter.CheckUpdateTimeOut();
  const DiskInfoCount* kept = world.DiskRecord(world.root, stays);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->write.rate, 0u);
  EXPECT_EQ(kept->cpu_rate, 0u);
  EXPECT_EQ(kept->cs_lat, LatencySets{});
  EXPECT_EQ(kept->total_capacity, 100u);
  EXPECT_EQ(kept->used_capacity, 40u);
  EXPECT_EQ(kept->status, "up");
  EXPECT_EQ(world.DiskRecord(world.root, leaves), nullptr);
  EXPECT_NE(world.DiskRecord(world.root, fresh), nullptr);
  // It stays stale: each check logs it and zeroes it again.
  EXPECT_EQ(CountLines(capture, "timeout diskid=" + std::to_string(stays)), 2u);
  EXPECT_EQ(world.counter.topo_counts().count(world.root), 1u);
}

TEST(CounterExpiryTest, ATopologyGoesWithItsLastDisk) {
  CounterWorld world;
  world.options.Set("qn_counter_checkout_ms", "10000");
  const uint32_t disk = world.AddDisk("d1");
  world.ReportDisks({DiskReport(disk)});
  world.counter.CalculateCounter();
  const uint32_t root2 = world.topology.AddRoot("r2", kBucketHost);
  world.MoveDisk(disk, world.topology.AddHost("h2", root2, kBucketRoot));
  world.Advance(11);
  dovex::orvo::testing::LogCapture capture;
  world.counter.CheckUpdateTimeOut();
  EXPECT_TRUE(world.counter.disk_counts().empty());
  EXPECT_TRUE(world.counter.topo_counts().empty());
  EXPECT_EQ(CountLines(capture, "delete topoid=" + std::to_string(world.root)), 1u);
}

// Connections expire like the other records; SMART logs are kept for good.
TEST(CounterExpiryTest, ConnectionsExpireButSmartRecordsStay) {
  CounterWorld world;
  world.options.Set("qn_counter_checkout_ms", "10000");
  const uint32_t disk = world.AddDisk("d1");
  world.ReportConns(inet_addr("10.0.0.9"), {Conn(1, 1, 1, 2, 2)});
  world.ReportSmart({SmartReport(disk, "SN1")});
  world.Advance(10);
  world.counter.CheckUpdateTimeOut();
  EXPECT_EQ(world.counter.conn_counts().size(), 1u);
  EXPECT_EQ(world.counter.smart_counts().size(), 1u);
  world.Advance(1);
  dovex::orvo::testing::LogCapture capture;
  world.counter.CheckUpdateTimeOut();
  EXPECT_TRUE(world.counter.conn_counts().empty());
  EXPECT_EQ(world.counter.smart_counts().size(), 1u);
  EXPECT_EQ(CountLines(capture, "conn info timeout, hostip=10.0.0.9"), 1u);
  EXPECT_EQ(CountLines(capture, "smart info timeout"), 0u);
}

// The ticks queue their pass on the statistics pool and re-arm with the
// period read at that moment.
TEST(CounterTicksTest, TicksDriveThePassesWithTheirPeriods) {
  CounterWorld world;
  world.options.Set("qn_counter_calculate_ms", "1000");
  world.options.Set("qn_counter_checkout_ms", "5000");
  const uint32_t disk = world.AddDisk("d1");
  ASSERT_TRUE(world.counter.Init());
  EXPECT_EQ(world.timer.pending(), 2u);
  world.ReportDisks({DiskReport(disk, 10, 1)});
  world.timer.Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(world.counter.topo_counts().empty());
  world.timer.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(world.counter.topo_counts().at(world.root).disk_num, 1u);
  world.pools.pools[1] = {"p1"};
  world.ReportPgs({PgReport(MakePGId(1, 0), 1, 1)});

  // A changed period applies from the next arming: the check due at 5 s
  // (nothing is older than the new 6 s) arms the next one 6 s later, at 11 s,
  // which finds the PG and the disk stale.
  world.options.Set("qn_counter_checkout_ms", "6000");
  world.timer.Advance(std::chrono::milliseconds(4000));
  EXPECT_EQ(world.counter.pg_counts().size(), 1u);
  world.timer.Advance(std::chrono::milliseconds(5999));
  EXPECT_EQ(world.counter.pg_counts().size(), 1u);
  world.timer.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(world.counter.pg_counts().empty());
  EXPECT_EQ(world.DiskRecord(world.root, disk)->used_capacity, 1u);
  EXPECT_EQ(world.DiskRecord(world.root, disk)->update_time,
            world.timer.Now() - std::chrono::seconds(11));

  // A second Init: the same ticks once, the maps of pools, PGs, topologies
  // and disks empty, SMART and connection records kept.
  world.ReportSmart({SmartReport(disk, "SN1")});
  world.ReportConns(1, {});
  ASSERT_TRUE(world.counter.Init());
  EXPECT_EQ(world.timer.pending(), 2u);
  EXPECT_TRUE(world.counter.disk_counts().empty());
  EXPECT_TRUE(world.counter.topo_counts().empty());
  EXPECT_EQ(world.counter.smart_counts().size(), 1u);
  EXPECT_EQ(world.counter.conn_counts().size(), 1u);
}

// Reports of thousands of entries that each cause a line, when they arrive,
// when the disks' states are read or when they expire: every kind of line
// keeps to its window's burst.
TEST(CounterExpiryTest, LinesThatEveryEntryCausesAreLimited) {
  CounterWorld world;
  world.options.Set("qn_counter_checkout_ms", "10000");
  constexpr uint32_t kEntries = 3000;
  world.pools.pools[1] = {"p1", 1, 1, kEntries};
  std::vector<::store::PGInfoCount> pgs;
  std::vector<::store::DiskInfoCount> filed;  // disks the disk manager does not hold
  std::vector<::store::DiskInfoCount> unknown;
  std::vector<::store::DiskSmartInfo> smart;
  for (uint32_t i = 0; i < kEntries; ++i) {
    // Half of another pool version: a line per record and pass.
    pgs.push_back(PgReport(MakePGId(1, i), 1 + i % 2, 1));
    filed.push_back(DiskReport(world.AddDisk("d" + std::to_string(i))));
    unknown.push_back(DiskReport(1000000 + i));
    smart.push_back(SmartReport(1000000 + i, "SN"));
  }
  dovex::orvo::testing::LogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  world.ReportPgs(pgs);
  world.ReportDisks(filed);
  world.ReportDisks(unknown);
  world.ReportSmart(smart);
  for (int pass = 0; pass < 5; ++pass) world.counter.CalculateCounter();
  world.Advance(11);
  world.counter.CheckUpdateTimeOut();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  // A burst per kind for every window the test reached, however slow the
  // machine.
  const size_t burst = static_cast<size_t>(kPeerLineBurst) * (seconds / kPeerLineWindowSecs + 2);
  const std::pair<const char*, size_t> kinds[] = {
      {"disk not exist, diskid=", 2},  // counter and SMART reports
      {"query disk status failed, disk=", 1},
      {"version is not consistent:  pool=p1", 1},
      {"timeout delete pgid=", 1},
      {"timeout diskid=", 1},
  };
  for (const auto& [line, count] : kinds) {
    EXPECT_GE(CountLines(capture, line), count) << line;
    EXPECT_LE(CountLines(capture, line), count * burst) << line;
  }
}

// A period of 0 would re-arm at once, forever; it is taken as 100 ms.
TEST(CounterTicksTest, AZeroPeriodDoesNotSpin) {
  CounterWorld world;
  using common::Configs;
  world.options.SetUnchecked("qn_counter_calculate_ms", &Configs::qn_counter_calculate_ms, 0l);
  world.options.SetUnchecked("qn_counter_checkout_ms", &Configs::qn_counter_checkout_ms, -5l);
  ASSERT_TRUE(world.counter.Init());
  world.timer.Advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(world.timer.pending(), 2u);
  // Ten expiry passes, ten calculations and the ten status writes they end in.
  EXPECT_EQ(world.pool.ran(), 30u);
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
