/*
 * Turns statistics records into members of a JSON document through a writer that the caller
 * creates and ends. The functions keep no state and append wherever the writer stands. Pools,
 * disks and topologies each open an object named after their id, while WriteSmartInfo opens none,
 * so its caller decides whether the members stand at the top or inside an object per disk. Many
 * names come from the shared field tables, so an edit there changes this output too.
 */
#include "store/master/quarnel/statistics/counter_json.h"

#include <string>

#include "store/master/quarnel/env/pretty_json_writer.h"
#include "store/master/quarnel/statistics/counter_fields.h"

namespace dovex::orvo::store::qn {
namespace {

// `small` only selects the name prefix, so the caller has to pass values from the matching array:
// cs_lat with false, small_lat with true.
void WriteLatencySet(PrettyJsonWriter& json, const std::string& key, bool small, size_t set,
                     const LatencySet& values) {
  json.Open(key);
  for (size_t value = 0; value < kLatencyValueCnt; ++value) {
    json.Number(LatencyName(small, set, value), values[value]);
  }
  json.Close();
}

}  // namespace

void WritePoolCounter(PrettyJsonWriter& json, uint8_t pool_id, const PoolInfoCount& pool) {
  const auto& names = PoolCounterNames();
  json.Open("poolinfo_" + std::to_string(pool_id));
  json.Text("pool_name", pool.pool_name);
  json.Number("poolid", static_cast<unsigned>(pool_id));
  // The names and the pool's counters share one index, so both must keep the same order.
  for (size_t i = 0; i < kPoolCounterCnt; ++i) {
    json.Number(names[i] + "_total", pool.counters[i].total);
    json.Text(names[i] + "_day", ArrayToString(pool.counters[i].day));
  }
  json.Close();
}

void WriteDiskCounter(PrettyJsonWriter& json, uint32_t disk_id, const DiskInfoCount& disk) {
  json.Open("diskinfo_" + std::to_string(disk_id));
  json.Number("diskid", disk_id);
  json.Text("status", disk.status);
  json.Number("total_capacity", disk.total_capacity);
  json.Number("used_capacity", disk.used_capacity);
  json.Number("cpu_rate", disk.cpu_rate);
  for (const DiskIoField& io : kDiskIoFields) {
    const IoFigures& f = disk.*io.field;
    // Held as a std::string so that + joins text: "veldra_write_" and "rate" give
    // veldra_write_rate.
    const std::string p = io.prefix;
    json.Number(p + "rate", f.rate);
    json.Number(p + "iops", f.iops);
    json.Number(p + "lat", f.lat);
    json.Number(p + "op_length_avg", f.op_length_avg);
  }
  json.Number("recov_write_rate", disk.recov_write.rate);
  json.Number("recov_write_iops", disk.recov_write.iops);
  json.Number("recov_read_rate", disk.recov_read.rate);
  json.Number("recov_read_iops", disk.recov_read.iops);
  json.Number("small_threshold", disk.small_threshold);
  for (size_t set = 0; set < kLatencySetCnt; ++set) {
    WriteLatencySet(json, std::string(kLatencySetNames[set]) + " info", false, set,
                    disk.cs_lat[set]);
  }
  for (size_t set = 0; set < kLatencySetCnt; ++set) {
    WriteLatencySet(json, "small_" + std::string(kLatencySetNames[set]) + " info", true, set,
                    disk.small_lat[set]);
  }
  json.Close();
}

void WriteTopoCounter(PrettyJsonWriter& json, int32_t topo_id, const TopoInfoCount& topo) {
  json.Open("topoinfo_" + std::to_string(topo_id));
  json.Number("topoid", topo_id);
  json.Number("disk_num", topo.disk_num);
  for (const TopoField& f : kTopoFields) json.Number(f.name, topo.*f.field);
  json.Close();
}

void WriteSmartInfo(PrettyJsonWriter& json, const DiskSmartInfoCount& smart) {
  json.Text("update_time", smart.update_time);
  json.Number("diskid", smart.diskid);
  json.Text("serial_number", smart.serial_number);
  for (const SmartNumberField& f : kSmartHealthFields) json.Number(f.name, smart.*f.field);
  for (size_t i = 0; i < kTempSensorCnt; ++i) {
    // A sensor at 0 is left out, but the others keep their numbers: readings of 40, 0 and 38 print
    // as temp_sensor_1 and temp_sensor_3.
    if (smart.temp_sensor[i] > 0) {
      json.Number("temp_sensor_" + std::to_string(i + 1), smart.temp_sensor[i]);
    }
  }
  for (const SmartNumberField& f : kSmartThermalFields) json.Number(f.name, smart.*f.field);
  for (const SmartTextField& f : kSmartCounterFields) json.Text(f.name, smart.*f.field);
}

std::string ArrayToString(const std::deque<uint64_t>& history) {
  std::string text;
  for (uint64_t value : history) {
    // The blank goes before every value but the first. Testing the text is enough, because each
    // value adds at least one digit, even 0.
    if (!text.empty()) text += ' ';
    text += std::to_string(value);
  }
  return text;
}

}  // namespace dovex::orvo::store::qn
