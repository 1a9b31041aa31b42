#include "store/master/quarnel/statistics/counter_json.h"

#include <sstream>
#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "store/master/quarnel/statistics/counter_fields.h"

namespace dovex::orvo::store::qn {
namespace {

void Add(CounterTree& tree, const std::string& key, const std::string& value) { AddCounterLeaf(tree, key, value); }
template <class Number>
void Add(CounterTree& tree, const std::string& key, Number value) {
  Add(tree, key, std::to_string(value));
}

CounterTree LatencySetTree(bool small, size_t set, const LatencySet& values) {
  CounterTree tree;
  for (size_t value = 0; value < kLatencyValueCnt; ++value) {
    Add(tree, LatencyName(small, set, value), values[value]);
  }
  return tree;
}

}  // namespace

void AddCounterLeaf(CounterTree& tree, const std::string& key, const std::string& value) {
  tree.push_back(std::make_pair(key, CounterTree(value)));
}

void FillPoolCounter(CounterTree* parent, uint8_t pool_id, const PoolInfoCount& pool) {
  const auto& names = PoolCounterNames();
  CounterTree tree;
  Add(tree, "pool_name", pool.pool_name);
  Add(tree, "poolid", static_cast<unsigned>(pool_id));
  for (size_t i = 0; i < kPoolCounterCnt; ++i) {
    Add(tree, names[i] + "_total", pool.counters[i].total);
    Add(tree, names[i] + "_day", ArrayToString(pool.counters[i].day));
  }
  parent->push_back(std::make_pair("poolinfo_" + std::to_string(pool_id), std::move(tree)));
}

void FillDiskCounter(CounterTree* parent, uint32_t disk_id, const DiskInfoCount& disk) {
  CounterTree tree;
  Add(tree, "diskid", disk_id);
  Add(tree, "status", disk.status);
  Add(tree, "total_capacity", disk.total_capacity);
  Add(tree, "used_capacity", disk.used_capacity);
  Add(tree, "cpu_rate", disk.cpu_rate);
  for (const DiskIoField& io : kDiskIoFields) {
    const IoFigures& f = disk.*io.field;
    const std::string p = io.prefix;
    Add(tree, p + "rate", f.rate);
    Add(tree, p + "iops", f.iops);
    Add(tree, p + "lat", f.lat);
    Add(tree, p + "op_length_avg", f.op_length_avg);
  }
  Add(tree, "recov_write_rate", disk.recov_write.rate);
  Add(tree, "recov_write_iops", disk.recov_write.iops);
  Add(tree, "recov_read_rate", disk.recov_read.rate);
  Add(tree, "recov_read_iops", disk.recov_read.iops);
  Add(tree, "small_threshold", disk.small_threshold);
  for (size_t set = 0; set < kLatencySetCnt; ++set) {
    tree.push_back(std::make_pair(std::string(kLatencySetNames[set]) + " info",
                                  LatencySetTree(false, set, disk.cs_lat[set])));
  }
  for (size_t set = 0; set < kLatencySetCnt; ++set) {
    tree.push_back(std::make_pair("small_" + std::string(kLatencySetNames[set]) + " info",
                                  LatencySetTree(true, set, disk.small_lat[set])));
  }
  parent->push_back(std::make_pair("diskinfo_" + std::to_string(disk_id), std::move(tree)));
}

void FillTopoCounter(CounterTree* parent, int32_t topo_id, const TopoInfoCount& topo) {
  CounterTree tree;
  Add(tree, "topoid", topo_id);
  Add(tree, "disk_num", topo.disk_num);
  for (const TopoField& f : kTopoFields) Add(tree, f.name, topo.*f.field);
  parent->push_back(std::make_pair("topoinfo_" + std::to_string(topo_id), std::move(tree)));
}

void FillSmartInfo(CounterTree& tree, const DiskSmartInfoCount& smart) {
  Add(tree, "update_time", smart.update_time);
  Add(tree, "diskid", smart.diskid);
  Add(tree, "serial_number", smart.serial_number);
  for (const SmartNumberField& f : kSmartHealthFields) Add(tree, f.name, smart.*f.field);
  for (size_t i = 0; i < kTempSensorCnt; ++i) {
    if (smart.temp_sensor[i] > 0) {
      Add(tree, "temp_sensor_" + std::to_string(i + 1), smart.temp_sensor[i]);
    }
  }
  for (const SmartNumberField& f : kSmartThermalFields) Add(tree, f.name, smart.*f.field);
  for (const SmartTextField& f : kSmartCounterFields) Add(tree, f.name, smart.*f.field);
}

std::string ArrayToString(const std::deque<uint64_t>& history) {
  std::string text;
  for (uint64_t value : history) {
    if (!text.empty()) text += ' ';
    text += std::to_string(value);
  }
  return text;
}

std::string WriteCounterJson(const CounterTree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return out.str();
}

}  // namespace dovex::orvo::store::qn
