// The records the statistics keep: the latest report of every PG, disk, SMART
// log and host, and the pool and topology totals formed from them. Counter
// values are kept as the storage nodes report them, without unit conversion;
// only the time stamps are the master's own (its monotonic clock).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "store/master/quarnel/env/quarnel_timer.h"

namespace dovex::orvo::store::qn {

// A time stamp on the master's monotonic clock (QuarnelTimer::Now).
using CounterTime = QuarnelTimer::TimePoint;

// Whole seconds of `time` since the clock's epoch; the expiry and the history
// steps compare these.
int64_t WholeSeconds(CounterTime time);

// ---- PGs ----

// The IO size buckets of the PG and pool counters, in order: "4K", "8K",
// "16K", "32K", "64K", "128K", "256K", "512K", "1M", "greater_1M".
inline constexpr size_t kIoSizeBucketCnt = 10;
extern const std::array<const char*, kIoSizeBucketCnt> kIoSizeBucketNames;

// The latest report of one PG (its id is the map key); every field is
// overwritten by each report.
struct PgInfoCount {
  CounterTime update_time{};  // when the report was stored
  uint64_t pool_version = 0;  // the pool version the storage node saw
  uint64_t num_bytes_total = 0;
  // Operations per IO size bucket: wr_num_iops_<bucket>_total and
  // rd_num_iops_<bucket>_total.
  std::array<uint64_t, kIoSizeBucketCnt> wr_num_iops_total{};
  std::array<uint64_t, kIoSizeBucketCnt> rd_num_iops_total{};
};

// ---- pools ----

// The 23 counters of a pool, in this order: pool_num_bytes, pool_wr_num_iops
// (the sum of the write buckets), pool_wr_num_iops_<bucket> for the ten
// buckets, pool_rd_num_iops, pool_rd_num_iops_<bucket>.
inline constexpr size_t kPoolCounterCnt = 23;
inline constexpr size_t kPoolNumBytes = 0;
inline constexpr size_t kPoolWrNumIops = 1;
inline constexpr size_t kPoolWrFirstBucket = 2;
inline constexpr size_t kPoolRdNumIops = 12;
inline constexpr size_t kPoolRdFirstBucket = 13;
// "pool_num_bytes", "pool_wr_num_iops", "pool_wr_num_iops_4K", ...
const std::array<std::string, kPoolCounterCnt>& PoolCounterNames();

// One counter of a pool: <name>_total, <name>_total_last and <name>_day.
struct PoolCounter {
  uint64_t total = 0;       // the pool's current cumulative value
  uint64_t total_last = 0;  // the total at the last history step
  std::deque<uint64_t> day;  // growth of the total per step, newest first
};

// Totals and histories of one pool, formed from its PGs by the calculation.
struct PoolInfoCount {
  std::string pool_name;
  CounterTime last_time{};  // the last history step, or the record's creation
  std::array<PoolCounter, kPoolCounterCnt> counters;
};

// ---- disks ----

// One direction of one kind of traffic on a disk: rate, operations per
// second, latency and mean operation length (the bw, iops, lat and size of a
// reported IOStat).
struct IoFigures {
  uint64_t rate = 0;
  uint32_t iops = 0;
  uint64_t lat = 0;
  uint64_t op_length_avg = 0;
};

// Recovery traffic in one direction.
struct RateIops {
  uint64_t rate = 0;
  uint32_t iops = 0;
};

// A latency set holds eight values, in this order: "wait_in_msgq_lat",
// "process_write_lat", "write_disk_lat", "process_read_lat", "read_disk_lat",
// "reply_lat", "write_lat", "read_lat". There are seven sets per kind of IO,
// "p9999", "p999", "p99", "p90", "p50", "avg", "max".
inline constexpr size_t kLatencyValueCnt = 8;
inline constexpr size_t kLatencySetCnt = 7;
using LatencySet = std::array<uint64_t, kLatencyValueCnt>;
using LatencySets = std::array<LatencySet, kLatencySetCnt>;
extern const std::array<const char*, kLatencyValueCnt> kLatencyValueNames;
extern const std::array<const char*, kLatencySetCnt> kLatencySetNames;

// The latest report of one disk.
struct DiskInfoCount {
  CounterTime update_time{};  // when the last report was stored
  std::string status;         // "up", "down", "dead" (the disk status pass), or ""
  uint64_t total_capacity = 0;
  uint64_t used_capacity = 0;
  uint32_t cpu_rate = 0;      // CPU use of the storage node
  IoFigures write;            // client writes: write_rate, write_iops, ...
  IoFigures read;             // client reads
  RateIops recov_write;
  RateIops recov_read;
  uint32_t small_threshold = 0;  // size limit of a small IO; 0: no small-IO latencies
  IoFigures veldra_write;     // the stream file system
  IoFigures veldra_read;
  IoFigures backend_write;
  IoFigures backend_read;
  LatencySets cs_lat{};       // all IO: cs_<set>_<value>
  LatencySets small_lat{};    // small IO: small_<set>_<value>
};

// ---- topologies ----

// Sums over the disks one topology files, recomputed by every calculation.
struct TopoInfoCount {
  uint32_t disk_num = 0;
  uint64_t topo_total_capacity = 0;
  uint64_t topo_used_capacity = 0;
  uint64_t topo_remain_capacity = 0;
  uint64_t topo_write_rate = 0;
  uint64_t topo_write_iops = 0;
  uint64_t topo_write_lat = 0;            // a sum, not a mean
  uint64_t topo_write_op_length_avg = 0;  // the mean over the disks
  uint64_t topo_read_rate = 0;
  uint64_t topo_read_iops = 0;
  uint64_t topo_read_lat = 0;
  uint64_t topo_read_op_length_avg = 0;
  uint64_t topo_recov_write_rate = 0;
  uint64_t topo_recov_write_iops = 0;
  uint64_t topo_recov_read_rate = 0;
  uint64_t topo_recov_read_iops = 0;
};

// ---- SMART ----

inline constexpr size_t kTempSensorCnt = 8;

// The latest SMART report of one disk.
struct DiskSmartInfoCount {
  uint32_t diskid = 0;
  uint32_t critical_warning = 0;
  uint32_t temperature = 0;
  uint32_t avail_spare = 0;
  uint32_t spare_thresh = 0;
  uint32_t percent_used = 0;
  uint32_t warning_temp_time = 0;
  uint32_t critical_comp_time = 0;
  uint32_t thm_temp1_trans_count = 0;
  uint32_t thm_temp2_trans_count = 0;
  uint32_t thm_temp1_total_time = 0;
  uint32_t thm_temp2_total_time = 0;
  std::array<int32_t, kTempSensorCnt> temp_sensor{};  // sensors 1 to 8
  std::string serial_number;
  // 128-bit counters as the node formats them.
  std::string data_units_read;
  std::string data_units_written;
  std::string host_reads;
  std::string host_writes;
  std::string ctrl_busy_time;
  std::string power_cycles;
  std::string power_on_hours;
  std::string unsafe_shutdowns;
  std::string media_errors;
  std::string num_err_log_entries;
  // Local wall-clock time of the last report as ctime_r writes it, with its
  // trailing newline.
  std::string update_time;
  // The same moment on the monotonic clock, for the expiry.
  CounterTime received{};
};

// ---- connections ----

// One connection of a host ("ConnetionInfo", spelled so).
struct ConnetionInfo {
  uint64_t conn_no = 0;
  std::string src_ip_port;  // "10.0.0.1:9000"
  std::string dst_ip_port;
};

// The latest connection report of one host.
struct ConnsCounter {
  CounterTime update_time{};
  std::vector<ConnetionInfo> conns;  // in report order
};

// ---- cluster rates ----

// The kinds of traffic the cluster rates sum, in the order the status
// command prints them.
enum Traffic : size_t {
  kClientTraffic = 0,
  kBackendTraffic,
  kVeldraTraffic,
  kRecoveryTraffic,
  kTrafficCnt,
};

// One kind of traffic summed over the disks that are up.
struct TrafficRates {
  uint64_t write_rate = 0;
  uint64_t read_rate = 0;
  uint32_t write_iops = 0;
  uint32_t read_iops = 0;
};

}  // namespace dovex::orvo::store::qn
