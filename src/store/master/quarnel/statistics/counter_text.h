// The text forms of the statistics records, as the text dumps and the debug
// log lines print them. Every line ends with a line feed.
#pragma once

#include <iosfwd>

#include "store/master/quarnel/statistics/counter_records.h"

namespace dovex::orvo::store::qn {

// 130 lines: "status=", "cpu_rate=", the capacities, the client, recovery,
// stream file system and backend figures, "small_threshold=", then one line
// per latency value ("cs_p9999_wait_in_msgq_lat=" ... "small_max_read_lat=";
// the small p90 write latency is labelled "cssmall_p90_write_lat=").
std::ostream& operator<<(std::ostream& os, const DiskInfoCount& disk);

// 16 lines, "disk_num=" to "topo_recov_read_iops=".
std::ostream& operator<<(std::ostream& os, const TopoInfoCount& topo);

// "update_time = " and the stored time text (which ends the line itself),
// "diskid = ", "serial_number = ", the health values, the sensors above 0
// ("temp_sensor_2 = 30"), the thermal counters and the 128-bit counters.
std::ostream& operator<<(std::ostream& os, const DiskSmartInfoCount& smart);

// 47 lines: "pool_name = ", the 23 counters' "_total=" and "_total_last="
// values, then their histories ("pool_num_bytes_day list: 5 0 7 ").
std::ostream& PrintPoolInfoCount(std::ostream& os, const PoolInfoCount& pool);

// 22 lines, "pool_version=", "pg_num_bytes_total=" and the bucket counters
// ("pg_wr_num_iops_4K_total="); the time stamp is not printed.
std::ostream& PrintPgInfoCount(std::ostream& os, const PgInfoCount& pg);

}  // namespace dovex::orvo::store::qn
