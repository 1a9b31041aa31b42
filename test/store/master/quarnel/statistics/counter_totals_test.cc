// The calculation: pool and topology totals, pool histories, cluster rates.
#include <gtest/gtest.h>

#include "counter_test_support.h"
#include "log_test_support.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn::testing {
namespace {

const std::deque<uint64_t>& BytesHistory(const CounterWorld& world, uint8_t pool) {
  return world.counter.pool_counts().at(pool).counters[kPoolNumBytes].day;
}

TEST(CounterTotalsTest, PoolTotalsCountPgsOfTheCurrentVersion) {
  CounterWorld world;
  world.pools.pools[2] = {"p2", 5, 4};
  world.ReportPgs({PgReport(MakePGId(2, 0), 5, 10, 3, 1), PgReport(MakePGId(2, 1), 5, 20, 4, 2),
                   PgReport(MakePGId(2, 2), 4, 1000, 100, 100)});
  // A PG of a pool that is gone by the calculation forms no totals.
  world.pools.pools[9] = {"p9"};
  world.ReportPgs({PgReport(MakePGId(9, 0), 1, 7)});
  world.pools.pools.erase(9);
  dovex::orvo::testing::LogCapture capture;
  world.counter.CalculateCounter();

  const PoolInfoCount& pool = world.counter.pool_counts().at(2);
  EXPECT_EQ(pool.pool_name, "p2");
  EXPECT_EQ(pool.counters[kPoolNumBytes].total, 120u);
  EXPECT_EQ(pool.counters[kPoolWrFirstBucket].total, 7u);
  EXPECT_EQ(pool.counters[kPoolWrNumIops].total, 7u);
  EXPECT_EQ(pool.counters[kPoolRdFirstBucket + 8].total, 3u);
  EXPECT_EQ(pool.counters[kPoolRdNumIops].total, 3u);
  // A new pool starts its histories from its first totals.
  EXPECT_EQ(pool.counters[kPoolNumBytes].total_last, 120u);
  EXPECT_EQ(world.counter.pool_counts().at(9).pool_name, "");
  EXPECT_EQ(world.counter.pg_counts().at(9).size(), 1u);

  bool version_line = false, missing_line = false;
  for (const auto& record : capture.Records()) {
    version_line |= record.message.find("version is not consistent:  pool=p2, pool_version=5, "
                                        "pg_version4") != std::string::npos;
    missing_line |= record.message.find("pool is not exist: poolid = 9") != std::string::npos;
  }
  EXPECT_TRUE(version_line);
  EXPECT_TRUE(missing_line);

  // A pool that goes away keeps its last totals.
  world.pools.pools.erase(2);
  world.ReportPgs({PgReport(MakePGId(2, 0), 5, 99)});
  world.counter.CalculateCounter();
  EXPECT_EQ(world.counter.pool_counts().at(2).counters[kPoolNumBytes].total, 120u);
}

TEST(CounterTotalsTest, TopologyTotals) {
  DiskCountMap disks;
  disks[1].total_capacity = 100;
  disks[1].used_capacity = 30;
  disks[1].write = {10, 2, 5, 4096};
  disks[1].recov_read = {7, 1};
  disks[2].total_capacity = 50;
  disks[2].used_capacity = 200;  // more used than there is
  disks[2].write = {1, 0xFFFFFFFF, 6, 8191};
  TopoInfoCount topo;
  QuarnelCounter::AddDiskCountTotal(disks, &topo);
  EXPECT_EQ(topo.disk_num, 2u);
  EXPECT_EQ(topo.topo_total_capacity, 150u);
  EXPECT_EQ(topo.topo_used_capacity, 230u);
  EXPECT_EQ(topo.topo_remain_capacity, 0u);
  EXPECT_EQ(topo.topo_write_rate, 11u);
  EXPECT_EQ(topo.topo_write_iops, 0x100000001u);  // widened before adding
  EXPECT_EQ(topo.topo_write_lat, 11u);           // a sum
  EXPECT_EQ(topo.topo_write_op_length_avg, 6143u);
  EXPECT_EQ(topo.topo_recov_read_rate, 7u);

  // No disk: every figure 0, no division.
  QuarnelCounter::AddDiskCountTotal({}, &topo);
  EXPECT_EQ(topo.disk_num, 0u);
  EXPECT_EQ(topo.topo_total_capacity, 0u);
  EXPECT_EQ(topo.topo_write_op_length_avg, 0u);
}

TEST(CounterTotalsTest, HistoriesStepOncePerIncrement) {
  CounterWorld world;
  world.options.Set("qn_counter_increment_s", "100");
  world.pools.pools[1] = {"p1", 1, 1};
  world.ReportPgs({PgReport(MakePGId(1, 0), 1, 1000)});
  world.counter.CalculateCounter();
  EXPECT_TRUE(BytesHistory(world, 1).empty());

  // Eight steps of growth 1..8: the seven newest stay, newest first.
  for (uint64_t step = 1; step <= 8; ++step) {
    world.Advance(99);
    world.ReportPgs({PgReport(MakePGId(1, 0), 1, 1000 + step * (step + 1) / 2)});
    world.counter.CalculateCounter();
    EXPECT_EQ(BytesHistory(world, 1).size(), step - 1) << step;  // not yet
    world.Advance(1);
    world.counter.CalculateCounter();
  }
  EXPECT_EQ(BytesHistory(world, 1), (std::deque<uint64_t>{8, 7, 6, 5, 4, 3, 2}));

  // A smaller history is trimmed at the pool's next step, not before.
  world.options.Set("qn_counter_inccreate_num", "3");
  world.counter.CalculateCounter();
  EXPECT_EQ(BytesHistory(world, 1).size(), 7u);
  world.Advance(100);
  world.counter.CalculateCounter();
  EXPECT_EQ(BytesHistory(world, 1), (std::deque<uint64_t>{0, 8, 7}));

  // A total that went backwards records 0; the next step counts from it.
  dovex::orvo::testing::LogCapture capture;
  world.ReportPgs({PgReport(MakePGId(1, 0), 1, 400)});
  world.Advance(100);
  world.counter.CalculateCounter();
  EXPECT_EQ(BytesHistory(world, 1).front(), 0u);
  world.ReportPgs({PgReport(MakePGId(1, 0), 1, 450)});
  world.Advance(100);
  world.counter.CalculateCounter();
  EXPECT_EQ(BytesHistory(world, 1).front(), 50u);
  bool logged = false;
  for (const auto& record : capture.Records()) {
    logged |= record.message.find(" pool_num_bytes_total_last=1036, pool_num_bytes_total=400") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(CounterTotalsTest, HistorySettingsAtTheirEdges) {
  CounterWorld world;
  world.pools.pools[1] = {"p1", 1, 1};
  world.ReportPgs({PgReport(MakePGId(1, 0), 1, 10)});
  // A step every tick, the creating one included (it records 0).
  world.options.Set("qn_counter_increment_s", "0");
  world.counter.CalculateCounter();
  EXPECT_EQ(BytesHistory(world, 1), (std::deque<uint64_t>{0}));
  // No history at all, while the last values follow the totals.
  world.options.Set("qn_counter_inccreate_num", "0");
  world.ReportPgs({PgReport(MakePGId(1, 0), 1, 25)});
  world.counter.CalculateCounter();
  EXPECT_TRUE(BytesHistory(world, 1).empty());
  EXPECT_EQ(world.counter.pool_counts().at(1).counters[kPoolNumBytes].total_last, 25u);
}

TEST(CounterTotalsTest, ClusterRatesSumDisksThatAreUp) {
  CounterWorld world;
  const uint32_t up1 = world.AddDisk("d1");
  const uint32_t up2 = world.AddDisk("d2");
  const uint32_t down = world.AddDisk("d3");
  const uint32_t persisting = world.AddDisk("d4");
  world.topology.disks.states = {{up1, DiskUp},
                                 {up2, DiskUp},
                                 {down, DiskDown},
                                 {persisting, PersistingForUp}};
  const auto report = [](uint32_t id) {
    ::store::DiskInfoCount disk = DiskReport(id);
    disk.set_write_rate(100);
    disk.set_write_iops(10);
    disk.set_read_rate(50);
    disk.set_read_iops(5);
    disk.mutable_backend_write()->set_bw(7);
    disk.mutable_backend_write()->set_iops(1);
    disk.set_recov_read_rate(3);
    disk.set_recov_read_iops(1);
    return disk;
  };
  ::store::DiskInfoCount no_iops = report(up2);
  no_iops.set_write_iops(0);  // its client writes count nowhere
  world.ReportDisks({report(up1), no_iops, report(down), report(persisting)});
  dovex::orvo::testing::LogCapture capture;
  world.counter.CalculateCounter();

  EXPECT_EQ(world.DiskRecord(world.root, up1)->status, "up");
  EXPECT_EQ(world.DiskRecord(world.root, down)->status, "down");
  EXPECT_EQ(world.DiskRecord(world.root, persisting)->status, "");
  const TrafficRates client = world.counter.GetTrafficRates(kClientTraffic);
  EXPECT_EQ(client.write_rate, 100u);
  EXPECT_EQ(client.write_iops, 10u);
  EXPECT_EQ(client.read_rate, 100u);
  EXPECT_EQ(client.read_iops, 10u);
  EXPECT_EQ(world.counter.GetTrafficRates(kBackendTraffic).write_rate, 14u);
  EXPECT_EQ(world.counter.GetTrafficRates(kRecoveryTraffic).read_iops, 2u);
  EXPECT_EQ(world.counter.GetTrafficRates(kVeldraTraffic).write_rate, 0u);
  bool logged = false;
  for (const auto& record : capture.Records()) {
    logged |= record.message.find("query disk status failed, disk=" + std::to_string(persisting)) !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);

  // No disk up: every rate 0 after the next calculation.
  world.topology.disks.states.clear();
  world.counter.CalculateCounter();
  EXPECT_EQ(world.counter.GetTrafficRates(kClientTraffic).write_rate, 0u);
  EXPECT_EQ(world.counter.GetTrafficRates(kBackendTraffic).write_iops, 0u);
}

// Twelve disks report the largest figures their fields hold, as a careless
// or hostile node may: every sum an operator reads (a topology's totals, a
// pool's, the cluster's rates) stops at the largest value it holds rather
// than wrapping round to a small one.
TEST(CounterTotalsTest, SumsOfTheLargestReportsDoNotWrap) {
  constexpr uint64_t kMax64 = UINT64_MAX;
  constexpr uint32_t kMax32 = UINT32_MAX;
  CounterWorld world;
  std::vector<::store::DiskInfoCount> reports;
  for (int i = 0; i < 12; ++i) {
    const uint32_t disk = world.AddDisk("d" + std::to_string(i));
    world.topology.disks.states[disk] = DiskUp;
    ::store::DiskInfoCount report = DiskReport(disk, kMax64, kMax64);
    report.set_write_rate(kMax64);
    report.set_write_iops(kMax32);
    report.set_write_lat(kMax64);
    report.set_write_op_length_avg(kMax64);
    reports.push_back(report);
  }
  world.ReportDisks(reports);
  world.pools.pools[2] = {"p2", 5, 4};
  world.ReportPgs({PgReport(MakePGId(2, 0), 5, kMax64, kMax64), PgReport(MakePGId(2, 1), 5, 1, 1)});
  world.counter.CalculateCounter();

  const TopoInfoCount& topo = world.counter.topo_counts().at(world.root);
  EXPECT_EQ(topo.topo_total_capacity, kMax64);
  EXPECT_EQ(topo.topo_used_capacity, kMax64);
  EXPECT_EQ(topo.topo_write_rate, kMax64);
  EXPECT_EQ(topo.topo_write_iops, 12 * uint64_t{kMax32});  // 64 bits hold it exactly
  EXPECT_EQ(topo.topo_write_lat, kMax64);
  EXPECT_EQ(topo.topo_write_op_length_avg, kMax64);  // the mean of equal lengths
  const TrafficRates client = world.counter.GetTrafficRates(kClientTraffic);
  EXPECT_EQ(client.write_rate, kMax64);
  EXPECT_EQ(client.write_iops, kMax32);
  const PoolInfoCount& pool = world.counter.pool_counts().at(2);
  EXPECT_EQ(pool.counters[kPoolNumBytes].total, kMax64);
  EXPECT_EQ(pool.counters[kPoolWrFirstBucket].total, kMax64);
  EXPECT_EQ(pool.counters[kPoolWrNumIops].total, kMax64);
}

}  // namespace
}  // namespace dovex::orvo::store::qn::testing
