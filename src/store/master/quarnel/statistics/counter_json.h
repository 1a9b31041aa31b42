// The JSON forms of the statistics records: each Fill adds one record to a
// Boost property tree (string keys and values, children in insertion order,
// repeated keys allowed); the dumps write the tree pretty-printed, so every
// value is a JSON string.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "store/master/quarnel/statistics/counter_records.h"

namespace boost::property_tree {
template <class Key, class Data, class KeyCompare>
class basic_ptree;
using ptree = basic_ptree<std::string, std::string, std::less<std::string>>;
}  // namespace boost::property_tree

namespace dovex::orvo::store::qn {

using CounterTree = boost::property_tree::ptree;

// Appends key: value as a leaf after the tree's children (a key may repeat).
void AddCounterLeaf(CounterTree& tree, const std::string& key, const std::string& value);

// Adds "poolinfo_<id>": "pool_name", "poolid" (decimal), then per counter
// <name>_total and <name>_day (ArrayToString); the last values are not shown.
void FillPoolCounter(CounterTree* parent, uint8_t pool_id, const PoolInfoCount& pool);

// Adds "diskinfo_<id>": "diskid", "status", the capacities, "cpu_rate", the
// six traffic directions, recovery, "small_threshold", then one child per
// latency set ("p9999 info" ... "small_max info") holding its eight values.
void FillDiskCounter(CounterTree* parent, uint32_t disk_id, const DiskInfoCount& disk);

// Adds "topoinfo_<id>" (signed): "topoid", "disk_num" and the sums.
void FillTopoCounter(CounterTree* parent, int32_t topo_id, const TopoInfoCount& topo);

// Puts the SMART record's keys into `tree` itself: "update_time", "diskid",
// "serial_number", the health values, the sensors above 0, the thermal and
// the 128-bit counters.
void FillSmartInfo(CounterTree& tree, const DiskSmartInfoCount& smart);

// The history's values in decimal, front (newest) first, separated by single
// blanks: "5 0 7"; "" for an empty history.
std::string ArrayToString(const std::deque<uint64_t>& history);

// The tree as the dumps answer it: Boost's JSON writer, pretty-printed.
std::string WriteCounterJson(const CounterTree& tree);

}  // namespace dovex::orvo::store::qn
