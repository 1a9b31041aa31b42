/*
 * Tables that pair each printed name with a pointer to the record member holding its value. A dump
 * loops over a table and reads record.*field, so the order of the entries is the order of the
 * output. The array sizes are part of the types declared in the header, so adding an entry means
 * raising the count in both places. Latency names are the exception: LatencyName assembles them
 * from a set and a value index.
 */
#include "store/master/quarnel/statistics/counter_fields.h"

namespace dovex::orvo::store::qn {

// Recovery traffic has no entry, because a direction listed here prints four figures and
// WriteDiskCounter prints only rate and iops for recovery.
const std::array<DiskIoField, 6> kDiskIoFields = {{
    {"write_", &DiskInfoCount::write},
    {"read_", &DiskInfoCount::read},
    {"veldra_write_", &DiskInfoCount::veldra_write},
    {"veldra_read_", &DiskInfoCount::veldra_read},
    {"backend_write_", &DiskInfoCount::backend_write},
    {"backend_read_", &DiskInfoCount::backend_read},
}};

// The indexes are not checked: `set` must be below kLatencySetCnt and `value` below
// kLatencyValueCnt, as in the callers' loops. The leading std::string makes each + join text,
// which two plain character pointers could not do.
std::string LatencyName(bool small, size_t set, size_t value) {
  return std::string(small ? "small_" : "cs_") + kLatencySetNames[set] + "_" +
         kLatencyValueNames[value];
}

const std::array<TopoField, 15> kTopoFields = {{
    {"topo_total_capacity", &TopoInfoCount::topo_total_capacity},
    {"topo_used_capacity", &TopoInfoCount::topo_used_capacity},
    {"topo_remain_capacity", &TopoInfoCount::topo_remain_capacity},
    {"topo_write_rate", &TopoInfoCount::topo_write_rate},
    {"topo_write_iops", &TopoInfoCount::topo_write_iops},
    {"topo_write_lat", &TopoInfoCount::topo_write_lat},
    {"topo_write_op_length_avg", &TopoInfoCount::topo_write_op_length_avg},
    {"topo_read_rate", &TopoInfoCount::topo_read_rate},
    {"topo_read_iops", &TopoInfoCount::topo_read_iops},
    {"topo_read_lat", &TopoInfoCount::topo_read_lat},
    {"topo_read_op_length_avg", &TopoInfoCount::topo_read_op_length_avg},
    {"topo_recov_write_rate", &TopoInfoCount::topo_recov_write_rate},
    {"topo_recov_write_iops", &TopoInfoCount::topo_recov_write_iops},
    {"topo_recov_read_rate", &TopoInfoCount::topo_recov_read_rate},
    {"topo_recov_read_iops", &TopoInfoCount::topo_recov_read_iops},
}};

// Only uint32_t members fit this table and the next one; a SMART value kept as text belongs in
// kSmartCounterFields.
const std::array<SmartNumberField, 7> kSmartHealthFields = {{
    {"critical_warning", &DiskSmartInfoCount::critical_warning},
    {"temperature", &DiskSmartInfoCount::temperature},
    {"avail_spare", &DiskSmartInfoCount::avail_spare},
    {"spare_thresh", &DiskSmartInfoCount::spare_thresh},
    {"percent_used", &DiskSmartInfoCount::percent_used},
    {"warning_temp_time", &DiskSmartInfoCount::warning_temp_time},
    {"critical_comp_time", &DiskSmartInfoCount::critical_comp_time},
}};

const std::array<SmartNumberField, 4> kSmartThermalFields = {{
    {"thm_temp1_trans_count", &DiskSmartInfoCount::thm_temp1_trans_count},
    {"thm_temp2_trans_count", &DiskSmartInfoCount::thm_temp2_trans_count},
    {"thm_temp1_total_time", &DiskSmartInfoCount::thm_temp1_total_time},
    {"thm_temp2_total_time", &DiskSmartInfoCount::thm_temp2_total_time},
}};

// These are strings because a 128-bit value does not fit the integer members the other tables
// point to. They are printed as stored, without any conversion.
const std::array<SmartTextField, 10> kSmartCounterFields = {{
    {"data_units_read", &DiskSmartInfoCount::data_units_read},
    {"data_units_written", &DiskSmartInfoCount::data_units_written},
    {"host_reads", &DiskSmartInfoCount::host_reads},
    {"host_writes", &DiskSmartInfoCount::host_writes},
    {"ctrl_busy_time", &DiskSmartInfoCount::ctrl_busy_time},
    {"power_cycles", &DiskSmartInfoCount::power_cycles},
    {"power_on_hours", &DiskSmartInfoCount::power_on_hours},
    {"unsafe_shutdowns", &DiskSmartInfoCount::unsafe_shutdowns},
    {"media_errors", &DiskSmartInfoCount::media_errors},
    {"num_err_log_entries", &DiskSmartInfoCount::num_err_log_entries},
}};

}  // namespace dovex::orvo::store::qn
