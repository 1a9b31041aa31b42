// The names under which the dumps print the records' fields, in their order,
// shared by the text and the JSON forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/master/quarnel/statistics/counter_records.h"

namespace dovex::orvo::store::qn {

// The six directions of disk traffic with their name prefixes, in JSON order:
// "write_", "read_", "veldra_write_", "veldra_read_", "backend_write_",
// "backend_read_". A direction prints as <prefix>rate, <prefix>iops,
// <prefix>lat and <prefix>op_length_avg.
struct DiskIoField {
  const char* prefix;
  IoFigures DiskInfoCount::*field;
};
extern const std::array<DiskIoField, 6> kDiskIoFields;

// "cs_p9999_wait_in_msgq_lat" ... "small_max_read_lat": the name of value
// `value` of set `set` of the all-IO (small false) or small-IO sets.
std::string LatencyName(bool small, size_t set, size_t value);

// The topology record's sums after disk_num, in order.
struct TopoField {
  const char* name;
  uint64_t TopoInfoCount::*field;
};
extern const std::array<TopoField, 15> kTopoFields;

// SMART values in the order the dumps print them: the health values
// (critical_warning to critical_comp_time) before the temperature sensors,
// the thermal management counters after them, then the 128-bit counters.
struct SmartNumberField {
  const char* name;
  uint32_t DiskSmartInfoCount::*field;
};
struct SmartTextField {
  const char* name;
  std::string DiskSmartInfoCount::*field;
};
extern const std::array<SmartNumberField, 7> kSmartHealthFields;
extern const std::array<SmartNumberField, 4> kSmartThermalFields;
extern const std::array<SmartTextField, 10> kSmartCounterFields;

}  // namespace dovex::orvo::store::qn
