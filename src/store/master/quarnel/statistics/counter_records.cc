/*
 * Labels the counters for the text forms and reduces time stamps to whole seconds. Each name's
 * position matches an index of a record array, so the order here is part of the output's meaning.
 */
#include "store/master/quarnel/statistics/counter_records.h"

#include <chrono>

namespace dovex::orvo::store::qn {

const std::array<const char*, kIoSizeBucketCnt> kIoSizeBucketNames = {
    "4K", "8K", "16K", "32K", "64K", "128K", "256K", "512K", "1M", "greater_1M"};

const std::array<const char*, kLatencyValueCnt> kLatencyValueNames = {
    "wait_in_msgq_lat", "process_write_lat", "write_disk_lat", "process_read_lat",
    "read_disk_lat",    "reply_lat",         "write_lat",      "read_lat"};

const std::array<const char*, kLatencySetCnt> kLatencySetNames = {"p9999", "p999", "p99", "p90",
                                                                  "p50",   "avg",  "max"};

// Truncation comes before any subtraction: stamps at 1.9 s and 3.0 s are 2 apart, not 1.1.
int64_t WholeSeconds(CounterTime time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

const std::array<std::string, kPoolCounterCnt>& PoolCounterNames() {
  static const std::array<std::string, kPoolCounterCnt> names = [] {
    std::array<std::string, kPoolCounterCnt> all;
    all[kPoolNumBytes] = "pool_num_bytes";
    all[kPoolWrNumIops] = "pool_wr_num_iops";
    all[kPoolRdNumIops] = "pool_rd_num_iops";
    for (size_t b = 0; b < kIoSizeBucketCnt; ++b) {
      // Bucket 9, greater_1M, lands at 2 + 9 = 11 for writes and 13 + 9 = 22 for reads, the last
      // slot.
      all[kPoolWrFirstBucket + b] = std::string("pool_wr_num_iops_") + kIoSizeBucketNames[b];
      all[kPoolRdFirstBucket + b] = std::string("pool_rd_num_iops_") + kIoSizeBucketNames[b];
    }
    return all;
  }();
  return names;
}

}  // namespace dovex::orvo::store::qn
