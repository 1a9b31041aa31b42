// The JSON forms of the statistics records: each Write adds one record to a
// document being written (PrettyJsonWriter: string keys and values, members
// in order, repeated keys allowed), so every value is a JSON string.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "store/master/quarnel/statistics/counter_records.h"

namespace dovex::orvo::store::qn {

class PrettyJsonWriter;

// Adds "poolinfo_<id>": "pool_name", "poolid" (decimal), then per counter
// <name>_total and <name>_day (ArrayToString); the last values are not shown.
void WritePoolCounter(PrettyJsonWriter& json, uint8_t pool_id, const PoolInfoCount& pool);

// Adds "diskinfo_<id>": "diskid", "status", the capacities, "cpu_rate", the
// six traffic directions, recovery, "small_threshold", then one member per
// latency set ("p9999 info" ... "small_max info") holding its eight values.
void WriteDiskCounter(PrettyJsonWriter& json, uint32_t disk_id, const DiskInfoCount& disk);

// Adds "topoinfo_<id>" (signed): "topoid", "disk_num" and the sums.
void WriteTopoCounter(PrettyJsonWriter& json, int32_t topo_id, const TopoInfoCount& topo);

// Adds the SMART record's members to the object being written:
// "update_time", "diskid", "serial_number", the health values, the sensors
// above 0, the thermal and the 128-bit counters.
void WriteSmartInfo(PrettyJsonWriter& json, const DiskSmartInfoCount& smart);

// The history's values in decimal, front (newest) first, separated by single
// blanks: "5 0 7"; "" for an empty history.
std::string ArrayToString(const std::deque<uint64_t>& history);

}  // namespace dovex::orvo::store::qn
